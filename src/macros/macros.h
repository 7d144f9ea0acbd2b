#pragma once
// The macro file (JSON) and the App it loads into; commands are dispatched to an App.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "input/player.h"

namespace zolt {

// One numbered entry of a macro file.
struct Macro {
    std::int64_t Number = 0;
    std::string Value;
    std::string Description;
};

// The loaded macro application. Made by Load, completed once (Player, Dry) by the macro
// source, then only read; playing is serialised by mu.
struct App {
    std::string Path;
    std::string FileID;
    std::int64_t Hold = 100;
    std::int64_t Delay = 20;
    bool Dry = false;
    std::map<std::int64_t, Macro> Macros;
    std::map<std::int64_t, Macro> Runs;
    std::shared_ptr<zolt::Player> Player;
    std::mutex mu;

    // One command ("macro:11", "fileid:4f2a_run:3") to one action; the reply text is
    // "OK <entry> <description>". Safe to call from several threads at once.
    Result<std::string> Dispatch(std::string_view command);
};

// Parses a macro file held in memory.
Result<std::shared_ptr<App>> Load(std::string_view bytes);

// Reads the whole file, then Load; sets Path.
Result<std::shared_ptr<App>> LoadFile(const std::string& path);

struct EntryKey {
    std::string kind;  // "macro" or "run"
    std::int64_t number = 0;
};

// Classifies a member name: macroN, runN (any case); nullopt for other names and for
// numbers that do not fit a signed 64-bit integer.
std::optional<EntryKey> entryKey(std::string_view name);

struct Command {
    std::string kind;    // "macro" or "run"
    std::string fileID;  // empty for the short form
    std::int64_t number = 0;
};

// Recognises the two command forms on an already trimmed text.
std::optional<Command> parseCommand(std::string_view text);

// "macro:11": kind, ":", the number without leading zeros.
std::string entryName(std::string_view kind, std::int64_t number);

}  // namespace zolt
