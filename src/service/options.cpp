#include "service/options.h"

#include <charconv>
#include <cstdlib>

#include "core/format.h"
#include "core/strings.h"
#include "listen/lan.h"
#include "service/client_address.h"

namespace zolt::service {

namespace {

Result<std::uint64_t> number(std::string_view opt, std::string_view text) {
    std::uint64_t v = 0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || p != text.data() + text.size() || text.empty())
        return failf("{} needs a number, not {}", opt, text);
    return v;
}

Status parseListen(std::string_view text, ServiceOptions& o) {
    std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos)
        return failf("--listen needs HOST:PORT, not {}", text);
    std::string_view host = text.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    if (host == "localhost")
        host = "127.0.0.1";
    auto port = number("--listen", text.substr(colon + 1));
    if (!port || *port > 65535)
        return failf("--listen needs a port from 0 to 65535, not {}", text.substr(colon + 1));
    if (!host.empty() && !IPAddr::parse(host))
        return failf("--listen needs an IP address as its host, not {}", host);
    o.listenHost = std::string(host);
    o.listenPort = static_cast<int>(*port);
    return {};
}

}  // namespace

std::string defaultDataFolder() {
    if (const char* x = std::getenv("XDG_DATA_HOME"); x && *x)
        return std::string(x) + "/quenmora-zolt-service";
    const char* home = std::getenv("HOME");
    return std::string(home && *home ? home : ".") + "/.local/share/quenmora-zolt-service";
}

bool loopbackHost(const std::string& host) {
    auto ip = IPAddr::parse(host);
    if (!ip)
        return false;
    if (auto v4 = ip->ipv4())
        return (*v4)[0] == 127;
    IPAddr one{};
    one.v6 = true;
    one.bytes[15] = 1;
    return *ip == one;
}

std::string serviceUsage() {
    return "usage: quenmora-zolt-service [options]\n"
           "       quenmora-zolt-service add-panel --data DIR [--database URL] --owner NAME "
           "[--live] ZIP\n"
           "       quenmora-zolt-service add-account --data DIR [--database URL] --name NAME\n"
           "                             [--email ADDR] --password-file FILE\n"
           "\n"
           "The account and community panel service, under /qzapis, over HTTPS.\n"
           "\n"
           "  --data DIR           database, certificate and download cache (created 0700;\n"
           "                       default $XDG_DATA_HOME/quenmora-zolt-service)\n"
           "  --listen HOST:PORT   address to serve (default 127.0.0.1:8443; port 0 picks a\n"
           "                       free port, which the log names)\n"
           "  --database URL       sqlite:FILE (default DIR/service.db) or postgresql://...\n"
           "  --cert FILE --key FILE\n"
           "                       PEM certificate and key; without them a self-signed\n"
           "                       certificate is made in DIR (service.crt, service.key)\n"
           "  --plain-http         serve plain HTTP (only on a loopback address)\n"
           "  --moderators NAMES   moderator account names, separated by commas; only\n"
           "                       add-account may make accounts of these names\n"
           "  --smtp URL           mail reset codes through this SMTP server\n"
           "                       (smtp://host:port, smtps://user:password@host);\n"
           "                       without it codes are written to the log\n"
           "  --mail-from ADDR     sender address of those mails\n"
           "  --max-zip BYTES      largest panel zip accepted (default 67108864)\n"
           "  --max-uploads N      unfinished uploads per account at once (default 4)\n"
           "  --max-upload-bytes BYTES\n"
           "                       bytes an account's unfinished uploads hold together\n"
           "                       (default 268435456, never less than --max-zip)\n"
           "  --max-panels N       panels per account in the catalog (default 100)\n"
           "  --registrations-per-hour N\n"
           "                       registrations per client address and hour (default 20,\n"
           "                       0 for no limit)\n"
           "  --resets-per-hour N  reset-code requests per client address and hour (default\n"
           "                       10, 0 for no limit)\n"
           "  --reports-to-review N\n"
           "                       reports from this many accounts send a live panel back\n"
           "                       to review (default 5, 0 never)\n"
           "  --trusted-proxy ADDRS\n"
           "                       addresses of load balancers whose X-Forwarded-For names\n"
           "                       the client, separated by commas (may be repeated)\n"
           "  -h, --help           this text\n"
           "\n"
           "add-panel stores a panel zip as if its owner had uploaded it (checked the same\n"
           "way), under review, or live with --live.\n"
           "add-account makes an account as a registration does, also under a moderator's\n"
           "name, which registration refuses to anyone else; its password is the first line\n"
           "of FILE (- for standard input).\n";
}

