/*
 * Turns parsed options into a running service or into a one-off operator command. Starting goes
 * from the signal mask through the data folder, database, Service, listener and TLS to the web
 * server, whose handler passes requests to the Service; the calling thread then sleeps until a
 * stop signal and takes the server down again. The two commands prepare the same data folder and
 * choose the database by the same rule, so with equal options they work on the service's own data.
 * A step that fails is logged and ends the run with status 1.
 */
#include "service/server.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "bundle/zip.h"
#include "core/format.h"
#include "core/log.h"
#include "core/quote.h"
#include "core/strings.h"
#include "listen/ceilings.h"
#include "listen/server.h"
#include "service/client_address.h"
#include "service/codec.h"
#include "service/intake.h"
#include "service/service.h"
#include "service/store.h"
#include "web/certificate.h"
#include "web/server.h"
#include "web/tls.h"

namespace zolt::service {

namespace fs = std::filesystem;

namespace {

// Parents get the default permissions, the data folder itself 0700, so that other users cannot
// read the keys and database in it. A folder that exists already keeps the permissions it has.
Status makeDataFolder(const std::string& dir) {
    std::error_code ec;
    fs::path p(dir);
    if (p.has_parent_path())
        fs::create_directories(p.parent_path(), ec);
    // An error left in ec by the parents is not looked at, because this mkdir then fails as well
    // and reports it. EEXIST may also mean a plain file of that name, which the stat below
    // refuses.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        return fail(fileError("mkdir", dir, errno));
    struct stat st;
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return failf("data folder {} is not a folder", dir);
    return {};
}

// Reads the whole file into memory, byte for byte. A failed stream open is not bound to set errno,
// hence ENOENT as the fallback for a zero.
Result<std::string> readText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return fail(fileError("open", path, errno ? errno : ENOENT));
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// An explicit database URL wins; otherwise a data folder of /srv/zolt gives
// sqlite:/srv/zolt/service.db.
std::string databaseUrl(const ServiceOptions& o) {
    return o.database.empty() ? "sqlite:" + o.data + "/service.db" : o.database;
}

// The certificate given on the command line, else "service.crt" and "service.key" in the
// data folder, made (self-signed) when they are missing.
Result<TlsCertificate> certificate(const ServiceOptions& o) {
    std::string crt = o.cert, key = o.key;
    // Without a certificate option the key option is replaced too, so that both halves come from
    // the same place.
    if (crt.empty()) {
        crt = o.data + "/service.crt";
        key = o.data + "/service.key";
        // One missing half is enough to make a new pair, since a certificate is of no use without
        // its own key.
        if (!fs::exists(crt) || !fs::exists(key)) {
            // A wildcard address names no host a client could connect to, so the addresses then
            // come from certificateIPs. A specific host is passed on together with the loopback
            // address.
            std::vector<std::string> ips =
                o.listenHost.empty() || o.listenHost == "0.0.0.0" || o.listenHost == "::"
                    ? certificateIPs()
                    : certificateIPsFrom(o.listenHost, {"127.0.0.1"});
            auto made = makeWebsocketCertificate(ips, o.data);
            if (!made)
                return fail(made.error());
            if (made->savedPath.empty())
                return failf("could not save a certificate in {}", o.data);
            std::error_code ec;
            // The renames give the new pair the names looked for above, so the next start finds
            // and reuses it. The second runs only when the first has worked, and an error of
            // either reaches the check below through ec.
            fs::rename(o.data + "/websocket.key", key, ec);
            if (!ec)
                fs::rename(o.data + "/websocket.crt", crt, ec);
            if (ec)
                return failf("could not save a certificate in {}: {}", o.data, ec.message());
            logf("self-signed certificate {}", crt);
        }
    }
    auto c = readText(crt);
    if (!c)
        return fail(c.error());
    auto k = readText(key);
    if (!k)
        return fail(k.error());
    TlsCertificate out;
    out.certificatePem = std::move(*c);
    out.keyPem = std::move(*k);
    return out;
}

// An option that was not given leaves the default of ServiceConfig standing. For the sizes and
// counts zero means "not given".
ServiceConfig configFrom(const ServiceOptions& o) {
    ServiceConfig cfg;
    cfg.dataDir = o.data;
    cfg.moderators = o.moderators;
    cfg.smtpUrl = o.smtp;
    if (!o.mailFrom.empty())
        cfg.mailFrom = o.mailFrom;
    if (o.maxZip > 0)
        cfg.maxZip = o.maxZip;
    if (o.maxUploads > 0)
        cfg.maxOpenUploads = o.maxUploads;
    if (o.maxUploadBytes > 0)
        cfg.maxUploadBytes = o.maxUploadBytes;
    if (o.maxPanels > 0)
        cfg.maxPanels = o.maxPanels;
    // From here on zero is a real setting, so a negative number means "not given": 0 replaces the
    // default and -1 keeps it.
    if (o.registrationsPerHour >= 0)
        cfg.registrationsPerHour = o.registrationsPerHour;
    if (o.resetsPerHour >= 0)
        cfg.resetsPerHour = o.resetsPerHour;
    if (o.reportsToReview >= 0)
        cfg.reportsToReview = o.reportsToReview;
    return cfg;
}

}  // namespace

int runService(const ServiceOptions& o) {
    // SIGTERM and SIGINT are taken by sigwait below; every thread made from here on
    // inherits the mask.
    sigset_t stop;
    // Once blocked, a signal stays pending until sigwait takes it. A SIGTERM during a slow start
    // is therefore acted on when the server is up, instead of killing the process halfway.
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    if (!sodiumReady()) {
        logLine("libsodium could not start");
        return 1;
    }
    if (auto s = makeDataFolder(o.data); !s) {
        logLine(s.error().message);
        return 1;
    }
    auto store = Store::open(databaseUrl(o), 16);
    if (!store) {
        logLine(store.error().message);
        return 1;
    }
    auto service = std::make_shared<Service>(configFrom(o), *store);

    NetContext net;
    // Opened before the certificate is dealt with, so an address that cannot be bound ends the
    // start without a new key pair being written.
    auto listener = Listener::open(net, o.listenHost, o.listenPort);
    if (!listener) {
        logLine(listener.error().message);
        return 1;
    }
    // Stands for whichever listener the server really uses, the plain one or the TLS one around
    // it; closing at the end goes through it as well.
    Listener served = *listener;
    if (!o.plainHttp) {
        auto cert = certificate(o);
        if (!cert) {
            logf("certificate: {}", cert.error().message);
            return 1;
        }
        auto ctx = makeTlsContext(*cert);
        if (!ctx) {
            logf("certificate: {}", ctx.error().message);
            return 1;
        }
        auto secure = secureListener(*listener, *ctx);
        if (!secure) {
            logLine(secure.error().message);
            return 1;
        }
        served = *secure;
    }

    WebServerOptions wo;
    wo.peerAllowed = [](const IPAddr&) { return true; };
    // The service answers a body over its route's limit itself, with a JSON detail; the
    // server's own (plain) 413 is only for bodies far beyond every route's limit.
    wo.bodyLimitFor = [](std::string_view method, std::string_view target) -> std::uint64_t {
        // With a route limit of 1 MiB the server lets 4 MiB pass, so a body of 2 MiB still reaches
        // the service and gets its JSON 413.
        std::uint64_t limit = bodyLimitFor(method, target);
        return limit == 0 ? 0 : limit * 4;
    };
    wo.bodyLimit = 4 * 1024 * 1024;
    wo.headerTimeout = std::chrono::seconds(20);
    // Idle connections are closed before they cost anything but a descriptor.
    wo.firstByteTimeout = std::chrono::seconds(5);
    // Bodies being read are bounded in memory (a body is held whole until its request is
    // answered): 32 bodies of the largest size in all, four per client address. A body must
    // keep up 64 KiB/s beyond its first ten seconds.
    wo.bodyBudget = std::make_shared<AddressBudget>(bodyBudgetBytes, bodyShareBytes);
    wo.bodyTimeout = std::chrono::seconds(10);
    wo.bodyRate = 64 * 1024;
    AsyncWebHandler handler = [service, trusted = o.trustedProxies](const WebRequest& req,
                                                                    WebReplyFn reply) {
        // The client is the peer, or behind a trusted balancer the address it names.
        // Throttles count an IPv6 client by its /64 network, any address of which it may use.
        std::string client = clientAddress(req.peer, req.forwardedFor, trusted);
        // The request's text is copied because handleAsync may hand it to a worker that runs after
        // this handler has returned. The throttles see the shared address key, while the log line
        // below shows the client's own address.
        ApiRequest r{std::string(req.method), std::string(req.target), std::string(req.body),
                     addressShareKey(client)};
        auto started = std::chrono::steady_clock::now();
        // Built before r is moved into the service. The reply callback keeps its own copy, and the
        // time it logs includes waiting in the pools' queues.
        std::string line = fmt::format("{} {} {}", client, r.method, quote(r.target));
        service->handleAsync(std::move(r), [reply, line, started](WebReply out) {
            auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now() - started)
                          .count();
            logf("{} {} {} {}ms", line, out.status, out.bodyLength(), ms);
            reply(std::move(out));
        });
    };
    auto started = WebServer::start(served, handler, wo);
    if (!started) {
        logLine(started.error().message);
        return 1;
    }
    WebServer server = *started;
    // An IPv6 host needs brackets in a URL, so ::1 is shown as [::1].
    logf("listening on {}://{}:{}/qzapis", o.plainHttp ? "http" : "https",
         o.listenHost.find(':') != std::string::npos ? "[" + o.listenHost + "]" : o.listenHost,
         server.port());
    logf("database {}, schema version {}",
         (*store)->backend() == Backend::sqlite ? "sqlite" : "postgresql",
         (*store)->schemaVersion());

