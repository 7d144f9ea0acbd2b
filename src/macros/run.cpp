#include "macros/run.h"

#include <mutex>
#include <utility>

namespace zolt {

namespace {

struct StarterSlot {
    std::mutex mu;
    RunStarter starter;  // empty: the platform's
};

StarterSlot& slot() {
    static StarterSlot* s = new StarterSlot;  // never destroyed: commands may start during exit
    return *s;
}

Status platformStart(const std::string& commandLine) {
#if defined(_WIN32)
    return runCommand(commandLine);
#elif defined(__unix__) || defined(__APPLE__)
    return runShell(commandLine);
#else
    (void)commandLine;
    return fail("run commands are not available");
#endif
}

}  // namespace

Status startRun(const std::string& commandLine) {
    RunStarter starter;
    {
        std::lock_guard lock(slot().mu);
        starter = slot().starter;
    }
    // Called outside the lock: a starter may take its time or start another command.
    if (starter)
        return starter(commandLine);
    return platformStart(commandLine);
}

void setRunStarter(RunStarter starter) {
    std::lock_guard lock(slot().mu);
    slot().starter = std::move(starter);
}

std::string windowsCommandLine(std::string_view commandLine) {
    // With /S, cmd.exe drops the first character after /C when it is a quote, and the last
    // quote of its command line: exactly the two added here, whatever quotes, backslashes or
    // carets the line itself holds. The argument rules of other programs (backslash escapes)
    // mean nothing to cmd.exe.
    std::string out = "cmd.exe /S /C \"";
    out += commandLine;
    out += '"';
    return out;
}

}  // namespace zolt
