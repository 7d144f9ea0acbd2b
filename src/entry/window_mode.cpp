#include "entry/window_mode.h"

#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <QApplication>
#include <QSocketNotifier>

#include <cstdlib>
#include <string>

#include "agent/runtime.h"
#include "auth/http.h"
#include "auth/service_config.h"
#include "core/log.h"
#include "core/strings.h"
#include "entry/tablets.h"
#include "entry/x_display.h"
#include "gui/catalog_flows.h"
#include "gui/fonts.h"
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

std::string envText(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

// Qt aborts the process when its platform cannot start (a DISPLAY that cannot be opened, no
// display at all), so the X display is tried first. Other platforms (offscreen, Wayland) are
// left to Qt; a failure there still ends through qtStartFailure below.
Status openableDisplay() {
    std::string platform = envText("QT_QPA_PLATFORM");
    if (!platform.empty() && !platform.starts_with("xcb"))
        return {};
    std::string display = envText("DISPLAY");
    if (display.empty()) {
        if (platform.empty() && !envText("WAYLAND_DISPLAY").empty())
            return {};
        return fail("no display (DISPLAY is not set); use -headless to host without a window");
    }
    if (!xDisplayOpens(display))
        return fail("cannot connect to the X display " + display +
                    " (is the X server running, and may this user use it?); use -headless to "
                    "host without a window");
    return {};
}

// While the QApplication is being made: the first thing Qt complains about, and on a fatal
// message our own line instead of Qt's abort.
std::string qtComplaint;
logPipe* startingPipe = nullptr;

void qtStartFailure(QtMsgType type, const QMessageLogContext&, const QString& msg) {
    if (type == QtDebugMsg || type == QtInfoMsg)
        return;
    if (qtComplaint.empty())
        qtComplaint = msg.toStdString();
    if (type != QtFatalMsg)
        return;
    if (startingPipe)
        startingPipe->attach([](std::string_view text) { writeAll(2, text); });
    writeAll(2, "cannot open the desktop window: " + qtComplaint + "\n");
    std::_Exit(1);  // nothing is hosted yet: no folder to remove, no listener to close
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

    // The saved password is unsealed once the window has shown (see windowArgs).
    userSettings settings = loadSettingsSealed();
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

    if (auto shown = openableDisplay(); !shown) {
        // The lines logged so far go to the standard error stream first, then why.
        pipe.attach([](std::string_view text) { writeAll(2, text); });
        writeAll(2, "cannot open the desktop window: " + shown.error().message + "\n");
        rt->close();
        return 1;
    }

    static int argc = 1;
    static char name[] = "quenmora-zolt-agent";
    static char* argv[] = {name, nullptr};
    std::jthread fontConfiguration = warmUpFontConfiguration();
    startingPipe = &pipe;
    QtMessageHandler previous = qInstallMessageHandler(qtStartFailure);
    QApplication app(argc, argv);
    qInstallMessageHandler(previous);
    if (fontConfiguration.joinable())
        fontConfiguration.join();
    startingPipe = nullptr;
    QApplication::setApplicationName(QString::fromUtf8(productTitle.data(), productTitle.size()));

    windowArgs args;
    args.rt = rt;
    args.attachLog = [&pipe](LogSink sink) { pipe.attach(std::move(sink)); };
    args.lanAddress = lan;
    args.hostName = host;
    args.macroPath = options.macrofile;
    args.dryRun = options.dryRun;
    args.settings = settings;
    args.passwordSealed = true;
    args.zipPath = options.zipfile;

    int sfd = signalfd(-1, &stops, SFD_CLOEXEC | SFD_NONBLOCK);
    if (sfd < 0)
        pthread_sigmask(SIG_UNBLOCK, &stops, nullptr);  // at least the signals still end it
    // When the loop has ended, in this order: a second SIGINT or SIGTERM ends the process at
    // once (nothing reads the signalfd any more); service calls still in flight give up; a
    // macro still playing stops and releases what it holds; the runtime closes its listener and
    // website. Only then does the window join its background tasks.
    auto afterLoop = [&] {
        if (sfd >= 0) {
            ::close(sfd);
            sfd = -1;
        }
        pthread_sigmask(SIG_UNBLOCK, &stops, nullptr);
        cancelAllServiceCalls();
        stopAllPlayers();
        rt->close();
        pairing->setOnCodeUsed(nullptr);
        pairing->setOnListChanged(nullptr);
        pairing->setOnRefused(nullptr);
        if (auto st = pairing->flush(); !st)
            logf("could not remember tablets: {}", st.error().message);
    };
    bool shown = runWindow(
        std::move(args),
        [sfd](MainWindow& w) {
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
        },
        afterLoop);
    if (!shown)
        afterLoop();
    return shown ? 0 : 1;
}

}  // namespace zolt
