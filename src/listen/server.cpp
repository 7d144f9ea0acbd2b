#include "listen/server.h"

#ifndef _WIN32
#include <errno.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <boost/asio/ip/v6_only.hpp>

#include <algorithm>

#include "core/format.h"
#include "core/log.h"
#include "listen/idle_room.h"
#include "listen/listener_impl.h"

namespace zolt {

namespace testhooks {
std::atomic<int> acceptFailures{0};
std::atomic<int> acceptRetryFailures{0};
}  // namespace testhooks

namespace asio = boost::asio;
using conn::error_code;
using conn::tcp;

bool isTemporaryAcceptError(const error_code& ec) {
    namespace e = asio::error;
    return ec == e::no_descriptors || ec == e::no_buffer_space || ec == e::no_memory ||
           ec == e::connection_aborted || ec == e::interrupted || ec == e::try_again ||
           ec == e::would_block || ec.value() == ENFILE;
}

std::chrono::milliseconds nextAcceptBackoff(std::chrono::milliseconds last) {
    return std::clamp(last * 2, std::chrono::milliseconds(5), std::chrono::milliseconds(1000));
}

void injectAcceptFault(std::atomic<int>& failures) {
    if (failures.load(std::memory_order_relaxed) > 0 &&
        failures.fetch_sub(1, std::memory_order_relaxed) > 0)
        throw std::bad_alloc();
}

namespace {

constexpr std::string_view closedMessage = "listener closed";

struct AcceptLoop {
    std::shared_ptr<const conn::ServeShared> shared;
    std::function<bool(const IPAddr&)> peerAllowed;
    std::function<void(const Error&)> done;
    std::chrono::milliseconds backoff{0};
    tcp::endpoint peer;  // filled by the accept in flight (there is one at a time)
    // The socket this loop accepts on: the listener's own, or a lane's duplicate of it.
    tcp::acceptor* acceptor = nullptr;
    // Where only this loop accepts (Windows): the lanes its connections are served on, in
    // turn, and the next one's place.
    std::vector<asio::io_context*> spread;
    std::size_t next = 0;
};

void finish(const std::shared_ptr<AcceptLoop>& loop, const Error& err) noexcept {
    try {
        if (loop->done)
            loop->done(err);
    } catch (...) {
        // The caller's own failure; accepting has ended either way.
    }
}

void acceptNext(std::shared_ptr<Listener::Impl> ln, std::shared_ptr<AcceptLoop> loop) noexcept;

// The process is short of something right now (descriptors, memory): waits and accepts
// again instead of giving the listener up. Only when not even the wait can be set up does
// accepting end, and `done` hears why.
void retryLater(const std::shared_ptr<Listener::Impl>& ln, const std::shared_ptr<AcceptLoop>& loop,
                std::string_view why) noexcept {
    try {
        injectAcceptFault(testhooks::acceptRetryFailures);
        loop->backoff = nextAcceptBackoff(loop->backoff);
        logf("accept: {}; retrying in {}ms", why, loop->backoff.count());
        std::lock_guard lock(ln->mu);
        if (ln->closed)
            return finish(loop, makeError(std::string(closedMessage)));
        ln->retry.expires_after(loop->backoff);
        ln->retry.async_wait([ln, loop](const error_code&) { acceptNext(ln, loop); });
    } catch (const std::exception& e) {
        finish(loop, makeError(fmt::format("accept: {}", e.what())));
    } catch (...) {
        finish(loop, makeError("accept: unknown failure"));
    }
}

void onAccept(std::shared_ptr<Listener::Impl> ln, std::shared_ptr<AcceptLoop> loop,
              const error_code& ec, tcp::socket sock) noexcept {
    if (ec) {
        bool closed;
        {
            std::lock_guard lock(ln->mu);
            closed = ln->closed;
        }
        if (closed)
            return finish(loop, makeError(std::string(closedMessage)));
        if (!isTemporaryAcceptError(ec))
            return finish(loop, conn::ioError(ec, false));
        // Out of descriptors (many clients at once).
        return retryLater(ln, loop, conn::ioError(ec, false).message);
    }
    try {
        injectAcceptFault(testhooks::acceptFailures);
        loop->backoff = std::chrono::milliseconds(0);
        error_code pec;
        tcp::endpoint ep = loop->peer;
        std::string peer = endpointText(ep);
        IPAddr peerIP = toIPAddr(ep.address());
        bool allowed = loop->peerAllowed ? loop->peerAllowed(peerIP)
                                         : loop->shared->local->peerAllowed(peerIP);
        if (!allowed) {
            logf("{} refused: not on the local network", peer);
            sock.close(pec);
        } else {
            // Two small writes per WebSocket reply must not wait for each other's
            // acknowledgement.
            sock.set_option(tcp::no_delay(true), pec);
            ln->start(std::move(sock), std::move(peer), loop->shared);
        }
    } catch (const std::exception& e) {
        // Out of memory, most likely: this connection is lost (its socket closes as it goes),
        // the listener is not.
        return retryLater(ln, loop, e.what());
    } catch (...) {
        return retryLater(ln, loop, "unknown failure");
    }
    acceptNext(std::move(ln), std::move(loop));
}

void acceptNext(std::shared_ptr<Listener::Impl> ln, std::shared_ptr<AcceptLoop> loop) noexcept {
    try {
        std::unique_lock lock(ln->mu);
        if (ln->closed) {
            lock.unlock();
            return finish(loop, makeError(std::string(closedMessage)));
        }
        injectAcceptFault(testhooks::acceptFailures);
        // The socket comes on the acceptor's own lane, where the connection then stays.
        tcp::acceptor& acceptor = loop->acceptor ? *loop->acceptor : ln->acceptor;
        auto take = [ln, loop](const error_code& ec, tcp::socket sock) mutable {
            onAccept(std::move(ln), std::move(loop), ec, std::move(sock));
        };
        if (!loop->spread.empty()) {
            // The socket comes on the next lane: the accepting lane only accepts.
            asio::io_context& lane = *loop->spread[loop->next++ % loop->spread.size()];
            acceptor.async_accept(lane, loop->peer, std::move(take));
        } else {
            acceptor.async_accept(loop->peer, std::move(take));
        }
    } catch (const std::exception& e) {
        retryLater(ln, loop, e.what());
    } catch (...) {
        retryLater(ln, loop, "unknown failure");
    }
}

// Sets SO_REUSEPORT on an open socket that is not bound yet; false where the system has no
// such option or refuses it.
bool setReusePort(tcp::acceptor& a) {
#ifdef SO_REUSEPORT
    int one = 1;
    return ::setsockopt(a.native_handle(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) == 0;
#else
    (void)a;
    return false;
#endif
}

#ifdef __linux__
}  // namespace

// One lane's listening socket. Every lane listens on a socket of its own on the listener's
// port (SO_REUSEPORT; the first lane on a duplicate of the listener's own): the kernel hands
// each connection to one socket and wakes only the lane that waits on it. A lane waits for
// its socket to become readable in its own event loop, then takes what has arrived itself.
struct LaneAccept {
    explicit LaneAccept(asio::io_context& c) : ioc(c), acceptor(c), retry(c) {}
    asio::io_context& ioc;
    // Open as long as the listener is: other lanes may accept on its descriptor too, so
    // close() only shuts the socket down.
    tcp::acceptor acceptor;
    asio::steady_timer retry;
    int fd = -1;            // acceptor's descriptor, for other lanes and close() on any thread
    std::size_t steal = 0;  // the place of the lane whose socket this lane looked at last
    std::shared_ptr<AcceptLoop> loop;
};

namespace {

void laneFinish(const std::shared_ptr<LaneAccept>& la, const Error& err) noexcept {
    finish(la->loop, err);
}

bool listenerClosed(Listener::Impl& ln) {
    return ln.shut.load(std::memory_order_acquire);
}

void laneArm(std::shared_ptr<Listener::Impl> ln, std::shared_ptr<LaneAccept> la) noexcept;
void laneReady(std::shared_ptr<Listener::Impl> ln, std::shared_ptr<LaneAccept> la,
               const error_code& ec) noexcept;

void laneRetry(const std::shared_ptr<Listener::Impl>& ln, const std::shared_ptr<LaneAccept>& la,
               std::string_view why) noexcept {
    AcceptLoop& loop = *la->loop;
    try {
        injectAcceptFault(testhooks::acceptRetryFailures);
        loop.backoff = nextAcceptBackoff(loop.backoff);
        logf("accept: {}; retrying in {}ms", why, loop.backoff.count());
        if (listenerClosed(*ln))
            return laneFinish(la, makeError(std::string(closedMessage)));
        la->retry.expires_after(loop.backoff);
        // Connections that came meanwhile may have woken nobody: look before waiting.
        la->retry.async_wait([ln, la](const error_code&) {
            // Accepting starts again here, as when the wait is armed.
            try {
                injectAcceptFault(testhooks::acceptFailures);
            } catch (const std::exception& e) {
                return laneRetry(ln, la, e.what());
            }
            laneReady(ln, la, {});
        });
    } catch (const std::exception& e) {
        laneFinish(la, makeError(fmt::format("accept: {}", e.what())));
    } catch (...) {
        laneFinish(la, makeError("accept: unknown failure"));
    }
}

// A connection this lane has accepted: checked against the peer rule and served here. False
// when a failure has scheduled a retry instead.
bool laneTake(const std::shared_ptr<Listener::Impl>& ln, const std::shared_ptr<LaneAccept>& la,
              int fd, const sockaddr_storage& addr, socklen_t len) noexcept {
    try {
        injectAcceptFault(testhooks::acceptFailures);
        la->loop->backoff = std::chrono::milliseconds(0);
        tcp::endpoint ep;
        std::memcpy(ep.data(), &addr, std::min<std::size_t>(len, ep.capacity()));
        ep.resize(std::min<std::size_t>(len, ep.capacity()));
        std::string peer = endpointText(ep);
        IPAddr peerIP = toIPAddr(ep.address());
        const AcceptLoop& loop = *la->loop;
        bool allowed =
            loop.peerAllowed ? loop.peerAllowed(peerIP) : loop.shared->local->peerAllowed(peerIP);
        if (!allowed) {
            logf("{} refused: not on the local network", peer);
            ::close(fd);
        } else if (!ln->secure) {
            int owned = std::exchange(fd, -1);
            servePlainAccepted(la->ioc, owned, ep, std::move(peer), loop.shared);
        } else {
            tcp::socket sock(la->ioc);
            error_code ec;
            sock.assign(ep.protocol(), fd, ec);
            if (ec) {
                ::close(fd);
                return true;
            }
            fd = -1;
            ln->start(std::move(sock), std::move(peer), loop.shared);
        }
        return true;
    } catch (const std::exception& e) {
        // Out of memory, most likely: this connection is lost, the listener is not.
        if (fd >= 0)
            ::close(fd);
        laneRetry(ln, la, e.what());
    } catch (...) {
        if (fd >= 0)
            ::close(fd);
        laneRetry(ln, la, "unknown failure");
    }
    return false;
}

void laneReady(std::shared_ptr<Listener::Impl> ln, std::shared_ptr<LaneAccept> la,
               const error_code& ec) noexcept {
    if (listenerClosed(*ln))
        return laneFinish(la, makeError(std::string(closedMessage)));
    if (ec)
        return laneFinish(la, conn::ioError(ec, false));
    // The lane takes what is waiting, a few at a time so that its other work goes on.
    int taken = 0;
    for (;; ++taken) {
        if (taken == 8) {
            try {
                asio::post(la->ioc, [ln, la] { laneReady(ln, la, {}); });
                return;
            } catch (...) {
                break;
            }
        }
        sockaddr_storage addr{};
        socklen_t len = sizeof addr;
        int fd = ::accept4(la->fd, reinterpret_cast<sockaddr*>(&addr), &len,
                           SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            int e = errno;
            if (e == EINTR || e == ECONNABORTED)
                continue;
            if (e == EAGAIN || e == EWOULDBLOCK)
                break;
            error_code aec(e, asio::error::get_system_category());
            if (listenerClosed(*ln))
                return laneFinish(la, makeError(std::string(closedMessage)));
            if (!isTemporaryAcceptError(aec))
                return laneFinish(la, conn::ioError(aec, false));
            // Out of descriptors (many clients at once).
            return laneRetry(ln, la, conn::ioError(aec, false).message);
        }
        if (!laneTake(ln, la, fd, addr, len))
            return;
    }
    // Each socket of the port gets its share of the connections whether its lane is busy
    // or not: a lane that has just found work of its own also looks at the next lane's
    // socket, so that connections do not wait behind a busy lane while this one sleeps.
    if (taken > 0 && ln->laneWaits.size() > 1) {
        const auto& all = ln->laneWaits;
        la->steal = (la->steal + 1) % all.size();
        if (all[la->steal] == la)
            la->steal = (la->steal + 1) % all.size();
        sockaddr_storage addr{};
        socklen_t len = sizeof addr;
        int fd = ::accept4(all[la->steal]->fd, reinterpret_cast<sockaddr*>(&addr), &len,
                           SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd >= 0) {
            if (!laneTake(ln, la, fd, addr, len))
                return;
            // More may be waiting there: look again soon, after this lane's other work.
            try {
                asio::post(la->ioc, [ln, la] { laneReady(ln, la, {}); });
                return;
            } catch (...) {
            }
        }
    }
    laneArm(std::move(ln), std::move(la));
}

void laneArm(std::shared_ptr<Listener::Impl> ln, std::shared_ptr<LaneAccept> la) noexcept {
    try {
        if (listenerClosed(*ln))
            return laneFinish(la, makeError(std::string(closedMessage)));
        injectAcceptFault(testhooks::acceptFailures);
        auto& acceptor = la->acceptor;
        acceptor.async_wait(tcp::acceptor::wait_read,
                            [ln = std::move(ln), la](const error_code& ec) mutable {
                                laneReady(std::move(ln), std::move(la), ec);
                            });
    } catch (const std::exception& e) {
        laneRetry(ln, la, e.what());
    } catch (...) {
        laneRetry(ln, la, "unknown failure");
    }
}

// A listening socket of lane `ioc` on the listener's port: a duplicate of the listener's own
// for the first lane, a socket of its own bound beside it for the others. nullptr when the
// system refuses one.
std::shared_ptr<LaneAccept> makeLaneAccept(asio::io_context& ioc, Listener::Impl& ln, bool first) {
    auto la = std::make_shared<LaneAccept>(ioc);
    error_code ec;
    tcp::endpoint local = ln.acceptor.local_endpoint(ec);
    if (ec)
        return nullptr;
    if (first) {
        int dup = ::fcntl(ln.acceptor.native_handle(), F_DUPFD_CLOEXEC, 0);
        if (dup < 0)
            return nullptr;
        la->acceptor.assign(local.protocol(), dup, ec);
        if (ec) {
            ::close(dup);
            return nullptr;
        }
    } else {
        asio::ip::v6_only v6only(false);
        if (local.protocol() == tcp::v6())
            ln.acceptor.get_option(v6only, ec);
        la->acceptor.open(local.protocol(), ec);
        if (!ec && local.protocol() == tcp::v6())
            la->acceptor.set_option(v6only, ec);
        if (!ec)
            la->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
        if (!ec && !setReusePort(la->acceptor))
            ec = asio::error::operation_not_supported;
        // Two small writes per WebSocket reply must not wait for each other's
        // acknowledgement; the accepted sockets inherit it.
        if (!ec)
            la->acceptor.set_option(tcp::no_delay(true), ec);
        if (!ec)
            la->acceptor.bind(local, ec);
        if (!ec)
            la->acceptor.listen(asio::socket_base::max_listen_connections, ec);
        if (ec)
            return nullptr;
    }
    // The lane takes connections until none is left: accept must say so instead of waiting.
    la->acceptor.native_non_blocking(true, ec);
    if (ec)
        return nullptr;
    la->fd = la->acceptor.native_handle();
    return la;
}
#endif

// A second descriptor for the same listening socket, or -1.
int duplicateSocket(int fd) {
#ifdef _WIN32
    (void)fd;
    return -1;
#else
    return ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
#endif
}

std::string listenAddress(const std::string& host, int port) {
    if (host.find(':') != std::string::npos)
        return fmt::format("[{}]:{}", host, port);
    return fmt::format("{}:{}", host, port);
}

Status bindAcceptor(tcp::acceptor& a, const tcp::endpoint& ep, bool dualStack, bool shared) {
    error_code ec;
    a.open(ep.protocol(), ec);
    if (!ec && dualStack)
        a.set_option(asio::ip::v6_only(false), ec);
    if (!ec)
        a.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec && shared && !setReusePort(a))
        ec = asio::error::operation_not_supported;
    if (!ec)
        a.bind(ep, ec);
    if (!ec)
        a.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        error_code ignored;
        a.close(ignored);
        return std::unexpected(conn::ioError(ec, false));
    }
    return {};
}

}  // namespace

