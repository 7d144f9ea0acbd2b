// Commands as a tablet may send them, on parseCommand and on a dry-run App: never crashes,
// never starts a command, and every reply is "OK ..." or an error.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/log.h"
#include "core/strings.h"
#include "input/player.h"
#include "macros/macros.h"
#include "macros/run.h"

namespace {

// Feeds each input to parseCommand and to Dispatch, and traps when the two disagree on whether it
// is a command. The App is built on the first input and shared by later ones, and its tables mix
// usable entries with blank, broken and largest-number ones.
std::shared_ptr<zolt::App> makeApp() {
    zolt::setLogOutput([](std::string_view) {});
    // Dispatching a run must end before this starter is reached, because Dry is set below;
    // reaching it ends the process.
    zolt::setRunStarter([](const std::string&) -> zolt::Status { __builtin_trap(); });
    auto app = std::make_shared<zolt::App>();
    app->FileID = "4F2A";
    app->Dry = true;
    app->Player = std::make_shared<zolt::loggingPlayer>();  // steps are only logged
    app->Macros[0] = {0, "a", ""};
    app->Macros[1] = {1, "+1[{LALT}{F4}]", "close"};
    app->Macros[3] = {3, "{NOSUCHKEY}", "broken"};
    app->Macros[11] = {11, "-1 `{LSHIFT} abc ~{LSHIFT}", "eleven"};
    app->Macros[12] = {12, "  ", "blank"};
    app->Runs[3] = {3, "echo three", "three"};
    app->Runs[5] = {5, "", "empty"};
    app->Runs[9223372036854775807] = {9223372036854775807, "true", "max"};
    return app;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::shared_ptr<zolt::App> app = makeApp();
    std::string_view text(reinterpret_cast<const char*>(data), size);

    // Dispatch gets the text untrimmed, so the checks below also require it to ignore the same
    // surrounding space.
    auto cmd = zolt::parseCommand(zolt::trimUnicodeSpace(text));
    if (cmd && cmd->kind != "macro" && cmd->kind != "run") __builtin_trap();
    if (cmd && cmd->number < 0) __builtin_trap();

    auto reply = app->Dispatch(text);
    if (reply) {
        if (!cmd || reply->rfind("OK " + zolt::entryName(cmd->kind, cmd->number) + " ", 0) != 0)
            __builtin_trap();
    } else {
        // Equal flags are the contradiction: both true means a parsed command was called
        // unrecognized, both false means unparsable text failed for another reason.
        bool unrecognised = reply.error().message.rfind("unrecognized command ", 0) == 0;
        if (unrecognised == cmd.has_value()) __builtin_trap();
    }
    return 0;
}
