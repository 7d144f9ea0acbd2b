#include "web/server.h"

#ifndef _WIN32
#include <pthread.h>
#include <signal.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#endif

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <ctime>
#include <future>
#include <mutex>
#include <string_view>
#include <thread>
#include <unordered_map>

#include <fmt/format.h>

#include "core/log.h"
#include "listen/ceilings.h"
#include "listen/listener_impl.h"
#include "web/http_text.h"
#include "web/socket_calls.h"
#include "web/tls_impl.h"

namespace zolt {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using conn::error_code;
using conn::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// Bodies up to this size go out with the header in one write; larger file parts are sent
// with sendfile (plain) or in chunks of this size (TLS).
constexpr std::size_t gatherLimit = smallFile;

// After an error answer the client may still be sending; reading it for a moment lets the
// answer arrive instead of being cut off by a reset.
constexpr auto lingerTime = std::chrono::seconds(2);
constexpr std::size_t lingerBytes = 1024 * 1024;

// How often a loop looks for connections past their deadline: a time limit ends up to this
// much later than set.
constexpr auto sweepInterval = std::chrono::milliseconds(50);

// The Date header text, made at most once per second per thread.
const std::string& httpDateNow() {
    thread_local std::time_t last = -1;
    thread_local std::string text;
    std::time_t now = std::time(nullptr);
    if (now != last) {
        last = now;
        text = formatHTTPDate(now);
    }
    return text;
}

void appendHeaderValue(std::string& out, std::string_view v) {
    // Values come from our own code and from the request target; neither may split a line.
    std::size_t from = 0;
    for (std::size_t i = 0; i < v.size(); ++i) {
        if (v[i] == '\r' || v[i] == '\n') {
            out.append(v.data() + from, i - from);
            from = i + 1;
        }
    }
    out.append(v.data() + from, v.size() - from);
}

// The header block in one buffer, written without a format string: this runs for every
// answer. The buffer has room for `room` more bytes after it (a small body that goes out
// with the header).
std::string headerText(const WebReply& r, bool keepAlive, unsigned version,
                       std::uint64_t bodyLength, std::size_t room) {
    std::size_t size = 128;  // status line, Date, Content-Length, Connection
    for (const auto& [name, value] : r.headers)
        size += name.size() + value.size() + 4;
    std::string out;
    out.reserve(size + room);
    std::string_view reason =
        http::obsolete_reason(http::int_to_status(static_cast<unsigned>(r.status)));
    out += "HTTP/1.1 ";
    appendDecimal(out, static_cast<std::int64_t>(r.status));
    out += ' ';
    out += reason;
    out += "\r\n";
    for (const auto& [name, value] : r.headers) {
        out += name;
        out += ": ";
        appendHeaderValue(out, value);
        out += "\r\n";
    }
    out += "Date: ";
    out += httpDateNow();
    out += "\r\n";
    if (r.status != 304 && r.status != 204 && r.status >= 200) {
        out += "Content-Length: ";
        appendDecimal(out, bodyLength);
        out += "\r\n";
    }
    if (!keepAlive)
        out += "Connection: close\r\n";
    else if (version < 11)
        out += "Connection: keep-alive\r\n";
    out += "\r\n";
    return out;
}

#ifdef _WIN32
// Windows has no SIGPIPE and no sendfile on these sockets: file bodies go in chunks.
constexpr bool useSendfile = false;
constexpr int sendMore = 0;
constexpr bool pipesIgnored = true;
void ignoreBrokenPipes() {}
#else
constexpr bool useSendfile = true;
constexpr int sendMore = MSG_MORE;

// sendfile has no MSG_NOSIGNAL: a peer that has gone would raise SIGPIPE, whose default
// action ends the process. The signal is blocked on this thread for the call, and one the
// call raised (it may do so even when it reports bytes sent) is taken back before the old
// mask returns.
ssize_t sendfileQuietly(int out, int in, off_t* off, std::size_t n) {
    sigset_t pipe, old, pending;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, &old);
    sigpending(&pending);
    bool wasPending = sigismember(&pending, SIGPIPE) == 1;
    ssize_t r = ::sendfile(out, in, off, n);
    int err = errno;
    if (!wasPending && sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1) {
        timespec zero{0, 0};
        while (sigtimedwait(&pipe, nullptr, &zero) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    errno = err;
    return r;
}

// Set once SIGPIPE is known to be ignored: sendfile then needs no guard.
std::atomic<bool> pipesIgnored{false};

// A peer that goes away while sendfile writes to it raises SIGPIPE, whose default action
// ends the process. Like every network server, the process ignores it; a handler installed
// by the host is left alone (and sendfile keeps its guard). Started commands get the default
// signal state back (see the run starter).
void ignoreBrokenPipes() {
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction sa {};
        if (::sigaction(SIGPIPE, nullptr, &sa) != 0)
            return;
        if (sa.sa_handler == SIG_DFL && !(sa.sa_flags & SA_SIGINFO))
            ::signal(SIGPIPE, SIG_IGN);
        if (::sigaction(SIGPIPE, nullptr, &sa) == 0 && sa.sa_handler == SIG_IGN &&
            !(sa.sa_flags & SA_SIGINFO))
            pipesIgnored = true;
    });
}

