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

std::string windowsQuoteArg(std::string_view arg) {
    if (arg.empty())
        return "\"\"";
    bool special = false;
    bool blank = false;
    for (char c : arg) {
        if (c == ' ' || c == '\t')
            blank = true;
        if (c == ' ' || c == '\t' || c == '"' || c == '\\')
            special = true;
    }
    if (!special)
        return std::string(arg);

    std::string out;
    out.reserve(arg.size() + 2);
    if (blank)
        out += '"';
    std::size_t slashes = 0;  // backslashes just copied
    for (char c : arg) {
        if (c == '\\') {
            ++slashes;
        } else {
            // A quote follows: its backslashes are doubled, and it gets one of its own.
            if (c == '"')
                out.append(slashes + 1, '\\');
            slashes = 0;
        }
        out += c;
    }
    if (blank) {
        out.append(slashes, '\\');  // so the closing quote is not escaped
        out += '"';
    }
    return out;
}

std::string windowsCommandLine(std::string_view commandLine) {
    return "cmd.exe /C " + windowsQuoteArg(commandLine);
}

}  // namespace zolt
