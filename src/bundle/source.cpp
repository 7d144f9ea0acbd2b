/*
 * Opens what the agent hosts and makes it ready to use. A zip is unpacked first, a macro file
 * given beside it then replaces the App, and last the App gets its player and the outcome is
 * logged. The caller takes over the temporary folder named in the result.
 */
#include "bundle/source.h"

#include "bundle/panel.h"
#include "bundle/zip.h"
#include "core/log.h"
#include "core/quote.h"

namespace zolt {

Result<macroSource> openMacroSource(const std::string& macroFile, const std::string& zip, bool dry) {
    macroSource src;
    if (!zip.empty()) {
        auto opened = loadZip(zip);  // cleans up after itself on failure
        if (!opened) return fail(opened.error());
        src = std::move(*opened);
    } else if (!macroFile.empty()) {
        auto app = LoadFile(macroFile);
        if (!app) return fail(app.error());
        src.app = std::move(*app);
    }

    // The zip's own macro file has already been loaded by now, so it must be readable even though
    // it is replaced.
    if (!macroFile.empty() && !zip.empty()) {
        auto app = LoadFile(macroFile);
        if (!app) {
            removeTempDir(src.tmpDir, 1);  // one attempt, as loadZip does
            return fail(app.error());
        }
        logf("macro file {} overrides the one in the zip", macroFile);
        src.app = std::move(*app);
    }

    // Neither source was given: an empty result, not an error.
    if (!src.app) return macroSource{};

    App& app = *src.app;
    if (dry) {
        app.Dry = true;
        app.Player = std::make_shared<loggingPlayer>();
        logLine("dry-run: keys are printed, not sent");
    } else {
        // Real key presses go through the logging player too, which wraps the system one.
        app.Player = std::make_shared<loggingPlayer>(std::make_shared<systemPlayer>());
    }

    logf("loaded {} macros and {} run commands from {}", app.Macros.size(), app.Runs.size(),
         escapeText(app.Path));
    logf("file id {}", escapeText(app.FileID));
    logf("key hold {}ms, gap {}ms", app.Hold, app.Delay);
    if (!src.webRoot.empty()) {
        logf("website root {}", escapeText(src.webRoot));
        logf("start page {}", escapeText(src.webIndex));
    }
    if (src.ssl) logLine("panel ssl enabled, tablet connects with https and wss");
    return src;
}

}  // namespace zolt
