/*
 * Turns a macro's text into a flat list of steps in one pass from left to right. run() looks at
 * one character at a time: signs, digits and marks only change pending state, while a key, a
 * {name} or a [group] settles that state and emits steps through emitOne or emitChord. The first
 * error ends the pass, and the steps gathered so far are dropped with the parser. Parse and
 * ParseSteps differ only in the container that receives the steps.
 */
#include "parse/parser.h"

#include <cstddef>
#include <limits>
#include <string>
#include <utility>

#include "core/format.h"
#include "core/quote.h"

namespace zolt {

namespace {

// The largest number of seconds whose milliseconds still fit the step's signed 64-bit field.
constexpr std::int64_t kMaxSeconds = std::numeric_limits<std::int64_t>::max() / 1000;

// run() skips these between tokens and addDigit scans over the same set, so a character added here
// may also sit inside a number.
bool isLineSpace(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}
bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// The step that starts a token. A kind other than "key" and "button" is taken as a wheel. The Kind
// texts must stay those of the `kinds` table in step_list.cpp, or StepList keeps such steps whole
// in odd_.
Step press(const token& t) {
    Step s;
    if (t.kind == "key") {
        s.Kind = "down";
        s.Key = t.name;
        s.VK = t.vk;
    } else if (t.kind == "button") {
        s.Kind = "buttonDown";
        s.Key = t.name;
        s.Button = t.button;
    } else {
        s.Kind = "wheel";
        s.Key = t.name;
        s.Delta = t.delta;
    }
    return s;
}

// Steps is std::vector<Step> or StepList: both take push_back and empty.
template <class Steps>
struct parser {
    // A view of the caller's text, which must outlive the parser.
    std::string_view text;
    std::size_t pos = 0;
    std::int64_t hold = 0;
    std::int64_t gap = 0;
    // Applies to the next key or group alone: "+5" makes it 5000, and emitOne and emitChord put it
    // back to `hold`.
    std::int64_t nextHold = 0;
    // inHold and inPause are never both true: "+" settles a pause first, and "-" opens one only
    // when neither is set. That is why one set of digit fields serves both.
    bool inHold = false;
    bool inPause = false;
    // The digits after "+" or "-" are kept as their value and where they began, not as a
    // string: hostile text may carry any number of them (leading zeros included), and only
    // an error message ever needs them spelled out again.
    std::size_t digitsFrom = 0;
    // Tells "+0" from a bare "+": seconds is 0 for both, but only the bare sign is an error.
    bool haveDigits = false;
    std::int64_t seconds = 0;
    // 0 for press and release, 1 after a backquote (press only), 2 after "~" (release only).
    int mark = 0;
    Steps steps;

    // The collected digits: every digit between the prefix and `to`. Only blanks, line
    // breaks and marks can sit between them.
    std::string digits(std::size_t to) const {
        std::string out;
        for (std::size_t i = digitsFrom; i < to; ++i)
            if (isDigit(text[i]))
                out += text[i];
        return out;
    }

    void startDigits() {
        // Must run while pos is still on the sign.
        digitsFrom = pos + 1;
        haveDigits = false;
        seconds = 0;
    }

    Status addDigit(char c) {
        const int d = c - '0';
        // Tested before multiplying, so that seconds stays within kMaxSeconds and the later * 1000
        // fits. After 922337203685477, a 5 gives exactly the limit 9223372036854775; for a 6 the
        // bound drops to 922337203685476 and the number is refused.
        if (seconds > (kMaxSeconds - d) / 10) {
            // Name the whole number in the error, however far it goes on.
            std::size_t end = pos;
            while (end < text.size() && (isDigit(text[end]) || isLineSpace(text[end]) ||
                                         text[end] == '`' || text[end] == '~'))
                ++end;
            if (inHold)
                return failf("hold +{} is too long", digits(end));
            return failf("pause -{} is too long", digits(end));
        }
        seconds = seconds * 10 + d;
        haveDigits = true;
        return {};
    }

    void sleep(std::int64_t ms) {
        // A hold or gap of 0 therefore leaves no empty sleep in the list.
        if (ms <= 0)
            return;
        Step s;
        s.Kind = "sleep";
        s.MS = ms;
        steps.push_back(std::move(s));
    }

