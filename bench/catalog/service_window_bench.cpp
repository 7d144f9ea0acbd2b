// The community panels window against a real quenmora-zolt-service whose catalog holds
// 10,000 live panels, each with a thumbnail: time from the load's start until the first rows
// are painted, then until the thumbnails in view are shown too. Beside it the same window
// against the same service with an empty catalog (one request and nothing to show). The goal
// is first rows under a second. Each case runs in a process of its own ("--case N PORT").

#include <QApplication>
#include <QBuffer>
#include <QElapsedTimer>
#include <QImage>
#include <QLabel>
#include <QPainter>

#include <fmt/format.h>
#include <signal.h>
#include <soci/soci.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "auth/service_config.h"
#include "panels/catalog_rows.h"
#include "panels/catalog_window.h"
#include "service/codec.h"
#include "service/store.h"

namespace {

std::string png(int w, int h) {
    QImage img(w, h, QImage::Format_RGB32);
    img.fill(QColor::fromHsv(200, 160, 200));
    QByteArray bytes;
    QBuffer buf(&bytes);
    buf.open(QIODevice::WriteOnly);
    img.save(&buf, "PNG");
    return bytes.toStdString();
}

// The service's database with `n` live panels of one account.
bool seed(const std::string& dir, long long n, const std::string& thumb) {
    auto store = zolt::service::Store::open("sqlite:" + dir + "/service.db", 1);
    if (!store)
        return false;
    // Without this return an empty catalog would still get a row, because the first SELECT of the
    // recursion yields 1 before n is tested.
    if (n == 0)
        return true;
    std::string conf = zolt::service::base64Encode(
        R"({"htmlname":"index.html","panelname":"Panel","gamename":"Game","ssl":"disabled"})");
    std::string pic = zolt::service::base64Encode(thumb);
    long long size = static_cast<long long>(thumb.size());
    auto st = (*store)->transact([&](soci::session& s) {
        // Has to come first: the panels below name owner_id 1, the id this row gets in a new
        // database.
        s << "INSERT INTO accounts (name, name_key, pwhash, created) VALUES ('seeder', "
             "'seeder', 'x', 0)";
        // i counts from 1 to :n and each value becomes one row: i = 7 gives p7.zip, "Panel 7" and
        // created 7, so higher numbers are newer. The use() values are bound by position, in the
        // order :n, :c, :t, :ts.
        s << "INSERT INTO panels (zip_filename, zip_key, owner_id, panelname, gamename, "
             "gameversion, status, conf, thumb_type, thumb, thumb_size, size, sha256, created, "
             "author) WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < "
             ":n) SELECT 'p' || i || '.zip', 'p' || i || '.zip', 1, 'Panel ' || i, 'Game ' || i, "
             "'1', 'live', :c, 'image/png', :t, :ts, 5000, "
             "'0000000000000000000000000000000000000000000000000000000000000000', i, 'seeder' "
             "FROM n",
            soci::use(n), soci::use(conf), soci::use(pic), soci::use(size);
    });
    return static_cast<bool>(st);
}

// Owns one service process: the constructor starts it and waits for its address, the destructor
// ends it. An empty base after construction means that no address turned up in the log.
struct Service {
    pid_t pid = -1;
    std::string base;
    Service(const std::string& dir, const std::string& binary) {
        std::string log = dir + "/log";
        pid = ::fork();
        if (pid == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            // The log is how the parent learns the port: 0 in the listen address lets the kernel
            // pick a free one, which the service then reports on stderr.
            std::freopen(log.c_str(), "w", stderr);
            ::execl(binary.c_str(), binary.c_str(), "--data", dir.c_str(), "--listen",
                    "127.0.0.1:0", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        // Up to 600 looks 50 ms apart, about 30 seconds. Only the log is watched, so a child that
        // ended early shows as an empty base after the full wait.
        for (int i = 0; i < 600 && base.empty(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            std::ifstream in(log);
            for (std::string line; std::getline(in, line);) {
                auto at = line.find("listening on https://");
                if (at != std::string::npos)
                    base = line.substr(at + std::string("listening on ").size());
                // "https://127.0.0.1:PORT/qzapis"
            }
        }
    }
    ~Service() {
        // pid is -1 when fork() failed, and kill() with -1 would signal every process this user
        // may reach.
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            // Waiting for the exit keeps two services from overlapping and lets main delete the
            // folder with no service still writing there.
            int st;
            ::waitpid(pid, &st, 0);
        }
    }
};

// One case: prints "first-rows-ms pictures-ms".
int runCase(const std::string& base, const std::string& ca, int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    zolt::serviceConfig cfg;
    cfg.BaseURL = base;
    cfg.CAFile = ca;
    zolt::setServiceConfig(cfg);
    std::mutex mu;
    std::vector<std::thread> tasks;
    zolt::catalogWindowArgs a;
    a.runTask = [&](std::function<void()> fn) {
        std::lock_guard lock(mu);
        tasks.emplace_back(std::move(fn));
    };
    double first = -1, pictures = -1;
    {
        // The inner block destroys the dialog before the threads are joined, while app still
        // exists.
        zolt::PanelCatalogDialog d(nullptr, a);
        QElapsedTimer clock;
        clock.start();
        d.begin();
        d.show();
        // Ends on whatever text replaces this one, so it serves the full and the empty catalog
        // alike. The literal must match the window's own text, or the loop ends before anything
        // has loaded.
        while (d.statusLine()->text() == "Loading panels...")
            QApplication::processEvents(QEventLoop::AllEvents, 5);
        (void)d.grab();
        // grab() paints the dialog before it returns, so painting is included. The clock runs on,
        // and pictures counts from the same start.
        first = clock.nsecsElapsed() / 1e6;
        while (zolt::decodingThumbnails(d.rows()) > 0)
            QApplication::processEvents(QEventLoop::AllEvents, 5);
        (void)d.grab();
        pictures = clock.nsecsElapsed() / 1e6;
        // Goes to stderr because child() reads stdout and expects two numbers there.
        std::fprintf(stderr, "%s: %zu rows of %lld\n", base.c_str(), zolt::panelRowCount(d.rows()),
                     static_cast<long long>(d.totalCards()));
        d.reject();
    }
    for (auto& t : tasks)
        t.join();
    std::printf("%.1f %.1f\n", first, pictures);
    return 0;
}

std::pair<double, double> child(const char* self, const std::string& base, const std::string& ca) {
    std::string cmd = fmt::format("'{}' --case '{}' '{}'", self, base, ca);
    FILE* p = ::popen(cmd.c_str(), "r");
    double a = -1, b = -1;
    if (p) {
        // If only the first number was read it is dropped too, so that a pair is either complete
        // or -1, -1.
        if (std::fscanf(p, "%lf %lf", &a, &b) != 2)
            a = b = -1;
        ::pclose(p);
    }
    return {a, b};
}

}  // namespace

int main(int argc, char** argv) {
    // The two arguments after --case are the service's base address and its certificate file, as
    // child() passes them.
    if (argc == 4 && std::string(argv[1]) == "--case")
        return runCase(argv[2], argv[3], argc, argv);
    std::string binary = ZOLT_SERVICE_BINARY;
    auto root = std::filesystem::temp_directory_path() /
                ("zolt-window-bench-" + std::to_string(::getpid()));
    std::string thumb = png(160, 120);  // QImage needs no application
    std::pair<double, double> full{-1, -1}, empty{-1, -1};
    for (auto [n, out] : {std::pair{10000LL, &full}, {0LL, &empty}}) {
        std::string dir = (root / std::to_string(n)).string();
        std::filesystem::create_directories(dir);
        if (!seed(dir, n, thumb)) {
            std::fprintf(stderr, "seeding failed\n");
            return 1;
        }
        Service svc(dir, binary);
        if (svc.base.empty()) {
            std::fprintf(stderr, "the service did not start\n");
            return 1;
        }
        // The best of three.
        for (int run = 0; run < 3; ++run) {
            auto f = child(argv[0], svc.base, dir + "/service.crt");
            // The pair is kept whole, chosen by its first figure. Runs with first figures 812, -1
            // and 640 leave 812, 812 and 640 here: a failed run does not replace a good one.
            if (out->first < 0 || (f.first >= 0 && f.first < out->first))
                *out = f;
        }
    }
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
    std::printf(
        "catalog window first rows at 10000 served panels ms: ours %.1f, baseline %.1f, "
        "ratio %.2f\n",
        full.first, empty.first, full.first / empty.first);
    std::printf(
        "catalog window thumbnails in view at 10000 served panels ms: ours %.1f, baseline "
        "%.1f, ratio %.2f\n",
        full.second, empty.second, full.second / empty.second);
    return full.first >= 0 ? 0 : 1;
}
