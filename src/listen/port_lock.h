#pragma once
// Sharing one port between the network threads, and keeping other agents off it.
//
// On Linux every network thread listens on a socket of its own on the listener's port
// (SO_REUSEPORT): the kernel spreads the connections over the sockets and wakes only the
// thread whose socket got one. The system lets any process of the same user join such a
// port, so before binding the agent takes an exclusive lock on a file named after the port
// in the user's private runtime folder; a second agent finds it taken and gets the same
// "address already in use" a taken port gives. Where no lock can be had (no private folder,
// or a system without shared ports) the port is bound exclusively and one socket serves.

#include <string>
#include <utility>

namespace zolt {

class PortLock {
  public:
    enum class Take {
        held,         // this listener has the lock now
        busy,         // another listener (in this or another process) has it
        unavailable,  // no lock can be had here: bind the port exclusively
    };

    PortLock() = default;
    ~PortLock() { release(); }
    PortLock(const PortLock&) = delete;
    PortLock& operator=(const PortLock&) = delete;
    PortLock(PortLock&& o) noexcept : fd_(o.fd_), path_(std::move(o.path_)) { o.fd_ = -1; }
    PortLock& operator=(PortLock&& o) noexcept {
        if (this != &o) {
            release();
            fd_ = o.fd_;
            path_ = std::move(o.path_);
            o.fd_ = -1;
        }
        return *this;
    }

    // Takes the lock of `port` without waiting.
    Take take(int port);
    bool held() const { return fd_ >= 0; }
    void release();

    // The folder that holds the lock files: $XDG_RUNTIME_DIR/quenmora-zolt-agent, else
    // /tmp/quenmora-zolt-agent-<uid>. Empty where there is none.
    static std::string folder();

  private:
    int fd_ = -1;
    std::string path_;  // the lock file, removed when the lock is let go
};

}  // namespace zolt
