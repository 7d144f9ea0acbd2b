#include "entry/headless.h"

#include <signal.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "agent/runtime.h"
#include "bundle/source.h"
#include "bundle/zip.h"
#include "core/log.h"
#include "core/quote.h"
#include "core/strings.h"
#include "entry/stop_signals.h"
#include "entry/tablets.h"
#include "input/player.h"
#include "link/link.h"
#include "listen/lan.h"
#include "settings/settings.h"

namespace zolt {

namespace {

// The demo panel of an installed agent: share/quenmora-zolt-agent/demo-panel.zip beside the
// bin folder of the running program (/usr/bin -> /usr/share). Empty when there is none, and
// where the running program cannot be named.
std::string installedDemoPanel() {
    std::error_code ec;
    std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec || exe.empty())
        return "";
    std::filesystem::path zip =
        exe.parent_path().parent_path() / "share" / "quenmora-zolt-agent" / "demo-panel.zip";
    return std::filesystem::is_regular_file(zip, ec) ? zip.string() : "";
}

}  // namespace

int runHeadless(const Options& options, int listenPort, int webPort) {
    // Blocked before any thread exists, so every thread inherits the mask and the signals
    // wait for waitStopSignal below instead of ending the process in some other thread.
    blockStopSignals();
    // A console that has gone away must not end the process in the middle of a write.
#ifdef SIGPIPE
    signal(SIGPIPE, SIG_IGN);
#endif
    raiseOpenFileLimit();

    std::string zipfile = options.zipfile;
    if (zipfile.empty() && options.macrofile.empty()) {
        zipfile = installedDemoPanel();
        if (!zipfile.empty())
            logf("no -zipfile: hosting the demo panel {}", zipfile);
    }
    macroSource src;
    if (auto opened = openMacroSource(options.macrofile, zipfile, options.dryRun))
        src = std::move(*opened);
    else
        logf("{}", opened.error().message);
    if (!src.app) {
        logLine("-headless needs -macrofile or -zipfile");
        return 1;
    }

    userSettings settings = loadSettings();
    std::shared_ptr<Pairing> pairing = setUpPairing(options, settings);
    NetContext net;
    RuntimeOptions ro;
    ro.pairing = pairing;
    auto rt = runtime::create(net, std::move(ro));
    std::string lan = preferredIPv4();
    std::string fileID = src.app->FileID;
    rt->setSource(src.app, src.webRoot, src.webIndex, src.tmpDir);
    rt->setSecure(src.ssl);
    // The first tablet is news; every later handshake costs one atomic read.
    rt->setOnClient([seen = std::make_shared<std::atomic<bool>>(false)] {
        if (!seen->load(std::memory_order_relaxed) && !seen->exchange(true))
            logLine("client connected");
    });

    if (auto st = rt->listen(listenPort); !st) {
        logf("listener: {}", st.error().message);
        rt->close();
        return 1;
    }
    logf("listening for the client on {}:{}", lan, listenPort);
    logf("tablet opens {}://{}:{}/echo and sends fileid:<file id>_macro:<n>",
         src.ssl ? "wss" : "ws", lan, listenPort);
    if (!src.webRoot.empty()) {
        if (auto st = rt->serveWeb(webPort); !st) {
            logf("web server: {}", st.error().message);
            rt->close();
            return 1;
        }
        logf("website {}://{}:{}/", src.ssl ? "https" : "http", lan, webPort);
    }
    // Remembered before the link is announced, so that whoever acts on the link finds the
    // settings already written.
    if (!zipfile.empty()) {
        // The window offers the last hosted panel again; a relative path would only be
        // found from this working folder.
        std::error_code ec;
        std::filesystem::path zip = std::filesystem::absolute(zipfile, ec);
        rememberPanel(settings, ec ? zipfile : zip.lexically_normal().string(), "");
    }
    std::string link = clientURL(lan, webPort, listenPort, fileID, src.ssl);
    logf("tablet link {}", escapeText(link));
    // The pairing code is a key: it goes to the console, the screen of this mode, but never
    // into a log line. A new one is shown each time one has been used.
    auto showPairingLink = [pairing, link, tty = isatty(2) == 1] {
        std::string shown = pairing->pairingLink(link);
        writeAll(2, joinText({"pairing link ", escapeText(shown), "\n"}));
        if (tty) {
            if (auto qr = qrTerminalText(shown))
                writeAll(2, *qr);
        }
    };
    // A code that has expired unused is replaced, so the console always ends in a live one.
    std::jthread renewer;
    if (pairing->enabled() && !src.webRoot.empty()) {
        pairing->setOnCodeUsed(showPairingLink);
        showPairingLink();
        renewer = std::jthread([pairing, showPairingLink](std::stop_token stop) {
            std::mutex mu;
            std::condition_variable_any cv;
            std::unique_lock lock(mu);
            while (!stop.stop_requested()) {
                cv.wait_for(lock, stop, std::chrono::seconds(5), [] { return false; });
                if (!stop.stop_requested() && pairing->codeExpired())
                    showPairingLink();
            }
        });
    } else {
        if (pairing->enabled())
            logLine("no website: no tablet can pair, so only this PC's line clients are served");
        if (isatty(2)) {
            if (auto qr = qrTerminalText(link))
                writeAll(2, *qr);
        }
    }

    logf("stopping on {}", waitStopSignal());
    // Before anything closes: a macro that is playing stops (a sleeping one wakes), the keys
    // and buttons it holds are released, and no command still waiting for the App's lock
    // plays a single step.
    stopAllPlayers();
    rt->close();
    renewer = {};
    pairing->setOnCodeUsed(nullptr);
    if (auto st = pairing->flush(); !st)
        logf("could not remember tablets: {}", st.error().message);
    return 0;
}

}  // namespace zolt