Result<ServiceOptions> parseServiceOptions(const std::vector<std::string>& args) {
    ServiceOptions o;
    std::size_t i = 0;
    if (!args.empty() && args[0] == "add-panel") {
        o.addPanel = true;
        i = 1;
    } else if (!args.empty() && args[0] == "add-account") {
        o.addAccount = true;
        i = 1;
    }
    auto value = [&](const std::string& opt) -> Result<std::string> {
        if (i + 1 >= args.size())
            return failf("{} needs a value", opt);
        return args[++i];
    };
    for (; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "-h" || a == "--help") {
            o.help = true;
            return o;
        }
        Result<std::string> v;
        if (a == "--data" || a == "--listen" || a == "--database" || a == "--cert" ||
            a == "--key" || a == "--moderators" || a == "--smtp" || a == "--mail-from" ||
            a == "--max-zip" || a == "--owner" || a == "--registrations-per-hour" ||
            a == "--resets-per-hour" || a == "--name" || a == "--email" || a == "--max-uploads" ||
            a == "--max-upload-bytes" || a == "--max-panels" || a == "--password-file" ||
            a == "--reports-to-review" || a == "--trusted-proxy") {
            v = value(a);
            if (!v)
                return fail(v.error());
        }
        if (a == "--data") {
            o.data = *v;
        } else if (a == "--listen") {
            if (auto s = parseListen(*v, o); !s)
                return fail(s.error());
        } else if (a == "--database") {
            o.database = *v;
        } else if (a == "--cert") {
            o.cert = *v;
        } else if (a == "--key") {
            o.key = *v;
        } else if (a == "--plain-http") {
            o.plainHttp = true;
        } else if (a == "--moderators") {
            std::string_view rest = *v;
            while (!rest.empty()) {
                std::size_t comma = rest.find(',');
                std::string name(trimSpace(rest.substr(0, comma)));
                if (!name.empty())
                    o.moderators.push_back(toLowerAscii(name));
                rest =
                    comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
            }
        } else if (a == "--smtp") {
            o.smtp = *v;
        } else if (a == "--mail-from") {
            o.mailFrom = *v;
        } else if (a == "--max-zip") {
            auto n = number(a, *v);
            if (!n)
                return fail(n.error());
            if (*n < 1024)
                return fail("--max-zip must be at least 1024 bytes");
            o.maxZip = *n;
        } else if (a == "--max-uploads" || a == "--max-panels") {
            auto n = number(a, *v);
            if (!n)
                return fail(n.error());
            if (*n < 1 || *n > 1000000)
                return failf("{} must be from 1 to 1000000", a);
            (a == "--max-uploads" ? o.maxUploads : o.maxPanels) = static_cast<int>(*n);
        } else if (a == "--max-upload-bytes") {
            auto n = number(a, *v);
            if (!n)
                return fail(n.error());
            if (*n < 1024)
                return fail("--max-upload-bytes must be at least 1024 bytes");
            o.maxUploadBytes = *n;
        } else if (a == "--registrations-per-hour" || a == "--resets-per-hour") {
            auto n = number(a, *v);
            if (!n)
                return fail(n.error());
            if (*n > 1000000)
                return failf("{} must be at most 1000000", a);
            (a == "--resets-per-hour" ? o.resetsPerHour : o.registrationsPerHour) =
                static_cast<int>(*n);
        } else if (a == "--reports-to-review") {
            auto n = number(a, *v);
            if (!n)
                return fail(n.error());
            if (*n > 1000000)
                return failf("{} must be at most 1000000", a);
            o.reportsToReview = static_cast<int>(*n);
        } else if (a == "--trusted-proxy") {
            std::string_view rest = *v;
            while (!rest.empty()) {
                std::size_t comma = rest.find(',');
                std::string_view one = trimSpace(rest.substr(0, comma));
                std::string addr = canonicalAddress(one);
                if (addr.empty())
                    return failf("--trusted-proxy needs IP addresses, not {}", one);
                o.trustedProxies.push_back(addr);
                rest =
                    comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
            }
        } else if (a == "--owner" && o.addPanel) {
            o.owner = *v;
        } else if (a == "--live" && o.addPanel) {
            o.live = true;
        } else if (a == "--name" && o.addAccount) {
            o.name = *v;
        } else if (a == "--email" && o.addAccount) {
            o.email = *v;
        } else if (a == "--password-file" && o.addAccount) {
            o.passwordFile = *v;
        } else if (o.addPanel && !a.starts_with("-") && o.zip.empty()) {
            o.zip = a;
        } else {
            return failf("unknown option {}", a);
        }
    }
    if (o.cert.empty() != o.key.empty())
        return fail("--cert and --key go together");
    if (o.plainHttp && !o.addPanel && !o.addAccount && !loopbackHost(o.listenHost))
        return fail("--plain-http is only allowed on a loopback address");
    if (o.addPanel && (o.owner.empty() || o.zip.empty()))
        return fail("add-panel needs --owner NAME and a ZIP");
    if (o.addAccount && (o.name.empty() || o.passwordFile.empty()))
        return fail("add-account needs --name NAME and --password-file FILE");
    if (o.data.empty())
        o.data = defaultDataFolder();
    return o;
}

}  // namespace zolt::service
