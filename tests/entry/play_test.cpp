// Play mode as a process: the exit statuses, the exact log lines and the command-line errors.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <sstream>
#include <thread>

#include "process.h"

namespace zolt::testing {
namespace {

// The keys macro11 and run3 are addressed on the command line as macro:11 and run:3. The fileid
// entry is counted neither as a macro nor as a run command, so loading this reports 2 macros and 1
// run command.
const char* kMacros = R"({
  "fileid": {"value": "abc"},
  "macro11": {"value": "ab", "description": "Tap AB"},
  "macro2": {"value": "[{LCONTROL}c]", "description": "Copy"},
  "run3": {"value": "echo hi", "description": "Say hi"}
})";

struct PlayRun {
    ProcessResult res;
    std::vector<std::string> messages;  // log lines without the date and time
};

// Runs the agent as a child process and splits its error output into lines with the date and time
// removed. A line without that prefix is kept and marked instead of dropped, so stray output
// breaks the comparison in the tests.
PlayRun play(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
    PlayRun r;
    r.res = runProcess(ZOLT_AGENT_BINARY, args, env);
    std::istringstream in(r.res.err);
    // Group 1 is the date and time, group 2 the message that is kept.
    std::regex form(R"((\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}) (.*))");
    for (std::string line; std::getline(in, line);) {
        std::smatch m;
        if (std::regex_match(line, m, form))
            r.messages.push_back(m[2]);
        else
            r.messages.push_back("<unprefixed> " + line);
    }
    return r;
}

class Play : public ::testing::Test {
  protected:
    // Has to be declared before macros, whose initialiser writes a file into it.
    TempDir dir;
    std::string macros = dir.write("macros.json", kMacros);
};

TEST_F(Play, DryRunMacroLogsEveryStepAndReplies) {
    PlayRun r = play({"-play", "macro:11", "-macrofile", macros, "-dry-run"});
    EXPECT_EQ(r.res.status, 0) << r.res.err;
    // Each key is pressed, held for 100ms, released and followed by a gap of 20ms. The two letters
    // therefore give eight steps, and the gap also follows the last key.
    std::vector<std::string> want = {
        "Quenmora-ZOLT v2.0",
        "dry-run: keys are printed, not sent",
        "loaded 2 macros and 1 run commands from " + macros,
        "file id abc",
        "key hold 100ms, gap 20ms",
        "play macro:11 Tap AB  ab",
        "  down A",
        "  sleep 100ms",
        "  up A",
        "  sleep 20ms",
        "  down B",
        "  sleep 100ms",
        "  up B",
        "  sleep 20ms",
        "OK macro:11 Tap AB",
    };
    EXPECT_EQ(r.messages, want);
    // The log goes to the error output, so the standard output stays empty.
    EXPECT_EQ(r.res.out, "");
}

TEST_F(Play, DryRunRunEntryStartsNothing) {
    PlayRun r = play({"-dry-run", "-play", "run:3", "-macrofile", macros});
    EXPECT_EQ(r.res.status, 0);
    ASSERT_GE(r.messages.size(), 3u);
    // Compares just the last three lines; the start-up lines before them are covered by the macro
    // test above.
    std::vector<std::string> tail(r.messages.end() - 3, r.messages.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"run run:3 Say hi  echo hi",
                                              "dry-run: command is printed, not started",
                                              "OK run:3 Say hi"}));
}

TEST_F(Play, RunEntryStartsItsCommand) {
    // The command creates this file, which makes its start visible from outside the agent.
    std::string marker = dir.path() + "/started";
    std::string file = dir.write("run.json", R"({"fileid": {"value": "x"},
        "run1": {"value": "echo started > )" + marker +
                                                 R"(", "description": "Mark"}})");
    // The name is given without a colon here, yet the reply uses the form run:1.
    PlayRun r = play({"-play", "run1", "-macrofile", file});
    EXPECT_EQ(r.res.status, 0) << r.res.err;
    EXPECT_EQ(r.messages.back(), "OK run:1 Mark");
    // Waits up to 100 times 20ms, two seconds in all, because the agent may exit before the
    // command it started has written the file.
    for (int i = 0; i < 100 && !std::filesystem::exists(marker); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(std::filesystem::exists(marker));
}

