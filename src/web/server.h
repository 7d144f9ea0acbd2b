#pragma once
// The website server: HTTP/1.1 (keep-alive, pipelining) on a bound listener, plain or TLS,
// answering every request with a WebHandler. Asio and Beast stay behind this header.
//
// Its files, one job each (server_impl.h says what they share): server.cpp starts and stops
// the server and its network threads; accept.cpp accepts on each thread and applies the
// peer rule; web_conn.h is one connection, whose reading side (first byte, TLS handshake,
// request header and body, the handler) is conn_requests.cpp and whose writing side is
// conn_replies.cpp; reply_write.cpp makes the header block and sends file data the way the
// platform allows; request_fields.h picks the header fields out of a request;
// socket_calls_*.cpp are the raw socket calls of each platform.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "core/error.h"
#include "listen/lan.h"
#include "listen/server.h"
#include "web/files.h"

namespace zolt {

class AddressBudget;

struct WebServerOptions {
    // The request line and header lines must arrive within this time, counted from when the
    // server starts waiting for a request (so it also bounds an idle keep-alive connection
    // and the TLS handshake).
    std::chrono::milliseconds headerTimeout = std::chrono::seconds(10);
    // A new connection's first byte (of its TLS handshake or its first request) must arrive
    // within this time (or headerTimeout, when shorter). Until it does, the connection takes
    // no place among the unfinished handshakes, which only connections that are actually
    // handshaking fill. A server open to strangers sets a few seconds.
    std::chrono::milliseconds firstByteTimeout = std::chrono::seconds(10);
    // A request body is read (kept or dropped) within this time.
    std::chrono::milliseconds bodyTimeout = std::chrono::seconds(30);
    // When set, bytes per second a body must keep up: a body of n bytes (as announced, or the
    // limit for a chunked one) gets bodyTimeout + n / bodyRate seconds instead.
    std::uint64_t bodyRate = 0;
    // Kept bodies (see bodyLimitFor) count against this budget, in all and per client
    // address, from their header until their answer is sent; one that would pass it gets 503
    // and the connection is closed. None: no budget.
    std::shared_ptr<AddressBudget> bodyBudget;
    // A write that makes no progress for this long ends the connection.
    std::chrono::milliseconds writeTimeout = std::chrono::seconds(30);
    // Request line and header lines together.
    std::uint32_t headerLimit = 16 * 1024;
    // Larger request bodies get 413 and the connection is closed.
    std::uint64_t bodyLimit = 1024 * 1024;
    // Asked once the header of a request is in: a body up to the returned size is read whole
    // and handed to the handler (WebRequest::body), a larger one gets 413 and the connection
    // is closed. 0, or no function, reads the body and drops it (within bodyLimit).
    std::function<std::uint64_t(std::string_view method, std::string_view target)> bodyLimitFor;
    // Network threads of the server's own; 0: two to four, by the number of cores.
    int threads = 0;
    // This PC's addresses, for the local-network peer rule.
    std::shared_ptr<LocalNetwork> local = std::make_shared<LocalNetwork>();
    // Replaces the peer rule when set (tests that can only connect over loopback).
    std::function<bool(const IPAddr&)> peerAllowed;
};

struct ServerState;

// One running website server. Copies share it.
class WebServer {
  public:
    // Serves `listener` (bound, not served by anyone else) in the background on the
    // server's own network threads (options.threads), each with an io_context and an
    // acceptor of its own on the listening socket. Every accepted connection is checked
    // against the local-network peer rule before anything is read. A listener made secure
    // by secureListener is served over TLS. Any failure to start (a closed listener, no
    // descriptors or threads left) is returned; the listener is then closed and nothing is
    // left open. `done` is called once, with the error that ended accepting, on a network
    // thread (or on the thread that destroys the server): isListenerClosed() after
    // shutdown(). Closing the Listener alone does not stop the server; shutdown() does.
    static Result<WebServer> start(Listener listener, WebHandler handler,
                                   WebServerOptions options = {},
                                   std::function<void(const Error&)> done = {});
    // The same with answers that may come later. The connection waits for the answer (the
    // request's views stay valid until then); a handler that drops its WebReplyFn unused
    // gets a 500 sent for it. An answer still missing at the end of shutdown's grace is cut
    // with its connection; one given after its connection or server has gone is dropped.
    static Result<WebServer> start(Listener listener, AsyncWebHandler handler,
                                   WebServerOptions options = {},
                                   std::function<void(const Error&)> done = {});

    WebServer() = default;

    // Graceful shutdown: the listener closes at once, from the calling thread (the port is
    // free when this returns, or at once if it returns early), idle connections at once, and
    // busy ones finish their current answer; after `grace` whatever is still open is cut.
    // Blocks the calling thread for at most `grace` (call it from outside the network
    // threads), whatever a handler is doing. A second call does nothing. Destroying the last
    // copy stops the threads; one still inside a handler is left to end on its own.
    void shutdown(std::chrono::milliseconds grace = std::chrono::seconds(2));

    int port() const;
    bool secure() const;
    explicit operator bool() const { return impl_ != nullptr; }
    // Connections being served right now.
    int connections() const;

    struct Impl;

  private:
    static Result<WebServer> startWith(Listener listener, std::shared_ptr<ServerState> state,
                                       WebServerOptions options,
                                       std::function<void(const Error&)> done);

    std::shared_ptr<Impl> impl_;
};

}  // namespace zolt