    void release(const token& t) {
        // A wheel turn has nothing to let go of.
        if (t.kind == "wheel")
            return;
        Step s;
        if (t.kind == "key") {
            s.Kind = "up";
            s.Key = t.name;
            s.VK = t.vk;
        } else {
            s.Kind = "buttonUp";
            s.Key = t.name;
            s.Button = t.button;
        }
        steps.push_back(std::move(s));
    }

    // Closes a pending "+N" when the key or group it applies to is reached. With no hold pending
    // it succeeds and changes nothing, so callers need not test first.
    Status finishHold() {
        if (!inHold)
            return {};
        if (!haveDigits)
            return fail("'+' must be followed by seconds, as in +5[{LALT}{F}]");
        inHold = false;
        haveDigits = false;
        // "+0" means the default hold, not a hold of no length.
        nextHold = seconds != 0 ? seconds * 1000 : hold;
        return {};
    }

    Status finishPause() {
        if (!inPause)
            return {};
        if (!haveDigits)
            return fail("'-' must be followed by seconds, as in -2");
        inPause = false;
        haveDigits = false;
        // This comes on top of the gap after the key before it: with a gap of 30, "a-2" ends in
        // sleeps of 30 and 2000.
        sleep(seconds * 1000);
        nextHold = hold;
        return {};
    }

    Status finishPending() {
        if (auto st = finishHold(); !st)
            return st;
        return finishPause();
    }

    // At a "{": the text up to the next "}", unchanged. Names do not nest.
    Result<std::string_view> readName() {
        const std::size_t close = text.find('}', pos + 1);
        if (close == std::string_view::npos)
            return failf("unclosed '{{' in {}", quote(text));
        if (close == pos + 1)
            return failf("empty '{{}}' in {}", quote(text));
        std::string_view name = text.substr(pos + 1, close - pos - 1);
        pos = close + 1;
        return name;
    }

    void emitOne(const token& t) {
        // Mark and hold are used up whichever branch runs, so neither reaches the following key.
        // With hold 50 and gap 10, "+2a" gives down, sleep 2000, up, sleep 10; with a backquote as
        // well, the hold is dropped and down, sleep 10 remain.
        const int m = std::exchange(mark, 0);
        const std::int64_t h = std::exchange(nextHold, hold);
        if (m == 1) {
            steps.push_back(press(t));
        } else if (m == 2) {
            release(t);
        } else {
            steps.push_back(press(t));
            if (t.kind != "wheel")
                sleep(h);
            release(t);
        }
        sleep(gap);
    }

    // Presses in text order and releases in reverse: "[ab]" gives down a, down b, the hold, up b,
    // up a, the gap. With the press-only mark, wheel turns stay where the text has them.
    void emitChord(const std::vector<token>& tokens) {
        const int m = std::exchange(mark, 0);
        const std::int64_t h = std::exchange(nextHold, hold);
        if (m == 1) {
            for (const token& t : tokens)
                steps.push_back(press(t));
        } else if (m == 2) {
            for (auto it = tokens.rbegin(); it != tokens.rend(); ++it)
                release(*it);
        } else {
            for (const token& t : tokens)
                if (t.kind != "wheel")
                    steps.push_back(press(t));
            // The wheel turns while the group's keys are down.
            for (const token& t : tokens)
                if (t.kind == "wheel")
                    steps.push_back(press(t));
            sleep(h);
            for (auto it = tokens.rbegin(); it != tokens.rend(); ++it)
                release(*it);
        }
        sleep(gap);
    }

    // At a "[".
    Status parseGroup() {
        if (auto st = finishHold(); !st)
            return st;
        // finishHold has let "+5[" through; a pause still pending at the bracket, as in "-2[", is
        // refused.
        if (inPause)
            return fail("a pause cannot sit inside []");
        ++pos;
        std::vector<token> tokens;
        while (true) {
            if (pos >= text.size())
                return failf("unclosed '[' in {}", quote(text));
            const char c = text[pos];
            if (c == ' ' || c == '\t') {
                ++pos;
            } else if (c == ']') {
                ++pos;
                if (tokens.empty())
                    return fail("empty []");
                emitChord(tokens);
                return {};
            } else if (c == '{') {
                auto name = readName();
                if (!name)
                    return fail(name.error());
                auto t = resolveName(*name);
                if (!t)
                    return fail(t.error());
                tokens.push_back(std::move(*t));
            } else if (c == '+' || c == '-' || c == '[' || c == '`' || c == '~') {
                return failf("{} is not valid inside []", quote(std::string_view(&c, 1)));
            } else {
                // char may be signed; the cast keeps bytes above 127 from becoming negative.
                auto t = plainKey(static_cast<unsigned char>(c));
                if (!t)
                    return fail(t.error().message + " inside []", t.error());
                ++pos;
                tokens.push_back(std::move(*t));
            }
        }
    }