std::string endpointText(const tcp::endpoint& ep) {
    IPAddr ip = toIPAddr(ep.address());
    if (auto v4 = ip.ipv4()) {
        return fmt::format("{}.{}.{}.{}:{}", (*v4)[0], (*v4)[1], (*v4)[2], (*v4)[3], ep.port());
    }
    return fmt::format("[{}]:{}", ep.address().to_string(), ep.port());
}

IPAddr toIPAddr(const asio::ip::address& a) {
    IPAddr ip;
    if (a.is_v4()) {
        auto b = a.to_v4().to_bytes();
        std::copy(b.begin(), b.end(), ip.bytes.begin());
    } else {
        ip.v6 = true;
        ip.bytes = a.to_v6().to_bytes();
    }
    return ip;
}

void startPlainConn(tcp::socket sock, std::string peer,
                    std::shared_ptr<const conn::ServeShared> shared) {
    // Not make_shared: the deadline list's weak reference must not keep the read buffer.
    auto c = std::shared_ptr<conn::Conn<tcp::socket>>(
        new conn::Conn<tcp::socket>(shared->deadlines, std::move(sock)));
    auto ex = c->stream.get_executor();
    asio::co_spawn(ex, conn::serveConn(std::move(c), std::move(shared), std::move(peer)),
                   asio::detached);
}

