#include "core/log.h"

#include <errno.h>
#include <time.h>
#include <unistd.h>
#ifndef _WIN32
#include <sys/uio.h>
#endif

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <utility>
#include <vector>

namespace zolt {

namespace {

// A line (or a batch of lines) on its way out, on the stack of the thread that logs it.
struct Pending {
    std::string_view text;
    const std::vector<std::size_t>* ends;
    Pending* next = nullptr;
    std::atomic<bool> done{false};
};

// One thread at a time writes, and writes for everyone: a thread that finds another writing
// leaves its line in `pending` for it and waits a moment for it to go out, instead of
// sleeping on a lock. Lines go out in the order they were added.
struct Logger {
    std::atomic<Pending*> pending{nullptr};  // newest first
    std::atomic<bool> writing{false};
    LogOutput out;  // used by the writing thread only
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

namespace {

// A hint to the processor that this thread is spinning.
inline void spinPause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// Waiting for the writing thread: it is mostly a few microseconds away, but may be held up
// by a slow output, and then the waiting costs little processor time.
void relax(int& spins) {
    ++spins;
    if (spins > 4096)
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    else if (spins > 256)
        std::this_thread::yield();
    else
        spinPause();
}

// Becomes the writing thread, waiting for the one there is.
void startWriting(Logger& l) {
    for (int spins = 0;; relax(spins)) {
        if (!l.writing.load(std::memory_order_relaxed) &&
            !l.writing.exchange(true, std::memory_order_acquire))
            return;
    }
}

}  // namespace

void setLogOutput(LogOutput out) {
    Logger& l = logger();
    startWriting(l);
    l.out.swap(out);
    l.writing.store(false, std::memory_order_release);
    // The old output goes here, away from the writing flag.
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

// The lines' texts in one writev, what a short write left over one by one.
void writeGathered(Pending* const* lines, int n) noexcept {
#ifdef _WIN32
    for (int i = 0; i < n; ++i)
        writeAll(2, lines[i]->text);
#else
    iovec io[64];
    std::size_t total = 0;
    for (int i = 0; i < n; ++i) {
        io[i].iov_base = const_cast<char*>(lines[i]->text.data());
        io[i].iov_len = lines[i]->text.size();
        total += lines[i]->text.size();
    }
    ssize_t w;
    do
        w = ::writev(2, io, n);
    while (w < 0 && errno == EINTR);
    if (w < 0 || static_cast<std::size_t>(w) == total)
        return;  // a failed write loses the lines, as writeAll would
    std::size_t skip = static_cast<std::size_t>(w);
    for (int i = 0; i < n; ++i) {
        std::string_view t = lines[i]->text;
        if (skip >= t.size()) {
            skip -= t.size();
            continue;
        }
        writeAll(2, t.substr(skip));
        skip = 0;
    }
#endif
}

void write(Logger& l, const Pending& p) noexcept {
    try {
        if (!l.out) {
            writeAll(2, p.text);
        } else if (!p.ends) {
            l.out(p.text);
        } else {
            std::size_t from = 0;
            for (std::size_t end : *p.ends) {
                l.out(p.text.substr(from, end - from));
                from = end;
            }
        }
    } catch (...) {
        // The output's own failure; the line is lost, the others still go out.
    }
}

// Writes everything waiting, oldest first; on the writing thread. To the standard error
// stream the lines waiting together go out in one call.
void drain(Logger& l) noexcept {
    for (;;) {
        Pending* newest = l.pending.exchange(nullptr, std::memory_order_acquire);
        if (!newest)
            return;
        Pending* oldest = nullptr;
        while (newest) {
            Pending* next = newest->next;
            newest->next = oldest;
            oldest = newest;
            newest = next;
        }
        while (oldest) {
            Pending* group[64];
            int n = 0;
            if (!l.out) {
                for (Pending* p = oldest; p && n < 64; p = p->next)
                    group[n++] = p;
                writeGathered(group, n);
            } else {
                write(l, *oldest);
                group[n++] = oldest;
            }
            oldest = group[n - 1]->next;  // read first: once done, a line's owner may go
            for (int i = 0; i < n; ++i)
                group[i]->done.store(true, std::memory_order_release);
        }
    }
}

void emit(std::string_view text, const std::vector<std::size_t>* ends) {
    Logger& l = logger();
    Pending me;
    me.text = text;
    me.ends = ends;
    Pending* head = l.pending.load(std::memory_order_relaxed);
    do
        me.next = head;
    while (!l.pending.compare_exchange_weak(head, &me, std::memory_order_release,
                                            std::memory_order_relaxed));
    // Returns once the line is out: what a caller logged is there when it goes on.
    for (int spins = 0; !me.done.load(std::memory_order_acquire);) {
        if (!l.writing.load(std::memory_order_relaxed) &&
            !l.writing.exchange(true, std::memory_order_acquire)) {
            drain(l);
            l.writing.store(false, std::memory_order_release);
            // A line added after the last look, whose thread saw this one writing, is not
            // left behind: that thread looks again itself.
            continue;
        }
        relax(spins);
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
