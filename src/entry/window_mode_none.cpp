// Window mode in a build without the desktop window (the Windows build, for now): it says so
// and how to run the agent instead.
#include "core/log.h"
#include "entry/window_mode.h"

namespace zolt {

int runWindowMode(const Options&, logPipe& pipe, int, int) {
    pipe.attach([](std::string_view line) { writeAll(2, line); });
    logLine("this build has no window: start it with -headless or -play");
    return 1;
}

}  // namespace zolt