#ifndef _WIN32
namespace {

using conn::Conn;
using PlainConn = Conn<tcp::socket>;

std::shared_ptr<PlainConn> adoptSocket(asio::io_context& ioc, int fd, const tcp::endpoint& peerEp,
                                       const std::shared_ptr<const conn::ServeShared>& shared) {
    tcp::socket sock(ioc);
    error_code ec;
    sock.assign(peerEp.protocol(), fd, ec);
    if (ec) {
        ::close(fd);
        return nullptr;
    }
    // Not make_shared: the deadline list's weak reference must not keep the read buffer.
    return std::shared_ptr<PlainConn>(new PlainConn(shared->deadlines, std::move(sock)));
}

// The rest of a reply that did not fit into the socket at once; then the close.
asio::awaitable<void> writeRest(std::shared_ptr<PlainConn> c, std::string rest) {
    (void)co_await asio::async_write(c->stream, asio::buffer(rest),
                                     asio::as_tuple(asio::use_awaitable));
    error_code ignored;
    c->stream.close(ignored);
}

// A line command that has to be played on a dispatch thread (its line is logged already).
asio::awaitable<void> answerLater(std::shared_ptr<PlainConn> c,
                                  std::shared_ptr<const conn::ServeShared> sh, std::string peer,
                                  std::string command, std::unique_ptr<BufferHold> hold) {
    // The command's bytes stay counted against the budget until it has been answered.
    auto keep = std::move(hold);
    bool expired = false;
    conn::BufferedConn<tcp::socket> io(c->stream, expired);
    co_await conn::answerCommand(c, io, std::move(sh), std::move(peer), std::move(command), false,
                                 std::nullopt);
}

// Writes what it can without waiting; the rest (rare: the socket's buffer is empty) goes out
// from the event loop, then the connection closes. Takes `fd` over.
void replyAndClose(asio::io_context& ioc, int fd, const tcp::endpoint& peerEp,
                   const std::shared_ptr<const conn::ServeShared>& shared, std::string_view out) {
    ssize_t n;
    do
        n = ::send(fd, out.data(), out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    while (n < 0 && errno == EINTR);
    if (n >= 0 && static_cast<std::size_t>(n) == out.size()) {
        ::close(fd);
        return;
    }
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
        ::close(fd);  // the peer has gone; so does the reply, as a failed write would
        return;
    }
    std::string rest(out.substr(n < 0 ? 0 : static_cast<std::size_t>(n)));
    auto c = adoptSocket(ioc, fd, peerEp, shared);
    if (!c)
        return;
    auto ex = c->stream.get_executor();
    asio::co_spawn(ex, writeRest(std::move(c), std::move(rest)), asio::detached);
}

void continueConn(asio::io_context& ioc, int fd, const tcp::endpoint& peerEp, std::string peer,
                  const std::shared_ptr<const conn::ServeShared>& shared, conn::Resume resume,
                  HandshakeGate::Slot slot = {}) {
    auto c = adoptSocket(ioc, fd, peerEp, shared);
    if (!c)
        return;
    c->handshake = std::move(slot);
    auto ex = c->stream.get_executor();
    asio::co_spawn(ex, conn::serveConn(std::move(c), shared, std::move(peer), std::move(resume)),
                   asio::detached);
}

}  // namespace

