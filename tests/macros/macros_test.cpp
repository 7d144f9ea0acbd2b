#include "macros/macros.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "process.h"

namespace zolt {
namespace {

// Raw members without the surrounding braces, so that withMembers can join them and a failure case
// can leave one out.
const std::string kFileID = R"("fileid": {"value": "abc"})";
const std::string kEntry = R"("macro1": {"value": "a"})";

// A file with the file id, one valid entry and `extra` members.
std::string withMembers(const std::string& extra) {
    // The caller passes extra members without a leading comma. With nothing extra no comma is
    // added either, because a trailing one is a syntax error to the reader. The extra text comes
    // last, so a name repeated in it wins over the earlier one.
    return "{" + kFileID + ", " + kEntry + (extra.empty() ? "" : ", " + extra) + "}";
}

// Uses EXPECT, not ASSERT, since a fatal assertion can only return from a function whose result is
// void. The null result passes the failure on to the caller's own check.
std::shared_ptr<App> mustLoad(const std::string& text) {
    auto app = Load(text);
    EXPECT_TRUE(app.has_value()) << text << "\n" << (app ? "" : app.error().message);
    return app ? *app : nullptr;
}

TEST(Load, SmallFileGetsDefaults) {
    // The capital M is deliberate: the entry must still be found under number 1.
    auto app = mustLoad(R"({"fileid": {"value": "abc"}, "Macro1": {"value": "a"}})");
    ASSERT_TRUE(app);
    EXPECT_EQ(app->FileID, "abc");
    EXPECT_EQ(app->Hold, 100);
    EXPECT_EQ(app->Delay, 20);
    EXPECT_FALSE(app->Dry);
    // Parsing text sets neither a player nor a path. LoadFile fills in the path, as its own test
    // below checks.
    EXPECT_EQ(app->Player, nullptr);
    EXPECT_TRUE(app->Path.empty());
    ASSERT_EQ(app->Macros.size(), 1u);
    EXPECT_EQ(app->Macros.at(1).Number, 1);
    EXPECT_EQ(app->Macros.at(1).Value, "a");
    EXPECT_TRUE(app->Runs.empty());
}

TEST(Load, EntriesKeepTheirTextsAndKinds) {
    // The members from "macro" on have names that don't form an entry key: no digits, a sign,
    // trailing letters, a blank, or a number too large. They must be skipped even though their
    // values are not objects, which under a valid name would be an error.
    auto app = mustLoad(R"({
        "fileid": {"value": "4f2a", "description": "ignored"},
        "macro2": {"value": "  {LALT}a ", "Description": "two", "color": [1, {"x": 2}]},
        "run2":   {"VALUE": "echo \"hi\"\n", "description": "run two"},
        "MACRO05": {"value": "b"},
        "run0": {"value": "true"},
        "macro7": {"description": "no value"},
        "macro8": null,
        "macro9": {"value": null, "description": null},
        "macro": {"value": 1}, "macro-1": 2, "macro1a": 3, "macro 1": 4,
        "macro99999999999999999999": 5, "run": [], "notes": "free text"
    })");
    ASSERT_TRUE(app);
    // Entries 2, 5, 7, 8 and 9. A null entry, or one without a value, still counts and gets empty
    // texts instead of being dropped.
    ASSERT_EQ(app->Macros.size(), 5u);
    EXPECT_EQ(app->Macros.at(2).Value, "  {LALT}a ");  // as written, not trimmed
    EXPECT_EQ(app->Macros.at(2).Description, "two");
    EXPECT_EQ(app->Macros.at(5).Value, "b");
    EXPECT_EQ(app->Macros.at(7).Value, "");
    EXPECT_EQ(app->Macros.at(7).Description, "no value");
    EXPECT_EQ(app->Macros.at(8).Value, "");
    EXPECT_EQ(app->Macros.at(9).Description, "");
    ASSERT_EQ(app->Runs.size(), 2u);
    EXPECT_EQ(app->Runs.at(2).Value, "echo \"hi\"\n");
    EXPECT_EQ(app->Runs.at(2).Description, "run two");
    EXPECT_EQ(app->Runs.at(0).Value, "true");
}

TEST(Load, Timers) {
    struct Case {
        std::string value;
        std::int64_t want;
    };
    // The doubled backslash leaves a JSON \t escape in the text, since a raw tab is not allowed
    // inside a JSON string. The no-break space and the ideographic space show that trimming covers
    // more than ASCII blanks, and the last two values are the exact ends of the 64-bit range.
    for (const Case& c : {Case{"250", 250}, Case{"  250\\t", 250}, Case{"-5", -5}, Case{"+7", 7},
                          Case{"\u00a0 0012\u3000", 12}, Case{"9223372036854775807", INT64_MAX},
                          Case{"-9223372036854775808", INT64_MIN}}) {
        // Both timers get the same value, but the second spells its inner name "Value": names
        // inside the object match in any case, while the timer's own name does not.
        auto app = mustLoad(withMembers(R"("DefaultKeyHoldTimer": {"value": ")" + c.value +
                                        R"("}, "DefaultKeyDelayTimer": {"Value": ")" + c.value +
                                        R"(", "description": "gap"})"));
        ASSERT_TRUE(app) << c.value;
        EXPECT_EQ(app->Hold, c.want) << c.value;
        EXPECT_EQ(app->Delay, c.want) << c.value;
    }
    // Timer names are exact: other spellings are just other members.
    auto app = mustLoad(withMembers(R"("defaultkeyholdtimer": {"value": "x"})"));
    ASSERT_TRUE(app);
    // The value "x" is no number, so had this spelling been taken for the timer, the load would
    // have failed instead of keeping the default.
    EXPECT_EQ(app->Hold, 100);
}