    int sig = 0;
    sigwait(&stop, &sig);
    logf("stopping ({})", sig == SIGTERM ? "SIGTERM" : "SIGINT");
    // The listener closes first, so that no new connections arrive while the server has its five
    // seconds to finish. The reset gives up this function's own reference; the handler holds
    // another, and the Service is destroyed with the last of them.
    served.close();
    server.shutdown(std::chrono::seconds(5));
    service.reset();
    logLine("stopped");
    return 0;
}

int runAddPanel(const ServiceOptions& o) {
    if (!sodiumReady()) {
        logLine("libsodium could not start");
        return 1;
    }
    if (auto s = makeDataFolder(o.data); !s) {
        logLine(s.error().message);
        return 1;
    }
    auto store = Store::open(databaseUrl(o), 1);
    if (!store) {
        logLine(store.error().message);
        return 1;
    }
    std::uint64_t maxZip = o.maxZip > 0 ? o.maxZip : defaultMaxZip;
    auto zip = readText(o.zip);
    if (!zip) {
        logLine(zip.error().message);
        return 1;
    }
    // Checked before the archive is looked into, so an oversized file costs no unpacking.
    if (zip->size() > maxZip) {
        logf("panel zip is larger than {} bytes", maxZip);
        return 1;
    }
    // The budget grows with the size limit up to a fixed cap: a limit of 10 MiB gives 80 MiB, or
    // zipSizeBudget if that is smaller.
    auto facts = checkPanelZip(*zip, std::min<std::uint64_t>(zipSizeBudget, 8 * maxZip));
    if (!facts) {
        logf("panel zip was refused: {}", facts.error().message);
        return 1;
    }
    std::string name;
    bool noOwner = false;
    // An unknown owner is no database failure: the transaction ends normally with nothing stored,
    // and noOwner carries the fact out. It means something only if the transaction succeeded, so
    // st is checked first.
    auto st = (*store)->transact([&](soci::session& s) {
        auto owner = findAccount(s, o.owner);
        noOwner = !owner;
        if (owner)
            name = storePanel(s, *facts, *zip, owner->id, fs::path(o.zip).filename().string(),
                              o.live, Service::wallClock());
    });
    if (!st) {
        logLine(st.error().message);
        return 1;
    }
    if (noOwner) {
        logf("no account named {}", o.owner);
        return 1;
    }
    logf("panel {} stored for {} ({})", name, o.owner, o.live ? "live" : "reviewing");
    return 0;
}

