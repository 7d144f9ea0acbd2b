#pragma once

#include "entry/options.h"

namespace zolt {

// Headless hosting: opens the macro source, hosts it on the listen port (and its website on the web
// port) without a window and logs to the console until SIGINT, SIGTERM or SIGHUP, then stops
// every player (releasing what it holds) and closes the runtime (removing a temporary panel
// folder). Returns the exit status: 0 after a signal, 1 when nothing could be hosted.
int runHeadless(const Options& options, int listenPort, int webPort);

}  // namespace zolt
