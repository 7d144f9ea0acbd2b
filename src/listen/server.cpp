#include "listen/server.h"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <boost/asio/ip/v6_only.hpp>

#include <algorithm>

#include "core/format.h"
#include "core/log.h"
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
        acceptor.async_accept(loop->peer,
                              [ln, loop](const error_code& ec, tcp::socket sock) mutable {
                                  onAccept(std::move(ln), std::move(loop), ec, std::move(sock));
                              });
    } catch (const std::exception& e) {
        retryLater(ln, loop, e.what());
    } catch (...) {
        retryLater(ln, loop, "unknown failure");
    }
}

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

Status bindAcceptor(tcp::acceptor& a, const tcp::endpoint& ep, bool dualStack) {
    error_code ec;
    a.open(ep.protocol(), ec);
    if (!ec && dualStack)
        a.set_option(asio::ip::v6_only(false), ec);
    if (!ec)
        a.set_option(tcp::acceptor::reuse_address(true), ec);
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
    Status st;
    if (host.empty()) {
        st = bindAcceptor(impl->acceptor, tcp::endpoint(asio::ip::address_v6::any(), port), true);
        // Without IPv6 the IPv4 wildcard still serves every IPv4 interface.
        if (!st)
            st = bindAcceptor(impl->acceptor, tcp::endpoint(asio::ip::address_v4::any(), port),
                              false);
    } else {
        error_code ec;
        auto ip = asio::ip::make_address(host, ec);
        if (ec)
            return failf("listen on {}: not an ip address", addr);
        st = bindAcceptor(impl->acceptor, tcp::endpoint(ip, port), false);
    }
    if (!st)
        return failf("listen on {}: {}", addr, st.error().message);
    error_code ec;
    impl->port = impl->acceptor.local_endpoint(ec).port();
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
    error_code ignored;
    // Shutting the socket down takes it out of the listening state at once, even while a
    // network thread still holds a reference to it inside a system call; the port is then
    // free when close() returns. The lanes' duplicates share the same socket.
    if (impl_->acceptor.is_open())
        ::shutdown(impl_->acceptor.native_handle(), SHUT_RDWR);
    impl_->acceptor.close(ignored);
    for (auto& a : impl_->laneAcceptors)
        a->close(ignored);
    impl_->retry.cancel();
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
    shared->notice = std::move(notice);
    shared->timeLimit = options.timeLimit;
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
    // The other lanes accept on duplicates of the socket; whichever lane the kernel wakes
    // takes the connection and serves it. Their loops end quietly: `done` is the first's.
    std::vector<std::shared_ptr<AcceptLoop>> more;
    {
        std::lock_guard lock(ln->mu);
        if (!ln->closed && ln->laneAcceptors.empty()) {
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
    }
    // Start on a network thread so that `done` is never called on the caller's.
    asio::post(ln->net->ioc, [ln, loop] { acceptNext(ln, loop); });
    for (auto& l : more)
        asio::post(l->acceptor->get_executor(), [ln, l] { acceptNext(ln, l); });
}

}  // namespace zolt
