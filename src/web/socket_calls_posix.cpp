/*
 * Thin wrappers over descriptor calls: taking over, duplicating and setting TCP_NODELAY report
 * failure through `ec`, while shutting down and closing ignore it.
 */
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "web/socket_calls.h"

namespace zolt::sockets {

native takeOver(boost::asio::ip::tcp::acceptor& acceptor, boost::system::error_code& ec) {
    // Released from the listener's io_context, whose threads would otherwise be woken by
    // every connection the server's own loops accept.
    int fd = acceptor.release(ec);
    return ec ? none : fd;
}

native duplicate(native s, boost::system::error_code& ec) {
    // The copy refers to the same open socket but has to be closed separately. Close-on-exec is
    // set in the same call, so a fork on another thread cannot carry the descriptor into a new
    // program.
    int fd = ::fcntl(static_cast<int>(s), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) {
        // Only failure writes `ec`; success leaves its old value.
        ec = boost::system::error_code(errno, boost::system::system_category());
        return none;
    }
    return fd;
}

void shutdownBoth(native s) {
    ::shutdown(static_cast<int>(s), SHUT_RDWR);
}

void closeSocket(native s) {
    ::close(static_cast<int>(s));
}

bool setNoDelay(native s, boost::system::error_code& ec) {
    int one = 1;
    if (::setsockopt(static_cast<int>(s), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0) {
        ec = boost::system::error_code(errno, boost::system::system_category());
        return false;
    }
    return true;
}

void acceptedNoDelay(native) {}

}  // namespace zolt::sockets