#endif

bool hasNoBody(const WebReply& r, bool head) {
    return head || r.status == 304 || r.status == 204 || r.status < 200;
}

// The request header fields the server and its handlers read, found in one pass over the
// header instead of a lookup each. A field sent twice counts with its first value.
struct RequestFields {
    std::string_view range, ifRange, ifModifiedSince, ifUnmodifiedSince, ifMatch, ifNoneMatch,
        contentType, expect, userAgent, cookie, forwardedFor;
    bool transferEncoding = false;

    template <class Fields>
    explicit RequestFields(const Fields& header) {
        unsigned seen = 0;
        auto take = [&](unsigned bit, std::string_view& to, std::string_view value) {
            if (!(seen & bit)) {
                seen |= bit;
                to = value;
            }
        };
        for (const auto& f : header) {
            switch (f.name()) {
                case http::field::range:
                    take(1u << 0, range, f.value());
                    break;
                case http::field::if_range:
                    take(1u << 1, ifRange, f.value());
                    break;
                case http::field::if_modified_since:
                    take(1u << 2, ifModifiedSince, f.value());
                    break;
                case http::field::if_unmodified_since:
                    take(1u << 3, ifUnmodifiedSince, f.value());
                    break;
                case http::field::if_match:
                    take(1u << 4, ifMatch, f.value());
                    break;
                case http::field::if_none_match:
                    take(1u << 5, ifNoneMatch, f.value());
                    break;
                case http::field::content_type:
                    take(1u << 6, contentType, f.value());
                    break;
                case http::field::expect:
                    take(1u << 7, expect, f.value());
                    break;
                case http::field::user_agent:
                    take(1u << 8, userAgent, f.value());
                    break;
                case http::field::cookie:
                    take(1u << 9, cookie, f.value());
                    break;
                case http::field::transfer_encoding:
                    transferEncoding = true;
                    break;
                default:
                    // Each proxy appends to the last one.
                    if (beast::iequals(f.name_string(), "x-forwarded-for"))
                        forwardedFor = f.value();
                    break;
            }
        }
    }
};

}  // namespace

