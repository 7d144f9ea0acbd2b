// Window mode on Windows. The stops that end the window like its close box: the console's
// events when the agent was started from a console (Ctrl+C, Ctrl+Break, the console window
// closed, log-off, shutdown) and the session's end (WM_ENDSESSION to the window).
#include <windows.h>

#include <QAbstractNativeEventFilter>
#include <QApplication>
#include <QByteArray>
#include <QMetaObject>
#include <QPointer>

#include <cstdio>
#include <functional>
#include <mutex>
#include <string>

#include "agent/runtime.h"
#include "auth/service_config.h"
#include "core/log.h"
#include "core/strings.h"
#include "core/win32.h"
#include "entry/window_mode.h"
#include "gui/catalog_flows.h"
#include "gui/fonts.h"
#include "gui/main_window.h"
#include "input/player.h"
#include "listen/lan.h"
#include "settings/settings.h"

namespace zolt {

namespace {

std::string hostName() {
    wchar_t buf[256] = {};
    DWORD n = sizeof buf / sizeof buf[0];
    if (!GetComputerNameExW(ComputerNameDnsHostname, buf, &n) || n == 0)
        return "unknown";
    return win32::narrow(std::wstring_view(buf, n));
}

// The open window, for the console handler's thread: it only ever posts to it.
std::mutex windowMu;
QPointer<MainWindow> openWindow;

// A stop that comes before the window is open closes it as soon as it is.
bool stopAsked = false;

void postClose() {
    std::lock_guard lock(windowMu);
    stopAsked = true;
    if (MainWindow* w = openWindow.data())
        QMetaObject::invokeMethod(
            w, [w] { w->close(); }, Qt::QueuedConnection);
}

BOOL WINAPI onConsoleEvent(DWORD type) {
    switch (type) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
            postClose();
            return TRUE;
        case CTRL_CLOSE_EVENT:
        case CTRL_LOGOFF_EVENT:
        case CTRL_SHUTDOWN_EVENT:
            // The process ends as soon as this handler returns, with a status that is not
            // ours: it never returns, so the main thread's own exit (status 0, after the
            // panel folder is gone) ends the process first. The system's timeout ends it
            // otherwise.
            postClose();
            Sleep(INFINITE);
            return TRUE;
        default:
            return FALSE;
    }
}

// After WM_ENDSESSION returns, the system ends the process without running anything more of
// it: everything the close box would do happens inside the message.
class sessionEndFilter : public QAbstractNativeEventFilter {
  public:
    explicit sessionEndFilter(std::function<void()> endNow) : endNow_(std::move(endNow)) {}
    bool nativeEventFilter(const QByteArray& type, void* message, qintptr*) override {
        if (type != "windows_generic_MSG" || !message)
            return false;
        auto* msg = static_cast<MSG*>(message);
        if (msg->message == WM_ENDSESSION && msg->wParam && endNow_) {
            auto fn = std::move(endNow_);
            endNow_ = nullptr;
            fn();
        }
        return false;
    }

  private:
    std::function<void()> endNow_;
};

// Started from the Start menu or Explorer, the console the system made for this program has
// no other process on it: it is let go, so no empty console window sits beside the window.
// Started from a console, the agent stays on it and its close ends the window.
void settleConsole() {
    DWORD ids[2] = {};
    if (GetConsoleWindow() && GetConsoleProcessList(ids, 2) == 1)
        FreeConsole();
    else
        SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

}  // namespace

int runWindowMode(const Options& options, logPipe& pipe, int listenPort, int webPort) {
    settleConsole();

    if (auto cfg = setupServiceConfig(); !cfg)
        logLine(cfg.error().message);

    userSettings settings = loadSettings();
    settings.ListenPort = listenPort;
    settings.WebPort = webPort;

    NetContext net;
    auto rt = runtime::create(net);
    std::string lan = preferredIPv4();
    std::string host = hostName();
    if (!trimSpace(options.zipfile).empty())
        logLine("sign in to open panels or upload");
    else
        logLine("sign in to load the macros and start the website");

    static int argc = 1;
    static char name[] = "quenmora-zolt-agent";
    static char* argv[] = {name, nullptr};
    QApplication app(argc, argv);
    QApplication::setApplicationName(QString::fromUtf8(productTitle.data(), productTitle.size()));
    // Controls without a font of their own (line edits, buttons of plain dialogs) take the
    // window's text font rather than the system's dialog font, which Wine maps to a serif.
    QApplication::setFont(
        uiFont(QApplication::font().pointSize() > 0 ? QApplication::font().pointSize() : 9));

    windowArgs args;
    args.rt = rt;
    args.attachLog = [&pipe](LogSink sink) { pipe.attach(std::move(sink)); };
    args.lanAddress = lan;
    args.hostName = host;
    args.macroPath = options.macrofile;
    args.dryRun = options.dryRun;
    args.settings = settings;
    args.zipPath = options.zipfile;

    sessionEndFilter endFilter([rt] {
        {
            std::lock_guard lock(windowMu);
            if (MainWindow* w = openWindow.data())
                w->finish();
        }
        stopAllPlayers();
        rt->close();
        std::fflush(nullptr);
        ExitProcess(0);
    });
    app.installNativeEventFilter(&endFilter);
    // The console handler stops posting before the window goes.
    QObject::connect(&app, &QCoreApplication::aboutToQuit, [] {
        std::lock_guard lock(windowMu);
        openWindow = nullptr;
    });

    bool shown = runWindow(std::move(args), [](MainWindow& w) {
        installCatalogFlows(w);
        std::lock_guard lock(windowMu);
        openWindow = &w;
        if (stopAsked)
            QMetaObject::invokeMethod(
                &w, [&w] { w.close(); }, Qt::QueuedConnection);
    });
    {
        std::lock_guard lock(windowMu);
        openWindow = nullptr;
    }
    app.removeNativeEventFilter(&endFilter);
    stopAllPlayers();
    rt->close();
    return shown ? 0 : 1;
}

}  // namespace zolt
