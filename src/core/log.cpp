#include "core/log.h"

#include <errno.h>
#include <time.h>
#include <unistd.h>

#include <mutex>

namespace zolt {

namespace {

struct Logger {
    std::mutex mu;
    LogOutput out;
};

Logger& logger() {
    static Logger* l = new Logger;  // never destroyed: threads may log during exit
    return *l;
}

}  // namespace

void writeAll(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
}

std::string logPrefix(std::chrono::system_clock::time_point when) {
    time_t t = std::chrono::system_clock::to_time_t(when);
    struct tm tm {};
    localtime_r(&t, &tm);
    return fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d} ", tm.tm_year + 1900,
                       tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

void setLogOutput(LogOutput out) {
    Logger& l = logger();
    std::lock_guard lock(l.mu);
    l.out = std::move(out);
}

void logLine(std::string_view message) {
    std::string line = logPrefix(std::chrono::system_clock::now());
    line += message;
    if (line.empty() || line.back() != '\n') line += '\n';
    Logger& l = logger();
    std::lock_guard lock(l.mu);
    if (l.out)
        l.out(line);
    else
        writeAll(2, line);
}

}  // namespace zolt
