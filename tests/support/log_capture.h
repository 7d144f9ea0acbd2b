#pragma once
// Captures the process-wide logger's lines for the lifetime of the object.

#include <mutex>
#include <string>
#include <vector>

namespace zolt::testing {

class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Whole lines as written, prefix and newline included.
    std::vector<std::string> lines() const;
    // The messages alone: date, time and newline removed.
    std::vector<std::string> messages() const;
    void clear();

private:
    mutable std::mutex mu_;
    std::vector<std::string> lines_;
};

}  // namespace zolt::testing
