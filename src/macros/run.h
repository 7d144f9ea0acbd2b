#pragma once
// Starting a run entry's command line, chosen once per platform.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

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

// POSIX: starts `program` (a path, not searched) with `args` (args[0] included) in a new
// session with stdio on /dev/null and no other descriptor; returns once it runs and reaps it
// in the background. "start <program>: <reason>" when it cannot be started.
Status startDetached(const std::string& program, const std::vector<std::string>& args);

// The command line runCommand gives cmd.exe: cmd.exe /S /C "<command line>", the line
// itself unchanged between the two quotes that cmd.exe strips.
std::string windowsCommandLine(std::string_view commandLine);

}  // namespace zolt
