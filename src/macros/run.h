#pragma once
// Starting a run entry's command line, chosen once per platform.

#include <functional>
#include <string>

#include "core/error.h"

namespace zolt {

using RunStarter = std::function<Status(const std::string& commandLine)>;

// Starts the command line without waiting for it. Windows: cmd.exe /C, hidden. Linux:
// /bin/sh -c in a new session with stdio on /dev/null, reaped so no zombie remains. Any
// other build: "run commands are not available".
Status startRun(const std::string& commandLine);

// Replaces the starter (tests); an empty function restores the platform's.
void setRunStarter(RunStarter starter);

// The platform starters.
Status runCommand(const std::string& commandLine);  // Windows (run_windows.cpp)
Status runShell(const std::string& commandLine);    // POSIX (run_posix.cpp)

}  // namespace zolt
