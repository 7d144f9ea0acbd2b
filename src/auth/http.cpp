#include "auth/http.h"

#ifndef _WIN32
#include <openssl/ssl.h>
#include <openssl/x509.h>
#endif

#include <array>
#include <boost/beast/http/status.hpp>
#include <charconv>
#include <exception>
#include <mutex>

#include "auth/curl_library.h"
#include "auth/service_config.h"
#include "core/strings.h"

namespace zolt {

namespace {

// Connections, TLS sessions and name lookups shared by every client of one service
// configuration: a call finds the connection of an earlier call to the same service and skips
// the handshakes. A new configuration (another base URL or certificate authority) starts a
// cache of its own, so nothing verified under the old trust is reused under the new one.
struct sharedCache {
    CURLSH* share = nullptr;
    // One mutex for each kind of shared data, indexed by curl_lock_data, so that a name lookup
    // need not wait for a TLS session lookup. The access mode is ignored: readers exclude each
    // other too.
    std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

    const curlLibrary* c;

    explicit sharedCache(const curlLibrary* lib) : c(lib) {
        share = c->share_init();
        if (!share)
            return;
        c->share_setopt(share, CURLSHOPT_LOCKFUNC, &sharedCache::lock);
        c->share_setopt(share, CURLSHOPT_UNLOCKFUNC, &sharedCache::unlock);
        // libcurl keeps this address for the lock callbacks, so the object must stay where it was
        // built; copying is deleted for that reason as well.
        c->share_setopt(share, CURLSHOPT_USERDATA, this);
        c->share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
        c->share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
        c->share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    }
    // The share is released in the destructor body, while the mutexes still exist, because libcurl
    // calls the lock callbacks during the clean-up.
    ~sharedCache() {
        if (share)
            c->share_cleanup(share);
    }
    sharedCache(const sharedCache&) = delete;
    sharedCache& operator=(const sharedCache&) = delete;

    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
        static_cast<sharedCache*>(self)->locks[static_cast<std::size_t>(data)].lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* self) {
        static_cast<sharedCache*>(self)->locks[static_cast<std::size_t>(data)].unlock();
    }
};

// The cache of `config`; clients keep it alive while they use it.
std::shared_ptr<sharedCache> cacheFor(const curlLibrary* c,
                                      const std::shared_ptr<const serviceConfig>& config) {
    static std::mutex mu;
    static std::weak_ptr<const serviceConfig> owner;
    static std::shared_ptr<sharedCache> current;
    std::lock_guard lock(mu);
    if (!current || owner.lock() != config) {
        current = std::make_shared<sharedCache>(c);
        owner = config;
    }
    return current;
}

#ifndef _WIN32
// Adds the configured extra certificate authority to the system's trust store of each new
// TLS connection, so that a self-hosted service's own certificate verifies.
CURLcode addExtraCA(CURL*, void* sslctx, void* path) {
    X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslctx));
    if (!store || X509_STORE_load_file(store, static_cast<const char*>(path)) != 1)
        return CURLE_SSL_CACERT_BADFILE;
    return CURLE_OK;
}
#endif

// "Failed to connect" reads as our messages do; "SSL certificate problem" keeps its acronym.
std::string lowerFirst(std::string s) {
    bool acronym = s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z';
    if (!acronym && !s.empty() && s[0] >= 'A' && s[0] <= 'Z')
        s[0] = static_cast<char>(s[0] - 'A' + 'a');
    return s;
}

std::atomic<bool> processCancelled{false};
thread_local callCancel threadCancel;

std::string seconds(std::chrono::milliseconds t) {
    if (t.count() % 1000 != 0)
        return std::to_string(t.count()) + " ms";
    return std::to_string(t.count() / 1000) + " s";
}

// What a user can act on, in place of libcurl's wording ("Failed to connect to 127.0.0.1 port
// 8443 after 2 ms: Couldn't connect to server"). Certificate problems keep libcurl's detail.
std::string transportReason(CURLcode rc, std::string detail, std::chrono::milliseconds timeout) {
    switch (rc) {
        case CURLE_COULDNT_CONNECT:
            return "the connection was refused (is the service running?)";
        case CURLE_COULDNT_RESOLVE_HOST:
            return "the host name is not known";
        case CURLE_COULDNT_RESOLVE_PROXY:
            return "the proxy's host name is not known";
        case CURLE_OPERATION_TIMEDOUT:
            return "no answer, timed out after " + seconds(timeout);
        case CURLE_GOT_NOTHING:
            return "the service closed the connection without a reply";
        default:
            return detail;
    }
}

std::string reasonFor(int code) {
    auto r = boost::beast::http::obsolete_reason(
        boost::beast::http::int_to_status(static_cast<unsigned>(code)));
    // Beast answers an unknown code with a text in angle brackets; it becomes empty here, and the
    // status line is then the number alone.
    if (r.starts_with("<"))
        return {};
    return std::string(r);
}

}  // namespace

