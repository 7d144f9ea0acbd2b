// Search and page latency of the catalog as its size grows. Each backend gets catalogs of
// 1,000, 10,000 and 100,000 live panels (seeded by one statement each); a page is the
// first 50 cards newest first, the next page, the most downloaded, and a search for two
// words. Every figure is set beside the same request on 1,000 panels, measured in this run:
// a page should cost no more than the logarithm of the size allows (ratio at most about
// log(n) / log(1000): 1.33 at 10,000, 1.67 at 100,000).

#include <pwd.h>
#include <soci/soci.h>
#include <sodium.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "service/service.h"
#include "service/store.h"

namespace {

using Clock = std::chrono::steady_clock;

// Run as root, the command is handed to nobody, because PostgreSQL's server programs refuse to
// work as root. Returns the status of system(), 0 for success; the output is dropped.
int runCommand(std::vector<std::string> args) {
    if (::geteuid() == 0) {
        args.insert(args.begin(), {"/usr/sbin/runuser", "-u", "nobody", "--"});
    }
    // The quotes keep an argument with spaces whole, such as pg_ctl's -o value; an argument must
    // hold no single quote itself.
    std::string cmd;
    for (const std::string& a : args)
        cmd += "'" + a + "' ";
    cmd += ">/dev/null 2>&1";
    return std::system(cmd.c_str());
}

// A private PostgreSQL server in a temporary folder, on a Unix socket only.
struct Postgres {
    std::string bin = "/usr/lib/postgresql/15/bin", dir;
    // Set only by the last step of the constructor, so after an early return main skips this
    // backend.
    bool up = false;
    Postgres() {
        if (!std::filesystem::exists(bin + "/initdb"))
            return;
        char tmpl[] = "/tmp/zolt-bench-pg-XXXXXX";
        if (!::mkdtemp(tmpl))
            return;
        dir = tmpl;
        // mkdtemp() makes the folder with mode 0700 for root, and nobody could not enter it
        // without the change of owner.
        if (::geteuid() == 0) {
            struct passwd* pw = ::getpwnam("nobody");
            if (!pw || ::chown(dir.c_str(), pw->pw_uid, pw->pw_gid) != 0)
                return;
        }
        if (runCommand({bin + "/initdb", "-D", dir + "/data", "-A", "trust", "-U", "zolt", "-E",
                        "UTF8", "--no-sync"}) != 0)
            return;
        // -w waits until the server takes connections, so up means ready. -k puts the socket into
        // dir, the folder database() names as host. fsync=off gives up durability for data that is
        // deleted anyway.
        up = runCommand({bin + "/pg_ctl", "-D", dir + "/data", "-l", dir + "/log", "-w", "-o",
                         "-k " + dir + " -c listen_addresses= -c fsync=off", "start"}) == 0;
    }
    ~Postgres() {
        if (up)
            runCommand({bin + "/pg_ctl", "-D", dir + "/data", "-m", "immediate", "stop"});
        std::error_code ec;
        if (!dir.empty())
            std::filesystem::remove_all(dir, ec);
    }
    std::string database(const std::string& name) {
        if (runCommand({bin + "/createdb", "-h", dir, "-U", "zolt", name}) != 0)
            return "";
        // libpq takes a host that starts with a slash as a socket folder. No password is needed,
        // as initdb was given trust.
        return "postgresql://zolt@/" + name + "?host=" + dir;
    }
};

// `n` live panels of one account, in one statement: 200 games, names from a small
// vocabulary, download counts spread out.
void seed(zolt::service::Store& store, long long n) {
    auto st = store.transact([&](soci::session& s) {
        s << "INSERT INTO accounts (name, name_key, pwhash, created) VALUES ('seeder', "
             "'seeder', 'x', 0)";
        // Only the source of the numbers differs between the backends: both deliver a column i
        // from 1 to n, and both hold the one :n bound below.
        std::string numbers = store.backend() == zolt::service::Backend::sqlite
                                  ? "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 "
                                    "FROM n WHERE i < :n) SELECT i FROM n"
                                  : "SELECT generate_series(1, :n) AS i";
        // i = 1077 becomes "Deck gunner 1077" (1077 % 5 = 2) in "Game flight 77" (1077 % 4 = 1)
        // with 763 downloads. 7919 shares no factor with 1000, so each 1,000 rows in turn take
        // every count from 0 to 999 once.
        s << "INSERT INTO panels (zip_filename, zip_key, owner_id, panelname, gamename, "
             "gameversion, status, conf, thumb_type, thumb, thumb_size, size, sha256, created, "
             "author, downloads) SELECT 'p' || i || '.zip', 'p' || i || '.zip', 1, "
             "'Deck ' || (CASE i % 5 WHEN 0 THEN 'cockpit' WHEN 1 THEN 'radio' WHEN 2 THEN "
             "'gunner' WHEN 3 THEN 'engine' ELSE 'map' END) || ' ' || i, "
             "'Game ' || (CASE i % 4 WHEN 0 THEN 'racer' WHEN 1 THEN 'flight' WHEN 2 THEN "
             "'tank' ELSE 'trader' END) || ' ' || (i % 200), '1', 'live', "
             "'eyJodG1sbmFtZSI6ImluZGV4Lmh0bWwifQ==', 'image/png', '', 1000, 5000, "
             "'0000000000000000000000000000000000000000000000000000000000000000', i, 'seeder', "
             "(i * 7919) % 1000 FROM (" +
                 numbers + ") AS nums",
            soci::use(n);
    });
    if (!st)
        std::fprintf(stderr, "seeding failed: %s\n", st.error().message.c_str());
}

struct Figures {
    double p50 = 0, p99 = 0;
};

// Calls the service inside this process, one request at a time, so no network is in the figures.
// rounds must be at least 1, or there is no sample to index.
Figures measure(zolt::service::Service& svc, const std::string& target, int rounds) {
    std::vector<double> ms;
    for (int i = 0; i < rounds + 5; ++i) {
        auto t = Clock::now();
        zolt::WebReply r = svc.handle({"GET", target, "", "127.0.0.1"});
        double took = std::chrono::duration<double, std::milli>(Clock::now() - t).count();
        if (r.status != 200)
            std::fprintf(stderr, "%s: status %d\n", target.c_str(), r.status);
        if (i >= 5)  // the first few warm the caches
            ms.push_back(took);
    }
    std::sort(ms.begin(), ms.end());
    // With 200 samples p50 is index 100 and p99 index 198, the second largest; with 100 samples
    // p99 is index 99, the largest.
    return {ms[ms.size() / 2], ms[std::min(ms.size() - 1, ms.size() * 99 / 100)]};
}

}  // namespace

