/*
 * Holds one running panel: the App that answers commands, the listener that carries them, the
 * website server and the temporary folder behind them. Commands and client notices read atomic
 * pointers and take no lock, while ports, listeners and paths are guarded by mu. A source is set
 * before serveWeb can succeed, and setSecure affects only listeners opened after it. Slow work
 * such as binding, shutting down and removing folders runs outside the lock, so listen and
 * serveWeb check closed again before they record a result. After close both refuse for good.
 */
#include "agent/runtime.h"

#include <thread>

#include "bundle/zip.h"
#include "core/log.h"
#include "web/server.h"
#include "web/tls.h"
#include "web/website.h"

namespace zolt {

namespace {

constexpr int bindAttempts = 10;
constexpr const char* closedMessage = "hosting has stopped";

// Port 0, with which the system would pick a free port itself, is refused, so a recorded port of 0
// can mean that nothing is there.
bool validPort(int port) {
    return port >= 1 && port <= 65535;
}

}  // namespace

// Retries only when the caller has just given up the same port, which the system may not have
// released yet. Otherwise the first error is returned at once, as another program probably holds
// the port. With bindAttempts at 10 there is one open before the loop and up to nine inside it,
// and the last error is what the caller gets.
Result<Listener> bindWithRetry(NetContext& net, const std::string& host, int port, bool samePort,
                               std::chrono::milliseconds delay) {
    Result<Listener> ln = Listener::open(net, host, port);
    if (ln || !samePort)
        return ln;
    for (int attempt = 1;; ++attempt) {
        std::this_thread::sleep_for(delay);
        if (attempt == bindAttempts)
            return ln;
        ln = Listener::open(net, host, port);
        if (ln)
            return ln;
    }
}

// The object must be owned by a shared_ptr: listen and serveWeb call weak_from_this, and without
// such an owner the pointer would be empty and every command would be answered with an error.
std::shared_ptr<runtime> runtime::create(NetContext& net, RuntimeOptions options) {
    return std::make_shared<runtime>(Key{}, net, std::move(options));
}

runtime::runtime(Key, NetContext& net, RuntimeOptions options)
    : bindHost(std::move(options.bindHost)),
      net_(net),
      serve_(std::move(options.serve)),
      certificates_(options.certificates),
      pairing_(std::move(options.pairing)),
      retryDelay_(options.retryDelay) {}

runtime::~runtime() {
    close();
}

// Only records the source. Unlike adoptSource it stops no server and removes no folder.
void runtime::setSource(std::shared_ptr<App> a, std::string root, std::string index,
                        std::string tmp) {
    std::lock_guard lock(mu);
    app.store(std::move(a));
    webRoot = std::move(root);
    webIndex = std::move(index);
    tmpDir = std::move(tmp);
}

// Swaps in a new panel while clients may be connected. The WebSocket listener is left alone, since
// each command loads app afresh and so reaches the new App.
void runtime::adoptSource(std::shared_ptr<App> a, std::string root, std::string index,
                          std::string tmp) {
    std::string oldTmp;
    std::shared_ptr<WebServer> oldWeb;
    bool retire;
    {
        std::lock_guard lock(mu);
        // With no old folder, or when the new source lives in the same one, nothing is retired:
        // the website server keeps running and the files stay.
        retire = !tmpDir.empty() && tmpDir != tmp;
        oldTmp = tmpDir;
        app.store(std::move(a));
        webRoot = std::move(root);
        webIndex = std::move(index);
        tmpDir = std::move(tmp);
        if (retire) {
            // The website server goes with its panel: its files are about to be removed.
            oldWeb = std::move(web);
            web.reset();
            webPort = 0;
            servedRoot.clear();
            servedIndex.clear();
        }
    }
    // The order matters: the server must stop before its files are removed. Both happen without
    // the lock, so that other calls don't wait out the grace period.
    if (oldWeb)
        oldWeb->shutdown(webShutdownGrace);
    if (retire)
        removeTempDir(oldTmp);
}

// An empty callback is stored as a null pointer, which noteClient takes to mean that there is
// nobody to tell.
void runtime::setOnClient(std::function<void()> callback) {
    std::shared_ptr<const std::function<void()>> cb;
    if (callback)
        cb = std::make_shared<const std::function<void()>>(std::move(callback));
    std::lock_guard lock(mu);
    onClient.store(std::move(cb));
}

void runtime::noteClient() {
    // Every handshake comes here: one atomic read, no lock.
    std::shared_ptr<const std::function<void()>> cb = onClient.load(std::memory_order_acquire);
    if (cb)
        (*cb)();
}

Result<std::string> runtime::dispatch(std::string_view command) {
    // The local shared_ptr keeps this App alive until the call returns, even if adoptSource
    // replaces it meanwhile.
    std::shared_ptr<App> a = app.load(std::memory_order_acquire);
    if (!a)
        return fail("no macro file loaded");
    return a->Dispatch(command);
}

// With no App loaded the optional is not empty but holds the error, so the caller has its final
// answer.
std::optional<Result<std::string>> runtime::tryDispatch(std::string_view command) {
    std::shared_ptr<App> a = app.load(std::memory_order_acquire);
    if (!a)
        return fail("no macro file loaded");
    return a->TryDispatch(command);
}

void runtime::dispatchQueued(std::string_view command, App::Reply reply, App::Starter start) {
    std::shared_ptr<App> a = app.load(std::memory_order_acquire);
    if (!a)
        return reply(fail("no macro file loaded"));
    if (!start)
        return a->DispatchQueued(command, std::move(reply));
    // A job that plays the App's macros keeps the App, however soon another replaces it.
    a->DispatchQueued(command, std::move(reply),
                      [a, start = std::move(start)](std::move_only_function<void()> job) mutable {
                          start([a, job = std::move(job)]() mutable { job(); });
                      });
}

// Sets what the next listen or serveWeb will use. A running listener stays as it is, so isSecure
// and listenerIsSecure can differ until then.
void runtime::setSecure(bool on) {
    std::lock_guard lock(mu);
    secure = on;
}

bool runtime::isSecure() const {
    std::lock_guard lock(mu);
    return secure;
}

bool runtime::listenerIsSecure() const {
    std::lock_guard lock(mu);
    return listenSecure;
}

std::pair<int, int> runtime::ports() const {
    std::lock_guard lock(mu);
    return {listenPort, webPort};
}

// Moving to another port binds the new one first, so a failure leaves the old listener serving. On
// the same port the old one has to go first, and a failure then leaves no listener at all.
Status runtime::listen(int port) {
    if (!validPort(port))
        return fail("port must be a number from 1 to 65535");
    bool wantSecure;
    std::string host;
    bool samePort;
    std::optional<Listener> old;
    {
        std::lock_guard lock(mu);
        if (closed)
            return fail(closedMessage);
        wantSecure = secure;
        host = bindHost;
        if (ln && listenPort == port && listenSecure == wantSecure)
            return {};
        // Reached with the same port only if TLS was switched: a plain listener on 8080, then
        // setSecure(true) and listen(8080), comes here and rebinds.
        samePort = ln && listenPort == port;
        if (samePort) {
            old = std::move(ln);
            // A moved-from optional still counts as holding a value, so it needs the reset for
            // later tests of ln to see none.
            ln.reset();
            listenPort = 0;
            listenSecure = false;
        }
    }
    // It must free the port before the new bind.
    if (old)
        old->close();

    Result<Listener> fresh = bindWithRetry(net_, host, port, samePort, retryDelay_);
    if (!fresh)
        return std::unexpected(fresh.error());
    if (wantSecure) {
        fresh = secureWrap(std::move(*fresh));  // closes the plain listener on error
        if (!fresh)
            return std::unexpected(fresh.error());
    }

    std::optional<Listener> retired;
    bool late = false;
    {
        std::lock_guard lock(mu);
        if (closed) {
            // close() came first: it stays final.
            late = true;
        } else {
            // Whatever is recorded now is retired, also when another call got in between.
            if (!samePort || ln)
                retired = std::move(ln);
            ln = *fresh;
            listenPort = port;
            listenSecure = wantSecure;
        }
    }
    if (late) {
        fresh->close();
        return fail(closedMessage);
    }
    // Connections the old listener had accepted go on being served by their own tasks.
    if (retired)
        retired->close();

    // Weak, so that a listener still serving doesn't keep the runtime alive. Once the runtime is
    // gone, commands get the same error as with no App.
    std::weak_ptr<runtime> self = weak_from_this();
    ServeOptions options = serve_;
    // Decided once per listener: enabling pairing later puts no gate on one that is already
    // serving.
    if (pairing_ && pairing_->enabled())
        options.gate = pairing_;
    options.inlineDispatch =
        [self](std::string_view command) -> std::optional<Result<std::string>> {
        if (auto rt = self.lock())
            return rt->tryDispatch(command);
        return fail("no macro file loaded");
    };
    options.queuedDispatch = [self](std::string_view command, ReplyFn reply, StartFn start) {
        if (auto rt = self.lock())
            return rt->dispatchQueued(command, std::move(reply), std::move(start));
        reply(fail("no macro file loaded"));
    };
    serveListener(
        *fresh,
        [self](std::string_view command) -> Result<std::string> {
            if (auto rt = self.lock())
                return rt->dispatch(command);
            return fail("no macro file loaded");
        },
        [self] {
            if (auto rt = self.lock())
                rt->noteClient();
        },
        std::move(options),
        [](const Error& err) {
            // Closing a listener is routine when ports change or hosting stops, so that error is
            // not logged.
            if (!isListenerClosed(err))
                logf("listener stopped: {}", err.message);
        });
    return {};
}

// Follows the same pattern as listen, but a changed root or start page also calls for a new
// server. A new port leaves the old server up until its successor has started.
Status runtime::serveWeb(int port) {
    if (!validPort(port))
        return fail("port must be a number from 1 to 65535");
    std::string root, index, host;
    bool wantSecure;
    std::shared_ptr<WebServer> old;
    {
        std::lock_guard lock(mu);
        if (closed)
            return fail(closedMessage);
        root = webRoot;
        index = webIndex;
        host = bindHost;
        wantSecure = secure;
        if (root.empty())
            return fail("no website is loaded");
        if (index.empty())
            return fail("website has no start page");
        if (web && webPort == port && servedRoot == root && servedIndex == index &&
            webSecure == wantSecure)
            return {};
        if (web && webPort == port)
            old = web;
    }
    bool samePort = old != nullptr;
    if (samePort) {
        // It must free the port before the new bind.
        old->shutdown(webShutdownGrace);
        std::lock_guard lock(mu);
        // The lock was released during the shutdown, so another call may have recorded its own
        // server by now. Only the one stopped here is cleared.
        if (web == old) {
            web.reset();
            webPort = 0;
        }
    }

    Result<Listener> ln = bindWithRetry(net_, host, port, samePort, retryDelay_);
    if (!ln)
        return std::unexpected(ln.error());
    if (wantSecure) {
        ln = secureWrap(std::move(*ln));  // closes the plain listener on error
        if (!ln)
            return std::unexpected(ln.error());
    }

    // The server holds the handler, and the runtime holds the server: no owning reference back.
    std::weak_ptr<runtime> self = weak_from_this();
    WebServerOptions options;  // the 10-second header limit is the default
    options.local = serve_.local;
    options.peerAllowed = serve_.peerAllowed;
    PairHook pair;
    if (pairing_ && pairing_->enabled()) {
        // The cookie is Secure exactly when the page is served over TLS.
        pair = [p = pairing_, wantSecure](std::string_view code,
                                          const WebRequest& req) -> std::optional<std::string> {
            PairOutcome out = p->pair(code, req.userAgent, req.peer, wantSecure, req.cookie);
            // A refused code gives no value, while a successful one hands the website handler the
            // cookie to set.
            if (!out.paired)
                return std::nullopt;
            return std::move(out.setCookie);
        };
    }
    Result<WebServer> started =
        WebServer::start(*ln,
                         websiteHandler(
                             root, index,
                             [self] {
                                 if (auto rt = self.lock())
                                     rt->noteClient();
                             },
                             std::move(pair)),
                         std::move(options), [](const Error& err) {
                             if (!isListenerClosed(err))
                                 logf("web server stopped: {}", err.message);
                         });
    if (!started) {
        // The listener is closed already.
        logf("web server stopped: {}", started.error().message);
        return std::unexpected(wrap(started.error(), "web server: "));
    }
    auto fresh = std::make_shared<WebServer>(std::move(*started));

    std::shared_ptr<WebServer> retired;
    {
        std::lock_guard lock(mu);
        if (closed) {
            // close() came first: it stays final.
            retired = fresh;
        } else {
            // Whatever is recorded now is retired, also when another call got in between.
            retired = std::move(web);
            web = fresh;
            webPort = port;
            servedRoot = root;
            servedIndex = index;
            webSecure = wantSecure;
        }
    }
    // This stops either the previous server or, if close won the race, the one just started. Only
    // in the second case are retired and fresh the same, which gives the error below.
    if (retired)
        retired->shutdown(webShutdownGrace);
    if (retired == fresh)
        return fail(closedMessage);
    return {};
}

Result<Listener> runtime::secureWrap(Listener plain) {
    if (certificates_)
        return secureListener(std::move(plain), *certificates_);
    return secureListener(std::move(plain));
}

// Takes everything out under the lock and then stops it outside. A second call, such as the
// destructor's after an explicit close, finds nothing left to do.
void runtime::close() {
    std::optional<Listener> l;
    std::shared_ptr<WebServer> w;
    std::string tmp;
    {
        std::lock_guard lock(mu);
        closed = true;
        l = std::move(ln);
        ln.reset();
        w = std::move(web);
        web.reset();
        tmp = std::move(tmpDir);
        tmpDir.clear();
    }
    if (l)
        l->close();
    // As in adoptSource, the website server stops before the folder it serves from is removed.
    if (w)
        w->shutdown(webShutdownGrace);
    if (!tmp.empty())
        removeTempDir(tmp);
}

}  // namespace zolt