// Each failure here ends with status 1 and a last line that names the reason. A name with a space
// is an unrecognized command, while a well-formed one without an entry is an unknown macro. A file
// id in front of the command has to match the loaded file, so zzz is refused against abc.
TEST_F(Play, FailuresAndStatuses) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::vector<std::string> lastLines;
    };
    std::string missing = dir.path() + "/missing.json";
    const Case cases[] = {
        {{"-play", "macro:99", "-macrofile", macros, "-dry-run"}, 1, {"ERR unknown macro:99"}},
        {{"-play", "macro 11", "-macrofile", macros, "-dry-run"},
         1,
         {"ERR unrecognized command \"macro 11\""}},
        {{"-play", "fileid:zzz_macro:11", "-macrofile", macros, "-dry-run"},
         1,
         {"ERR file id zzz does not match loaded file abc"}},
        {{"-play", "macro:11"}, 1, {"Quenmora-ZOLT v2.0", "-play needs -macrofile or -zipfile"}},
    };
    for (const Case& c : cases) {
        PlayRun r = play(c.args);
        EXPECT_EQ(r.res.status, c.status) << c.args[1];
        ASSERT_GE(r.messages.size(), c.lastLines.size());
        // Takes as many lines from the end as the case lists, so a case can also pin down the line
        // before the error.
        std::vector<std::string> tail(r.messages.end() - c.lastLines.size(), r.messages.end());
        EXPECT_EQ(tail, c.lastLines) << r.res.err;
    }

    // A macro file that cannot be read: its error first, then the hint.
    PlayRun r = play({"-play", "macro:11", "-macrofile", missing});
    EXPECT_EQ(r.res.status, 1);
    ASSERT_EQ(r.messages.size(), 3u) << r.res.err;
    // Checks just the file's name, leaving the rest of the message open.
    EXPECT_NE(r.messages[1].find("missing.json"), std::string::npos) << r.messages[1];
    EXPECT_EQ(r.messages[2], "-play needs -macrofile or -zipfile");
}

// Each bad port is logged straight after the version line, listen port first. Playing needs
// neither port, so the status is still 0.
TEST_F(Play, BadPortsAreLoggedAndTheRunGoesOn) {
    for (const char* port : {"0", "70000", "abc"}) {
        PlayRun r = play({"-listen", port, "-webport", port, "-play", "macro:11", "-macrofile",
                          macros, "-dry-run"});
        EXPECT_EQ(r.res.status, 0);
        ASSERT_GE(r.messages.size(), 3u);
        EXPECT_EQ(r.messages[1], "listen port: port must be a number from 1 to 65535");
        EXPECT_EQ(r.messages[2], "web port: port must be a number from 1 to 65535");
    }
    PlayRun r = play({"-listen", " 9000 ", "-play", "macro:11", "-macrofile", macros, "-dry-run"});
    // The spaces around 9000 are accepted, so no port error comes between the version line and
    // this one.
    EXPECT_EQ(r.messages[1], "dry-run: keys are printed, not sent");
}

// Without -dry-run the keys are really sent, and an empty DISPLAY leaves nothing to send them to.
// The macro starts by holding LCONTROL, so that is the step at which it stops.
TEST_F(Play, SendingWithoutADisplayFailsClearly) {
    PlayRun r = play({"-play", "macro:2", "-macrofile", macros}, {"DISPLAY="});
    EXPECT_EQ(r.res.status, 1);
    ASSERT_FALSE(r.messages.empty());
    // Searching backwards from position 0 can match at the very start only, which makes this a
    // test for a prefix.
    EXPECT_EQ(r.messages.back().rfind("ERR ", 0), 0u) << r.messages.back();
    EXPECT_NE(r.messages.back().find("display"), std::string::npos) << r.messages.back();
    // The first step was logged, the play stopped at it.
    EXPECT_EQ(r.messages[r.messages.size() - 2], "  down LCONTROL");
}

// A bad option gives status 2 and prints the error followed by the usage; -h gives status 0 and
// the usage alone. The comparisons begin at the first character of the output, so they also prove
// that no date and time comes before it.
TEST(CommandLine, UsageAndFlagErrors) {
    ProcessResult r = runProcess(ZOLT_AGENT_BINARY, {"-nope"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err.rfind("flag provided but not defined: -nope\nusage: quenmora-zolt-agent ", 0),
              0u)
        << r.err;

    r = runProcess(ZOLT_AGENT_BINARY, {"-play"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err.rfind("flag needs an argument: -play\nusage:", 0), 0u) << r.err;

    r = runProcess(ZOLT_AGENT_BINARY, {"-dry-run=maybe"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err.rfind("invalid boolean value \"maybe\" for -dry-run: parse error\nusage:", 0),
              0u)
        << r.err;

    r = runProcess(ZOLT_AGENT_BINARY, {"-h"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err.rfind("usage: quenmora-zolt-agent [-macrofile macros.json]", 0), 0u);
    EXPECT_NE(r.err.find("  -zipfile string\n"), std::string::npos);
}

TEST(CommandLine, WithoutPlayOrADisplayTheWindowCannotOpen) {
    TempDir conf;
    // Listen port 0 is there to provoke an early log line. The display variables are emptied so
    // that no window can open on the machine running the test, and the settings folder is a
    // temporary one, which keeps the user's own out of it.
    ProcessResult r = runProcess(
        ZOLT_AGENT_BINARY, {"-listen", "0"},
        {"DISPLAY=", "WAYLAND_DISPLAY=", "QT_QPA_PLATFORM=", "XDG_CONFIG_HOME=" + conf.path()});
    EXPECT_EQ(r.status, 1);
    // Lines logged before the output was chosen come out first, in order.
    EXPECT_NE(r.err.find("Quenmora-ZOLT v2.0\n"), std::string::npos);
    // The version line has to come before the port error, the order in which they were logged.
    EXPECT_LT(r.err.find("Quenmora-ZOLT v2.0"), r.err.find("listen port: port must be"));
    EXPECT_NE(r.err.find("cannot open the desktop window: no display"), std::string::npos);
}

}  // namespace
}  // namespace zolt::testing