int main() {
    if (sodium_init() < 0)
        return 1;
    // "racer" and "cockpit" meet in every 20th row (i divisible by 4 and by 5), 5,000 of 100,000.
    // Game number 77 comes once in 200 rows, each time with "gunner", as 77 % 5 = 2.
    const std::vector<std::pair<std::string, std::string>> requests = {
        {"page", "/qzapis/panels/cards?sort=new&limit=50"},
        {"next page", "/qzapis/panels/cards?sort=new&offset=50&limit=50"},
        {"popular", "/qzapis/panels/cards?sort=popular&limit=50"},
        {"search", "/qzapis/panels/cards?q=racer+cockpit&limit=50"},
        {"search rare", "/qzapis/panels/cards?q=gunner+77&limit=50"},
    };
    Postgres pg;
    int status = 0;
    for (std::string backend : {"sqlite", "postgresql"}) {
        if (backend == "postgresql" && !pg.up) {
            std::printf("postgresql: not available, skipped\n");
            continue;
        }
        std::map<std::string, Figures> base;
        // 1,000 has to come first: it fills base, which the larger sizes are divided by.
        for (long long n : {1000LL, 10000LL, 100000LL}) {
            std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                        ("zolt-search-bench-" + std::to_string(::getpid()));
            std::filesystem::create_directories(dir);
            std::string url = backend == "sqlite"
                                  ? "sqlite:" + (dir / ("c" + std::to_string(n) + ".db")).string()
                                  : pg.database("c" + std::to_string(n));
            auto store = zolt::service::Store::open(url, 4);
            if (!store) {
                std::fprintf(stderr, "%s: %s\n", backend.c_str(), store.error().message.c_str());
                // A store that does not open turns the exit status to 1, but the other sizes still
                // run.
                status = 1;
                continue;
            }
            seed(**store, n);
            // ANALYZE gathers the planner's statistics right after the bulk insert instead of
            // leaving that to autovacuum.
            if (backend == "postgresql")
                (*store)->transact([](soci::session& s) { s << "ANALYZE"; });
            zolt::service::ServiceConfig cfg;
            cfg.workers = 2;
            zolt::service::Service svc(cfg, *store);
            for (const auto& [name, target] : requests) {
                Figures f = measure(svc, target, n >= 100000 ? 100 : 200);
                if (n == 1000)
                    base[name] = f;
                std::printf("%s %s at %lld panels p50 ms: ours %.3f, baseline %.3f, ratio %.2f\n",
                            backend.c_str(), name.c_str(), n, f.p50, base[name].p50,
                            f.p50 / base[name].p50);
                std::printf("%s %s at %lld panels p99 ms: ours %.3f, baseline %.3f, ratio %.2f\n",
                            backend.c_str(), name.c_str(), n, f.p99, base[name].p99,
                            f.p99 / base[name].p99);
            }
            // The store is still in scope here; Linux lets an open file be deleted and frees its
            // space at the last close.
            std::error_code ec;
            std::filesystem::remove_all(dir, ec);
        }
    }
    return status;
}
