#pragma once
// Runs a program as a child process for tests: arguments, extra environment, captured
// output, exit status, and a time limit after which it is killed.

#include <chrono>
#include <string>
#include <vector>

namespace zolt::testing {

struct ProcessResult {
    int status = -1;          // exit status, or 128 + signal number
    bool timedOut = false;
    std::string out;          // standard output
    std::string err;          // standard error
};

// `env` entries are "NAME=value" added to (or replacing in) the current environment.
ProcessResult runProcess(const std::string& program, const std::vector<std::string>& args,
                         const std::vector<std::string>& env = {},
                         std::chrono::milliseconds limit = std::chrono::seconds(30));

// A fresh folder under the system's temporary folder, removed with everything in it when the
// object goes.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    // Writes a file below the folder and returns its path.
    std::string write(const std::string& name, const std::string& content) const;

private:
    std::string path_;
};

}  // namespace zolt::testing