// ---- the server's shared state -----------------------------------------------------------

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

    void give(WebReply r) {
        if (given.exchange(true))
            return;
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

// How long destroying a server waits for its stopped threads beyond shutdown's grace; when
// the grace ran out with connections still open, a thread may be stuck in a handler, and
// the others are given only a moment (one that is late ends on its own, detached).
constexpr auto threadSettle = std::chrono::milliseconds(100);
constexpr auto threadSettleAfterCut = std::chrono::milliseconds(10);

struct WebServer::Impl {
    Listener listener;
    std::shared_ptr<ServerState> state;
    std::vector<std::shared_ptr<Loop>> loops;
    std::vector<std::thread> threads;  // threads[i] runs loops[i]
    std::shared_ptr<Threads> book = std::make_shared<Threads>();
    // A duplicate of the listening socket of the server's own, so that any thread can stop
    // the listening at once (shutdown(2) wakes every acceptor and frees the port) without
    // touching an acceptor that belongs to a loop thread.
    sockets::OwnedSocket control;
    Clock::time_point deadline{};  // the end of shutdown's grace
    bool cut = false;              // connections were still open at the deadline
    std::atomic<bool> listening{true};

    void startThreads() {
        for (auto& l : loops) {
            threads.emplace_back([loop = l, book = book] {
                for (;;) {
                    try {
                        loop->ioc.run();
                        break;
                    } catch (...) {
                        // A handler that throws loses its connection, not the thread.
                    }
                }
                {
                    std::lock_guard lock(book->mu);
                    loop->ended = true;
                }
                book->cv.notify_all();
            });
        }
    }

    // From any thread: no connection is accepted any more and the port is free at once. The
    // loops close their own acceptors.
    void closeListening() {
        if (!listening.exchange(false))
            return;
        if (control) {
            sockets::shutdownBoth(control.get());
            control.reset();
        }
        listener.close();
        for (auto& l : loops) {
            asio::post(l->ioc, [loop = l.get()] {
                error_code ignored;
                loop->acceptor.close(ignored);
                loop->retry.cancel();
            });
        }
    }

    // Stops every loop and joins the threads that end in time; a thread still inside a
    // handler is left to finish on its own (it holds its loop), never waited for.
    ~Impl() {
        if (state) {
            state->stopping = true;
            for (auto& c : state->live())
                c->abort();
        }
        closeListening();
        for (auto& l : loops) {
            l->guard.reset();
            l->ioc.stop();
        }
        auto self = std::this_thread::get_id();
        {
            std::unique_lock lock(book->mu);
            auto settle = cut ? threadSettleAfterCut : threadSettle;
            book->cv.wait_until(lock, std::max(deadline, Clock::now() + settle), [&] {
                for (std::size_t i = 0; i < threads.size(); ++i)
                    if (!loops[i]->ended && threads[i].get_id() != self)
                        return false;
                return true;
            });
        }
        for (std::size_t i = 0; i < threads.size(); ++i) {
            bool ended;
            {
                std::lock_guard lock(book->mu);
                ended = loops[i]->ended;
            }
            if (ended && threads[i].get_id() != self)
                threads[i].join();
            else
                threads[i].detach();
        }
        if (state)
            state->ended(makeError("listener closed"));
    }
};

namespace {

// ---- one connection ----------------------------------------------------------------------

template <class Stream>
class WebConn : public WebConnBase, public std::enable_shared_from_this<WebConn<Stream>> {
  public:
    using Traits = conn::StreamTraits<Stream>;

    template <class... A>
    WebConn(std::shared_ptr<ServerState> srv, Loop* loop, std::string peer, A&&... args)
        : srv_(std::move(srv)),
          loop_(loop),
          gate_(loop->gate),
          peer_(std::move(peer)),
          shareKey_(addressShareKey(peer_)),
          stream_(std::forward<A>(args)...),
          replyWait_(stream_.get_executor()) {}

    auto executor() { return stream_.get_executor(); }

    static asio::awaitable<void> run(std::shared_ptr<WebConn> self) {
        self->loop_->watch(self.get());
        try {
            co_await self->serve();
        } catch (...) {
            // A failure inside one connection ends that connection only.
        }
        self->finish();
    }

    void stopIfIdle() override {
        asio::post(stream_.get_executor(), [self = this->shared_from_this()] {
            self->stop_ = true;
            if (self->idle_)
                self->cancelIo();
        });
    }

    void abort() override {
        asio::post(stream_.get_executor(), [self = this->shared_from_this()] {
            self->killed_ = true;
            error_code ignored;
            self->socket().shutdown(tcp::socket::shutdown_both, ignored);
            self->cancelIo();
        });
    }

    void takeReply(std::uint64_t request, WebReply reply) override {
        if (request != requests_ || !awaiting_)
            return;
        reply_ = std::move(reply);
        awaiting_ = false;
        replyWait_.cancel();
    }

  private:
    tcp::socket& socket() { return Traits::socket(stream_); }
    bool dead() const { return expired_ || killed_; }

    void cancelIo() {
        error_code ignored;
        socket().cancel(ignored);
        replyWait_.cancel();
    }

    void checkDeadline(Clock::time_point now) override {
        if (!finished_ && now >= deadline_) {
            expired_ = true;
            deadline_ = Clock::time_point::max();
            cancelIo();
        }
    }
    void setDeadline(std::chrono::milliseconds d) { deadline_ = Clock::now() + d; }

    void finish() {
        finished_ = true;
        loop_->unwatch(this);
        error_code ignored;
        socket().close(ignored);
        srv_->remove(*gate_, this);
    }

    asio::awaitable<void> serve() {
        const WebServerOptions& o = srv_->options;
        idle_ = true;
        setDeadline(std::min(o.firstByteTimeout, o.headerTimeout));
        if (stop_)
            co_return;
        {
            // Nothing is spent on a connection before its first byte.
            auto [wec] = co_await socket().async_wait(tcp::socket::wait_read,
                                                      asio::as_tuple(asio::use_awaitable));
            if (wec || dead() || stop_)
                co_return;
        }
        setDeadline(o.headerTimeout);
        // Connections in their TLS handshake count against the process's ceiling, and its
        // share for their address.
        HandshakeGate::Slot handshake;
        if constexpr (std::is_same_v<Stream, TlsStream>) {
            HandshakeGate& gate = HandshakeGate::process();
            handshake = gate.enter(shareKey_);
            if (!handshake) {
                error_code ec;
                logf("{} {}", endpointText(socket().remote_endpoint(ec)),
                     gate.inUseBy(shareKey_) >= gate.perAddress() ? handshakesFullForAddress
                                                                  : handshakesFull);
                co_return;
            }
        }
        error_code hec = co_await Traits::handshake(stream_);
        handshake.release();
        if (hec || dead())
            co_return;

        for (;;) {
            idle_ = true;
            if (stop_ || dead() || srv_->stopping)
                co_return;
            setDeadline(o.headerTimeout);
            http::request_parser<http::buffer_body> p;
            p.header_limit(o.headerLimit);
            // The body's limit depends on the request, so it is checked once the header is in.
            p.body_limit(boost::none);
            auto [ec, n] = co_await http::async_read_header(stream_, buf_, p,
                                                            asio::as_tuple(asio::use_awaitable));
            (void)n;
            idle_ = false;
            if (ec) {
                if (dead() || stop_)
                    co_return;
                if (ec == http::error::header_limit) {
                    co_await answerAndLinger(431, "431 Request Header Fields Too Large");
                } else if (ec.category() ==
                               http::make_error_code(http::error::bad_method).category() &&
                           ec != http::error::end_of_stream && ec != http::error::partial_message) {
                    co_await answerAndLinger(400, "400 Bad Request");
                }
                co_return;
            }
            auto& req = p.get();
            const RequestFields fields(req);
            if (fields.transferEncoding && !p.chunked()) {
                // Without chunked as the last coding the body has no known end, and reading
                // on would take the body for the next request (RFC 9112, section 6.3).
                co_await answerAndLinger(400, "400 Bad Request");
                co_return;
            }

            std::uint64_t keep = 0;
            bool limitFailed = false;
            if (o.bodyLimitFor) {
                try {
                    keep = o.bodyLimitFor(req.method_string(), req.target());
                } catch (...) {
                    limitFailed = true;
                }
            }
            if (limitFailed) {
                co_await answerAndLinger(500, "500 Internal Server Error");
                co_return;
            }
            std::uint64_t limit = keep > 0 ? keep : o.bodyLimit;
            if (p.content_length() && *p.content_length() > limit) {
                // Refused before any body byte is read.
                co_await answerAndLinger(413, "413 Request Entity Too Large");
                co_return;
            }
            p.body_limit(limit);

            // A kept body's memory counts against the budget until its answer is sent: the
            // announced length at once, a chunked one as it arrives.
            AddressHold bodyHold(keep > 0 ? o.bodyBudget.get() : nullptr, shareKey_);
            if (p.content_length() && !bodyHold.cover(*p.content_length())) {
                co_await answerAndLinger(503, "503 Service Unavailable");
                co_return;
            }
            std::string body;
            if (!p.is_done()) {
                Status st = co_await readBody(p, fields.expect, keep > 0 ? &body : nullptr, limit,
                                              bodyHold);
                if (!st)
                    co_return;
            }

            bool keepAlive = req.keep_alive();
            unsigned version = req.version();
            bool head = req.method() == http::verb::head;
            WebReply reply;
            ++requests_;
            if (srv_->asyncHandler) {
                auto d = std::make_shared<Deferred>();
                d->method = req.method_string();
                d->target = req.target();
                d->range = fields.range;
                d->ifRange = fields.ifRange;
                d->ifModifiedSince = fields.ifModifiedSince;
                d->ifUnmodifiedSince = fields.ifUnmodifiedSince;
                d->ifMatch = fields.ifMatch;
                d->ifNoneMatch = fields.ifNoneMatch;
                d->contentType = fields.contentType;
                d->body = std::move(body);
                d->peer = peer_;
                d->userAgent = fields.userAgent;
                d->cookie = fields.cookie;
                d->forwardedFor = fields.forwardedFor;
                d->point();
                d->gate = gate_;
                d->conn = this->weak_from_this();
                d->number = requests_;
                std::weak_ptr<Deferred> watch = d;
                awaiting_ = true;
                // No deadline while the handler works; shutdown's grace still cuts it.
                deadline_ = Clock::time_point::max();
                try {
                    const WebRequest& wr = d->request;
                    srv_->asyncHandler(wr,
                                       [d = std::move(d)](WebReply r) { d->give(std::move(r)); });
                } catch (...) {
                    if (auto left = watch.lock())
                        left->give(errorReply(500));
                }
                while (awaiting_ && !dead()) {
                    replyWait_.expires_at(Clock::time_point::max());
                    auto [wec] =
                        co_await replyWait_.async_wait(asio::as_tuple(asio::use_awaitable));
                    (void)wec;
                }
                if (awaiting_) {
                    awaiting_ = false;
                    co_return;
                }
                reply = std::move(reply_);
            } else {
                WebRequest wr;
                wr.method = req.method_string();
                wr.target = req.target();
                wr.range = fields.range;
                wr.ifRange = fields.ifRange;
                wr.ifModifiedSince = fields.ifModifiedSince;
                wr.ifUnmodifiedSince = fields.ifUnmodifiedSince;
                wr.ifMatch = fields.ifMatch;
                wr.ifNoneMatch = fields.ifNoneMatch;
                wr.contentType = fields.contentType;
                wr.body = body;
                wr.peer = peer_;
                wr.userAgent = fields.userAgent;
                wr.cookie = fields.cookie;
                wr.forwardedFor = fields.forwardedFor;
                try {
                    reply = srv_->handler ? srv_->handler(wr) : errorReply(404);
                } catch (...) {
                    reply = errorReply(500);
                }
            }
            keepAlive = keepAlive && !srv_->stopping && !stop_;
            bool ok = co_await writeReply(reply, head, keepAlive, version);
            if (!ok || !keepAlive)
                co_return;
        }
    }

    // Reads a request body into `keep`, or drops it when `keep` is null; a body over the
    // parser's limit is answered with 413. Memory grows with the bytes that arrive, never
    // with what the header announced.
    asio::awaitable<Status> readBody(http::request_parser<http::buffer_body>& p,
                                     std::string_view expect, std::string* keep,
                                     std::uint64_t limit, AddressHold& hold) {
        auto& req = p.get();
        if (beast::iequals(expect, "100-continue")) {
            Status st = co_await writeAll("HTTP/1.1 100 Continue\r\n\r\n");
            if (!st)
                co_return st;
        }
        const WebServerOptions& o = srv_->options;
        std::chrono::milliseconds timeout = o.bodyTimeout;
        if (o.bodyRate > 0) {
            std::uint64_t n = p.content_length() ? *p.content_length() : limit;
            timeout += std::chrono::milliseconds(
                std::min<std::uint64_t>(n, std::uint64_t{1} << 40) * 1000 / o.bodyRate);
        }
        setDeadline(timeout);
        constexpr std::size_t chunk = 16 * 1024;
        auto scratch = std::make_unique<char[]>(chunk);
        // The parser reads as much as the buffer has room for (512 bytes at the least): room for
        // a chunk turns a 7 KB body into one or two reads instead of fifteen.
        if (buf_.capacity() - buf_.size() < chunk)
            buf_.reserve(buf_.size() + chunk);
        while (!p.is_done()) {
            req.body().data = scratch.get();
            req.body().size = chunk;
            auto [ec, n] =
                co_await http::async_read(stream_, buf_, p, asio::as_tuple(asio::use_awaitable));
            (void)n;
            if (keep) {
                keep->append(scratch.get(), chunk - req.body().size);
                if (!hold.cover(keep->size())) {
                    co_await answerAndLinger(503, "503 Service Unavailable");
                    co_return fail("no room for the body");
                }
            }
            if (ec == http::error::need_buffer)
                continue;
            if (ec == http::error::body_limit && !dead()) {
                co_await answerAndLinger(413, "413 Request Entity Too Large");
                co_return fail("body too large");
            }
            if (ec)
                co_return fail("body");
        }
        co_return Status{};
    }

    asio::awaitable<void> answerAndLinger(int status, std::string_view text) {
        WebReply r = WebReply::error(status, text);
        if (status == 503)
            r.setHeader("Retry-After", "1");
        if (co_await writeReply(r, false, false, 11))
            co_await linger();
    }

    // Sends FIN, then reads what the client still sends, for a short while.
    asio::awaitable<void> linger() {
        error_code ignored;
        socket().shutdown(tcp::socket::shutdown_send, ignored);
        setDeadline(std::chrono::duration_cast<std::chrono::milliseconds>(lingerTime));
        char scratch[4096];
        std::size_t total = 0;
        while (!dead() && total < lingerBytes) {
            auto [ec, n] = co_await socket().async_read_some(asio::buffer(scratch),
                                                             asio::as_tuple(asio::use_awaitable));
            if (ec)
                break;
            total += n;
        }
    }

    asio::awaitable<Status> writeAll(std::string_view data) {
        if (dead())
            co_return fail("connection ended");
        setDeadline(srv_->options.writeTimeout);
        auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(data.data(), data.size()),
                                                  asio::as_tuple(asio::use_awaitable));
        (void)n;
        if (ec || dead())
            co_return fail("write");
        co_return Status{};
    }

    // With `more`, file data follows at once: plain TCP holds the bytes back (MSG_MORE) so
    // that the header and the file leave in full packets.
    asio::awaitable<Status> flush(std::string& out, bool more = false) {
        if (out.empty())
            co_return Status{};
        Status st;
        if constexpr (std::is_same_v<Stream, tcp::socket> && useSendfile) {
            if (more) {
                std::string_view left = out;
                while (!left.empty() && st) {
                    if (dead()) {
                        st = fail("connection ended");
                        break;
                    }
                    setDeadline(srv_->options.writeTimeout);
                    auto [ec, n] =
                        co_await socket().async_send(asio::buffer(left.data(), left.size()),
                                                     sendMore, asio::as_tuple(asio::use_awaitable));
                    if (ec || dead())
                        st = fail("write");
                    else
                        left.remove_prefix(n);
                }
                out.clear();
                co_return st;
            }
        }
        st = co_await writeAll(out);
        out.clear();
        co_return st;
    }

    // Appends `len` bytes of the file at `off`; the file must still hold them.
    static bool readInto(std::string& out, int fd, std::uint64_t off, std::uint64_t len) {
        std::size_t at = out.size();
        out.resize(at + len);
        std::size_t have = 0;
        while (have < len) {
            auto n = readAt(fd, out.data() + at + have, len - have, off + have);
            if (n <= 0)
                return false;  // the file shrank under the announced length
            have += static_cast<std::size_t>(n);
        }
        return true;
    }

    asio::awaitable<Status> sendFile(int fd, std::uint64_t off, std::uint64_t len) {
#ifndef _WIN32
        if constexpr (std::is_same_v<Stream, tcp::socket> && useSendfile) {
            tcp::socket& s = socket();
            if (!nonBlocking_) {
                error_code ec;
                s.native_non_blocking(true, ec);
                if (ec)
                    co_return fail("socket");
                nonBlocking_ = true;
            }
            off_t pos = static_cast<off_t>(off);
            std::uint64_t left = len;
            while (left > 0) {
                if (dead())
                    co_return fail("connection ended");
                setDeadline(srv_->options.writeTimeout);
                std::size_t chunk =
                    static_cast<std::size_t>(std::min<std::uint64_t>(left, 1 << 30));
                ssize_t n = pipesIgnored ? ::sendfile(s.native_handle(), fd, &pos, chunk)
                                         : sendfileQuietly(s.native_handle(), fd, &pos, chunk);
                if (n > 0) {
                    left -= static_cast<std::uint64_t>(n);
                    continue;
                }
                if (n == 0)
                    co_return fail("file shrank");
                if (errno == EINTR)
                    continue;
                if (errno != EAGAIN && errno != EWOULDBLOCK)
                    co_return fail("sendfile");
                auto [wec] = co_await s.async_wait(tcp::socket::wait_write,
                                                   asio::as_tuple(asio::use_awaitable));
                if (wec)
                    co_return fail("write");
            }
            co_return Status{};
        } else
#endif
        {
            if (!chunk_)
                chunk_ = std::make_unique<std::string>();
            std::uint64_t done = 0;
            while (done < len) {
                std::uint64_t take = std::min<std::uint64_t>(len - done, gatherLimit);
                chunk_->clear();
                if (!readInto(*chunk_, fd, off + done, take))
                    co_return fail("file shrank");
                Status st = co_await writeAll(*chunk_);
                if (!st)
                    co_return st;
                done += take;
            }
            co_return Status{};
        }
    }

    asio::awaitable<bool> writeReply(WebReply& r, bool head, bool keepAlive, unsigned version) {
        const std::uint64_t length = r.bodyLength();
        const bool body = !hasNoBody(r, head);
        std::string out =
            headerText(r, keepAlive, version, length, body && length <= gatherLimit ? length : 0);
        if (body) {
            for (const WebReply::Piece& piece : r.pieces) {
                if (!piece.fromFile) {
                    if (piece.offset > r.memory.size() ||
                        piece.length > r.memory.size() - piece.offset)
                        co_return false;
                    std::string_view text =
                        std::string_view(r.memory).substr(piece.offset, piece.length);
                    if (out.size() + text.size() <= gatherLimit) {
                        out.append(text);
                    } else {
                        if (!co_await flush(out))
                            co_return false;
                        if (!co_await writeAll(text))
                            co_return false;
                    }
                    continue;
                }
                if (!r.file)
                    co_return false;
                if (out.size() + piece.length <= gatherLimit) {
                    if (!readInto(out, r.file.get(), piece.offset, piece.length))
                        co_return false;
                    continue;
                }
                if (!co_await flush(out, true))
                    co_return false;
                if (!co_await sendFile(r.file.get(), piece.offset, piece.length))
                    co_return false;
            }
        }
        co_return static_cast<bool>(co_await flush(out));
    }

    std::shared_ptr<ServerState> srv_;
    Loop* loop_;  // outlives its connections: they run on its io_context
    std::shared_ptr<LoopGate> gate_;
    std::string peer_;
    std::string shareKey_;  // what the address's shares are counted under
    Stream stream_;
    asio::steady_timer replyWait_;  // woken when a deferred answer arrives
    WebReply reply_;
    std::uint64_t requests_ = 0;  // requests read so far
    bool awaiting_ = false;       // a deferred answer is due
    beast::flat_buffer buf_;
    std::unique_ptr<std::string> chunk_;
    bool nonBlocking_ = false;
    Clock::time_point deadline_ = Clock::time_point::max();
    bool idle_ = false;     // waiting for a request (or the handshake)
    bool stop_ = false;     // shutting down: no further request
    bool expired_ = false;  // a deadline passed
    bool killed_ = false;   // cut by the end of a shutdown
    bool finished_ = false;
};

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

Error systemError(int err) {
    return conn::ioError(error_code(err, asio::error::get_system_category()), false);
}

std::string addressText(const IPAddr& ip, const asio::ip::address& a) {
    if (auto v4 = ip.ipv4(); v4 && a.is_v6() && a.to_v6().is_v4_mapped())
        return IPAddr::v4((*v4)[0], (*v4)[1], (*v4)[2], (*v4)[3]).toString();
    return a.to_string();
}

void acceptNext(std::shared_ptr<ServerState> srv, Loop* loop) noexcept;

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

// One loop's accept chain. It holds the shared state, never the server: the loop lives
// until the server joins its thread, and no loop thread may ever be the one to do that.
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

}  // namespace