void servePlainAccepted(asio::io_context& ioc, int fd, const tcp::endpoint& peerEp,
                        std::string peer, const std::shared_ptr<const conn::ServeShared>& shared,
                        std::optional<std::chrono::steady_clock::time_point> deadline) {
    // On a connection made a moment ago the client has mostly sent its command already.
    char buf[conn::readBufferSize];
    ssize_t n;
    do
        n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    while (n < 0 && errno == EINTR);
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
        error_code ec(errno, asio::error::get_system_category());
        logf("{} read: {}", peer, escapeText(conn::ioError(ec, false).message));
        ::close(fd);
        return;
    }
    if (n == 0) {
        logf("{} read: {}", peer, escapeText(conn::ioError(asio::error::eof, false).message));
        ::close(fd);
        return;
    }
    std::string_view got(buf, n < 0 ? 0 : static_cast<std::size_t>(n));
    conn::Resume resume;
    resume.deadline = deadline;
#ifdef __linux__
    // Nothing yet: the connection waits for its first bytes outside the event loop.
    if (got.empty()) {
        auto wake = [](asio::io_context& ioc, int fd, const tcp::endpoint& peerEp, std::string peer,
                       const std::shared_ptr<const conn::ServeShared>& shared,
                       std::chrono::steady_clock::time_point deadline) {
            servePlainAccepted(ioc, fd, peerEp, std::move(peer), shared, deadline);
        };
        auto due = deadline.value_or(std::chrono::steady_clock::now() + shared->timeLimit);
        if (parkIdle(ioc, fd, peerEp, peer, shared, due, wake))
            return;
    }