TEST(Load, RefusesTextThatIsNotUtf8AndSaysWhere) {
    // Valid multi-byte text passes; a truncated sequence, an overlong form and a surrogate
    // are named by the offset of their first byte.
    const std::string good = "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 ";
    // The valid prefix must load by itself first, so that a refusal below can only come from the
    // bytes added after it.
    ASSERT_TRUE(Load(withMembers(R"("notes": {"value": ")" + good + "\"}")));
    // Besides the forms named above, the list has a lone continuation byte and a five-byte
    // sequence, which UTF-8 no longer allows.
    for (std::string bad :
         {"\xe2\x82", "\xc0\xaf", "\xed\xa0\x80", "\x80", "\xf8\x88\x80\x80\x80"}) {
        std::string text = withMembers(R"("notes": {"value": ")" + good + bad + "\"}");
        auto app = Load(text);
        ASSERT_FALSE(app) << ::testing::PrintToString(bad);
        // The offset counts bytes from the start of the whole text, not characters and not from
        // the start of the string value. The multi-byte characters in the prefix would expose a
        // count of characters.
        EXPECT_EQ(app.error().message, "macro file: not valid UTF-8 at byte " +
                                           std::to_string(text.find(good) + good.size()));
    }
}

TEST(Load, Failures) {
    struct Case {
        std::string text;
        std::string error;
    };
    const std::string hold = R"("DefaultKeyHoldTimer": )";
    // The encoding is checked before the syntax, so text that is neither UTF-8 nor JSON gets the
    // UTF-8 message. In the legacy code page case 24 bytes precede \xff, hence "at byte 24". A
    // null timer acts like an empty object: its value is "" and fails as a number, whereas an
    // unquoted 250 fails for its type. The messages repeat a name as the file spells it, such as
    // "Run4" or "Description". The last two cases hold several errors at once and fix which one is
    // reported.
    const Case cases[] = {
        // not JSON, or not one JSON object
        {"", "macro file: incomplete JSON"},
        {"   ", "macro file: incomplete JSON"},
        {"not json", "macro file: syntax error"},
        {R"({"fileid": {"value": "abc"})", "macro file: incomplete JSON"},
        {R"({"fileid": {"value": "abc"},})", "macro file: syntax error"},
        {R"({"a": 1 /* note */})", "macro file: syntax error"},
        // a file saved in a legacy code page
        {"{\"fileid\": {\"value\": \"ab\xff\"}}", "macro file: not valid UTF-8 at byte 24"},
        {"\xe9t\xe9", "macro file: not valid UTF-8 at byte 0"},
        {"[1, 2]", "macro file: expected an object, got an array"},
        {R"("text")", "macro file: expected an object, got a string"},
        {"null", "macro file: expected an object, got null"},
        {withMembers("") + " x", "macro file: extra data after the object"},
        {withMembers("") + "{}", "macro file: extra data after the object"},
        {"{\"a\": " + std::string(300, '[') + std::string(300, ']') + "}", "macro file: too deep"},
        // the file id
        {"{" + kEntry + "}", "macro file has no fileid"},
        {R"({"fileid": "abc", "macro1": {"value": "a"}})", "macro file has no fileid"},
        {R"({"fileid": null, "macro1": {"value": "a"}})", "macro file has no fileid"},
        {R"({"fileid": {}, "macro1": {"value": "a"}})", "macro file has no fileid"},
        {R"({"fileid": {"value": ""}, "macro1": {"value": "a"}})", "macro file has no fileid"},
        {R"({"fileid": {"value": 5}, "macro1": {"value": "a"}})", "macro file has no fileid"},
        {R"({"FileID": {"value": "abc"}, "macro1": {"value": "a"}})", "macro file has no fileid"},
        // timers
        {withMembers(hold + "250"), "DefaultKeyHoldTimer: expected an object, got a number"},
        {withMembers(hold + R"("250")"), "DefaultKeyHoldTimer: expected an object, got a string"},
        {withMembers(hold + R"({"value": 250})"),
         R"(DefaultKeyHoldTimer: "value": expected a string, got a number)"},
        {withMembers(hold + R"({"value": ""})"), R"(DefaultKeyHoldTimer: invalid number "")"},
        {withMembers(hold + "{}"), R"(DefaultKeyHoldTimer: invalid number "")"},
        {withMembers(hold + "null"), R"(DefaultKeyHoldTimer: invalid number "")"},
        {withMembers(hold + R"({"value": "12a"})"), R"(DefaultKeyHoldTimer: invalid number "12a")"},
        {withMembers(hold + R"({"value": "1 2"})"), R"(DefaultKeyHoldTimer: invalid number "1 2")"},
        {withMembers(hold + R"({"value": "-"})"), R"(DefaultKeyHoldTimer: invalid number "-")"},
        {withMembers(hold + R"({"value": "+-1"})"), R"(DefaultKeyHoldTimer: invalid number "+-1")"},
        {withMembers(hold + R"({"value": "1.5"})"), R"(DefaultKeyHoldTimer: invalid number "1.5")"},
        {withMembers(hold + R"({"value": "\u0663"})"),
         "DefaultKeyHoldTimer: invalid number \"\u0663\""},
        {withMembers(hold + R"({"value": "9223372036854775808"})"),
         R"(DefaultKeyHoldTimer: number "9223372036854775808" out of range)"},
        {withMembers(hold + R"({"value": "-9223372036854775809"})"),
         R"(DefaultKeyHoldTimer: number "-9223372036854775809" out of range)"},
        {withMembers(R"("DefaultKeyDelayTimer": [])"),
         "DefaultKeyDelayTimer: expected an object, got an array"},
        // entries
        {withMembers(R"("macro3": "a")"), "macro3: expected an object, got a string"},
        {withMembers(R"("Run4": 4)"), "Run4: expected an object, got a number"},
        {withMembers(R"("macro3": true)"), "macro3: expected an object, got a boolean"},
        {withMembers(R"("macro3": ["a"])"), "macro3: expected an object, got an array"},
        {withMembers(R"("macro3": {"value": ["a"]})"),
         R"(macro3: "value": expected a string, got an array)"},
        {withMembers(R"("macro3": {"Description": {}})"),
         R"(macro3: "Description": expected a string, got an object)"},
        // no entries
        {R"({"fileid": {"value": "abc"}, "notes": {"value": "x"}})",
         "macro file has no macro or run entries"},
        {R"({"fileid": {"value": "abc"}, "macro": {"value": "x"}, "run-1": {"value": "x"}})",
         "macro file has no macro or run entries"},
        // checks run in order: the file id before the timers, the timers before the entries
        {R"({"fileid": 1, "DefaultKeyHoldTimer": 1, "macro1": 1})", "macro file has no fileid"},
        {R"({"fileid": {"value": "a"}, "macro1": 1, "DefaultKeyDelayTimer": 1})",
         "DefaultKeyDelayTimer: expected an object, got a number"},
    };
    for (const Case& c : cases) {
        auto app = Load(c.text);
        ASSERT_FALSE(app.has_value()) << c.text;
        EXPECT_EQ(app.error().message, c.error) << c.text;
    }
}

