#include "auth/service_config.h"

#include <boost/json.hpp>
#include <cstdlib>
#include <mutex>

#include "auth/curl_library.h"
#include "core/format.h"
#include "core/quote.h"
#include "core/strings.h"
#include "settings/files.h"
#include "settings/settings.h"

namespace zolt {

namespace {

constexpr std::size_t maxConfigBytes = 64 * 1024;

std::mutex& configMutex() {
    static std::mutex mu;
    return mu;
}

// Starts out with the built-in values, so a reader that comes before any setup still gets a
// non-null pointer. Touch the slot only while holding configMutex().
std::shared_ptr<const serviceConfig>& configSlot() {
    static std::shared_ptr<const serviceConfig> slot = std::make_shared<const serviceConfig>();
    return slot;
}

// Moderator names as the agent compares them: trimmed, lower case, blanks dropped.
std::vector<std::string> cleanNames(const std::vector<std::string>& names) {
    std::vector<std::string> out;
    for (const auto& n : names) {
        std::string_view t = trimUnicodeSpace(n);
        if (!t.empty())
            out.push_back(toLowerAscii(t));
    }
    return out;
}

// Empty pieces are kept: "a,,b" gives "a", "" and "b", and an empty text gives one empty piece.
// cleanNames drops them afterwards.
std::vector<std::string> splitCommas(std::string_view s) {
    std::vector<std::string> out;
    while (true) {
        auto comma = s.find(',');
        out.emplace_back(s.substr(0, comma));
        if (comma == std::string_view::npos)
            break;
        s.remove_prefix(comma + 1);
    }
    return out;
}

// Owns a curl URL handle for one check. `c` must stay declared before `u`, whose initialiser uses
// it. part() uses `c` unchecked, so the caller tests it first.
struct curlUrl {
    const curlLibrary* c = curl();
    CURLU* u = c ? c->url() : nullptr;
    ~curlUrl() {
        if (u)
            c->url_cleanup(u);
    }
    // The part, or an empty text when it is absent.
    std::string part(CURLUPart which) const {
        // curl allocates the text, so it is copied and then given back to curl's own free.
        char* p = nullptr;
        if (c->url_get(u, which, &p, 0) != CURLUE_OK || !p)
            return {};
        std::string s(p);
        c->free(p);
        return s;
    }
};

bool isLoopbackHost(std::string_view host) {
    return host == "localhost" || host == "[::1]" || host.starts_with("127.");
}

}  // namespace

std::string processEnv(std::string_view name) {
    const char* v = std::getenv(std::string(name).c_str());
    return v ? std::string(v) : std::string();
}

Result<std::string> checkServiceBaseURL(std::string_view url) {
    std::string s(trimUnicodeSpace(url));
    while (!s.empty() && s.back() == '/')
        s.pop_back();
    curlUrl u;
    if (!u.c)
        return fail(curlLoadFailure());
    if (!u.u || u.c->url_set(u.u, CURLUPART_URL, s.c_str(), 0) != CURLUE_OK)
        return failf("service base URL {} is not a URL", quote(url));
    std::string scheme = u.part(CURLUPART_SCHEME);
    std::string host = u.part(CURLUPART_HOST);
    if (host.empty())
        return failf("service base URL {} has no host", quote(url));
    if (!u.part(CURLUPART_QUERY).empty() || !u.part(CURLUPART_FRAGMENT).empty())
        return failf("service base URL {} has a query or fragment", quote(url));
    // Passwords travel in the bodies: plain HTTP only where it never leaves this machine.
    if (scheme != "https" && !(scheme == "http" && isLoopbackHost(host)))
        return failf("service base URL {} is not an https:// URL", quote(url));
    return s;
}

Result<serviceConfig> decodeServiceConfig(std::string_view text, serviceConfig base) {
    boost::system::error_code ec;
    boost::json::value doc = boost::json::parse(text, ec);
    if (ec)
        return fail(ec.message());
    if (!doc.is_object())
        return fail("not a JSON object");
    for (const auto& m : doc.as_object()) {
        std::string_view key = m.key();
        const boost::json::value& v = m.value();
        if (v.is_null())
            continue;
        if (key == "base_url" || key == "ca_file") {
            if (!v.is_string())
                return failf("{} is not a string", quote(key));
            (key == "base_url" ? base.BaseURL : base.CAFile) = std::string(v.get_string());
        } else if (key == "moderators") {
            if (!v.is_array())
                return fail("\"moderators\" is not an array of strings");
            std::vector<std::string> names;
            for (const auto& e : v.get_array()) {
                if (!e.is_string())
                    return fail("\"moderators\" is not an array of strings");
                names.emplace_back(e.get_string());
            }
            base.Moderators = std::move(names);
            base.ModeratorsNamed = true;
        }
    }
    auto url = checkServiceBaseURL(base.BaseURL);
    if (!url)
        return fail(url.error());
    base.BaseURL = std::move(*url);
    base.Moderators = cleanNames(base.Moderators);
    return base;
}

Result<serviceConfig> loadServiceConfig(const std::string& configHome, const envLookup& env) {
    serviceConfig cfg;
    std::string home = configHome;
    if (home.empty()) {
        if (auto found = userConfigFolder())
            home = *found;
    }
    if (!home.empty()) {
        std::string path = joinPath(joinPath(home, settingsFolderName), serviceConfigFileName);
        if (isExistingFile(path)) {
            auto text = readSmallFile(path, maxConfigBytes);
            if (!text)
                return fail(text.error());
            auto decoded = decodeServiceConfig(*text, cfg);
            if (!decoded)
                return fail(
                    wrap(decoded.error(), fmt::format("service settings {}: ", quote(path))));
            cfg = std::move(*decoded);
        }
    }
    if (std::string v = env(serviceURLVariable); !v.empty()) {
        auto url = checkServiceBaseURL(v);
        if (!url)
            return fail(url.error());
        cfg.BaseURL = std::move(*url);
    }
    if (std::string v = env(serviceCAVariable); !v.empty())
        cfg.CAFile = v;
    if (std::string v = env(serviceModeratorsVariable); !v.empty()) {
        cfg.Moderators = cleanNames(splitCommas(v));
        cfg.ModeratorsNamed = true;
    }
    return cfg;
}

Status setupServiceConfig(const std::string& configHome) {
    auto cfg = loadServiceConfig(configHome);
    if (!cfg)
        return fail(cfg.error());
    setServiceConfig(std::move(*cfg));
    return {};
}

void setServiceConfig(serviceConfig config) {
    // Allocated before the lock is taken, which keeps the locked part to a pointer move.
    auto next = std::make_shared<const serviceConfig>(std::move(config));
    std::lock_guard lock(configMutex());
    configSlot() = std::move(next);
}

std::shared_ptr<const serviceConfig> currentServiceConfig() {
    std::lock_guard lock(configMutex());
    return configSlot();
}

std::string serviceBaseURL() {
    // The temporary shared_ptr keeps the configuration alive until the string has been copied out.
    return currentServiceConfig()->BaseURL;
}

}  // namespace zolt
