#pragma once

#include "entry/logpipe.h"
#include "entry/options.h"

namespace zolt {

// Window mode: loads the settings (the ports of this start replace the saved ones), creates
// the hosting runtime, runs the desktop window until it is closed (or SIGINT or SIGTERM
// closes it) and closes the runtime. Returns the exit status: 0 after the window, 1 when no
// window could be opened.
int runWindowMode(const Options& options, logPipe& pipe, int listenPort, int webPort);

}  // namespace zolt
