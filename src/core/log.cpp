#include "core/log.h"

#include <errno.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <utility>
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

// Only trivially destructible thread_locals here: the MinGW runtime may run a thread_local's
// destructor after the thread's own storage has gone, and a logging thread that ends would
// then free memory twice.

// Lines held by the open batches of this thread, and where each one ends; allocated when the
// outermost batch opens and freed when it closes.
struct Batch {
    std::string text;
    std::vector<std::size_t> ends;
};
thread_local int batchDepth = 0;
thread_local Batch* batch = nullptr;

// The prefix of the current second, kept per thread: the local-time conversion takes a
// process-wide lock inside the C library.
std::string prefixNow() {
    thread_local time_t lastSecond = -1;
    thread_local char lastPrefix[32];
    thread_local std::size_t lastLength = 0;
    auto now = std::chrono::system_clock::now();
    time_t t = std::chrono::system_clock::to_time_t(now);
    if (t != lastSecond) {
        std::string p = logPrefix(now);
        lastLength = std::min(p.size(), sizeof lastPrefix);
        std::memcpy(lastPrefix, p.data(), lastLength);
        lastSecond = t;
    }
    return std::string(lastPrefix, lastLength);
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
    // Without memory for the batch, its lines are written one by one.
    if (batchDepth++ == 0 && !batch)
        batch = new (std::nothrow) Batch;
}

LogBatch::~LogBatch() {
    if (--batchDepth > 0)
        return;
    std::unique_ptr<Batch> held(std::exchange(batch, nullptr));
    if (!held || held->text.empty())
        return;
    try {
        emit(held->text, &held->ends);
    } catch (...) {
        // The output's own failure; the lines are lost as a failed single line would be.
    }
}

void logLine(std::string_view message) {
    std::string line = prefixNow();
    line += message;
    if (line.empty() || line.back() != '\n')
        line += '\n';
    if (batchDepth > 0 && batch) {
        try {
            batch->text += line;
            batch->ends.push_back(batch->text.size());
            return;
        } catch (...) {
            // No memory to hold it: written on its own below.
        }
    }
    emit(line, nullptr);
}

}  // namespace zolt