#endif
    // Fewer than three bytes cannot tell a line from a handshake yet.
    if (got.size() >= 3 && got.substr(0, 3) != "GET") {
        const void* lf = std::memchr(got.data(), '\n', got.size());
        auto hold = std::make_unique<BufferHold>();
        if (lf && hold->cover(static_cast<const char*>(lf) - got.data() + 1)) {
            std::string_view command = got.substr(0, static_cast<const char*>(lf) - got.data() + 1);
            if (shared->gate) {
                IPAddr ip = toIPAddr(peerEp.address());
                if (!shared->gate->admitLine(ip)) {
                    shared->gate->refused(peer, ip, false);
                    return replyAndClose(ioc, fd, peerEp, shared,
                                         conn::lineReply(std::string(lineRefusedReply)));
                }
            }
            std::optional<std::string> reply = conn::serveInline(*shared, peer, command);
            if (reply)
                return replyAndClose(ioc, fd, peerEp, shared, conn::lineReply(std::move(*reply)));
            auto c = adoptSocket(ioc, fd, peerEp, shared);
            if (!c)
                return;
            auto ex = c->stream.get_executor();
            asio::co_spawn(ex,
                           answerLater(std::move(c), shared, std::move(peer), std::string(command),
                                       std::move(hold)),
                           asio::detached);
            return;
        }
    } else if (got.size() >= 3) {
        HandshakeGate::Slot slot = HandshakeGate::process().enter();
        if (!slot) {
            logf("{} {}", peer, handshakesFull);
            ::close(fd);
            return;
        }
        std::string_view requestLine;
        conn::HandshakeRequest h;
        std::optional<std::size_t> used = conn::parseWholeHandshake(got, requestLine, h);
        if (!used) {
            resume.bytes.assign(got);
            return continueConn(ioc, fd, peerEp, std::move(peer), shared, std::move(resume),
                                std::move(slot));
        }
        conn::HandshakeVerdict v = conn::judgeHandshake(requestLine, h, *shared->local);
        if (v.kind != conn::HandshakeVerdict::accept) {
            logf("{} read command: {}", peer, escapeText(conn::handshakeRefusal(v, h).message));
            if (v.answer.empty()) {
                ::close(fd);
                return;
            }
            return replyAndClose(ioc, fd, peerEp, shared, v.answer);
        }
        std::string answer = answer101(*h.key);
        ssize_t w;
        do
            w = ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        while (w < 0 && errno == EINTR);
        if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            error_code ec(errno, asio::error::get_system_category());
            logf("{} read command: {}", peer, escapeText(conn::ioError(ec, false).message));
            ::close(fd);
            return;
        }
        if (shared->gate) {
            resume.peerIP = toIPAddr(peerEp.address());
            resume.refused = !conn::admitHandshake(shared->gate.get(), h, *resume.peerIP);
        }
        // The frame follows once the client has read the answer: serveConn waits for it.
        resume.at = conn::Resume::frames;
        resume.unsent = answer.substr(w < 0 ? 0 : static_cast<std::size_t>(w));
        resume.bytes.assign(got.substr(*used));
        return continueConn(ioc, fd, peerEp, std::move(peer), shared, std::move(resume),
                            std::move(slot));
    }
    resume.bytes.assign(got);
    continueConn(ioc, fd, peerEp, std::move(peer), shared, std::move(resume));
}
#endif

