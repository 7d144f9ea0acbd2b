// Winsock: a SOCKET can belong to one completion port only, so each event loop gets a
// duplicate (WSADuplicateSocket) of the listening socket, and the listener's own handle is
// closed rather than released (which needs a newer system than the oldest one supported).
#include <winsock2.h>
#include <ws2tcpip.h>

#include "web/socket_calls.h"

namespace zolt::sockets {

namespace {

boost::system::error_code lastError() {
    return boost::system::error_code(WSAGetLastError(), boost::system::system_category());
}

}  // namespace

native duplicate(native s, boost::system::error_code& ec) {
    WSAPROTOCOL_INFOW info{};
    if (WSADuplicateSocketW(static_cast<SOCKET>(s), GetCurrentProcessId(), &info) != 0) {
        ec = lastError();
        return none;
    }
    SOCKET d = WSASocketW(FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, &info, 0,
                          WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (d == INVALID_SOCKET) {
        ec = lastError();
        return none;
    }
    return static_cast<native>(d);
}

native takeOver(boost::asio::ip::tcp::acceptor& acceptor, boost::system::error_code& ec) {
    native d = duplicate(static_cast<native>(acceptor.native_handle()), ec);
    if (d == none)
        return none;
    boost::system::error_code ignored;
    acceptor.close(ignored);
    return d;
}

void shutdownBoth(native s) {
    ::shutdown(static_cast<SOCKET>(s), SD_BOTH);
}

void closeSocket(native s) {
    ::closesocket(static_cast<SOCKET>(s));
}

bool setNoDelay(native s, boost::system::error_code& ec) {
    BOOL one = TRUE;
    if (::setsockopt(static_cast<SOCKET>(s), IPPROTO_TCP, TCP_NODELAY,
                     reinterpret_cast<const char*>(&one), sizeof one) != 0) {
        ec = lastError();
        return false;
    }
    return true;
}

}  // namespace zolt::sockets
