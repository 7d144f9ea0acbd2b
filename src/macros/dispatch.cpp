#include "macros/macros.h"

#include <re2/re2.h>

#include <charconv>
#include <exception>
#include <mutex>
#include <new>

#include "core/format.h"
#include "core/log.h"
#include "core/quote.h"
#include "core/strings.h"
#include "macros/run.h"
#include "parse/parser.h"

namespace zolt {

namespace {

// Compiled once. Latin-1 so that every byte, valid UTF-8 or not, is one character: a file id
// is then any run of bytes without "_" or white space. RE2's \s also holds \v, which a
// command's white space does not, hence the spelled-out class.
const RE2& pattern(const char* text) {
    RE2::Options opt;
    opt.set_encoding(RE2::Options::EncodingLatin1);
    opt.set_log_errors(false);
    return *new RE2(text, opt);  // kept for the life of the process
}

const RE2& fileIDForm() {
    static const RE2& re =
        pattern(R"((?i)^fileid:([^_\t\n\f\r ]+)_(macro|run):(\d+)[\t\n\f\r ]*$)");
    return re;
}

const RE2& shortForm() {
    static const RE2& re = pattern(R"((?i)^(?:play[\t\n\f\r ]+)?(macro|run):?(\d+)[\t\n\f\r ]*$)");
    return re;
}

std::optional<std::int64_t> readNumber(re2::StringPiece digits) {
    std::int64_t n = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    if (ec != std::errc() || end != digits.data() + digits.size())
        return std::nullopt;
    return n;
}

std::string view(re2::StringPiece s) {
    return std::string(s.data(), s.size());
}

// Bytes of an entry's value shown in its "play" or "run" line; a huge macro is cut there.
constexpr std::size_t maxLoggedValue = 1024;
// Escaping can turn each kept byte into four ("\xNN"); the cut above already bounds the line.
constexpr std::size_t loggedValueLimit = 4 * maxLoggedValue + 64;

// The value as the log shows it: whole, or cut at a character boundary with the rest counted.
std::string loggedValue(std::string_view value) {
    if (value.size() <= maxLoggedValue)
        return std::string(value);
    std::size_t cut = maxLoggedValue;
    while (cut > 0 && (static_cast<unsigned char>(value[cut]) & 0xC0) == 0x80)
        --cut;
    return fmt::format("{}... ({} more bytes)", value.substr(0, cut), value.size() - cut);
}

}  // namespace

std::optional<Command> parseCommand(std::string_view text) {
    re2::StringPiece in(text.data(), text.size());
    re2::StringPiece fileID, kind, digits;
    if (RE2::FullMatch(in, fileIDForm(), &fileID, &kind, &digits)) {
        auto n = readNumber(digits);
        if (!n)
            return std::nullopt;
        return Command{toLowerAscii(view(kind)), view(fileID), *n};
    }
    if (RE2::FullMatch(in, shortForm(), &kind, &digits)) {
        auto n = readNumber(digits);
        if (!n)
            return std::nullopt;
        return Command{toLowerAscii(view(kind)), std::string(), *n};
    }
    return std::nullopt;
}

std::string entryName(std::string_view kind, std::int64_t number) {
    return fmt::format("{}:{}", kind, number);
}

const Result<StepList>& App::parsedSteps(std::int64_t number, const Macro& entry) {
    std::shared_ptr<ParsedEntry> slot;
    {
        std::lock_guard lock(parsedMu_);
        auto& found = parsed_[number];
        if (!found)
            found = std::make_shared<ParsedEntry>();
        slot = found;
    }
    // Others asking for the same entry meanwhile wait for this one parse; other entries do
    // not. The slot lives as long as the App, so the reference stays valid.
    std::call_once(slot->once, [&] { slot->steps = ParseSteps(entry.Value, Hold, Delay); });
    return slot->steps;
}

Result<std::string> App::Dispatch(std::string_view command) {
    return *dispatch(command, true);
}

std::optional<Result<std::string>> App::TryDispatch(std::string_view command) {
    return dispatch(command, false);
}

std::optional<Result<std::string>> App::dispatch(std::string_view command, bool mayWait) {
    try {
        std::string_view text = trimUnicodeSpace(command);
        auto cmd = parseCommand(text);
        if (!cmd)
            return failf("unrecognized command {}", quote(text));
        if (!cmd->fileID.empty() && !equalFold(cmd->fileID, FileID))
            return failf("file id {} does not match loaded file {}", cmd->fileID, FileID);

        std::string name = entryName(cmd->kind, cmd->number);
        bool isRun = cmd->kind == "run";
        const auto& entries = isRun ? Runs : Macros;
        auto it = entries.find(cmd->number);
        if (it == entries.end())
            return failf("unknown {}", name);
        const Macro& entry = it->second;
        if (trimUnicodeSpace(entry.Value).empty())
            return failf("{} has an empty value", name);

        if (isRun) {
            // No lock: a command starts at once, even while a macro is playing.
            logf("run {} {}  {}", name, escapeText(entry.Description),
                 escapeText(loggedValue(entry.Value), loggedValueLimit));
            if (Dry) {
                logLine("dry-run: command is printed, not started");
            } else if (auto started = startRun(entry.Value); !started) {
                return fail(wrap(started.error(), name + ": "));
            }
        } else {
            // Parsed before the lock, so a bad macro never waits behind a playing one.
            const Result<StepList>& steps = parsedSteps(cmd->number, entry);
            if (!steps)
                return fail(wrap(steps.error(), name + ": "));
            std::shared_ptr<zolt::Player> player = Player;
            if (!player)
                return failf("{}: no input player is set", name);
            // Only a dry run's player never sleeps or waits for anyone: whoever holds mu then
            // is another dry macro, only logging, and it is worth waiting for.
            if (!mayWait && !Dry)
                return std::nullopt;
            logf("play {} {}  {}", name, escapeText(entry.Description),
                 escapeText(loggedValue(entry.Value), loggedValueLimit));
            std::lock_guard lock(mu);
            if (auto played = player->Play(*steps); !played)
                return fail(played.error());
        }
        return fmt::format("OK {} {}", name, entry.Description);
    } catch (const std::bad_alloc&) {
        return fail("out of memory");
    } catch (const std::exception& e) {
        return fail(e.what());
    }
}

}  // namespace zolt
