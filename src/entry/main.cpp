// quenmora-zolt-agent: plays macros sent by a tablet as keyboard and mouse input.

#include <csignal>
#include <string>
#include <vector>

#include "core/log.h"
#include "entry/console.h"
#include "entry/headless.h"
#include "entry/logpipe.h"
#include "entry/options.h"
#include "entry/play.h"
#include "entry/port.h"
#include "entry/window_mode.h"

using namespace zolt;

int main(int argc, char** argv) {
    // A peer that hangs up mid-reply must cost an error on that connection, never the process.
#ifdef SIGPIPE
    std::signal(SIGPIPE, SIG_IGN);
#endif

    // Everything logged before an output is chosen waits in the pipe.
    static logPipe pipe;
    setLogOutput([](std::string_view line) { pipe.Write(line); });

    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    ParsedOptions parsed = parseOptions(args);
    if (parsed.outcome == ParsedOptions::Outcome::help) {
        writeAll(2, usageText());
        return 0;
    }
    if (parsed.outcome == ParsedOptions::Outcome::error) {
        writeAll(2, parsed.error + "\n" + usageText());
        return 2;
    }
    const Options& opts = parsed.options;

    bool console = !opts.play.empty() || opts.headless;
    if (console) {
        attachParentConsole();
        setLogOutput(nullptr);  // the standard error stream
    }

    logLine("Quenmora-ZOLT v2.0");

    int listenPort = 8010;
    if (auto p = parsePort(opts.listen))
        listenPort = *p;
    else
        logf("listen port: {}", p.error().message);
    int webPort = 8080;
    if (auto p = parsePort(opts.webport))
        webPort = *p;
    else
        logf("web port: {}", p.error().message);

    if (!opts.play.empty()) return runPlay(opts);

    if (opts.headless) return runHeadless(opts, listenPort, webPort);

    return runWindowMode(opts, pipe, listenPort, webPort);
}
