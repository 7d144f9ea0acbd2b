#include "entry/play.h"

#include "bundle/source.h"
#include "bundle/zip.h"
#include "core/log.h"
#include "core/quote.h"

namespace zolt {

int runPlay(const Options& options) {
    macroSource src;
    if (auto opened = openMacroSource(options.macrofile, options.zipfile, options.dryRun))
        src = std::move(*opened);
    else
        logf("{}", opened.error().message);

    int status = 1;
    if (src.app) {
        if (auto reply = src.app->Dispatch(options.play)) {
            logLine(escapeText(*reply));
            status = 0;
        } else {
            logf("ERR {}", reply.error().message);
        }
    } else {
        logLine("-play needs -macrofile or -zipfile");
    }
    if (!src.tmpDir.empty()) removeTempDir(src.tmpDir);
    return status;
}

}  // namespace zolt