namespace {

void runLane(asio::io_context& ioc) {
    for (;;) {
        try {
            ioc.run();
            return;
        } catch (const std::exception& e) {
            logf("network thread: {}", e.what());
        } catch (...) {
            logf("network thread: unknown failure");
        }
    }
}

}  // namespace

NetContext::NetContext(int threads) : state_(std::make_shared<State>()) {
    if (threads <= 0) {
        int cores = static_cast<int>(std::thread::hardware_concurrency());
        threads = std::clamp(cores, 2, 4);
    }
    for (int i = 1; i < threads; ++i)
        state_->lanes.push_back(std::make_unique<NetLane>());
    state_->threads.emplace_back([st = state_.get()] { runLane(st->ioc); });
    for (auto& lane : state_->lanes)
        state_->threads.emplace_back([l = lane.get()] { runLane(l->ioc); });
}

NetContext::~NetContext() {
    state_->guard.reset();
    state_->ioc.stop();
    for (auto& lane : state_->lanes) {
        lane->guard.reset();
        lane->ioc.stop();
    }
    for (std::thread& t : state_->threads)
        t.join();
    // A dispatch still running holds a handler and an executor of this io_context: let it
    // finish first. One that outlasts the wait (a long macro at exit) keeps the state alive for
    // good rather than touch a destroyed io_context.
    if (state_->pool && !state_->pool->waitIdle(std::chrono::seconds(5))) {
        new std::shared_ptr<State>(state_);  // deliberately never freed
        return;
    }
    // Destroys every pending handler now; they hold listeners and connections, and through
    // them this state, which could otherwise never be freed.
    state_->ioc.shutdown();
    for (auto& lane : state_->lanes)
        lane->ioc.shutdown();
}