bool memorySink::take(int, std::string_view data) {
    // Called from libcurl's C code, which no exception may cross.
    try {
        // The body never grows past the limit here, so the subtraction cannot wrap. With a limit
        // of 65,536 and 60,000 bytes held, a piece of 16,384 finds room for 5,536: those are kept
        // and the transfer stops. A body of exactly the limit is not cut.
        std::uint64_t room = limit_ - body.size();
        if (data.size() > room) {
            body.append(data.substr(0, static_cast<std::size_t>(room)));
            cut = true;
            return false;
        }
        body.append(data);
        return true;
    } catch (const std::exception&) {
        // This flag makes failure() non-empty, so run reports a read failure; a body cut at the
        // limit leaves it empty and counts as finished.
        outOfMemory = true;
        return false;
    }
}

cancelScope::cancelScope(callCancel flag) : previous_(std::move(threadCancel)) {
    threadCancel = std::move(flag);
}

cancelScope::~cancelScope() {
    threadCancel = std::move(previous_);
}

callCancel currentCallCancel() {
    return threadCancel;
}

void cancelAllServiceCalls() {
    processCancelled = true;
}

std::string readFailureText(std::string_view failure) {
    return "reading the reply: " + std::string(failure);
}

struct httpClient::impl {
    const curlLibrary* c = nullptr;
    CURL* h = nullptr;
    std::chrono::milliseconds timeout;
    std::shared_ptr<const serviceConfig> config;
    std::shared_ptr<sharedCache> cache;
    callCancel cancel;

    bool cancelled() const { return processCancelled.load() || (cancel && cancel->load()); }

    // libcurl asks at least once a second, also while it waits for a connection or a reply.
    static int onProgress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
        return static_cast<impl*>(self)->cancelled() ? 1 : 0;
    }

    // Per exchange.
    bodySink* sink = nullptr;
    int status = 0;
    std::string reason;
    bool headersDone = false;
    bool stopped = false;
    std::array<char, CURL_ERROR_SIZE> errbuf{};

    static std::size_t onHeader(char* data, std::size_t size, std::size_t n, void* self) {
        auto* me = static_cast<impl*>(self);
        std::string_view line(data, size * n);
        std::string_view trimmed = trimSpace(line);
        if (line.starts_with("HTTP/")) {
            // "HTTP/1.1 404 Not Found": a new status line (after a 1xx) starts a new head.
            std::string_view rest = line.substr(
                line.find(' ') == std::string_view::npos ? line.size() : line.find(' ') + 1);
            int code = 0;
            // For "HTTP/2 200" the code is 200 and the reason stays empty. A line without a space
            // leaves nothing to parse, and the status becomes 0.
            auto [p, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), code);
            me->status = ec == std::errc() ? code : 0;
            me->reason = std::string(trimSpace(std::string_view(p, rest.data() + rest.size())));
            me->headersDone = false;
        } else if (trimmed.empty() && me->status >= 200) {
            // A 1xx head ends with a blank line as well; the test for 200 or more keeps the flag
            // false until the final head is complete.
            me->headersDone = true;
        }
        return size * n;
    }

    static std::size_t onBody(char* data, std::size_t size, std::size_t n, void* self) {
        auto* me = static_cast<impl*>(self);
        if (!me->sink->take(me->status, std::string_view(data, size * n))) {
            // Returning 0 makes libcurl end with CURLE_WRITE_ERROR; the flag tells run that the
            // sink asked for it.
            me->stopped = true;
            return 0;
        }
        return size * n;
    }

    // "cannot reach https://host/qzapis: the connection was refused"
    std::string unreachable(std::string_view reason) const {
        return "cannot reach " + config->BaseURL + ": " + std::string(reason);
    }

    httpOutcome run(bodySink& s) {
        httpOutcome out;
        if (!c) {
            out.failure = curlLoadFailure();
            return out;
        }
        if (!h) {
            out.failure = "cannot create an HTTP client";
            return out;
        }
        if (cancelled()) {
            out.failure = "cancelled";
            return out;
        }
        sink = &s;
        status = 0;
        reason.clear();
        headersDone = false;
        stopped = false;
        errbuf[0] = '\0';
        CURLcode rc = c->easy_perform(h);
        if (rc == CURLE_WRITE_ERROR && stopped) {
            rc = CURLE_OK;
            if (std::string why = s.failure(); !why.empty()) {
                out.failure = why;
                headersDone = true;  // the body had begun: a read failure
            }
        }
        if (rc != CURLE_OK) {
            std::string detail = lowerFirst(errbuf[0] ? std::string(errbuf.data())
                                                      : std::string(c->easy_strerror(rc)));
            while (!detail.empty() && (detail.back() == '\n'))
                detail.pop_back();
            if (!headersDone) {
                out.failure = rc == CURLE_ABORTED_BY_CALLBACK
                                  ? "cancelled"
                                  : unreachable(transportReason(rc, detail, timeout));
                return out;  // no reply: status stays 0
            }
            out.failure = rc == CURLE_ABORTED_BY_CALLBACK ? "cancelled" : detail;
        }
        long code = 0;
        c->easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
        out.status = code ? static_cast<int>(code) : status;
        std::string why = reason.empty() ? reasonFor(out.status) : reason;
        out.statusLine = std::to_string(out.status);
        if (!why.empty())
            out.statusLine += " " + why;
        return out;
    }
};

