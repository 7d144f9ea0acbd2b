/*
 * Installs a callback in the process-wide logger that appends each line to a mutex-guarded vector;
 * readers get copies taken under the same lock, so later log lines don't disturb them.
 */
#include "log_capture.h"

#include "core/log.h"

namespace zolt::testing {

LogCapture::LogCapture() {
    setLogOutput([this](std::string_view line) {
        std::lock_guard lock(mu_);
        lines_.emplace_back(line);
    });
}

// The installed callback holds `this`, so it must be replaced before the members go.
LogCapture::~LogCapture() { setLogOutput(nullptr); }

std::vector<std::string> LogCapture::lines() const {
    std::lock_guard lock(mu_);
    return lines_;
}

std::vector<std::string> LogCapture::messages() const {
    std::vector<std::string> out;
    for (const std::string& l : lines()) {
        // "YYYY/MM/DD HH:MM:SS " is 20 bytes.
        std::string m = l.size() >= 20 ? l.substr(20) : l;
        if (!m.empty() && m.back() == '\n') m.pop_back();
        out.push_back(std::move(m));
    }
    return out;
}

void LogCapture::clear() {
    std::lock_guard lock(mu_);
    lines_.clear();
}

}  // namespace zolt::testing