Result<Listener> Listener::open(NetContext& net, const std::string& host, int port) {
    auto impl = std::make_shared<Impl>(net.state());
    std::string addr = listenAddress(host, port);
    asio::ip::address ip;
    if (!host.empty()) {
        error_code ec;
        ip = asio::ip::make_address(host, ec);
        if (ec)
            return failf("listen on {}: not an ip address", addr);
    }
    // The lanes share the port only under its lock (see port_lock.h); another agent holding
    // it has the port, as a socket bound there would. Port 0 is locked once it is chosen.
    // ZOLT_ONE_ACCEPTOR=1 keeps one socket per port, as where no lock can be had, to test
    // and compare that way.
    bool shared = !std::getenv("ZOLT_ONE_ACCEPTOR");
    if (shared && port != 0) {
        PortLock::Take t = impl->portLock.take(port);
        if (t == PortLock::Take::busy)
            return failf("listen on {}: {}", addr,
                         conn::ioError(asio::error::address_in_use, false).message);
        shared = t == PortLock::Take::held;
    }
    auto bindAll = [&]() -> Status {
        if (!host.empty())
            return bindAcceptor(impl->acceptor, tcp::endpoint(ip, port), false, shared);
        Status st = bindAcceptor(impl->acceptor, tcp::endpoint(asio::ip::address_v6::any(), port),
                                 true, shared);
        // Without IPv6 the IPv4 wildcard still serves every IPv4 interface.
        if (!st)
            st = bindAcceptor(impl->acceptor, tcp::endpoint(asio::ip::address_v4::any(), port),
                              false, shared);
        return st;
    };
    Status st = bindAll();
    if (!st && shared) {
        // A system that refuses to share ports still listens, on one socket.
        impl->portLock.release();
        shared = false;
        st = bindAll();
    }
    if (!st)
        return failf("listen on {}: {}", addr, st.error().message);
    error_code ec;
#ifndef _WIN32
    // Two small writes per WebSocket reply must not wait for each other's acknowledgement.
    // Set once here, every socket the network threads accept inherits it: no call per
    // connection. (The acceptor's own path sets it on each socket as well, for Windows.)
    impl->acceptor.set_option(tcp::no_delay(true), ec);
    if (ec)
        return failf("listen on {}: {}", addr, conn::ioError(ec, false).message);
#endif
    impl->port = impl->acceptor.local_endpoint(ec).port();
    if (shared && port == 0) {
        PortLock::Take t = impl->portLock.take(impl->port);
        if (t == PortLock::Take::busy)
            return failf("listen on {}: {}", listenAddress(host, impl->port),
                         conn::ioError(asio::error::address_in_use, false).message);
        // Without a lock the socket stays alone on its port: no lane joins it.
        shared = t == PortLock::Take::held;
    }
    impl->sharedPort = shared;
    impl->start = startPlainConn;
    return Listener(std::move(impl));
}

int Listener::port() const {
    return impl_ ? impl_->port : 0;
}

bool Listener::secure() const {
    return impl_ && impl_->secure;
}

void Listener::close() {
    if (!impl_)
        return;
    std::lock_guard lock(impl_->mu);
    impl_->closed = true;
    impl_->shut.store(true, std::memory_order_release);
    error_code ignored;
    // Shutting the socket down takes it out of the listening state at once, even while a
    // network thread still holds a reference to it inside a system call; the port is then
    // free when close() returns. The lanes' duplicates share the same socket.
    if (impl_->acceptor.is_open())
#ifdef _WIN32
        ::shutdown(impl_->acceptor.native_handle(), SD_BOTH);
#else
        ::shutdown(impl_->acceptor.native_handle(), SHUT_RDWR);
#endif
    impl_->acceptor.close(ignored);
    for (auto& a : impl_->laneAcceptors)
        a->close(ignored);
    impl_->retry.cancel();
#ifdef __linux__
    // Each lane's socket stops listening here and now; its wait ends on its own lane. The
    // descriptor stays open until the listener is gone (see LaneAccept).
    for (auto& la : impl_->laneWaits) {
        ::shutdown(la->fd, SHUT_RDWR);
        asio::post(la->ioc, [la] {
            error_code ignored;
            la->acceptor.cancel(ignored);
            la->retry.cancel();
        });
    }
#endif
    // Only now, with no socket of ours listening any more, may another agent take the port.
    impl_->portLock.release();
}

