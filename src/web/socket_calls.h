#pragma once
// The few calls the website server makes on raw sockets, one implementation per platform
// (socket_calls_posix.cpp, socket_calls_windows.cpp): a descriptor on POSIX systems, a
// SOCKET on Windows, both held as an integer. Internal to the web library.

#include <cstdint>
#include <utility>

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

namespace zolt::sockets {

using native = std::intptr_t;
inline constexpr native none = -1;

// How many event loops may accept on one listening socket: on Windows a socket belongs to
// one completion port, so one loop serves the website there.
#ifdef _WIN32
inline constexpr int maxAcceptLoops = 1;
#else
inline constexpr int maxAcceptLoops = 1 << 16;
#endif

// Takes the listening socket away from `acceptor` (which is closed then, or counts as closed)
// as a socket of the caller's own, bound to no event loop.
native takeOver(boost::asio::ip::tcp::acceptor& acceptor, boost::system::error_code& ec);

// Another handle to the same socket, for another event loop.
native duplicate(native s, boost::system::error_code& ec);

// Stops a listening socket at once, so the port is free even while an acceptor still holds
// a handle to it inside a system call (where the system allows it).
void shutdownBoth(native s);

void closeSocket(native s);

// TCP_NODELAY on the listening socket, which Linux passes on to every accepted socket; a
// no-op where the system does not (acceptedNoDelay then sets it).
bool setNoDelay(native s, boost::system::error_code& ec);

// For an accepted socket: TCP_NODELAY where the system does not pass it on from the
// listening socket (Windows); nothing elsewhere. Failures are ignored.
void acceptedNoDelay(native s);

// Owns one socket handle.
class OwnedSocket {
  public:
    OwnedSocket() = default;
    explicit OwnedSocket(native s) : s_(s) {}
    OwnedSocket(OwnedSocket&& o) noexcept : s_(std::exchange(o.s_, none)) {}
    OwnedSocket& operator=(OwnedSocket&& o) noexcept {
        if (this != &o) {
            reset();
            s_ = std::exchange(o.s_, none);
        }
        return *this;
    }
    ~OwnedSocket() { reset(); }
    native get() const { return s_; }
    explicit operator bool() const { return s_ != none; }
    native release() { return std::exchange(s_, none); }
    void reset() {
        if (s_ != none)
            closeSocket(std::exchange(s_, none));
    }

  private:
    native s_ = none;
};

}  // namespace zolt::sockets
