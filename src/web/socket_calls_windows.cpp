// Winsock: a socket belongs to one completion port for good (releasing it from one needs a
// system call that older systems, and Wine, lack). So the server does not take the
// listener's socket over: it closes it and at once listens on the same address with a
// socket of its own that no port holds yet, which its one event loop then takes.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <boost/asio/ip/v6_only.hpp>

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
    auto local = acceptor.local_endpoint(ec);
    if (ec)
        return none;
    bool v6only = false;
    if (local.protocol() == boost::asio::ip::tcp::v6()) {
        boost::asio::ip::v6_only opt;
        acceptor.get_option(opt, ec);
        if (ec)
            return none;
        v6only = opt.value();
    }
    boost::system::error_code ignored;
    acceptor.close(ignored);
    SOCKET s = WSASocketW(local.protocol().family(), SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                          WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) {
        ec = lastError();
        return none;
    }
    // No other socket may bind this port beside ours, whatever its options.
    BOOL on = TRUE;
    DWORD v6 = v6only ? 1 : 0;
    bool ok = ::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on),
                           sizeof on) == 0;
    if (ok && local.protocol() == boost::asio::ip::tcp::v6())
        ok = ::setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&v6),
                          sizeof v6) == 0;
    ok = ok && ::bind(s, local.data(), static_cast<int>(local.size())) == 0 &&
         ::listen(s, SOMAXCONN) == 0;
    if (!ok) {
        ec = lastError();
        ::closesocket(s);
        return none;
    }
    return static_cast<native>(s);
}

void shutdownBoth(native s) {
    ::shutdown(static_cast<SOCKET>(s), SD_BOTH);
}

void closeSocket(native s) {
    ::closesocket(static_cast<SOCKET>(s));
}

bool setNoDelay(native, boost::system::error_code&) {
    return true;
}

void acceptedNoDelay(native s) {
    BOOL one = TRUE;
    ::setsockopt(static_cast<SOCKET>(s), IPPROTO_TCP, TCP_NODELAY,
                 reinterpret_cast<const char*>(&one), sizeof one);
}

}  // namespace zolt::sockets
