#include "macros/macros.h"

#include <re2/re2.h>

#include <charconv>
#include <exception>
#include <future>
#include <mutex>
#include <new>
#include <thread>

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
    std::call_once(slotsOnce_, [this] {
        for (const auto& [n, m] : Macros)
            slots_.emplace(n, std::make_shared<ParsedEntry>());
    });
    std::shared_ptr<ParsedEntry> slot;
    if (auto it = slots_.find(number); it != slots_.end()) {
        slot = it->second;
    } else {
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

namespace {

// Waits a moment for another thread that is a few instructions (or one logged line) away.
void relax(int spins) {
    if (spins > 256) {
        std::this_thread::yield();
    } else {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
    }
}

void tell(App::Reply& reply, Result<std::string> r) noexcept {
    try {
        if (reply)
            reply(std::move(r));
    } catch (...) {
        // The caller's own failure; the command has been carried out either way.
    }
}

}  // namespace

Result<std::string> App::Dispatch(std::string_view command) {
    // Waits for its turn: the reply comes from the thread that plays the macro before it.
    std::promise<Result<std::string>> done;
    std::future<Result<std::string>> got = done.get_future();
    Reply reply = [&done](Result<std::string> r) { done.set_value(std::move(r)); };
    if (auto r = dispatch(command, Mode::wait, &reply))
        return std::move(*r);
    return got.get();
}

void App::DispatchQueued(std::string_view command, Reply reply, Starter start) {
    if (auto r = dispatch(command, Mode::queue, &reply, start ? &start : nullptr))
        tell(reply, std::move(*r));
}

void App::startTurns(Turn first, Starter* start) {
    if (!start)
        return playTurns(std::move(first));
    // The job owns the turn; should the starter fail before taking the job, the turn is
    // played here instead.
    auto turn = std::make_shared<Turn>(std::move(first));
    auto taken = std::make_shared<std::atomic<bool>>(false);
    try {
        (*start)([this, turn, taken] {
            taken->store(true);
            playTurns(std::move(*turn));
        });
    } catch (...) {
        if (!taken->load())
            playTurns(std::move(*turn));
    }
}

std::optional<Result<std::string>> App::TryDispatch(std::string_view command) {
    return dispatch(command, Mode::noWait, nullptr);
}

Result<std::string> App::playOne(const Turn& t) {
    try {
        std::shared_ptr<zolt::Player> player = Player;
        std::lock_guard lock(mu);
        if (auto played = player->Play(*t.steps); !played)
            return fail(played.error());
        return t.ok;
    } catch (const std::bad_alloc&) {
        return fail("out of memory");
    } catch (const std::exception& e) {
        return fail(e.what());
    }
}

void App::lockTurns() noexcept {
    for (int spins = 0; turnsBusy_.test_and_set(std::memory_order_acquire); ++spins) {
        relax(spins);
    }
}

void App::unlockTurns() noexcept {
    turnsBusy_.clear(std::memory_order_release);
}

void App::playTurns(Turn t) {
    for (;;) {
        Result<std::string> r = playOne(t);
        tell(t.reply, std::move(r));
        t.reply = nullptr;
        if (playing_.fetch_sub(1, std::memory_order_acq_rel) == 1)
            return;
        // Another macro has counted itself in, and every one counted is queued before it
        // counts: the queue is not empty.
        lockTurns();
        t = std::move(turns_.front());
        turns_.pop_front();
        unlockTurns();
    }
}

std::optional<Result<std::string>> App::dispatch(std::string_view command, Mode mode, Reply* reply,
                                                 Starter* start) {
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
            return fmt::format("OK {} {}", name, entry.Description);
        }
        // Parsed before its turn, so a bad macro never waits behind a playing one.
        const Result<StepList>& steps = parsedSteps(cmd->number, entry);
        if (!steps)
            return fail(wrap(steps.error(), name + ": "));
        if (!Player)
            return failf("{}: no input player is set", name);
        // Only a dry run's player never sleeps or waits for anyone: a dry macro is played on
        // a thread that must not wait, and so are the dry turns queued before it.
        if (mode == Mode::noWait && !Dry)
            return std::nullopt;
        logf("play {} {}  {}", name, escapeText(entry.Description),
             escapeText(loggedValue(entry.Value), loggedValueLimit));
        Turn turn{&*steps, fmt::format("OK {} {}", name, entry.Description), nullptr};
        std::optional<Result<std::string>> mine;
        std::atomic<bool> told{false};
        if (mode == Mode::noWait) {
            turn.reply = [&mine, &told](Result<std::string> r) {
                mine = std::move(r);
                told.store(true, std::memory_order_release);
            };
        } else {
            turn.reply = std::move(*reply);
        }
        int idle = 0;
        if (playing_.compare_exchange_strong(idle, 1, std::memory_order_acq_rel)) {
            // Nobody plays or waits: this macro's turn is now.
            startTurns(std::move(turn), start);
        } else {
            // Queued first, then counted, so that whoever plays finds every counted turn.
            lockTurns();
            try {
                turns_.push_back(std::move(turn));
            } catch (...) {
                unlockTurns();
                if (mode != Mode::noWait)
                    *reply = std::move(turn.reply);  // nothing was queued: the caller answers
                throw;
            }
            unlockTurns();
            if (playing_.fetch_add(1, std::memory_order_acq_rel) == 0) {
                // The one playing finished meanwhile: the queue is played from here now.
                lockTurns();
                Turn next = std::move(turns_.front());
                turns_.pop_front();
                unlockTurns();
                startTurns(std::move(next), start);
            }
        }
        if (mode != Mode::noWait)
            return std::nullopt;
        // The dry turns before this one are logging only: a moment's wait, without sleeping.
        for (int spins = 0; !told.load(std::memory_order_acquire); ++spins) {
            relax(spins);
        }
        return std::move(*mine);
    } catch (const std::bad_alloc&) {
        return fail("out of memory");
    } catch (const std::exception& e) {
        return fail(e.what());
    }
}

}  // namespace zolt
