// The website server's accept chains, one per loop: the peer rule, the hand-over of an
// accepted socket to a connection on the same loop, and waiting out a shortage of
// descriptors or memory.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <fmt/format.h>

#include <string>
#include <string_view>

#include "core/log.h"
#include "web/socket_calls.h"
#include "web/web_conn.h"

namespace zolt::webserve {

Error systemError(int err) {
    return conn::ioError(error_code(err, asio::error::get_system_category()), false);
}

namespace {

template <class Stream, class... A>
void launch(const std::shared_ptr<ServerState>& srv, Loop* loop, std::string peer, A&&... args) {
    auto c =
        std::make_shared<WebConn<Stream>>(srv, loop, std::move(peer), std::forward<A>(args)...);
    if (!srv->add(*loop->gate, c))
        return;  // shutting down: the socket closes with `c`
    try {
        auto ex = c->executor();
        asio::co_spawn(ex, WebConn<Stream>::run(c), asio::detached);
    } catch (...) {
        // Never started: it leaves the list again, or shutdown would wait for it.
        srv->remove(*loop->gate, c.get());
        throw;
    }
}

std::string addressText(const IPAddr& ip, const asio::ip::address& a) {
    if (auto v4 = ip.ipv4(); v4 && a.is_v6() && a.to_v6().is_v4_mapped())
        return IPAddr::v4((*v4)[0], (*v4)[1], (*v4)[2], (*v4)[3]).toString();
    return a.to_string();
}

// This loop's accept chain ends; the last one to end, or the first that failed, tells
// `done`.
void stopAccepting(ServerState& srv, const Error& err, bool closed) noexcept {
    if (srv.accepting.fetch_sub(1) == 1 || !closed)
        srv.ended(err);
}

bool listeningEnded(ServerState& srv, Loop* loop) {
    return srv.stopping || !loop->acceptor.is_open();
}

// The process is short of something right now (descriptors, memory): the loop waits and
// accepts again instead of giving up. Only when not even the wait can be set up does its
// accepting end, and `done` hears why.
void retryLater(const std::shared_ptr<ServerState>& srv, Loop* loop,
                std::string_view why) noexcept {
    try {
        injectAcceptFault(testhooks::acceptRetryFailures);
        loop->backoff = nextAcceptBackoff(loop->backoff);
        logf("accept: {}; retrying in {}ms", why, loop->backoff.count());
        if (listeningEnded(*srv, loop))
            return stopAccepting(*srv, makeError("listener closed"), true);
        loop->retry.expires_after(loop->backoff);
        loop->retry.async_wait([srv, loop](const error_code&) { acceptNext(srv, loop); });
    } catch (const std::exception& e) {
        stopAccepting(*srv, makeError(fmt::format("accept: {}", e.what())), false);
    } catch (...) {
        stopAccepting(*srv, makeError("accept: unknown failure"), false);
    }
}

void onAccept(std::shared_ptr<ServerState> srv, Loop* loop, const error_code& ec,
              tcp::socket sock) noexcept {
    ServerState& st = *srv;
    if (ec) {
        if (listeningEnded(st, loop))
            return stopAccepting(st, makeError("listener closed"), true);
        if (!isTemporaryAcceptError(ec))
            return stopAccepting(st, conn::ioError(ec, false), false);
        // Out of descriptors (many clients at once).
        return retryLater(srv, loop, conn::ioError(ec, false).message);
    }
    try {
        injectAcceptFault(testhooks::acceptFailures);
        loop->backoff = std::chrono::milliseconds(0);
        IPAddr ip = toIPAddr(loop->peer.address());
        bool allowed =
            st.options.peerAllowed ? st.options.peerAllowed(ip) : st.options.local->peerAllowed(ip);
        error_code ignored;
        if (!allowed) {
            logf("{} refused: not on the local network", endpointText(loop->peer));
            sock.close(ignored);
        } else {
            // TCP_NODELAY comes from the listening socket (see startWith), where the system
            // passes it on.
            sockets::acceptedNoDelay(sock.native_handle());
            std::string peer = addressText(ip, loop->peer.address());
            if (st.tls)
                launch<TlsStream>(srv, loop, std::move(peer), std::move(sock), st.tls);
            else
                launch<tcp::socket>(srv, loop, std::move(peer), std::move(sock));
        }
    } catch (const std::exception& e) {
        // Out of memory, most likely: this connection is lost (its socket closes as it goes),
        // the server is not.
        return retryLater(srv, loop, e.what());
    } catch (...) {
        return retryLater(srv, loop, "unknown failure");
    }
    acceptNext(std::move(srv), loop);
}

}  // namespace

void acceptNext(std::shared_ptr<ServerState> srv, Loop* loop) noexcept {
    try {
        injectAcceptFault(testhooks::acceptFailures);
        loop->acceptor.async_accept(loop->peer,
                                    [srv, loop](const error_code& ec, tcp::socket sock) mutable {
                                        onAccept(std::move(srv), loop, ec, std::move(sock));
                                    });
    } catch (const std::exception& e) {
        retryLater(srv, loop, e.what());
    } catch (...) {
        retryLater(srv, loop, "unknown failure");
    }
}

}  // namespace zolt::webserve
