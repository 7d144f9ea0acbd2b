#include "entry/play.h"

#include <atomic>
#include <memory>
#include <string>
#include <system_error>
#include <thread>

#include "bundle/source.h"
#include "bundle/zip.h"
#include "core/log.h"
#include "core/quote.h"
#include "entry/stop_signals.h"
#include "input/player.h"

namespace zolt {

int runPlay(const Options& options) {
    // A signal ends the play, not the process: the macro stops (a sleeping one wakes), what
    // it holds is released, and the panel folder is removed below. Blocked before any
    // thread exists, and taken by a thread of its own that lives until the process ends.
    blockStopSignals();
    auto interrupted = std::make_shared<std::atomic<bool>>(false);
    try {
        std::thread([interrupted] {
            std::string sig = waitStopSignal();
            interrupted->store(true);
            logf("interrupted by {}", sig);
            stopAllPlayers();
        }).detach();
    } catch (const std::system_error& e) {
        logf("signal watcher: {}", e.what());
        unblockStopSignals();
    }

    macroSource src;
    if (auto opened = openMacroSource(options.macrofile, options.zipfile, options.dryRun))
        src = std::move(*opened);
    else
        logf("{}", opened.error().message);

    int status = 1;
    if (src.app && interrupted->load()) {
        // Stopped while the source was still opening: the command does not start.
    } else if (src.app) {
        if (auto reply = src.app->Dispatch(options.play)) {
            logLine(escapeText(*reply));
            status = 0;
        } else {
            logf("ERR {}", reply.error().message);
        }
    } else {
        logLine("-play needs -macrofile or -zipfile");
    }
    if (interrupted->load())
        status = 1;
    if (!src.tmpDir.empty())
        removeTempDir(src.tmpDir);
    return status;
}

}  // namespace zolt