TEST(Load, WrappedErrorsKeepTheirCause) {
    auto app = Load(withMembers(R"("DefaultKeyHoldTimer": {"value": "x"})"));
    ASSERT_FALSE(app);
    ASSERT_TRUE(app.error().cause);
    // The cause carries the bare message of the inner step; the timer's name is put in front only
    // in the outer error. Code that walks the chain can thus tell the two apart.
    EXPECT_EQ(app.error().cause->message, R"(invalid number "x")");

    app = Load("[");
    ASSERT_FALSE(app);
    ASSERT_TRUE(app.error().cause);
    EXPECT_EQ(app.error().cause->message, "incomplete JSON");
}

TEST(Load, LaterOfTwoEqualNamesCounts) {
    // Top level: the later member replaces the earlier one, even one that would be an error.
    auto app = mustLoad(R"({"fileid": 5, "fileid": {"value": "second"},
                            "macro1": "bad", "macro1": {"value": "b"},
                            "DefaultKeyHoldTimer": {"value": "1"},
                            "DefaultKeyHoldTimer": {"value": "2"}})");
    ASSERT_TRUE(app);
    EXPECT_EQ(app->FileID, "second");
    EXPECT_EQ(app->Macros.at(1).Value, "b");
    EXPECT_EQ(app->Hold, 2);

    // The reverse of the case above: a good earlier member does not shield a bad later one.
    auto later = Load(R"({"fileid": {"value": "a"}, "macro1": {"value": "b"}, "macro1": 1})");
    ASSERT_FALSE(later);
    EXPECT_EQ(later.error().message, "macro1: expected an object, got a number");

    // Inside an object, names match without regard to case, so "Value" and "value" are one
    // name: the last of them counts and earlier ones are not looked at.
    struct Case {
        std::string object;
        std::string value;
        std::string description;
    };
    // The rows with a number or an object under an earlier name show that a replaced member isn't
    // even checked for its type. A null in last place counts as well and clears the text, so "a"
    // does not survive it.
    const Case cases[] = {
        {R"({"value": "a", "value": "b"})", "b", ""},
        {R"({"value": "a", "Value": "b"})", "b", ""},
        {R"({"value": "a", "Value": "b", "value": "c"})", "c", ""},
        {R"({"VALUE": "a", "value": "b", "Value": "c"})", "c", ""},
        {R"({"value": 1, "value": "ok"})", "ok", ""},
        {R"({"value": "a", "value": null})", "", ""},
        {R"({"description": "x", "Description": "y", "value": "v"})", "v", "y"},
        {R"({"value": "a", "value": {"value": "deep"}, "value": "b"})", "b", ""},
    };
    for (const Case& c : cases) {
        auto loaded = mustLoad(R"({"fileid": {"value": "a"}, "macro1": )" + c.object + "}");
        ASSERT_TRUE(loaded) << c.object;
        EXPECT_EQ(loaded->Macros.at(1).Value, c.value) << c.object;
        EXPECT_EQ(loaded->Macros.at(1).Description, c.description) << c.object;
    }
    // The last spelling counts here too, so the error names "Value" although a valid "value" came
    // first.
    auto bad = Load(R"({"fileid": {"value": "a"}, "macro1": {"value": "a", "Value": 2}})");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message, R"(macro1: "Value": expected a string, got a number)");
}

