#include "service/database_url.h"

#include <vector>

#include "core/format.h"
#include "web/http_text.h"

namespace zolt::service {

namespace {

void addKeyword(std::string& out, std::string_view key, std::string_view value) {
    if (!out.empty())
        out += ' ';
    out += key;
    out += "='";
    for (char c : value) {
        if (c == '\\' || c == '\'')
            out += '\\';
        out += c;
    }
    out += '\'';
}

bool validKey(std::string_view key) {
    if (key.empty())
        return false;
    for (char c : key)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'))
            return false;
    return true;
}

// Percent-decoding that refuses a NUL, which no libpq value may hold.
Result<std::string> decoded(std::string_view part, std::string_view what) {
    auto d = percentDecode(part);
    if (!d || d->find('\0') != std::string::npos)
        return failf("database URL: the {} is not properly escaped", what);
    return std::move(*d);
}

}  // namespace

Result<std::string> postgresConnectString(std::string_view url) {
    std::string_view rest;
    for (std::string_view scheme : {"postgresql://", "postgres://"})
        if (url.starts_with(scheme)) {
            rest = url.substr(scheme.size());
            break;
        }
    if (rest.data() == nullptr)
        return fail("database URL must start with postgresql://");
    std::string_view query;
    if (std::size_t q = rest.find('?'); q != std::string_view::npos) {
        query = rest.substr(q + 1);
        rest = rest.substr(0, q);
    }
    std::string_view authority = rest, path;
    if (std::size_t slash = rest.find('/'); slash != std::string_view::npos) {
        authority = rest.substr(0, slash);
        path = rest.substr(slash + 1);
    }

    std::string out;
    // user:password@ (the last "@": a password may hold one unescaped).
    if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
        std::string_view info = authority.substr(0, at);
        authority = authority.substr(at + 1);
        std::size_t colon = info.find(':');
        auto user = decoded(info.substr(0, colon), "user name");
        if (!user)
            return fail(user.error());
        if (!user->empty())
            addKeyword(out, "user", *user);
        if (colon != std::string_view::npos) {
            auto password = decoded(info.substr(colon + 1), "password");
            if (!password)
                return fail(password.error());
            addKeyword(out, "password", *password);
        }
    }

    // host[:port], several separated by commas; "[v6]" for IPv6 addresses.
    std::string hosts, ports;
    bool anyHost = false, anyPort = false;
    std::size_t count = 0;
    while (!authority.empty() || count == 0) {
        std::size_t comma = authority.find(',');
        std::string_view one = authority.substr(0, comma);
        authority =
            comma == std::string_view::npos ? std::string_view() : authority.substr(comma + 1);
        std::string_view host = one, port;
        if (one.starts_with('[')) {
            std::size_t close = one.find(']');
            if (close == std::string_view::npos)
                return fail("database URL: an IPv6 host needs its closing \"]\"");
            host = one.substr(1, close - 1);
            std::string_view after = one.substr(close + 1);
            if (!after.empty()) {
                if (after.front() != ':')
                    return fail("database URL: a \":\" must follow \"]\"");
                port = after.substr(1);
            }
        } else if (std::size_t colon = one.rfind(':'); colon != std::string_view::npos) {
            host = one.substr(0, colon);
            port = one.substr(colon + 1);
        }
        for (char c : port)
            if (c < '0' || c > '9')
                return failf("database URL: the port must be a number, not {}", port);
        auto h = decoded(host, "host");
        if (!h)
            return fail(h.error());
        if (count > 0) {
            hosts += ',';
            ports += ',';
        }
        hosts += *h;
        ports += port;
        anyHost = anyHost || !h->empty();
        anyPort = anyPort || !port.empty();
        ++count;
        if (comma == std::string_view::npos)
            break;
    }
    if (anyHost)
        addKeyword(out, "host", hosts);
    if (anyPort)
        addKeyword(out, "port", ports);

    if (!path.empty()) {
        auto db = decoded(path, "database name");
        if (!db)
            return fail(db.error());
        addKeyword(out, "dbname", *db);
    }

    while (!query.empty()) {
        std::size_t amp = query.find('&');
        std::string_view pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        if (pair.empty())
            continue;
        std::size_t eq = pair.find('=');
        if (eq == std::string_view::npos)
            return failf("database URL: the parameter {} needs a value", pair);
        auto key = decoded(pair.substr(0, eq), "parameter name");
        if (!key)
            return fail(key.error());
        if (!validKey(*key))
            return failf("database URL: {} is not a connection parameter", *key);
        auto value = decoded(pair.substr(eq + 1), "parameter value");
        if (!value)
            return fail(value.error());
        addKeyword(out, *key, *value);
    }
    return out;
}

}  // namespace zolt::service