Result<WebServer> WebServer::start(Listener listener, WebHandler handler, WebServerOptions options,
                                   std::function<void(const Error&)> done) {
    auto state = std::make_shared<ServerState>();
    state->handler = std::move(handler);
    return startWith(std::move(listener), std::move(state), std::move(options), std::move(done));
}

Result<WebServer> WebServer::start(Listener listener, AsyncWebHandler handler,
                                   WebServerOptions options,
                                   std::function<void(const Error&)> done) {
    auto state = std::make_shared<ServerState>();
    state->asyncHandler = std::move(handler);
    if (!state->asyncHandler)
        state->handler = [](const WebRequest&) { return errorReply(404); };
    return startWith(std::move(listener), std::move(state), std::move(options), std::move(done));
}

Result<WebServer> WebServer::startWith(Listener listener, std::shared_ptr<ServerState> state,
                                       WebServerOptions options,
                                       std::function<void(const Error&)> done) {
    // Whatever fails, the caller hears of it and nothing is left behind: the partly built
    // server goes (its loops close their descriptors), and so does the listener.
    auto failed = [&](Error err) -> Result<WebServer> {
        listener.close();
        return std::unexpected(std::move(err));
    };
    WebServer ws;
    try {
        ignoreBrokenPipes();
        ws.impl_ = std::make_shared<Impl>();
        Impl& impl = *ws.impl_;
        impl.listener = listener;
        if (!options.local)
            options.local = std::make_shared<LocalNetwork>();
        state->options = std::move(options);
        state->done = std::move(done);

        std::shared_ptr<Listener::Impl> ln = listener.impl();
        tcp::endpoint local;
        error_code ec;
        bool open = false;
        if (ln) {
            if (const SecureStart* s = ln->start.target<SecureStart>())
                state->tls = s->context;
            std::lock_guard lock(ln->mu);
            open = !ln->closed && ln->acceptor.is_open();
            if (open)
                local = ln->acceptor.local_endpoint(ec);
            if (open && !ec) {
                // The server takes the listening socket over: released from the listener's
                // io_context, whose threads would otherwise be woken by every connection
                // the server's own loops accept. The listener then counts as closed.
                sockets::native fd = sockets::takeOver(ln->acceptor, ec);
                if (!ec)
                    impl.control = sockets::OwnedSocket(fd);
            }
        }
        // The partly built server goes outside the listener's lock: it closes the listener.
        if (!open) {
            ws.impl_.reset();
            return failed(makeError("listener closed"));
        }
        if (ec) {
            ws.impl_.reset();
            return failed(conn::ioError(ec, false));
        }

        // Set once on the listening socket, every accepted socket inherits it: no call per
        // connection.
        if (!sockets::setNoDelay(impl.control.get(), ec)) {
            ws.impl_.reset();
            return failed(systemError(ec.value()));
        }

        int threads = state->options.threads;
        if (threads <= 0)
            threads = std::clamp(static_cast<int>(std::thread::hardware_concurrency()), 2, 4);
        threads = std::min(threads, sockets::maxAcceptLoops);
        for (int i = 0; i < threads; ++i) {
            auto loop = std::make_shared<Loop>();
            error_code ec;
            sockets::OwnedSocket own(sockets::duplicate(impl.control.get(), ec));
            if (own)
                loop->acceptor.assign(local.protocol(), own.get(), ec);
            if (ec) {
                ws.impl_.reset();
                return failed(conn::ioError(ec, false));
            }
            (void)own.release();  // the acceptor has it now
            impl.loops.push_back(std::move(loop));
        }
        for (auto& l : impl.loops)
            state->gates.push_back(l->gate);
        impl.state = std::move(state);
        impl.state->accepting = static_cast<int>(impl.loops.size());
        for (auto& l : impl.loops)
            asio::post(l->ioc, [st = impl.state, loop = l.get()] { acceptNext(st, loop); });
        impl.startThreads();
    } catch (const boost::system::system_error& e) {
        ws.impl_.reset();
        return failed(conn::ioError(e.code(), false));
    } catch (const std::system_error& e) {
        // Thread creation.
        ws.impl_.reset();
        return failed(systemError(e.code().value()));
    } catch (const std::exception& e) {
        ws.impl_.reset();
        return failed(makeError(e.what()));
    }
    return ws;
}

void WebServer::shutdown(std::chrono::milliseconds grace) {
    if (!impl_ || !impl_->state)
        return;
    ServerState& st = *impl_->state;
    if (st.stopping.exchange(true))
        return;
    impl_->deadline = Clock::now() + grace;
    impl_->closeListening();
    for (auto& c : st.live())
        c->stopIfIdle();
    {
        std::unique_lock lock(st.mu);
        impl_->cut =
            !st.idle.wait_until(lock, impl_->deadline, [&] { return st.open.load() == 0; });
    }
    for (auto& c : st.live())
        c->abort();
}

int WebServer::port() const {
    return impl_ ? impl_->listener.port() : 0;
}

bool WebServer::secure() const {
    return impl_ && impl_->state->tls != nullptr;
}

int WebServer::connections() const {
    if (!impl_)
        return 0;
    return impl_->state->open.load();
}

}  // namespace zolt
