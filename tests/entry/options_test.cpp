/*
 * Checks the command-line parser, the usage text, port parsing and the log pipe. The first two go
 * together: the parser returns an outcome, the options and an error text, and the usage text lists
 * the same options with their defaults. Port texts such as "8010" stay plain strings in the
 * options and are judged separately by parsePort. The log pipe holds early output until a sink is
 * attached.
 */
#include "entry/options.h"

#include <gtest/gtest.h>

#include "entry/logpipe.h"
#include "entry/port.h"

namespace zolt {
namespace {

using Outcome = ParsedOptions::Outcome;

TEST(Options, FormsAndDefaults) {
    ParsedOptions p = parseOptions({});
    ASSERT_EQ(p.outcome, Outcome::ok);
    EXPECT_EQ(p.options.listen, "8010");
    EXPECT_EQ(p.options.webport, "8080");
    EXPECT_FALSE(p.options.dryRun);

    // Mixes the accepted forms: one dash or two, and the value after "=" or in the next argument.
    p = parseOptions({"-macrofile", "m.json", "--zipfile=p.zip", "-listen=9000", "--webport",
                      "9001", "-play", "-dry-run-ish", "-dry-run", "rest", "-play", "x"});
    ASSERT_EQ(p.outcome, Outcome::ok) << p.error;
    EXPECT_EQ(p.options.macrofile, "m.json");
    EXPECT_EQ(p.options.zipfile, "p.zip");
    EXPECT_EQ(p.options.listen, "9000");
    EXPECT_EQ(p.options.webport, "9001");
    EXPECT_EQ(p.options.play, "-dry-run-ish");  // a text option takes the next argument as is
    EXPECT_TRUE(p.options.dryRun);               // parsing stopped at "rest"

    EXPECT_FALSE(parseOptions({"-dry-run=false"}).options.dryRun);
    EXPECT_TRUE(parseOptions({"-dry-run=T"}).options.dryRun);
    // A repeated option keeps its last value.
    EXPECT_EQ(parseOptions({"-play", "a", "-play", "b"}).options.play, "b");
    // "--" ends the options, and a lone "-" counts as the first plain argument. Either way the
    // -play after it is not read.
    EXPECT_EQ(parseOptions({"--", "-play", "a"}).options.play, "");
    EXPECT_EQ(parseOptions({"-", "-play", "a"}).options.play, "");
    EXPECT_TRUE(parseOptions({"-headless"}).options.headless);
}

TEST(Options, Errors) {
    struct Case {
        std::vector<std::string> args;
        Outcome outcome;
        std::string error;
    };
    // The error names the option with a single dash and without its value, however it was typed:
    // "--nope=1" is reported as "-nope". Asking for help is an outcome of its own with no error
    // text.
    const Case cases[] = {
        {{"-nope"}, Outcome::error, "flag provided but not defined: -nope"},
        {{"--nope=1"}, Outcome::error, "flag provided but not defined: -nope"},
        {{"-listen"}, Outcome::error, "flag needs an argument: -listen"},
        {{"-dry-run=maybe"}, Outcome::error,
         "invalid boolean value \"maybe\" for -dry-run: parse error"},
        {{"---x"}, Outcome::error, "bad flag syntax: ---x"},
        {{"-h"}, Outcome::help, ""},
        {{"--help"}, Outcome::help, ""},
    };
    for (const Case& c : cases) {
        ParsedOptions p = parseOptions(c.args);
        EXPECT_EQ(p.outcome, c.outcome) << c.args[0];
        EXPECT_EQ(p.error, c.error);
    }
}

TEST(Options, Usage) {
    std::string u = usageText();
    EXPECT_EQ(u.substr(0, u.find('\n')),
              "usage: quenmora-zolt-agent [-macrofile macros.json] [-zipfile site.zip] "
              "[-listen 8010] [-webport 8080] [-play macro:11] [-dry-run]");
    // A switch is listed without a type, while a text option is followed by the word "string".
    EXPECT_NE(u.find("\n  -dry-run\n    \tprint the key steps without sending them\n"),
              std::string::npos);
    EXPECT_NE(u.find("\n  -listen string\n    \twebsocket port for the client, for example "
                     "8010 (default \"8010\")\n"),
              std::string::npos);
    // The default of -play is empty, so no default is shown after its description.
    EXPECT_NE(u.find("\n  -play string\n    \tplay one command and exit, for example "
                     "\"macro:11\"\n"),
              std::string::npos);
    // Alphabetical order.
    EXPECT_LT(u.find("-listen string"), u.find("-macrofile string"));
    EXPECT_LT(u.find("-webport string"), u.find("-zipfile string"));
}

TEST(ParsePort, Table) {
    struct Case {
        std::string in;
        // Zero can mark an error because port 0 is itself out of range.
        int want;  // 0 = error
    };
    // White space around the number, a plus sign and leading zeros are accepted; a space between
    // digits is not. The 23-digit number must be refused instead of wrapping round to some valid
    // port.
    const Case cases[] = {{"8080", 8080}, {" 8080 ", 8080}, {"\t9000\n", 9000}, {"+8080", 8080},
                          {"08080", 8080}, {"1", 1},         {"65535", 65535},  {"0", 0},
                          {"65536", 0},    {"70000", 0},     {"-1", 0},         {"-0", 0},
                          {"80a", 0},      {"abc", 0},       {"", 0},           {"+", 0},
                          {"8 0", 0},      {"99999999999999999999999", 0}};
    for (const Case& c : cases) {
        auto r = parsePort(c.in);
        if (c.want) {
            ASSERT_TRUE(r) << c.in;
            EXPECT_EQ(*r, c.want);
        } else {
            ASSERT_FALSE(r) << c.in;
            EXPECT_EQ(r.error().message, "port must be a number from 1 to 65535");
        }
    }
}

// Text written before a sink exists is kept and handed over in one piece on attach, so "one" and
// "two" arrive together. From then on each write is passed on by itself, and the first sink stays
// for good.
TEST(LogPipe, BuffersUntilAttachedThenForwards) {
    logPipe pipe;
    // The return value is the number of bytes taken, newline included.
    EXPECT_EQ(pipe.Write("one\n"), 4u);
    pipe.Write("two\n");
    std::vector<std::string> got;
    // Stores a copy, since a string_view does not own the text it shows.
    pipe.attach([&](std::string_view s) { got.emplace_back(s); });
    pipe.Write("three\n");
    pipe.attach([&](std::string_view) { got.emplace_back("second sink"); });  // ignored
    pipe.Write("four\n");
    EXPECT_EQ(got, (std::vector<std::string>{"one\ntwo\n", "three\n", "four\n"}));
}

// An empty buffer must not reach the sink as an empty piece of text.
TEST(LogPipe, AttachWithNothingBufferedCallsNothing) {
    logPipe pipe;
    int calls = 0;
    pipe.attach([&](std::string_view) { ++calls; });
    EXPECT_EQ(calls, 0);
}

}  // namespace
}  // namespace zolt
