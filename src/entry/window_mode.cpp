#include "entry/window_mode.h"

#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <QApplication>
#include <QSocketNotifier>

#include <cstdlib>
#include <string>

#include "agent/runtime.h"
#include "auth/service_config.h"
#include "core/log.h"
#include "core/strings.h"
#include "entry/tablets.h"
#include "gui/catalog_flows.h"
#include "gui/main_window.h"
#include "gui/tablets_dialog.h"
#include "input/player.h"
#include "listen/lan.h"
#include "settings/settings.h"

namespace zolt {

namespace {

std::string hostName() {
    char buf[256] = {};
    if (gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0')
        return "unknown";
    return buf;
}

bool haveDisplay() {
    auto set = [](const char* name) {
        const char* v = std::getenv(name);
        return v && *v;
    };
    return set("QT_QPA_PLATFORM") || set("DISPLAY") || set("WAYLAND_DISPLAY");
}

}  // namespace

int runWindowMode(const Options& options, logPipe& pipe, int listenPort, int webPort) {
    // SIGINT and SIGTERM (a logout, a kill) close the window like its close box. They are
    // blocked before any thread exists, so every thread inherits the mask and the signals are
    // read from a signalfd on the UI thread.
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stops, nullptr);

    // Where the account and catalog service is and which certificate to trust for it; a
    // broken service.json leaves the built-in values and says why.
    if (auto cfg = setupServiceConfig(); !cfg)
        logLine(cfg.error().message);

    userSettings settings = loadSettings();
    settings.ListenPort = listenPort;
    settings.WebPort = webPort;

    std::shared_ptr<Pairing> pairing = setUpPairing(options, settings);
    NetContext net;
    RuntimeOptions ro;
    ro.pairing = pairing;
    auto rt = runtime::create(net, std::move(ro));
    std::string lan = preferredIPv4();
    std::string host = hostName();
    if (!trimSpace(options.zipfile).empty())
        logLine("sign in to open panels or upload");
    else
        logLine("sign in to load the macros and start the website");

    if (!haveDisplay()) {
        // Qt would abort without a display; say why instead.
        pipe.attach([](std::string_view text) { writeAll(2, text); });
        writeAll(2,
                 "cannot open the desktop window: no display (DISPLAY is not set); use "
                 "-headless to host without a window\n");
        rt->close();
        return 1;
    }

    static int argc = 1;
    static char name[] = "quenmora-zolt-agent";
    static char* argv[] = {name, nullptr};
    QApplication app(argc, argv);
    QApplication::setApplicationName(QString::fromUtf8(productTitle.data(), productTitle.size()));

    windowArgs args;
    args.rt = rt;
    args.attachLog = [&pipe](LogSink sink) { pipe.attach(std::move(sink)); };
    args.lanAddress = lan;
    args.hostName = host;
    args.macroPath = options.macrofile;
    args.dryRun = options.dryRun;
    args.settings = settings;
    args.zipPath = options.zipfile;

    int sfd = signalfd(-1, &stops, SFD_CLOEXEC | SFD_NONBLOCK);
    if (sfd < 0)
        pthread_sigmask(SIG_UNBLOCK, &stops, nullptr);  // at least the signals still end it
    bool shown = runWindow(std::move(args), [sfd](MainWindow& w) {
        installCatalogFlows(w);
        installTablets(w);
        if (sfd < 0)
            return;
        auto* notifier = new QSocketNotifier(sfd, QSocketNotifier::Read, &w);
        QObject::connect(notifier, &QSocketNotifier::activated, &w, [sfd, &w] {
            signalfd_siginfo info;
            while (read(sfd, &info, sizeof info) == sizeof info) {
            }
            w.close();
        });
    });
    if (sfd >= 0)
        ::close(sfd);
    // A macro still playing stops and releases what it holds before the runtime closes.
    stopAllPlayers();
    rt->close();
    pairing->setOnCodeUsed(nullptr);
    pairing->setOnListChanged(nullptr);
    pairing->setOnRefused(nullptr);
    if (auto st = pairing->flush(); !st)
        logf("could not remember tablets: {}", st.error().message);
    return shown ? 0 : 1;
}

}  // namespace zolt