// "Macro01" and "macro1" both reduce to macro number 1, so they compete for one slot although
// their names differ as JSON keys.
TEST(Load, TwoNamesForOneEntryLaterInFileCounts) {
    auto app = mustLoad(R"({"fileid": {"value": "a"}, "Macro01": {"value": "first"},
                            "macro1": {"value": "second"}, "RUN1": {"value": "r1"},
                            "run01": {"value": "r2"}})");
    ASSERT_TRUE(app);
    EXPECT_EQ(app->Macros.at(1).Value, "second");
    EXPECT_EQ(app->Runs.at(1).Value, "r2");
    // The same two spellings in the opposite order. In byte order "Macro01" sorts before "macro1",
    // so a loader that walked sorted names would pass the first half and fail this one.
    app = mustLoad(R"({"fileid": {"value": "a"}, "macro1": {"value": "first"},
                       "Macro01": {"value": "second"}})");
    ASSERT_TRUE(app);
    EXPECT_EQ(app->Macros.at(1).Value, "second");
}

TEST(Load, JsonEscapesAndLargeIgnoredMembers) {
    std::string big(1 << 20, 'x');
    // The ignored array holds numbers that fit neither a double (1e400) nor 64 bits (2 to the
    // power 64). They must not fail the load, since nothing reads their value.
    auto app = mustLoad(R"({"fileid": {"value": "a\u00e9\ud83d\ude00"}, "notes": [")" + big +
                        R"(", 1e400, -0.5, 18446744073709551616, true, null],
                        "macro1": {"value": "a\tb\\c\"\u0000"}})");
    ASSERT_TRUE(app);
    EXPECT_EQ(app->FileID, "a\u00e9\U0001F600");
    // The length of 7 is given because the value ends in a NUL byte, which a plain C string would
    // lose. The loader must keep it as part of the text.
    EXPECT_EQ(app->Macros.at(1).Value, std::string("a\tb\\c\"\0", 7));

    // Deep nesting in an ignored member is fine up to the reader's limit.
    std::string deep = std::string(200, '[') + std::string(200, ']');
    // 200 levels pass here while 300 are "too deep" in the failure table, so the limit lies
    // somewhere between.
    EXPECT_TRUE(mustLoad(withMembers(R"("notes": )" + deep)));
}

