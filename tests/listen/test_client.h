/*
 * Gives the server tests raw TCP sockets on loopback and builders for the exact bytes of a
 * websocket exchange. A test connects, looks at connected(), sends an upgradeRequest and
 * clientFrame output, and compares what it reads with expected101 and serverText. The three read
 * methods work alike: a steady-clock deadline, a poll for the time left, then one recv, so a
 * silent server cannot hold a read past its limit. The remaining helpers occupy a port, pick a
 * free one, or wait for a condition that another thread brings about.
 */
#pragma once
// Blocking loopback clients for the command server tests.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace zolt::testing {

class Client {
  public:
    // Connects to 127.0.0.1 (or ::1 with v6) at `port`; a `rcvbuf` above 0 sets a small
    // receive buffer first, so a test can stop reading and make the server wait.
    explicit Client(int port, bool v6 = false, int rcvbuf = 0) {
        // Close-on-exec keeps a program started during the test from inheriting the connection,
        // which would hold it open after the close here.
        fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0)
            throw std::runtime_error("socket");
        // TCP settles the window scale while connecting, so the size must be in place before
        // connect to bound what the server can send unread.
        if (rcvbuf > 0)
            ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
        // Without this, a small write could be held back until earlier data is acknowledged, which
        // would blur tests that send in pieces.
        int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        int rc;
        if (v6) {
            sockaddr_in6 a{};
            a.sin6_family = AF_INET6;
            a.sin6_port = htons(static_cast<std::uint16_t>(port));
            a.sin6_addr = in6addr_loopback;
            rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        } else {
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(static_cast<std::uint16_t>(port));
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        }
        // A refused connection does not throw: fd_ goes back to -1, connected() reports false and
        // the destructor has nothing to close.
        if (rc != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~Client() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    // A copy would close the same descriptor a second time, by when the number may belong to
    // another socket.
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    bool connected() const { return fd_ >= 0; }
    // The client keeps ownership and closes the descriptor itself, so callers may set options or
    // poll it but must not close it.
    int fd() const { return fd_; }

    // The client's own port, as the server logs it.
    int localPort() const {
        // sockaddr_storage has room for either family; ss_family, filled in by getsockname, says
        // which layout to read the port from.
        sockaddr_storage a{};
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        if (a.ss_family == AF_INET6)
            return ntohs(reinterpret_cast<sockaddr_in6*>(&a)->sin6_port);
        return ntohs(reinterpret_cast<sockaddr_in*>(&a)->sin_port);
    }

    bool send(std::string_view data) {
        while (!data.empty()) {
            // One call may take just part of the data, so the loop drops what was accepted and
            // goes on. MSG_NOSIGNAL turns a closed peer into an error return where SIGPIPE would
            // end the test process. On false, a leading part may already have been sent.
            ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            data.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }
    // Closes one direction: the server sees end of stream while replies can still be read here.
    void shutdownWrite() { ::shutdown(fd_, SHUT_WR); }

    // Everything until the server closes, or until `limit` passes.
    struct ReadResult {
        std::string data;
        bool closed = false;  // end of stream (or reset) seen
    };
    ReadResult readAll(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        ReadResult r;
        auto until = std::chrono::steady_clock::now() + limit;
        char buf[65536];
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            // The one exit that leaves `closed` false, so a caller can tell a time limit from a
            // closed connection; data received so far is kept.
            if (left.count() <= 0)
                return r;
            pollfd p{fd_, POLLIN, 0};
            // A timeout and a poll interrupted by a signal both go back to the top, where the time
            // left is worked out afresh, so a signal does not cut the read short.
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0)
                continue;
            ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) {
                r.closed = true;
                return r;
            }
            r.data.append(buf, static_cast<std::size_t>(n));
        }
    }

    // Exactly n bytes, or fewer when the server closes or `limit` passes.
    std::string readN(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        std::string out;
        auto until = std::chrono::steady_clock::now() + limit;
        char buf[4096];
        while (out.size() < n) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                break;
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0)
                continue;
            // Asking for no more than is missing leaves later bytes in the socket for the next
            // read. For n = 5000 the first recv takes at most 4096 bytes; if it gets them, the
            // next asks for 904.
            ssize_t got = ::recv(fd_, buf, std::min(sizeof buf, n - out.size()), 0);
            if (got <= 0)
                break;
            out.append(buf, static_cast<std::size_t>(got));
        }
        return out;
    }

    // At least n bytes (whatever else has arrived with them), or fewer when the server closes
    // or `limit` passes.
    std::string readAtLeast(std::size_t n,
                            std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        std::string out;
        auto until = std::chrono::steady_clock::now() + limit;
        char buf[65536];
        while (out.size() < n) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                break;
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0)
                continue;
            // Reads a full buffer's worth, so bytes beyond n are in the returned string and a
            // later read will not see them.
            ssize_t got = ::recv(fd_, buf, sizeof buf, 0);
            if (got <= 0)
                break;
            out.append(buf, static_cast<std::size_t>(got));
        }
        return out;
    }

  private:
    int fd_ = -1;
};

