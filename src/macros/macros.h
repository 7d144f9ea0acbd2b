#pragma once
// The macro file (JSON) and the App it loads into; commands are dispatched to an App.

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "input/player.h"
#include "parse/step_list.h"

namespace zolt {

// One numbered entry of a macro file.
struct Macro {
    std::int64_t Number = 0;
    std::string Value;
    std::string Description;
};

// The loaded macro application. Made by Load, completed once (Player, Dry) by the macro
// source, then only read; macros take their turns one after the other and play under mu.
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

    // Told the outcome of one command, once, on whichever thread has it.
    using Reply = std::move_only_function<void(Result<std::string>)>;

    // Runs a job on another thread (one that may wait).
    using Starter = std::move_only_function<void(std::move_only_function<void()> job)>;

    // Dispatch that never waits for another macro: a macro whose turn has not come is queued
    // and DispatchQueued returns at once; the thread playing the macro before it plays it
    // next and calls its reply. A macro whose turn is now plays on this thread, or, given
    // `start`, in a job handed to it (with the turns queued meanwhile), so that a thread
    // that must not wait can call this. Everything else is answered before it returns.
    // Macros play in the order they were queued, one after the other, as with Dispatch.
    void DispatchQueued(std::string_view command, Reply reply, Starter start = nullptr);

    // Dispatch for a thread that must never wait for a sleep or a peer: errors, run entries
    // and, in a dry run (whose player only logs), macros are served at once; for anything
    // else it returns nullopt having done nothing, and Dispatch on a thread that may wait
    // serves it.
    std::optional<Result<std::string>> TryDispatch(std::string_view command);

    // The steps of macro entry `number` (its Value parsed with Hold and Delay), or the
    // parser's error. Parsed on first use and kept: the App is only read once loaded, so an
    // entry is parsed at most once however often a tablet sends it.
    const Result<StepList>& parsedSteps(std::int64_t number, const Macro& entry);

  private:
    enum class Mode { wait, queue, noWait };
    // Everything up to the play; a macro to play is handed to `play` with its reply text. The
    // result is the reply of what was answered here, nullopt when `play` has the command.
    std::optional<Result<std::string>> dispatch(std::string_view command, Mode mode, Reply* reply,
                                                Starter* start = nullptr);

    // A macro waiting for its turn: its steps (kept by parsedSteps for the App's life), the
    // reply it gets when played, and whom to tell.
    struct Turn {
        const StepList* steps = nullptr;
        std::string ok;
        Reply reply;
    };
    // Plays `first` now, then every turn queued meanwhile, on this thread.
    void playTurns(Turn first);
    // The same here or, given a starter, in a job handed to it.
    void startTurns(Turn first, Starter* start);
    Result<std::string> playOne(const Turn& t);

    // Macros playing or waiting for their turn: the one that raises it from 0 plays, the
    // others queue. A macro never overtakes one counted before it.
    std::atomic<int> playing_{0};
    // Around turns_ only, never around a play: a few instructions, so a spin, not a sleep.
    std::atomic_flag turnsBusy_;
    void lockTurns() noexcept;
    void unlockTurns() noexcept;
    std::deque<Turn> turns_;

    struct ParsedEntry {
        std::once_flag once;
        Result<StepList> steps;
    };
    // A slot for every macro entry, made on first use and then only read, without a lock.
    std::once_flag slotsOnce_;
    std::map<std::int64_t, std::shared_ptr<ParsedEntry>> slots_;
    // Entries added after that (tests build Apps by hand).
    std::mutex parsedMu_;  // around the map only; parsing runs outside it
    std::map<std::int64_t, std::shared_ptr<ParsedEntry>> parsed_;
};

// Parses a macro file held in memory.
Result<std::shared_ptr<App>> Load(std::string_view bytes);

// Reads the whole file, then Load; sets Path.
Result<std::shared_ptr<App>> LoadFile(const std::string& path);

// The macro file's JSON as Load reads it. Only two levels matter: the top-level members and,
// for a member whose value is an object, that object's own members with their texts.
enum class JsonType { null, boolean, number, string, array, object };

// A member of an entry's or timer's object.
struct JsonField {
    std::string name;
    JsonType type = JsonType::null;
    std::string text;  // the decoded text of a string
};

// A top-level member's value: its type and, for an object, its members in file order.
struct JsonMember {
    JsonType type = JsonType::null;
    std::vector<JsonField> fields;
    std::size_t order = 0;  // position of the member in the file
};

// Member name to value; of two members with the same name the later one counts.
using JsonMembers = std::map<std::string, JsonMember, std::less<>>;

// Offset of the first byte that is not part of valid UTF-8, or nullopt for a valid text. JSON
// files saved by an editor in a legacy code page fail here, with a message that says so.
std::optional<std::size_t> invalidUtf8At(std::string_view bytes);

// Decodes a text that must be exactly one JSON object.
Result<JsonMembers> decodeObject(std::string_view bytes);

struct ObjectFields {
    std::string value;
    std::string description;
};

// The "value" and "description" texts of one member's object (names in any case); a missing
// member, a null member or a null text gives an empty text.
Result<ObjectFields> objectFields(const JsonMember& raw);

// The "value" of the named member; empty text and no error when the member is absent.
Result<std::string> objectString(const JsonMembers& members, std::string_view name);

// A timer member: its "value" as a decimal integer (blanks around it allowed), or nullopt when
// the member is absent. Errors name the member.
Result<std::optional<std::int64_t>> optionalMillis(const JsonMembers& members,
                                                   std::string_view name);

// A decimal integer with an optional sign, ASCII digits only, fitting a signed 64-bit integer.
Result<std::int64_t> parseDecimal(std::string_view text);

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
