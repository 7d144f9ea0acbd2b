#pragma once
// One website connection over a byte stream, plain or TLS: the handshake, then requests
// read and answered one after another (keep-alive, pipelining) until the client, a deadline
// or shutdown ends it. Reading lives in conn_requests.cpp, writing in conn_replies.cpp; both
// instantiate the members they define for the two streams (tcp::socket and TlsStream).
// Internal to the website server.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "listen/ceilings.h"
#include "web/server_impl.h"
#include "web/tls_impl.h"

namespace zolt::webserve {

namespace beast = boost::beast;
namespace http = beast::http;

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

    // Reading (conn_requests.cpp).
    asio::awaitable<void> serve();
    asio::awaitable<Status> readBody(http::request_parser<http::buffer_body>& p,
                                     std::string_view expect, std::string* keep,
                                     std::uint64_t limit, AddressHold& hold);

    // Writing (conn_replies.cpp).
    asio::awaitable<void> answerAndLinger(int status, std::string_view text);
    asio::awaitable<void> linger();
    asio::awaitable<Status> writeAll(std::string_view data);
    asio::awaitable<Status> flush(std::string& out, bool more = false);
    static bool readInto(std::string& out, int fd, std::uint64_t off, std::uint64_t len);
    asio::awaitable<Status> sendFile(int fd, std::uint64_t off, std::uint64_t len);
    asio::awaitable<bool> writeReply(WebReply& r, bool head, bool keepAlive, unsigned version);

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

}  // namespace zolt::webserve
