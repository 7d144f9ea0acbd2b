/*
 * Feeds macro text to Parse and ParseSteps and compares the steps or the error message with what
 * is wanted. Most successful cases go through parseToText, which runs both parsers, requires them
 * to agree and returns the steps as one line of text. Other tests check the raw step fields, the
 * error texts with their causes, very long inputs, and StepList, the compact store that must give
 * back exactly the steps put in.
 */
#include "parse/parser.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zolt {
namespace {

// The steps in their log form, joined by ", ".
std::string logForm(const std::vector<Step>& steps) {
    // An empty result doubles as the sign that no separator is due yet, so an empty list gives an
    // empty string.
    std::string out;
    for (const Step& s : steps) {
        if (!out.empty())
            out += ", ";
        out += s.String();
    }
    return out;
}

// Every row that uses this helper tests both parsers at once. A failed parse comes back as "error:
// ..." text, so the row's comparison shows the message instead of stopping the run.
std::string parseToText(std::string_view text, std::int64_t hold = 100, std::int64_t gap = 20) {
    auto r = Parse(text, hold, gap);
    // The compact list holds exactly the same steps, or fails with exactly the same error.
    auto compact = ParseSteps(text, hold, gap);
    // If only one of the two succeeds, this line records it and neither branch below runs, so no
    // empty result is read.
    EXPECT_EQ(r.has_value(), compact.has_value()) << text;
    if (r && compact) {
        EXPECT_EQ(compact->toVector(), *r) << text;
        EXPECT_EQ(compact->size(), r->size()) << text;
    } else if (!r && !compact) {
        EXPECT_EQ(compact.error().message, r.error().message) << text;
    }
    if (!r)
        return "error: " + r.error().message;
    return logForm(*r);
}

// One tap with the default hold of 100 and gap of 20; rows that set other times cannot use it.
const std::string tapA = "down A, sleep 100ms, up A, sleep 20ms";
const std::string tapB = "down B, sleep 100ms, up B, sleep 20ms";

// The defaults let a row give just the text and the steps, and set times only when they matter.
struct okCase {
    std::string text;
    std::string want;
    std::int64_t hold = 100;
    std::int64_t gap = 20;
};

// A group presses its keys in order, holds once, releases them in reverse and ends with one gap.
// "+5" replaces the hold for the next key or group only, and "+0" falls back to the default. "-2"
// adds a pause, and "-0" adds no step. Digits join across white space, so "-2 3" is 23 seconds,
// while a backslash ends the number: in "-2\3" the 3 is a key. Hold and gap times of zero or less
// add no sleep steps.
TEST(Parse, Steps) {
    // "`" only presses and "~" only releases; of several marks in a row the last one counts, and a
    // hold time after a mark has no effect. Wheel turns have no release, so a released group
    // leaves them out. In an unmarked group the wheel turns after the keys are down, even when
    // written first; in a pressed group it keeps its place. After a hold or pause number, a
    // further "+" or "-" is a key: "+3-2" holds MINUS for 3 seconds and then taps 2.
    const std::vector<okCase> cases = {
        {"ab", tapA + ", " + tapB},
        {"AB", tapA + ", " + tapB},
        {" a\r\n\tb\n", tapA + ", " + tapB},
        {"[{LCONTROL}c]", "down LCONTROL, down C, sleep 100ms, up C, up LCONTROL, sleep 20ms"},
        {"[ {LCONTROL}\tc ]", "down LCONTROL, down C, sleep 100ms, up C, up LCONTROL, sleep 20ms"},
        {"+5[{LALT}{F}]", "down LALT, down F, sleep 5000ms, up F, up LALT, sleep 20ms"},
        {"+2[{LALT}]a", "down LALT, sleep 2000ms, up LALT, sleep 20ms, " + tapA},
        {"[aa]", "down A, down A, sleep 100ms, up A, up A, sleep 20ms"},
        {"a-2b", tapA + ", sleep 2000ms, " + tapB},
        {"-2", "sleep 2000ms"},
        {"-2 3", "sleep 23000ms"},
        {"-2{LALT}", "sleep 2000ms, down LALT, sleep 100ms, up LALT, sleep 20ms"},
        {"-0a", tapA},
        {"-2+3a", "sleep 2000ms, down A, sleep 3000ms, up A, sleep 20ms"},
        {"a", "down A, up A", 0, 0},
        {"a", "down A, up A", -5, -1},
        {"a", "down A, sleep 20ms, up A", 20, 0},
        {"[a{MOUSEWHEELUP}]", "down A, wheel up, up A", 0, 0},
        // marks
        {"`{LSHIFT}a~{LSHIFT}", "down LSHIFT, sleep 20ms, " + tapA + ", up LSHIFT, sleep 20ms"},
        {"``~a", "up A, sleep 20ms"},
        {"~`a", "down A, sleep 20ms"},
        {"`+5a", "down A, sleep 20ms"},
        {"`-2a", "sleep 2000ms, down A, sleep 20ms"},
        {"`[a{MOUSEWHEELUP}b]", "down A, wheel up, down B, sleep 20ms"},
        {"~[a{MOUSEWHEELUP}b]", "up B, up A, sleep 20ms"},
        {"~{MOUSEWHEELUP}", "sleep 20ms"},
        {"`{LBUTTON}~{LBUTTON}", "down mouse-left, sleep 20ms, up mouse-left, sleep 20ms"},
        // mouse
        {"{MOUSEWHEELUP}", "wheel up, sleep 20ms"},
        {"+5{MOUSEWHEELUP}a", "wheel up, sleep 20ms, " + tapA},
        {"[{LCONTROL}{MOUSEWHEELDOWN}]",
         "down LCONTROL, wheel down, sleep 100ms, up LCONTROL, sleep 20ms"},
        {"[{MOUSEWHEELUP}{LCONTROL}]",
         "down LCONTROL, wheel up, sleep 100ms, up LCONTROL, sleep 20ms"},
        {"[{MOUSEWHEELUP}{MOUSEWHEELUP}]", "wheel up, wheel up, sleep 100ms, sleep 20ms"},
        {"{LBUTTON}", "down mouse-left, sleep 100ms, up mouse-left, sleep 20ms"},
        {"[{rbutton}{ cbutton }]",
         "down mouse-right, down mouse-middle, sleep 100ms, up mouse-middle, up mouse-right, "
         "sleep 20ms"},
        // holds
        {"+0a", tapA},
        {"+0005a", "down A, sleep 5000ms, up A, sleep 20ms"},
        {"+1 0a", "down A, sleep 10000ms, up A, sleep 20ms"},
        {"+1\n0a", "down A, sleep 10000ms, up A, sleep 20ms"},
        {"+1a b", "down A, sleep 1000ms, up A, sleep 20ms, " + tapB},
        {"+2{ lalt }", "down LALT, sleep 2000ms, up LALT, sleep 20ms"},
        // "+" and "-" that cannot start a new prefix are keys
        {"+3-2",
         "down MINUS, sleep 3000ms, up MINUS, sleep 20ms, down 2, sleep 100ms, up 2, sleep 20ms"},
        {"-2-a", "sleep 2000ms, down MINUS, sleep 100ms, up MINUS, sleep 20ms, " + tapA},
        {"+3+", "down EQUALS, sleep 3000ms, up EQUALS, sleep 20ms"},
        {"-0-0",
         "down MINUS, sleep 100ms, up MINUS, sleep 20ms, down 0, sleep 100ms, up 0, sleep 20ms"},
        {"1,.",
         "down 1, sleep 100ms, up 1, sleep 20ms, down COMMA, sleep 100ms, up COMMA, "
         "sleep 20ms, down PERIOD, sleep 100ms, up PERIOD, sleep 20ms"},
        // escapes
        {"\\+", "down EQUALS, sleep 100ms, up EQUALS, sleep 20ms"},
        {"\\-", "down MINUS, sleep 100ms, up MINUS, sleep 20ms"},
        {"\\a", tapA},
        {"-2\\3", "sleep 2000ms, down 3, sleep 100ms, up 3, sleep 20ms"},
        {"-23", "sleep 23000ms"},
        {"+2\\-", "down MINUS, sleep 2000ms, up MINUS, sleep 20ms"},
        {"+2\\3", "down 3, sleep 2000ms, up 3, sleep 20ms"},
        {"`\\+", "down EQUALS, sleep 20ms"},
        // the largest number of seconds whose milliseconds still fit
        {"-9223372036854775", "sleep 9223372036854775000ms"},
        {"+00009223372036854775a", "down A, sleep 9223372036854775000ms, up A, sleep 20ms"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parseToText(c.text, c.hold, c.gap), c.want)
            << "text " << c.text << " hold " << c.hold << " gap " << c.gap;
}

// Beyond the log form: every field of each kind of step.
TEST(Parse, StepFields) {
    auto r = Parse("[{LALT}{LBUTTON}{MOUSEWHEELDOWN}]-1", 100, 20);
    ASSERT_TRUE(r) << r.error().message;
    // Two presses, the wheel, the hold, two releases in reverse, the gap and the pause make eight
    // steps. The wheel has no matching step on the release side, and -1 becomes 1000 because MS is
    // in milliseconds.
    const std::vector<Step> want = {
        {"down", "LALT", 0xA4, "", 0, 0},      {"buttonDown", "left", 0, "left", 0, 0},
        {"wheel", "wheeldown", 0, "", -1, 0},  {"sleep", "", 0, "", 0, 100},
        {"buttonUp", "left", 0, "left", 0, 0}, {"up", "LALT", 0xA4, "", 0, 0},
        {"sleep", "", 0, "", 0, 20},           {"sleep", "", 0, "", 0, 1000},
    };
    EXPECT_EQ(*r, want);
}

struct errCase {
    std::string text;
    std::string want;
    std::string cause = "";  // innermost message, when the error wraps another
};

TEST(Parse, Errors) {
    // Messages about a number show its digits joined but otherwise as typed: "+1 2" is reported as
    // +12, and leading zeros stay. The size check wins over a missing key, so twenty nines after
    // "+" with nothing behind them are "too long". The limit is 9,223,372,036,854,775 seconds; one
    // more gives 9,223,372,036,854,776,000 ms, which is above the largest signed 64-bit value,
    // 9,223,372,036,854,775,807.
    const std::vector<errCase> cases = {
        {"a\\", R"(trailing \ in "a\\")"},
        {"\\", R"(trailing \ in "\\")"},
        {"/", R"(unsupported key "/" in "/")", R"(unsupported key "/")"},
        {"a\x01", R"(unsupported key "\x01" in "a\x01")", R"(unsupported key "\x01")"},
        {"é", "unsupported key \"\u00c3\" in \"é\"", "unsupported key \"\u00c3\""},
        {"\\/", R"(unsupported key "/")"},
        {"\\ ", R"(unsupported key " ")"},
        {"{Esc}", "unknown key {Esc}"},
        {"{ escape }", "unknown key { escape }"},
        {"{{A}", "unknown key {{A}"},
        {"{/}", R"(unsupported key "/")"},
        {"{a", R"(unclosed '{' in "{a")"},
        {"a{b]", R"(unclosed '{' in "a{b]")"},
        {"{}", R"(empty '{}' in "{}")"},
        {"a{}b", R"(empty '{}' in "a{}b")"},
        {"+a", "'+' must be followed by seconds, as in +5[{LALT}{F}]"},
        {"+[a]", "'+' must be followed by seconds, as in +5[{LALT}{F}]"},
        {"++", "'+' must be followed by seconds, as in +5[{LALT}{F}]"},
        {"+{A}", "'+' must be followed by seconds, as in +5[{LALT}{F}]"},
        {"+\\a", "'+' must be followed by seconds, as in +5[{LALT}{F}]"},
        {"-a", "'-' must be followed by seconds, as in -2"},
        {"-", "'-' must be followed by seconds, as in -2"},
        {"-+1a", "'-' must be followed by seconds, as in -2"},
        {"--", "'-' must be followed by seconds, as in -2"},
        {"-{A}", "'-' must be followed by seconds, as in -2"},
        {"-2[{LALT}{F}]", "a pause cannot sit inside []"},
        {"-2 \n[a]", "a pause cannot sit inside []"},
        {"[a", R"(unclosed '[' in "[a")"},
        {"[{a}", R"(unclosed '[' in "[{a}")"},
        {"[{a]", R"(unclosed '{' in "[{a]")"},
        {"[]", "empty []"},
        {"[ \t ]", "empty []"},
        {"[+]", R"("+" is not valid inside [])"},
        {"[a-]", R"("-" is not valid inside [])"},
        {"[[a]]", R"("[" is not valid inside [])"},
        {"[`a]", R"("`" is not valid inside [])"},
        {"[~a]", R"("~" is not valid inside [])"},
        {"[a\nb]", R"(unsupported key "\n" inside [])", R"(unsupported key "\n")"},
        {"[a\r]", R"(unsupported key "\r" inside [])", R"(unsupported key "\r")"},
        {"[\\a]", R"(unsupported key "\\" inside [])", R"(unsupported key "\\")"},
        {"[é]", "unsupported key \"\u00c3\" inside []", "unsupported key \"\u00c3\""},
        {"[{FOO}]", "unknown key {FOO}"},
        {"a+5", "hold +5 is missing the key it applies to"},
        {"a+", "hold + is missing the key it applies to"},
        {"+1 2\n", "hold +12 is missing the key it applies to"},
        {"+0", "hold +0 is missing the key it applies to"},
        {"`", "hold or release mark is missing its key"},
        {"a~", "hold or release mark is missing its key"},
        {"`-2", "hold or release mark is missing its key"},
        {"", "macro is empty"},
        {" \t\r\n", "macro is empty"},
        {"-0", "macro is empty"},
        {" -0 0 ", "macro is empty"},
        // seconds whose milliseconds do not fit a signed 64-bit integer
        {"-9223372036854776", "pause -9223372036854776 is too long"},
        {"+9223372036854776a", "hold +9223372036854776 is too long"},
        {"+99999999999999999999 9`a", "hold +999999999999999999999 is too long"},
        {"+99999999999999999999", "hold +99999999999999999999 is too long"},
        {"-99999999999999999999[a]", "pause -99999999999999999999 is too long"},
        {"-0000099999999999999999999", "pause -0000099999999999999999999 is too long"},
    };
    for (const auto& c : cases) {
        auto r = Parse(c.text, 100, 20);
        // The streamed text is evaluated only when the assertion fails, which is exactly when r
        // holds steps, so reading *r here is valid.
        ASSERT_FALSE(r) << "text " << c.text << " gave " << logForm(*r);
        EXPECT_EQ(r.error().message, c.want) << "text " << c.text;
        // A row with no cause makes no claim about one. Where a cause is named, the ASSERT comes
        // first so that rootCause has a wrapped error to follow.
        if (!c.cause.empty()) {
            ASSERT_TRUE(r.error().cause) << "text " << c.text;
            EXPECT_EQ(rootCause(r.error()).message, c.cause) << "text " << c.text;
        }
    }
}

// Hostile sizes: each of these is linear work; a quadratic or allocating parser would time
// out or run out of memory here.
TEST(Parse, LongInputs) {
    const std::size_t n = 200000;

    // With hold and gap at 0 each letter leaves just a press and a release, hence 2 * n.
    auto taps = Parse(std::string(n, 'a'), 0, 0);
    ASSERT_TRUE(taps);
    EXPECT_EQ(taps->size(), 2 * n);

    // Leading zeros must not count toward the size limit: 200,000 of them before a 1 still mean
    // one second.
    auto zeros = Parse("-" + std::string(n, '0') + "1", 0, 0);
    ASSERT_TRUE(zeros);
    EXPECT_EQ(logForm(*zeros), "sleep 1000ms");

    // The error repeats all 200,000 digits, so the message must be built in full and not cut
    // short.
    std::string nines = "+" + std::string(n, '9') + "a";
    auto tooLong = Parse(nines, 0, 0);
    ASSERT_FALSE(tooLong);
    EXPECT_EQ(tooLong.error().message, "hold +" + std::string(n, '9') + " is too long");

    // White space between digits is skipped, so this is one number with n zeros before the 7.
    std::string spaced = "-";
    for (std::size_t i = 0; i < n; ++i)
        spaced += "0 ";
    auto spacedPause = Parse(spaced + "7", 0, 0);
    ASSERT_TRUE(spacedPause);
    EXPECT_EQ(logForm(*spacedPause), "sleep 7000ms");

    // 25,000 closed names come before the one open brace. The error text goes on to quote input,
    // so only its start is compared.
    std::string braces;
    for (std::size_t i = 0; i < n / 8; ++i)
        braces += "{lalt}";
    braces += "{";
    auto unclosed = Parse(braces, 0, 0);
    ASSERT_FALSE(unclosed);
    EXPECT_TRUE(unclosed.error().message.starts_with("unclosed '{' in "));

    std::string group = "[" + std::string(n, 'a') + "]";
    auto chord = Parse(group, 5, 0);
    ASSERT_TRUE(chord);
    // n presses, one hold and n releases; a gap of 0 adds nothing.
    EXPECT_EQ(chord->size(), 2 * n + 1);

    // Repeated marks replace each other, so the whole run acts as a single one.
    auto marks = Parse(std::string(n, '`') + "a", 0, 0);
    ASSERT_TRUE(marks);
    EXPECT_EQ(logForm(*marks), "down A");
}

TEST(StepList, KeepsEveryStepExactlyAndParsedOnesCompactly) {
    // Steps the parser never makes still come back as they went in.
    std::vector<Step> odd(6);
    // Each odd step has something a compact form could lose: an unknown kind, a sleep of zero, a
    // key that has no code, a sleep with a key name.
    odd[0].Kind = "press";
    odd[0].Key = "A";
    odd[1].Kind = "sleep";
    odd[1].MS = 0;
    odd[2].Kind = "down";
    odd[2].Key = "not a key";
    odd[2].MS = 7;
    odd[3].Kind = "sleep";
    odd[3].Key = "X";
    odd[3].MS = 5;
    odd[4].Kind = "wheel";
    // 100,000 does not fit in 16 bits, so a narrow field would change it.
    odd[4].Delta = 100000;
    odd[5].Kind = "buttonDown";
    odd[5].Key = "left";
    // Differs from Key only in case, so the button cannot simply be rebuilt from the key name.
    odd[5].Button = "Left";
    std::vector<Step> mixed = odd;
    // Brings together marks, a held group, a mouse button, the wheel, a pause, an escaped
    // character and a named key.
    auto parsed = Parse("`{LCONTROL}+2[a{RBUTTON}]{MOUSEWHEELDOWN}-1~{LCONTROL}\\.{SPACE}", 30, 0);
    ASSERT_TRUE(parsed) << parsed.error().message;
    // Inserted after the second odd step, so the list has to switch from odd to parsed steps and
    // back while keeping their order.
    mixed.insert(mixed.begin() + 2, parsed->begin(), parsed->end());
    StepList list(mixed);
    EXPECT_EQ(list.toVector(), mixed);
    EXPECT_EQ(list.size(), mixed.size());

    // A key and the pause after it share one 16-byte record.
    auto big = ParseSteps(std::string(100000, 'a'), 100, 20);
    // Each letter gives four steps, press, hold, release and gap, which fit in two records:
    // 200,000 records of 16 bytes are 3.2 MB. The last factor of 2 in the limit is slack on top of
    // that.
    ASSERT_TRUE(big);
    EXPECT_EQ(big->size(), 400000u);
    EXPECT_LE(big->storageBytes(), 2u * 100000 * 16 * 2);
}

}  // namespace
}  // namespace zolt
