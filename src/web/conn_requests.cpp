// A website connection's reading side: the first byte and the TLS handshake, each request's
// header and body within their limits and deadlines, and the hand-over to the handler.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>

#include <algorithm>
#include <memory>
#include <string>

#include "core/log.h"
#include "web/request_fields.h"
#include "web/web_conn.h"

namespace zolt::webserve {

template <class Stream>
asio::awaitable<void> WebConn<Stream>::serve() {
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
        auto [ec, n] =
            co_await http::async_read_header(stream_, buf_, p, asio::as_tuple(asio::use_awaitable));
        (void)n;
        idle_ = false;
        if (ec) {
            if (dead() || stop_)
                co_return;
            if (ec == http::error::header_limit) {
                co_await answerAndLinger(431, "431 Request Header Fields Too Large");
            } else if (ec.category() == http::make_error_code(http::error::bad_method).category() &&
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
            Status st =
                co_await readBody(p, fields.expect, keep > 0 ? &body : nullptr, limit, bodyHold);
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
            // An answer the handler gives before it returns, on this thread.
            std::optional<WebReply> atOnce;
            d->connThread = std::this_thread::get_id();
            d->atOnce = &atOnce;
            awaiting_ = true;
            // No deadline while the handler works; shutdown's grace still cuts it.
            deadline_ = Clock::time_point::max();
            try {
                const WebRequest& wr = d->request;
                srv_->asyncHandler(wr, [d = std::move(d)](WebReply r) { d->give(std::move(r)); });
            } catch (...) {
                if (auto left = watch.lock())
                    left->give(errorReply(500));
            }
            if (auto left = watch.lock())
                left->atOnce = nullptr;  // a later answer goes through the loop
            if (atOnce) {
                awaiting_ = false;
                reply_ = std::move(*atOnce);
            }
            while (awaiting_ && !dead()) {
                replyWait_.expires_at(Clock::time_point::max());
                auto [wec] = co_await replyWait_.async_wait(asio::as_tuple(asio::use_awaitable));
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
template <class Stream>
asio::awaitable<Status> WebConn<Stream>::readBody(http::request_parser<http::buffer_body>& p,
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
        timeout += std::chrono::milliseconds(std::min<std::uint64_t>(n, std::uint64_t{1} << 40) *
                                             1000 / o.bodyRate);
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
        error_code ec;
        // What the header's read already brought of a body of announced length is parsed
        // here; the socket is read only for the rest (an answer to an asynchronous read always
        // takes a round through the loop). A chunked body is read as it always was.
        std::size_t used = 0;
        if (buf_.size() > 0 && !p.chunked()) {
            used = p.put(buf_.data(), ec);
            buf_.consume(used);
            if (ec == http::error::need_more)
                ec = {};
        }
        if (used == 0 && !ec) {
            auto [rec, n] =
                co_await http::async_read(stream_, buf_, p, asio::as_tuple(asio::use_awaitable));
            (void)n;
            ec = rec;
        }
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

template asio::awaitable<void> WebConn<tcp::socket>::serve();
template asio::awaitable<Status> WebConn<tcp::socket>::readBody(
    http::request_parser<http::buffer_body>&, std::string_view, std::string*, std::uint64_t,
    AddressHold&);
template asio::awaitable<void> WebConn<TlsStream>::serve();
template asio::awaitable<Status> WebConn<TlsStream>::readBody(
    http::request_parser<http::buffer_body>&, std::string_view, std::string*, std::uint64_t,
    AddressHold&);

}  // namespace zolt::webserve