bool isListenerClosed(const Error& err) {
    return err.message == closedMessage && !err.cause;
}

void serveListener(const Listener& listener, DispatchFn dispatch, ClientNotice notice,
                   ServeOptions options, std::function<void(const Error&)> done) {
    auto loop = std::make_shared<AcceptLoop>();
    auto shared = std::make_shared<conn::ServeShared>();
    shared->dispatch = std::move(dispatch);
    shared->inlineDispatch = std::move(options.inlineDispatch);
    shared->queuedDispatch = std::move(options.queuedDispatch);
    shared->notice = std::move(notice);
    shared->timeLimit = options.timeLimit;
    shared->gate = std::move(options.gate);
    shared->local = options.local ? options.local : std::make_shared<LocalNetwork>();
    shared->pool = listener.impl() ? listener.impl()->net->pool : nullptr;
    if (listener.impl())
        shared->deadlines =
            std::make_shared<conn::DeadlineList>(listener.impl()->net->ioc.get_executor());
    loop->shared = std::move(shared);
    loop->peerAllowed = std::move(options.peerAllowed);
    loop->done = std::move(done);
    if (!listener.impl())
        return finish(loop, makeError(std::string(closedMessage)));
    auto ln = listener.impl();
#ifdef __linux__
    {
        std::vector<std::shared_ptr<LaneAccept>> waits;
        {
            std::lock_guard lock(ln->mu);
            if (!ln->closed && ln->sharedPort && ln->laneWaits.empty() && ln->acceptor.is_open()) {
                std::vector<asio::io_context*> all{&ln->net->ioc};
                for (auto& lane : ln->net->lanes)
                    all.push_back(&lane->ioc);
                for (asio::io_context* ioc : all) {
                    auto la = makeLaneAccept(*ioc, *ln, waits.empty());
                    if (!la)
                        break;  // out of descriptors: fewer lanes accept, all still serve
                    la->loop = std::make_shared<AcceptLoop>(*loop);
                    if (!waits.empty())
                        la->loop->done = nullptr;  // the first lane's loop reports the end
                    waits.push_back(la);
                }
                ln->laneWaits = waits;
            }
        }
        if (!waits.empty()) {
            // Start on the network threads so that `done` is never called on the caller's.
            for (auto& la : waits)
                asio::post(la->ioc, [ln, la] { laneArm(ln, la); });
            return;
        }
    }
#endif
    // The other lanes accept on duplicates of the socket; whichever lane the kernel wakes
    // takes the connection and serves it. Their loops end quietly: `done` is the first's.
    // Where a socket has no duplicates (Windows, or ZOLT_ONE_ACCEPTOR=1 to test that way),
    // the first lane accepts alone and hands the connections to every lane in turn.
    std::vector<std::shared_ptr<AcceptLoop>> more;
    {
        std::lock_guard lock(ln->mu);
        if (!ln->closed && ln->laneAcceptors.empty() && !std::getenv("ZOLT_ONE_ACCEPTOR")) {
            for (auto& lane : ln->net->lanes) {
                int dup = duplicateSocket(ln->acceptor.native_handle());
                if (dup < 0)
                    break;  // out of descriptors: fewer lanes accept, all still serve
                auto a = std::make_unique<tcp::acceptor>(lane->ioc);
                error_code ec;
                a->assign(ln->acceptor.local_endpoint(ec).protocol(), dup, ec);
                if (ec) {
                    ::close(dup);
                    break;
                }
                auto l = std::make_shared<AcceptLoop>(*loop);
                l->done = nullptr;
                l->acceptor = a.get();
                ln->laneAcceptors.push_back(std::move(a));
                more.push_back(std::move(l));
            }
        }
        if (more.empty() && ln->laneAcceptors.empty() && !ln->net->lanes.empty()) {
            loop->spread.push_back(&ln->net->ioc);
            for (auto& lane : ln->net->lanes)
                loop->spread.push_back(&lane->ioc);
        }
    }
    // Start on a network thread so that `done` is never called on the caller's.
    asio::post(ln->net->ioc, [ln, loop] { acceptNext(ln, loop); });
    for (auto& l : more)
        asio::post(l->acceptor->get_executor(), [ln, l] { acceptNext(ln, l); });
}

}  // namespace zolt