    static std::unexpected<Error> fail(std::string message, const Error& cause) {
        return std::unexpected(wrapAs(cause, std::move(message)));
    }
    static std::unexpected<Error> fail(std::string message) {
        // The members named fail hide zolt::fail here, so without the qualifier this overload
        // would call itself.
        return zolt::fail(std::move(message));
    }
    static std::unexpected<Error> fail(Error err) { return zolt::fail(std::move(err)); }

    Result<Steps> run() {
        nextHold = hold;
        while (pos < text.size()) {
            const char c = text[pos];
            if (isLineSpace(c)) {
                ++pos;
            } else if (c == '\\') {
                if (pos + 1 == text.size())
                    return failf("trailing \\ in {}", quote(text));
                // Settles "+N" or "-N" first. The character after the backslash then goes to
                // plainKey even if it is a sign, a mark or a bracket.
                if (auto st = finishPending(); !st)
                    return fail(st.error());
                auto t = plainKey(static_cast<unsigned char>(text[pos + 1]));
                if (!t)
                    return fail(t.error());
                pos += 2;
                emitOne(*t);
            } else if (c == '`') {
                // A mark leaves pending digits alone, so it may stand before or after "+5". A
                // second mark replaces the first.
                mark = 1;
                ++pos;
            } else if (c == '~') {
                mark = 2;
                ++pos;
            } else if (c == '+' && !inHold) {
                // Reached only with no hold open: in "+5+" the second "+" goes to the last branch
                // and is looked up as the key to hold. A pause is emitted before the hold opens,
                // so "-2+5a" waits 2000 and then holds a for 5000.
                if (auto st = finishPause(); !st)
                    return fail(st.error());
                inHold = true;
                startDigits();
                ++pos;
            } else if (c == '-' && !inPause && !inHold) {
                // After "+5" or "-2" a further "-" does not come here; it is looked up as a key.
                inPause = true;
                startDigits();
                ++pos;
            } else if ((inHold || inPause) && isDigit(c)) {
                if (auto st = addDigit(c); !st)
                    return fail(st.error());
                ++pos;
            } else if (c == '[') {
                if (auto st = parseGroup(); !st)
                    return fail(st.error());
            } else if (c == '{') {
                if (auto st = finishPending(); !st)
                    return fail(st.error());
                auto name = readName();
                if (!name)
                    return fail(name.error());
                auto t = resolveName(*name);
                if (!t)
                    return fail(t.error());
                emitOne(*t);
            } else {
                if (auto st = finishPending(); !st)
                    return fail(st.error());
                auto t = plainKey(static_cast<unsigned char>(c));
                if (!t)
                    return fail(fmt::format("{} in {}", t.error().message, quote(text)), t.error());
                ++pos;
                emitOne(*t);
            }
        }
        // A pause may end the text and is still emitted, but a hold or a mark needs something to
        // act on.
        if (inHold)
            return failf("hold +{} is missing the key it applies to", digits(pos));
        if (auto st = finishPause(); !st)
            return fail(st.error());
        if (mark != 0)
            return fail("hold or release mark is missing its key");
        // Blank text ends here, and so does "-0", whose pause adds no step.
        if (steps.empty())
            return fail("macro is empty");
        // steps is a member, so a plain return would copy it, and StepList cannot be copied
        // because it owns its chunks through unique_ptr.
        return std::move(steps);
    }
};

}  // namespace

template <class Steps>
Result<Steps> parseInto(std::string_view text, std::int64_t hold, std::int64_t gap) {
    // run() does not reset pos or the flags, so each text needs a new parser.
    parser<Steps> p;
    p.text = text;
    p.hold = hold < 0 ? 0 : hold;
    p.gap = gap < 0 ? 0 : gap;
    return p.run();
}

Result<std::vector<Step>> Parse(std::string_view text, std::int64_t hold, std::int64_t gap) {
    return parseInto<std::vector<Step>>(text, hold, gap);
}

Result<StepList> ParseSteps(std::string_view text, std::int64_t hold, std::int64_t gap) {
    return parseInto<StepList>(text, hold, gap);
}

}  // namespace zolt
