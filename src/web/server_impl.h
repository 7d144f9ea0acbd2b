#pragma once
// Inside the website server: what its files share. server.cpp starts and stops the server
// (its network threads, each a Loop); accept.cpp runs each loop's accept chain and hands an
// accepted socket to a connection; web_conn.h is one connection, which reads requests
// (conn_requests.cpp) and writes answers (conn_replies.cpp, with the header text and the
// platform's file sending from reply_write.h). Only the server's own files include this.

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/error.h"
#include "listen/listener_impl.h"
#include "web/server.h"
#include "web/tls_impl.h"

namespace zolt {

namespace asio = boost::asio;
using conn::error_code;
using conn::tcp;
using Clock = std::chrono::steady_clock;

// How often a loop looks for connections past their deadline: a time limit ends up to this
// much later than set.
constexpr auto sweepInterval = std::chrono::milliseconds(50);

struct WebConnBase {
    virtual ~WebConnBase() = default;
    // Both post to the connection's thread.
    virtual void stopIfIdle() = 0;
    virtual void abort() = 0;
    // On the connection's thread: the deferred answer to request number `request`.
    virtual void takeReply(std::uint64_t request, WebReply reply) = 0;
    // On the connection's thread, from its loop's deadline sweep.
    virtual void checkDeadline(Clock::time_point now) = 0;
};

// Lets other threads post to a loop's io_context for as long as it exists: the loop closes
// the gate before its io_context goes. It also holds the loop's part of the server's list of
// connections: each loop adds and removes only its own, so the loops never wait for each
// other's lock; shutdown reads them all.
struct LoopGate {
    explicit LoopGate(asio::io_context::executor_type e) : ex(std::move(e)) {}

    template <class F>
    void post(F&& f) {
        std::lock_guard lock(mu);
        if (open)
            asio::post(ex, std::forward<F>(f));
    }
    void close() {
        std::lock_guard lock(mu);
        open = false;
    }

    std::mutex mu;
    bool open = true;
    asio::io_context::executor_type ex;

    std::mutex connsMu;
    std::unordered_map<WebConnBase*, std::weak_ptr<WebConnBase>> conns;
};

// What the copies of one WebReplyFn share: the request's own copy of its texts (the views
// handed to the handler point here) and the way back to the connection.
struct Deferred {
    std::string method, target, range, ifRange, ifModifiedSince, ifUnmodifiedSince, ifMatch,
        ifNoneMatch, contentType, body, peer, userAgent, cookie, forwardedFor;
    WebRequest request;
    std::shared_ptr<LoopGate> gate;
    std::weak_ptr<WebConnBase> conn;
    std::uint64_t number = 0;
    std::atomic<bool> given{false};
    // While the handler runs on the connection's thread: where an answer it gives at once,
    // on that thread, goes (the connection then writes it without a round through its loop).
    std::atomic<std::optional<WebReply>*> atOnce{nullptr};
    std::thread::id connThread;

    void give(WebReply r) {
        if (given.exchange(true))
            return;
        if (std::optional<WebReply>* slot = atOnce.load();
            slot && std::this_thread::get_id() == connThread) {
            *slot = std::move(r);
            return;
        }
        gate->post([conn = conn, number = number, r = std::move(r)]() mutable {
            if (auto c = conn.lock())
                c->takeReply(number, std::move(r));
        });
    }
    // A handler that lost its WebReplyFn without answering.
    ~Deferred() { give(errorReply(500)); }

    void point() {
        request.method = method;
        request.target = target;
        request.range = range;
        request.ifRange = ifRange;
        request.ifModifiedSince = ifModifiedSince;
        request.ifUnmodifiedSince = ifUnmodifiedSince;
        request.ifMatch = ifMatch;
        request.ifNoneMatch = ifNoneMatch;
        request.contentType = contentType;
        request.body = body;
        request.peer = peer;
        request.userAgent = userAgent;
        request.cookie = cookie;
        request.forwardedFor = forwardedFor;
    }
};

// What connections share with their server. Connections never hold the server itself, so
// the server's threads are never joined from one of them.
struct ServerState {
    std::function<void(const Error&)> done;
    std::atomic<int> accepting{0};  // loops still accepting
    std::atomic<bool> reported{false};
    WebHandler handler;
    AsyncWebHandler asyncHandler;
    WebServerOptions options;
    std::shared_ptr<TlsContext> tls;
    std::atomic<bool> stopping{false};

