#include "core/log.h"

#include <errno.h>
#include <time.h>
#include <unistd.h>

#include <mutex>
#include <vector>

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
            if (errno == EINTR)
                continue;
            return;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
}

std::string logPrefix(std::chrono::system_clock::time_point when) {
    time_t t = std::chrono::system_clock::to_time_t(when);
    struct tm tm {};
#ifdef _WIN32
    localtime_s(&tm, &t);
#else
    localtime_r(&t, &tm);
#endif
    return fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d} ", tm.tm_year + 1900,
                       tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

void setLogOutput(LogOutput out) {
    Logger& l = logger();
    std::lock_guard lock(l.mu);
    l.out = std::move(out);
}

namespace {

// Lines held by the open batches of this thread, and where each one ends.
thread_local int batchDepth = 0;
thread_local std::string batchText;
thread_local std::vector<std::size_t> batchEnds;

// The prefix of the current second, kept per thread: the local-time conversion takes a
// process-wide lock inside the C library.
std::string prefixNow() {
    thread_local time_t lastSecond = -1;
    thread_local std::string lastPrefix;
    auto now = std::chrono::system_clock::now();
    time_t t = std::chrono::system_clock::to_time_t(now);
    if (t != lastSecond) {
        lastPrefix = logPrefix(now);
        lastSecond = t;
    }
    return lastPrefix;
}

void emit(std::string_view text, const std::vector<std::size_t>* ends) {
    Logger& l = logger();
    std::lock_guard lock(l.mu);
    if (!l.out) {
        writeAll(2, text);
    } else if (!ends) {
        l.out(text);
    } else {
        std::size_t from = 0;
        for (std::size_t end : *ends) {
            l.out(text.substr(from, end - from));
            from = end;
        }
    }
}

}  // namespace

LogBatch::LogBatch() {
    ++batchDepth;
}

LogBatch::~LogBatch() {
    if (--batchDepth > 0 || batchText.empty())
        return;
    try {
        emit(batchText, &batchEnds);
    } catch (...) {
        // The output's own failure; the lines are lost as a failed single line would be.
    }
    batchText.clear();
    batchEnds.clear();
    if (batchText.capacity() > 64 * 1024) {
        std::string().swap(batchText);
        std::vector<std::size_t>().swap(batchEnds);
    }
}

void logLine(std::string_view message) {
    std::string line = prefixNow();
    line += message;
    if (line.empty() || line.back() != '\n')
        line += '\n';
    if (batchDepth > 0) {
        try {
            batchText += line;
            batchEnds.push_back(batchText.size());
            return;
        } catch (...) {
            // No memory to hold it: written on its own below.
        }
    }
    emit(line, nullptr);
}

}  // namespace zolt