TEST(EntryKey, Names) {
    struct Case {
        std::string name;
        bool found;
        std::string kind;
        std::int64_t number;
    };
    // The limit is on the value, not on the number of digits: 29 digits with leading zeros give 1,
    // while one above INT64_MAX is no key at all. Kinds come back in lower case whatever the
    // spelling.
    const Case cases[] = {
        {"macro1", true, "macro", 1},
        {"MACRO05", true, "macro", 5},
        {"mAcRo007", true, "macro", 7},
        {"run0", true, "run", 0},
        {"Run12", true, "run", 12},
        {"macro9223372036854775807", true, "macro", INT64_MAX},
        {"macro9223372036854775808", false, "", 0},
        {"macro99999999999999999999", false, "", 0},
        {"run00000000000000000000000001", true, "run", 1},
        {"macro", false, "", 0},
        {"run", false, "", 0},
        {"macro-1", false, "", 0},
        {"macro1a", false, "", 0},
        {"macro 1", false, "", 0},
        {" macro1", false, "", 0},
        {"macro1\n", false, "", 0},
        {"xmacro1", false, "", 0},
        {"macro:1", false, "", 0},
        {"macrorun1", false, "", 0},
        {"macro\uff11", false, "", 0},  // a full-width digit is not a digit here
        {"macro\u0661", false, "", 0},
        {std::string("macro1\0", 7), false, "", 0},
    };
    for (const Case& c : cases) {
        auto key = entryKey(c.name);
        // Fatal, so that a key that should have been found but wasn't stops the test before it is
        // dereferenced. For names that are not keys the table's kind and number are never
        // compared.
        ASSERT_EQ(key.has_value(), c.found) << c.name;
        if (!key)
            continue;
        EXPECT_EQ(key->kind, c.kind) << c.name;
        EXPECT_EQ(key->number, c.number) << c.name;
    }
}

TEST(ParseDecimal, SignsDigitsAndRange) {
    EXPECT_EQ(parseDecimal("0").value(), 0);
    EXPECT_EQ(parseDecimal("-0").value(), 0);
    EXPECT_EQ(parseDecimal("+00042").value(), 42);
    // The lowest value has a magnitude one greater than INT64_MAX, so parsing the digits as
    // positive and negating afterwards would overflow.
    EXPECT_EQ(parseDecimal("-9223372036854775808").value(), INT64_MIN);
    // Blanks are refused here although timers accept them, so trimming belongs to the timer path
    // and not to this function. The last string is an Arabic-Indic digit, which doesn't count as a
    // digit.
    for (const char* bad : {"", "+", " 1", "1 ", "0x10", "1e3", "++1", "١"}) {
        auto n = parseDecimal(bad);
        ASSERT_FALSE(n) << bad;
        EXPECT_EQ(n.error().message.rfind("invalid number ", 0), 0u) << bad;
    }
    // This is 2 to the power 64, which would wrap to 0 in 64-bit arithmetic. It gets a message of
    // its own, since the digits themselves are well formed.
    EXPECT_EQ(parseDecimal("18446744073709551616").error().message,
              R"(number "18446744073709551616" out of range)");
}

TEST(LoadFile, ReadsTheFileAndSetsPath) {
    testing::TempDir dir;
    std::string path = dir.write("keys.json", withMembers(R"("run3": {"value": "ls"})"));
    auto app = LoadFile(path);
    ASSERT_TRUE(app) << app.error().message;
    // The path is kept just as it was passed in.
    EXPECT_EQ((*app)->Path, path);
    EXPECT_EQ((*app)->Runs.at(3).Value, "ls");

    std::string bad = dir.write("bad.json", "{");
    auto broken = LoadFile(bad);
    ASSERT_FALSE(broken);
    // Bad content gives the same message as Load, without the path.
    EXPECT_EQ(broken.error().message, "macro file: incomplete JSON");
}

TEST(LoadFile, FileSystemErrorsUnchanged) {
    testing::TempDir dir;
    auto missing = LoadFile(dir.path() + "/none.json");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message,
              "open " + dir.path() + "/none.json: No such file or directory");
    EXPECT_EQ(missing.error().cause, nullptr);

    auto folder = LoadFile(dir.path());
    ASSERT_FALSE(folder);
#ifdef _WIN32
    // Windows will not open a folder as a file at all.
    EXPECT_EQ(folder.error().message, "open " + dir.path() + ": Permission denied");
#else
    EXPECT_EQ(folder.error().message, "read " + dir.path() + ": Is a directory");
#endif
}

}  // namespace
}  // namespace zolt
