#include "agent/runtime.h"

#include <thread>

#include "bundle/zip.h"
#include "core/log.h"

namespace zolt {

namespace {

constexpr int bindAttempts = 10;

bool validPort(int port) {
    return port >= 1 && port <= 65535;
}

}  // namespace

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

std::shared_ptr<runtime> runtime::create(NetContext& net, RuntimeOptions options) {
    return std::make_shared<runtime>(Key{}, net, std::move(options));
}

runtime::runtime(Key, NetContext& net, RuntimeOptions options)
    : bindHost(std::move(options.bindHost)),
      net_(net),
      serve_(std::move(options.serve)),
      retryDelay_(options.retryDelay) {}

runtime::~runtime() {
    close();
}

void runtime::setSource(std::shared_ptr<App> a, std::string root, std::string index,
                        std::string tmp) {
    std::lock_guard lock(mu);
    app = std::move(a);
    webRoot = std::move(root);
    webIndex = std::move(index);
    tmpDir = std::move(tmp);
}

void runtime::adoptSource(std::shared_ptr<App> a, std::string root, std::string index,
                          std::string tmp) {
    std::string oldTmp;
    bool retire;
    {
        std::lock_guard lock(mu);
        retire = !tmpDir.empty() && tmpDir != tmp;
        oldTmp = tmpDir;
        app = std::move(a);
        webRoot = std::move(root);
        webIndex = std::move(index);
        tmpDir = std::move(tmp);
        if (retire) {
            // The website server goes with its panel; its shutdown arrives with the server.
            web.reset();
            webPort = 0;
            servedRoot.clear();
            servedIndex.clear();
        }
    }
    if (retire)
        removeTempDir(oldTmp);
}

void runtime::setOnClient(std::function<void()> callback) {
    std::lock_guard lock(mu);
    onClient = std::move(callback);
}

void runtime::noteClient() {
    std::function<void()> cb;
    {
        std::lock_guard lock(mu);
        cb = onClient;
    }
    if (cb)
        cb();
}

Result<std::string> runtime::dispatch(std::string_view command) {
    std::shared_ptr<App> a;
    {
        std::lock_guard lock(mu);
        a = app;
    }
    if (!a)
        return fail("no macro file loaded");
    return a->Dispatch(command);
}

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

Status runtime::listen(int port) {
    if (!validPort(port))
        return fail("port must be a number from 1 to 65535");
    bool wantSecure;
    std::string host;
    bool samePort;
    std::optional<Listener> old;
    {
        std::lock_guard lock(mu);
        wantSecure = secure;
        host = bindHost;
        if (ln && listenPort == port && listenSecure == wantSecure)
            return {};
        // No TLS layer yet: refuse before anything running is touched.
        if (wantSecure)
            return fail("tls listener is not available yet");
        samePort = ln && listenPort == port;
        if (samePort) {
            old = std::move(ln);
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

    std::optional<Listener> retired;
    {
        std::lock_guard lock(mu);
        // Whatever is recorded now is retired, also when another call got in between.
        if (!samePort || ln)
            retired = std::move(ln);
        ln = *fresh;
        listenPort = port;
        listenSecure = false;
    }
    // Connections the old listener had accepted go on being served by their own tasks.
    if (retired)
        retired->close();

    std::weak_ptr<runtime> self = weak_from_this();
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
        serve_,
        [](const Error& err) {
            if (!isListenerClosed(err))
                logf("listener stopped: {}", err.message);
        });
    return {};
}

void runtime::close() {
    std::optional<Listener> l;
    std::shared_ptr<WebServer> w;
    std::string tmp;
    {
        std::lock_guard lock(mu);
        l = std::move(ln);
        ln.reset();
        w = std::move(web);
        web.reset();
        tmp = std::move(tmpDir);
        tmpDir.clear();
    }
    if (l)
        l->close();
    if (!tmp.empty())
        removeTempDir(tmp);
}

}  // namespace zolt
