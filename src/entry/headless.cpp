#include "entry/headless.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <system_error>

#include "agent/runtime.h"
#include "bundle/source.h"
#include "bundle/zip.h"
#include "core/log.h"
#include "core/quote.h"
#include "entry/stop_signals.h"
#include "input/player.h"
#include "link/link.h"
#include "listen/lan.h"
#include "settings/settings.h"

namespace zolt {

int runHeadless(const Options& options, int listenPort, int webPort) {
    // Blocked before any thread exists, so every thread inherits the mask and the signals
    // wait for waitStopSignal below instead of ending the process in some other thread.
    blockStopSignals();
    // A console that has gone away must not end the process in the middle of a write.
    signal(SIGPIPE, SIG_IGN);
    raiseOpenFileLimit();

    macroSource src;
    if (auto opened = openMacroSource(options.macrofile, options.zipfile, options.dryRun))
        src = std::move(*opened);
    else
        logf("{}", opened.error().message);
    if (!src.app) {
        logLine("-headless needs -macrofile or -zipfile");
        return 1;
    }

    NetContext net;
    auto rt = runtime::create(net);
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
    if (!options.zipfile.empty()) {
        // The window offers the last hosted panel again; a relative path would only be
        // found from this working folder.
        std::error_code ec;
        std::filesystem::path zip = std::filesystem::absolute(options.zipfile, ec);
        userSettings settings = loadSettings();
        rememberPanel(settings, ec ? options.zipfile : zip.lexically_normal().string(), "");
    }
    std::string link = clientURL(lan, webPort, listenPort, fileID, src.ssl);
    logf("tablet link {}", escapeText(link));
    if (isatty(2)) {
        if (auto qr = qrTerminalText(link))
            writeAll(2, *qr);
    }

    logf("stopping on {}", waitStopSignal());
    // Before anything closes: a macro that is playing stops (a sleeping one wakes), the keys
    // and buttons it holds are released, and no command still waiting for the App's lock
    // plays a single step.
    stopAllPlayers();
    rt->close();
    return 0;
}

}  // namespace zolt
