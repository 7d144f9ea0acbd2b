#pragma once
// The agent binary as a child process, for the process tests and the end-to-end benchmark:
// its own environment, standard error collected while it runs, signals, exit status. Header
// only, so the benchmarks (built without the test support library) can use it too.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace zolt::testing {

// The current environment with `extra` ("NAME=value") added or replacing same-named entries:
// a second DISPLAY behind the inherited one would be ignored by getenv.
inline std::vector<std::string> environmentWith(const std::vector<std::string>& extra) {
    std::map<std::string, std::string> vars;
    for (char** e = environ; *e; ++e) {
        std::string kv = *e;
        vars[kv.substr(0, kv.find('='))] = kv;
    }
    for (const auto& kv : extra)
        vars[kv.substr(0, kv.find('='))] = kv;
    std::vector<std::string> out;
    for (auto& [name, kv] : vars)
        out.push_back(kv);
    return out;
}

class AgentProcess {
  public:
    // `cwd`, when given, is the child's working folder.
    AgentProcess(const std::string& binary, const std::vector<std::string>& args,
                 const std::vector<std::string>& extraEnv, const std::string& cwd = {}) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe");
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
        if (!cwd.empty())
            posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
        std::vector<std::string> argv{binary};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<char*> av;
        for (auto& a : argv)
            av.push_back(a.data());
        av.push_back(nullptr);
        std::vector<std::string> env = environmentWith(extraEnv);
        std::vector<char*> ev;
        for (auto& e : env)
            ev.push_back(e.data());
        ev.push_back(nullptr);
        if (posix_spawn(&pid_, binary.c_str(), &fa, nullptr, av.data(), ev.data()) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        ::close(fds[1]);
        // Reads until the pipe closes, or, once the process has ended, until nothing more is
        // waiting: a program the child started (Wine's own servers, say) may hold the pipe
        // open long after the child is gone.
        reader_ = std::thread([this, fd = fds[0]] {
            char buf[4096];
            for (;;) {
                pollfd p{fd, POLLIN, 0};
                int r = ::poll(&p, 1, 100);
                if (r < 0 && errno == EINTR)
                    continue;
                if (r == 0) {
                    if (stopReading_.load())
                        break;
                    continue;
                }
                ssize_t n = ::read(fd, buf, sizeof buf);
                if (n < 0 && errno == EINTR)
                    continue;
                if (n <= 0)
                    break;
                std::lock_guard lock(mu_);
                err_.append(buf, static_cast<std::size_t>(n));
            }
            ::close(fd);
        });
    }
    ~AgentProcess() {
        if (pid_ > 0 && status_ < 0) {
            ::kill(pid_, SIGKILL);
            wait(std::chrono::seconds(5));
        }
        stopReading_ = true;
        if (reader_.joinable())
            reader_.join();
    }
    AgentProcess(const AgentProcess&) = delete;
    AgentProcess& operator=(const AgentProcess&) = delete;

    bool started() const { return pid_ > 0; }
    std::string err() {
        std::lock_guard lock(mu_);
        return err_;
    }
    bool logged(const std::string& text) { return err().find(text) != std::string::npos; }
    // Waits until `text` is in the log; false when the process ends or `limit` passes first.
    bool waitFor(const std::string& text,
                 std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        auto until = std::chrono::steady_clock::now() + limit;
        while (!logged(text)) {
            if (exited() || std::chrono::steady_clock::now() >= until)
                return logged(text);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }
    // The rest of the first log line that contains `marker`, after the marker.
    std::string lineAfter(const std::string& marker) {
        std::string log = err();
        auto at = log.find(marker);
        if (at == std::string::npos)
            return "";
        at += marker.size();
        return log.substr(at, log.find('\n', at) - at);
    }
    void signal(int sig) {
        if (pid_ > 0 && status_ < 0)
            ::kill(pid_, sig);
    }
    // Exit status (128 + signal number when killed), or -1 while it still runs after `limit`.
    int wait(std::chrono::milliseconds limit = std::chrono::seconds(15)) {
        auto until = std::chrono::steady_clock::now() + limit;
        while (!exited() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return status_;
    }
    bool exited() {
        if (status_ >= 0)
            return true;
        if (pid_ <= 0)
            return true;
        int st = 0;
        if (::waitpid(pid_, &st, WNOHANG) == pid_) {
            status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            return true;
        }
        return false;
    }

  private:
    pid_t pid_ = -1;
    int status_ = -1;
    std::mutex mu_;
    std::atomic<bool> stopReading_{false};
    std::string err_;
    std::thread reader_;
};

}  // namespace zolt::testing