int runAddAccount(const ServiceOptions& o) {
    if (!sodiumReady()) {
        logLine("libsodium could not start");
        return 1;
    }
    // Read before the data folder and database are touched, so a password file that cannot be
    // opened leaves nothing behind.
    std::string password;
    {
        std::ifstream file;
        std::istream* in = &std::cin;
        if (o.passwordFile != "-") {
            file.open(o.passwordFile, std::ios::binary);
            if (!file) {
                logLine(fileError("open", o.passwordFile, errno ? errno : ENOENT).message);
                return 1;
            }
            in = &file;
        }
        // Takes the first line only. getline removes the line feed, and the check below removes
        // the carriage return of a file with Windows line ends; spaces stay part of the password.
        std::getline(*in, password);
        if (!password.empty() && password.back() == '\r')
            password.pop_back();
    }
    if (auto s = makeDataFolder(o.data); !s) {
        logLine(s.error().message);
        return 1;
    }
    auto store = Store::open(databaseUrl(o), 1);
    if (!store) {
        logLine(store.error().message);
        return 1;
    }
    // addAccount works on a Service, so a whole one is built, thread pools included, though no
    // server runs. It is declared after store and so destroyed before it.
    Service service(configFrom(o), *store);
    if (auto st = addAccount(service, o.name, password, o.email); !st) {
        logf("account {} was not made: {}", o.name, st.error().message);
        return 1;
    }
    return 0;  // the registration logged it
}

}  // namespace zolt::service