httpClient::httpClient(std::chrono::milliseconds timeout) : impl_(std::make_unique<impl>()) {
    impl_->config = currentServiceConfig();
    impl_->cancel = threadCancel;
    impl_->timeout =
        impl_->config->timeoutOverride.count() > 0 ? impl_->config->timeoutOverride : timeout;
    const curlLibrary* c = curl();
    impl_->c = c;
    if (!c)
        return;
    impl_->cache = cacheFor(c, impl_->config);
    CURLSH* share = impl_->cache->share;
    CURL* h = c->easy_init();
    impl_->h = h;
    if (!h)
        return;
    c->easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    if (share)
        c->easy_setopt(h, CURLOPT_SHARE, share);
    c->easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(impl_->timeout.count()));
    c->easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    c->easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    c->easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    c->easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https,http");
    c->easy_setopt(h, CURLOPT_ERRORBUFFER, impl_->errbuf.data());
    c->easy_setopt(h, CURLOPT_HEADERFUNCTION, &impl::onHeader);
    c->easy_setopt(h, CURLOPT_HEADERDATA, impl_.get());
    c->easy_setopt(h, CURLOPT_WRITEFUNCTION, &impl::onBody);
    c->easy_setopt(h, CURLOPT_WRITEDATA, impl_.get());
    c->easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &impl::onProgress);
    c->easy_setopt(h, CURLOPT_XFERINFODATA, impl_.get());
    c->easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    if (!impl_->config->CAFile.empty()) {
#ifdef _WIN32
        // Schannel has no hook into its trust store: the file is the one authority trusted.
        c->easy_setopt(h, CURLOPT_CAINFO, impl_->config->CAFile.c_str());
#else
        c->easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, &addExtraCA);
        c->easy_setopt(h, CURLOPT_SSL_CTX_DATA, impl_->config->CAFile.c_str());
#endif
    }
}

httpClient::~httpClient() {
    // The handle goes first, while impl_ still holds the share, the error buffer and the
    // certificate path it refers to. libcurl also refuses to free a share that a handle still
    // uses.
    if (impl_->h)
        impl_->c->easy_cleanup(impl_->h);
}

httpOutcome httpClient::get(const std::string& url, bodySink& sink) {
    if (impl_->h) {
        impl_->c->easy_setopt(impl_->h, CURLOPT_URL, url.c_str());
        // Switches the handle back to GET in case the same client sent a POST before.
        impl_->c->easy_setopt(impl_->h, CURLOPT_HTTPGET, 1L);
        impl_->c->easy_setopt(impl_->h, CURLOPT_HTTPHEADER, nullptr);
    }
    return impl_->run(sink);
}

httpOutcome httpClient::postJSON(const std::string& url, std::string_view body, bodySink& sink) {
    if (!impl_->h)
        return impl_->run(sink);
    // No "Expect: 100-continue": it would stall every part of an upload waiting for a go-ahead
    // that a plain HTTP/1.1 server does not send.
    const curlLibrary* c = impl_->c;
    // A header name with a colon and no value removes that header. A failed append returns null
    // and leaves the old list intact, so the result is taken only when it is not null.
    curl_slist* headers = c->slist_append(nullptr, "Content-Type: application/json");
    if (headers)
        if (curl_slist* more = c->slist_append(headers, "Expect:"))
            headers = more;
    c->easy_setopt(impl_->h, CURLOPT_URL, url.c_str());
    c->easy_setopt(impl_->h, CURLOPT_POST, 1L);
    // libcurl does not copy the body, so the caller's bytes must stay valid until run returns. An
    // empty view may have a null pointer, which would make libcurl ask a read callback for the
    // data; the empty literal avoids that.
    c->easy_setopt(impl_->h, CURLOPT_POSTFIELDS, body.empty() ? "" : body.data());
    // The size is given explicitly because a string_view need not end in a zero byte and the body
    // may contain one.
    c->easy_setopt(impl_->h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    c->easy_setopt(impl_->h, CURLOPT_HTTPHEADER, headers);
    httpOutcome out = impl_->run(sink);
    // The handle keeps only a pointer to the list, so it is detached before the list is freed; a
    // later exchange would otherwise read freed memory.
    c->easy_setopt(impl_->h, CURLOPT_HTTPHEADER, nullptr);
    c->slist_free_all(headers);
    return out;
}

}  // namespace zolt
