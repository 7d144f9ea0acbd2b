#pragma once
// The website server: HTTP/1.1 (keep-alive, pipelining) on a bound listener, plain or TLS,
// answering every request with a WebHandler. Asio and Beast stay behind this header.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "core/error.h"
#include "listen/lan.h"
#include "listen/server.h"
#include "web/files.h"

namespace zolt {

struct WebServerOptions {
    // The request line and header lines must arrive within this time, counted from when the
    // server starts waiting for a request (so it also bounds an idle keep-alive connection
    // and the TLS handshake).
    std::chrono::milliseconds headerTimeout = std::chrono::seconds(10);
    // A request body, which the handler never needs, is read and dropped within this time.
    std::chrono::milliseconds bodyTimeout = std::chrono::seconds(30);
    // A write that makes no progress for this long ends the connection.
    std::chrono::milliseconds writeTimeout = std::chrono::seconds(30);
    // Request line and header lines together.
    std::uint32_t headerLimit = 16 * 1024;
    // Larger request bodies get 413 and the connection is closed.
    std::uint64_t bodyLimit = 1024 * 1024;
    // This PC's addresses, for the local-network peer rule.
    std::shared_ptr<LocalNetwork> local = std::make_shared<LocalNetwork>();
    // Replaces the peer rule when set (tests that can only connect over loopback).
    std::function<bool(const IPAddr&)> peerAllowed;
};

// One running website server. Copies share it.
class WebServer {
  public:
    // Serves `listener` in the background on the network threads of the NetContext it was
    // opened with. A listener made secure by secureListener is served over TLS. `done` is
    // called once, on a network thread, with the error that ended accepting:
    // isListenerClosed() after shutdown().
    static WebServer start(Listener listener, WebHandler handler, WebServerOptions options = {},
                           std::function<void(const Error&)> done = {});

    WebServer() = default;

    // Graceful shutdown: the listener closes at once, idle connections at once, and busy
    // ones finish their current answer; after `grace` whatever is still open is cut.
    // Blocks the calling thread for at most `grace` (call it from outside the network
    // threads). A second call does nothing.
    void shutdown(std::chrono::milliseconds grace = std::chrono::seconds(2));

    int port() const;
    bool secure() const;
    explicit operator bool() const { return impl_ != nullptr; }
    // Connections being served right now.
    int connections() const;

    struct Impl;

  private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace zolt