    std::vector<std::shared_ptr<LoopGate>> gates;  // fixed before the loops start

    std::mutex mu;                 // only for waiting on `idle`
    std::condition_variable idle;  // signalled when the last connection ends
    std::atomic<int> open{0};      // connections in the loops' lists

    // Called once, by the last loop to stop accepting, or by the first one that failed.
    void ended(const Error& err) noexcept {
        if (reported.exchange(true) || !done)
            return;
        try {
            done(err);
        } catch (...) {
            // The caller's own failure; accepting has ended either way.
        }
    }

    // `stopping` is read under the gate's lock, which live() takes after setting it: a
    // connection is either refused or seen by shutdown.
    bool add(LoopGate& gate, const std::shared_ptr<WebConnBase>& c) {
        std::lock_guard lock(gate.connsMu);
        if (stopping)
            return false;
        gate.conns.emplace(c.get(), c);
        open.fetch_add(1);
        return true;
    }
    void remove(LoopGate& gate, WebConnBase* c) {
        bool last = false;
        {
            std::lock_guard lock(gate.connsMu);
            if (gate.conns.erase(c) > 0)
                last = open.fetch_sub(1) == 1;
        }
        if (last) {
            std::lock_guard lock(mu);
            idle.notify_all();
        }
    }
    std::vector<std::shared_ptr<WebConnBase>> live() {
        std::vector<std::shared_ptr<WebConnBase>> out;
        for (auto& g : gates) {
            std::lock_guard lock(g->connsMu);
            for (auto& [p, w] : g->conns)
                if (auto c = w.lock())
                    out.push_back(std::move(c));
        }
        return out;
    }
};

// One network thread with an io_context of its own and its own acceptor on a duplicate of
// the listening socket: a connection is accepted, served and closed on one thread, without
// a strand or a hand-over to another thread. The thread holds its loop, so a thread that is
// abandoned at shutdown (a handler still running) keeps what it runs on.
struct Loop {
    asio::io_context ioc{1};
    asio::executor_work_guard<asio::io_context::executor_type> guard{ioc.get_executor()};
    std::shared_ptr<LoopGate> gate = std::make_shared<LoopGate>(ioc.get_executor());
    tcp::acceptor acceptor{ioc};
    asio::steady_timer retry{ioc};
    tcp::endpoint peer;
    std::chrono::milliseconds backoff{0};
    bool ended = false;  // run() has returned; guarded by Threads::mu

    // The loop's connections for its deadline sweep: one coarse timer per loop instead of one
    // per connection, ticking only while the loop has connections. Loop thread only.
    std::vector<WebConnBase*> watched;
    asio::steady_timer sweep{ioc};
    bool sweeping = false;

    void watch(WebConnBase* c) {
        watched.push_back(c);
        if (!sweeping) {
            sweeping = true;
            armSweep();
        }
    }
    void unwatch(WebConnBase* c) {
        auto it = std::find(watched.begin(), watched.end(), c);
        if (it != watched.end()) {
            *it = watched.back();
            watched.pop_back();
        }
    }
    void armSweep() {
        sweep.expires_after(sweepInterval);
        sweep.async_wait([this](const error_code& ec) {
            if (ec)
                return;
            const Clock::time_point now = Clock::now();
            // A connection that expires only cancels its I/O here; it leaves the list later,
            // when its coroutine ends, so the list does not change during the sweep.
            for (WebConnBase* c : watched)
                c->checkDeadline(now);
            if (watched.empty())
                sweeping = false;
            else
                armSweep();
        });
    }

    ~Loop() { gate->close(); }
};

// Where the server learns that its threads have ended.
struct Threads {
    std::mutex mu;
    std::condition_variable cv;
};

namespace webserve {

// Error for a system error number.
Error systemError(int err);

// One loop's accept chain (accept.cpp). It holds the shared state, never the server: the
// loop lives until the server joins its thread, and no loop thread may ever be the one to do
// that.
void acceptNext(std::shared_ptr<ServerState> srv, Loop* loop) noexcept;

}  // namespace webserve

}  // namespace zolt
