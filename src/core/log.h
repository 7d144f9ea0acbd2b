#pragma once
// The process-wide logger. Every line is "YYYY/MM/DD HH:MM:SS message\n" in local time and
// reaches the current output as exactly one write; writes are serialised.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace zolt {

// Receives one whole line per call (newline included).
using LogOutput = std::function<void(std::string_view)>;

// Replaces the logger's output; an empty function selects the standard error stream.
void setLogOutput(LogOutput out);

// Logs one message; a newline is added unless the message already ends in one.
void logLine(std::string_view message);

template <class... A>
void logf(fmt::format_string<A...> f, A&&... args) {
    logLine(fmt::format(f, std::forward<A>(args)...));
}

// While one is open on a thread, the lines that thread logs are held and written together
// when the outermost one closes: one write for a command's lines, each line still whole with
// the timestamp of its own moment. A custom output still receives one line per call.
class LogBatch {
  public:
    LogBatch();
    ~LogBatch();
    LogBatch(const LogBatch&) = delete;
    LogBatch& operator=(const LogBatch&) = delete;
};

// "YYYY/MM/DD HH:MM:SS " for the given moment, in local time.
std::string logPrefix(std::chrono::system_clock::time_point when);

// Writes all of `data` to a file descriptor, retrying on short writes and EINTR.
void writeAll(int fd, std::string_view data);

}  // namespace zolt
