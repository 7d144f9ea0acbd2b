#pragma once
// The hosting runtime: the one shared record of what is loaded (the App, the panel website)
// and what listens (the command listener, the website server). Every change of port, panel
// or TLS wish goes through it.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/error.h"
#include "listen/server.h"
#include "macros/macros.h"
#include "pairing/pairing.h"
#include "web/certificate.h"

namespace zolt {

class WebServer;

// How long a retired or closed website server may take to finish its open answers.
inline constexpr std::chrono::milliseconds webShutdownGrace = std::chrono::seconds(2);

struct RuntimeOptions {
    // Time limit, peer rule and Origin check for command connections; the website server
    // uses the same peer rule.
    ServeOptions serve;
    // Where TLS listeners get their certificate; the process-wide store when null.
    CertificateStore* certificates = nullptr;
    // Host part of both listen addresses; empty binds every interface.
    std::string bindHost;
    // Pause between bind attempts when reopening on the port just closed.
    std::chrono::milliseconds retryDelay = std::chrono::milliseconds(100);
    // Tablet pairing: which WebSocket and line clients may send commands, and the start
    // page's trade of a pairing code for a device cookie. Null: every client may.
    std::shared_ptr<Pairing> pairing;
};

// Opens a listener on host:port. With `samePort` (the caller has just closed its own
// listener on this port, which the system may not have released yet) up to 10 attempts,
// `delay` apart, the last error after the tenth; otherwise one attempt.
Result<Listener> bindWithRetry(NetContext& net, const std::string& host, int port, bool samePort,
                               std::chrono::milliseconds delay = std::chrono::milliseconds(100));

class runtime : public std::enable_shared_from_this<runtime> {
    struct Key {};

  public:
    // The network threads are borrowed: `net` must outlive the runtime's listeners.
    static std::shared_ptr<runtime> create(NetContext& net, RuntimeOptions options = {});
    runtime(Key, NetContext& net, RuntimeOptions options);
    // Closes whatever is still open, as close() does.
    ~runtime();
    runtime(const runtime&) = delete;
    runtime& operator=(const runtime&) = delete;

    // Replaces the four source fields; touches no listener and removes nothing.
    void setSource(std::shared_ptr<App> app, std::string webRoot, std::string webIndex,
                   std::string tmpDir);
    // Replaces the source and retires the previous panel's website and temporary folder when
    // the temporary folder changes.
    void adoptSource(std::shared_ptr<App> app, std::string webRoot, std::string webIndex,
                     std::string tmpDir);

    void setOnClient(std::function<void()> callback);
    void noteClient();

    // Runs one command on the loaded App, with the lock released; "no macro file loaded"
    // without one.
    Result<std::string> dispatch(std::string_view command);
    // The same on a network thread: nullopt when the command must wait (see App::TryDispatch).
    std::optional<Result<std::string>> tryDispatch(std::string_view command);
    // The same without holding the thread while a macro waits for its turn (see
    // App::DispatchQueued).
    void dispatchQueued(std::string_view command, App::Reply reply, App::Starter start = nullptr);

    void setSecure(bool on);
    bool isSecure() const;
    bool listenerIsSecure() const;

    // Opens, keeps or replaces the command listener. Another port: the new one is bound
    // before the old one closes, and a failed bind leaves the old one serving. The same port
    // with another TLS wish: closed, then bound again with retries.
    Status listen(int port);

    // Opens, keeps or replaces the website server for the loaded website, the same way;
    // on the same port a changed TLS wish, root or start page reopens it. A server that
    // cannot start is logged ("web server stopped: ...") and its error returned, with
    // nothing left open.
    Status serveWeb(int port);

    // Closes the listener, shuts the website server down (at most webShutdownGrace) and
    // removes the temporary folder; the ports and TLS flags keep their values. Final: a
    // listen or serveWeb that runs at the same time or later opens nothing and returns
    // "hosting has stopped".
    void close();

    // (listen port, web port).
    std::pair<int, int> ports() const;

    // The pairing of this runtime, or null.
    const std::shared_ptr<Pairing>& pairing() const { return pairing_; }

  private:
    mutable std::mutex mu;
    std::string bindHost;
    // Set under mu, read by every command without it.
    std::atomic<std::shared_ptr<App>> app;
    std::optional<Listener> ln;
    int listenPort = 0;
    std::shared_ptr<WebServer> web;
    int webPort = 0;
    bool secure = false;
    bool listenSecure = false;
    bool webSecure = false;
    std::string webRoot;
    std::string webIndex;
    std::string servedRoot;
    std::string servedIndex;
    std::string tmpDir;
    // Set under mu, read on every handshake without it.
    std::atomic<std::shared_ptr<const std::function<void()>>> onClient;
    bool closed = false;

    Result<Listener> secureWrap(Listener plain);

    NetContext& net_;
    ServeOptions serve_;
    CertificateStore* certificates_;
    std::shared_ptr<Pairing> pairing_;
    std::chrono::milliseconds retryDelay_;
};

}  // namespace zolt