// One client frame; masked with a fixed key unless `masked` is false.
inline std::string clientFrame(int opcode, std::string_view payload, bool masked = true,
                               bool fin = true) {
    std::string f;
    // The top bit marks the last fragment and the opcode fills the low bits: a final text frame
    // starts with 0x81, a final ping with 0x89.
    f += static_cast<char>((fin ? 0x80 : 0) | opcode);
    char maskBit = masked ? static_cast<char>(0x80) : 0;
    std::size_t n = payload.size();
    if (n < 126) {
        f += static_cast<char>(maskBit | static_cast<char>(n));
    } else if (n <= 0xFFFF) {
        // 126 announces a two-byte length, high byte first. A masked payload of 300 bytes gets FE
        // 01 2C.
        f += static_cast<char>(maskBit | 126);
        f += static_cast<char>(n >> 8);
        f += static_cast<char>(n & 0xFF);
    } else {
        // 127 announces an eight-byte length, high byte first; the cast to 64 bits keeps the shift
        // by 56 defined where size_t is narrower.
        f += static_cast<char>(maskBit | 127);
        for (int i = 7; i >= 0; --i)
            f += static_cast<char>((static_cast<std::uint64_t>(n) >> (8 * i)) & 0xFF);
    }
    // The key goes out in clear ahead of the payload, and payload byte i is XORed with key byte i
    // modulo 4. "hi" becomes 5F 93.
    const unsigned char key[4] = {0x37, 0xFA, 0x21, 0x3D};
    if (masked)
        f.append(reinterpret_cast<const char*>(key), 4);
    for (std::size_t i = 0; i < n; ++i)
        f += masked ? static_cast<char>(payload[i] ^ key[i & 3]) : payload[i];
    return f;
}

// The RFC 6455 example key and its accept value.
inline constexpr std::string_view sampleKey = "dGhlIHNhbXBsZSBub25jZQ==";
inline constexpr std::string_view sampleAccept = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";

inline std::string upgradeRequest(std::string_view extraHeaders = "",
                                  std::string_view key = sampleKey) {
    std::string r =
        "GET /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n";
    r += "Sec-WebSocket-Key: ";
    r += key;
    r += "\r\nSec-WebSocket-Version: 13\r\n";
    // Each extra header must bring its own CRLF, because the blank line that ends the request
    // follows directly.
    r += extraHeaders;
    r += "\r\n";
    return r;
}

// Tests compare this with the reply byte for byte, so header order and spelling count.
inline std::string expected101(std::string_view accept = sampleAccept) {
    std::string a =
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Accept: ";
    a += accept;
    a += "\r\n\r\n";
    return a;
}

// An unmasked server text frame as the agent writes it.
inline std::string serverText(std::string_view payload) {
    std::string f;
    f += static_cast<char>(0x81);
    if (payload.size() < 126) {
        f += static_cast<char>(payload.size());
    } else {
        // The payload may have at most 65535 bytes here, the same bound websocket_test.cpp checks
        // for serverFrameHeader.
        f += static_cast<char>(126);
        f += static_cast<char>(payload.size() >> 8);
        f += static_cast<char>(payload.size() & 0xFF);
    }
    f += payload;
    return f;
}

// Holds a port on every interface the way another program would (listening, without
// SO_REUSEADDR), until released.
class PortHolder {
  public:
    explicit PortHolder(int port) {
        fd_ = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // With V6ONLY off the one socket takes the port for IPv4 as well.
        int off = 0;
        ::setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_addr = in6addr_any;
        a.sin6_port = htons(static_cast<std::uint16_t>(port));
        // False when the port is already taken; the descriptor is then still held until release().
        ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 4) == 0;
    }
    ~PortHolder() { release(); }
    PortHolder(const PortHolder&) = delete;
    PortHolder& operator=(const PortHolder&) = delete;
    void release() {
        if (fd_ >= 0)
            ::close(fd_);
        // Makes a second call harmless, such as the destructor's after an explicit release. ok_
        // keeps telling how the constructor fared.
        fd_ = -1;
    }
    bool ok() const { return ok_; }

  private:
    int fd_ = -1;
    bool ok_ = false;
};

// A port that was free a moment ago (for code that cannot bind port 0 itself).
inline int freePort() {
    int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    // The port stays zero, so bind lets the kernel choose one and getsockname reads the choice
    // back.
    a.sin6_addr = in6addr_any;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    int port = ntohs(a.sin6_port);
    ::close(fd);
    return port;
}

// Polls `pred` until it holds or `limit` passes.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (pred())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // One last try counts a condition that came true during the final sleep, and gives a zero
    // limit one check. The predicate can run many times, so it must bear repeating.
    return pred();
}

}  // namespace zolt::testing
