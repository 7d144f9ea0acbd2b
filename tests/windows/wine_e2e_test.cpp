// The Windows agent under Wine, driven from Linux over 127.0.0.1: the same replies to line
// and WebSocket commands as the Linux agent gives, its website (plain and TLS) through curl
// with the Windows path tricks refused, a run entry through cmd.exe, Ctrl+C and the exit
// statuses of play mode. scripts/test-windows runs it inside a private network namespace,
// with a fresh Wine prefix and a private X display in the environment.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../bundle/zip_builder.h"
#include "../listen/test_client.h"
#include "agent_process.h"
#include "process.h"

namespace zolt {
namespace {

namespace fs = std::filesystem;
using testing::AgentProcess;

// An unset variable reads as an empty string, so callers test both cases with empty() and no
// string is built from a null pointer.
std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

// The Windows build folder and Wine, which the harness names.
std::string windowsAgent() {
    // With the variable unset this is "/quenmora-zolt-agent.exe", which is why SetUp checks the
    // variable before it checks the file.
    return env("ZOLT_WINDOWS_BUILD") + "/quenmora-zolt-agent.exe";
}

std::string wine() {
    std::string w = env("ZOLT_WINE");
    return w.empty() ? "/usr/bin/wine" : w;
}

// Where a Windows path of the Wine prefix lives on Linux: drive C is $WINEPREFIX/drive_c.
std::string unixPathOf(std::string windowsPath) {
    // The console stream is in text mode on Windows: lines end in CR LF.
    while (!windowsPath.empty() && (windowsPath.back() == '\r' || windowsPath.back() == ' '))
        windowsPath.pop_back();
    // Slashes are turned before the drive letter is looked at, so what follows the drive can be
    // appended to a Linux path as it is.
    for (char& c : windowsPath)
        if (c == '\\')
            c = '/';
    if (windowsPath.size() > 2 && (windowsPath[0] == 'C' || windowsPath[0] == 'c') &&
        windowsPath[1] == ':')
        return env("WINEPREFIX") + "/drive_c" + windowsPath.substr(2);
    // Drive Z is the Linux root, so only the letter and colon go: "Z:/tmp/a" is "/tmp/a".
    if (windowsPath.size() > 2 && (windowsPath[0] == 'Z' || windowsPath[0] == 'z') &&
        windowsPath[1] == ':')
        return windowsPath.substr(2);
    return windowsPath;
}

// A line command's answer.
std::string lineReply(int port, const std::string& command) {
    // Every command gets a connection of its own, so no leftover bytes of an earlier answer can be
    // taken for this one.
    testing::Client c(port);
    if (!c.connected() || !c.send(command + "\n"))
        return "no connection";
    std::string got;
    // The deadline is looked at between reads only; a read begun just before it may still run past
    // it.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (got.find('\n') == std::string::npos && std::chrono::steady_clock::now() < until) {
        std::string part = c.readAtLeast(1, std::chrono::seconds(20));
        // Nothing read means that no more is coming, so the caller gets what has arrived so far,
        // perhaps an empty string.
        if (part.empty())
            break;
        got += part;
    }
    return got;
}

// A WebSocket command's answer (one text frame), over the listener's /echo.
std::string socketReply(int port, const std::string& command) {
    testing::Client c(port);
    std::string upgrade = testing::upgradeRequest();
    if (!c.connected() || !c.send(upgrade))
        return "no connection";
    std::string head = c.readAtLeast(testing::expected101().size(), std::chrono::seconds(20));
    if (head.rfind("HTTP/1.1 101", 0) != 0)
        return "no upgrade: " + head;
    // What was read beyond the 101 response is already the start of the answer's frame and must be
    // kept, or the length below would be taken from the wrong byte.
    std::string rest = head.substr(testing::expected101().size());
    // 1 is the WebSocket opcode of a text frame.
    if (!c.send(testing::clientFrame(1, command)))
        return "send failed";
    // An unmasked server frame: two header bytes (lengths below 126 here), then the text.
    while (rest.size() < 2)
        rest += c.readAtLeast(1, std::chrono::seconds(20));
    // The low seven bits hold the length: a second byte of 0x05 means five bytes of text. The
    // values 126 and 127 would announce a longer length field, which is not read here.
    std::size_t len = static_cast<unsigned char>(rest[1]) & 0x7f;
    while (rest.size() < 2 + len) {
        std::string part = c.readAtLeast(1, std::chrono::seconds(20));
        if (part.empty())
            break;
        rest += part;
    }
    // substr stops at the end of the data, so a frame cut short yields the part of its text that
    // came.
    return rest.substr(2, len);
}

// Fetches `url` with curl, throws the body away and returns the HTTP status. Without any HTTP
// response curl prints 000, which becomes 0; the TLS test relies on that. --path-as-is keeps curl
// from tidying up the path before it is sent.
int httpStatus(const std::string& url, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args{"-s",           "-o",         "/dev/null", "-w",
                                  "%{http_code}", "--max-time", "20",        "--path-as-is"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(url);
    // The outer limit is longer than curl's own 20 s, so a stalled request normally ends through
    // curl, with its status text printed.
    auto r = testing::runProcess("/usr/bin/curl", args, {}, std::chrono::seconds(30));
    return std::atoi(r.out.c_str());
}

// Checks the environment and builds the panels and command lines; the tests start the agents
// themselves, as local variables. Those are destroyed before the fixture's members, so `work`
// outlives every process that uses files in it. The Wine prefix comes from the environment and is
// shared by the cases of a run.
class WineAgent : public ::testing::Test {
  protected:
    void SetUp() override {
        // A failed ASSERT in SetUp keeps the test body from running, so the tests can use these
        // variables without checking them again.
        ASSERT_FALSE(env("ZOLT_WINDOWS_BUILD").empty()) << "ZOLT_WINDOWS_BUILD is not set";
        ASSERT_TRUE(fs::exists(windowsAgent())) << windowsAgent();
        ASSERT_FALSE(env("WINEPREFIX").empty()) << "WINEPREFIX is not set";
    }

    // A panel zip: the demo panel's files, a run entry that writes `marker`, and TLS when
    // asked.
    std::string panelZip(bool ssl, std::string marker) {
        // Inside a JSON string a backslash and a quote are escaped.
        for (std::size_t i = 0; i < marker.size(); ++i)
            if (marker[i] == '\\' || marker[i] == '"')
                marker.insert(i++, 1, '\\');
        // The marker is escaped by now: "Z:\a" in quotes has become \"Z:\\a\", and the JSON parser
        // turns it back. The entry's command is then: echo ran> "Z:\a"
        std::string macros = R"({"fileid": {"value": "demo"},
  "DefaultKeyHoldTimer": {"value": "60"}, "DefaultKeyDelayTimer": {"value": "30"},
  "macro1": {"value": "e"}, "macro2": {"value": "+1{SPACE}"},
  "run1": {"value": "echo ran> )" +
                             marker + R"("}})";
        std::string conf =
            ssl ? R"({"htmlname":"index.html","ssl":"enabled"})" : R"({"htmlname":"index.html"})";
        std::string path = work.path() + (ssl ? "/tls-panel.zip" : "/panel.zip");
        // longer-name.txt has a base name of more than eight characters, so the request for
        // LONGER~1.TXT in the website test has a file it could stand for.
        testing::writeZip(
            path, {testing::folder("site"), testing::file("site/index.html", "<p>panel</p>"),
                   testing::file("site/site.conf", conf), testing::file("site/macros.json", macros),
                   testing::file("site/longer-name.txt", "text")});
        return path;
    }

    // The argument list is for Wine, so the Windows program itself comes first and the zip is
    // named through drive Z. Tests that need a command run or keys pressed must pass dryRun =
    // false.
    std::vector<std::string> agentArgs(const std::string& zip, int listen, int web,
                                       bool dryRun = true) {
        std::vector<std::string> a{windowsAgent(), "-headless",        "-zipfile",
                                   "Z:" + zip,     "-listen",          std::to_string(listen),
                                   "-webport",     std::to_string(web)};
        if (dryRun)
            a.push_back("-dry-run");
        return a;
    }

    testing::TempDir work;
};

TEST_F(WineAgent, CommandsGetTheSameRepliesAsOnLinux) {
    std::string zip = panelZip(false, "Z:" + work.path() + "/unused.txt");
    int lp = testing::freePort(), wp = testing::freePort();
    AgentProcess win(wine(), agentArgs(zip, lp, wp), {});
    // The agent's "tablet link" line is the sign that it is up; a start under Wine gets 60 s.
    ASSERT_TRUE(win.waitFor("tablet link", std::chrono::seconds(60))) << win.err();

    // Both agents run at once on the same loopback address, so the Linux one needs its own pair of
    // ports.
    int llp = testing::freePort(), lwp = testing::freePort();
    AgentProcess lin(ZOLT_AGENT_BINARY,
                     {"-headless", "-dry-run", "-zipfile", zip, "-listen", std::to_string(llp),
                      "-webport", std::to_string(lwp)},
                     {});
    ASSERT_TRUE(lin.waitFor("tablet link")) << lin.err();

    // Besides a macro that exists, with and without the panel's id, these ask for a macro number
    // and a run entry the panel lacks, another panel's id, an unknown word and a macro without a
    // number.
    const char* commands[] = {
        "macro:1", "fileid:demo_macro:2", "macro:99", "fileid:other_macro:1", "nonsense",
        "macro:",  "fileid:demo_run:7"};
    for (const char* c : commands) {
        SCOPED_TRACE(c);
        std::string linux = lineReply(llp, c);
        // Without this check two agents that both stayed silent would count as agreeing.
        EXPECT_FALSE(linux.empty());
        EXPECT_EQ(lineReply(lp, c), linux);
        EXPECT_EQ(socketReply(lp, c), socketReply(llp, c));
    }
    win.signal(SIGINT);
    lin.signal(SIGINT);
    EXPECT_EQ(win.wait(std::chrono::seconds(30)), 0) << win.err();
    EXPECT_EQ(lin.wait(), 0);
}

TEST_F(WineAgent, RunEntryStartsThroughCmdAndCtrlCLeavesNoPanelFolder) {
    // A folder with a space: cmd.exe /S /C keeps the quotes inside the line.
    fs::create_directory(work.path() + "/with space");
    // One file under two names: `marker` is what this test reads on Linux, windowsMarker what
    // cmd.exe writes to.
    std::string marker = work.path() + "/with space/ran.txt";
    std::string windowsMarker = "Z:" + marker;
    for (char& c : windowsMarker)
        if (c == '/')
            c = '\\';
    // The quotes are part of the command, because the path has a space; panelZip escapes them for
    // the JSON.
    std::string zip = panelZip(false, "\"" + windowsMarker + "\"");
    int lp = testing::freePort(), wp = testing::freePort();
    AgentProcess win(wine(), agentArgs(zip, lp, wp, false), {});
    ASSERT_TRUE(win.waitFor("tablet link", std::chrono::seconds(60))) << win.err();
    std::string root = unixPathOf(win.lineAfter("website root "));
    // The folder has to exist now, or its absence at the end would prove nothing.
    ASSERT_TRUE(fs::exists(root)) << root << "\n" << win.err();

    std::string reply = lineReply(lp, "fileid:demo_run:1");
    EXPECT_EQ(reply.rfind("OK", 0), 0u) << reply;
    // cmd.exe makes the file, then writes it.
    std::string text;
    EXPECT_TRUE(testing::eventually(
        [&] {
            // The file is opened afresh on each poll. Until it exists the stream yields nothing
            // and `text` is empty; only the start is compared, so the line end that echo adds does
            // not matter.
            std::ifstream in(marker);
            text.assign(std::istreambuf_iterator<char>(in), {});
            return text.starts_with("ran");
        },
        std::chrono::seconds(30)))
        << text << "\n"
        << win.err();

    win.signal(SIGINT);
    EXPECT_EQ(win.wait(std::chrono::seconds(30)), 0) << win.err();
    // The parent is checked, so the folder around the website root has to be gone too, not just
    // the root.
    EXPECT_FALSE(fs::exists(fs::path(root).parent_path())) << root;
}

TEST_F(WineAgent, WebsiteServesThePanelAndRefusesWindowsPathTricks) {
    std::string zip = panelZip(false, "Z:" + work.path() + "/unused.txt");
    int lp = testing::freePort(), wp = testing::freePort();
    AgentProcess win(wine(), agentArgs(zip, lp, wp), {});
    ASSERT_TRUE(win.waitFor("tablet link", std::chrono::seconds(60))) << win.err();
    std::string root = unixPathOf(win.lineAfter("website root "));
    // Links planted in the root from outside (Wine shows a Unix symlink as a plain folder
    // or file): the real path gives them away.
    fs::create_directory(work.path() + "/outside");
    std::ofstream(work.path() + "/outside/secret.txt") << "secret";
    // The links can be planted only now, since the root folder is known once the agent has
    // unpacked the panel.
    fs::create_directory_symlink(work.path() + "/outside", root + "/out");
    fs::create_symlink(work.path() + "/outside/secret.txt", root + "/secret.txt");

    std::string base = "http://127.0.0.1:" + std::to_string(wp);
    // These two requests show that the server answers, so the refusals below are not those of a
    // broken site.
    EXPECT_EQ(httpStatus(base + "/"), 200);
    EXPECT_EQ(httpStatus(base + "/macros.json"), 200);  // as on Linux
    // Stream suffixes, trailing dots and spaces, changed case, a short name, encoded backslashes
    // (%5c), a device name and the two planted links. Most of them name a file that is there, so a
    // lax path check would answer 200.
    const char* tricks[] = {"/index.html::$DATA", "/INDEX.HTML.",   "/index.html%20",
                            "/index.html.",       "/INDEX.HTML",    "/LONGER~1.TXT",
                            "/index.html%5c",     "/%5cindex.html", "/CON",
                            "/out/secret.txt",    "/secret.txt",    "/site.conf::$DATA"};
    for (const char* t : tricks) {
        SCOPED_TRACE(t);
        int s = httpStatus(base + t);
        // A server that gave no response would count as 0 and fail here, so a crash is not
        // mistaken for a refusal.
        EXPECT_TRUE(s == 404 || s == 400) << s;
    }
    win.signal(SIGINT);
    EXPECT_EQ(win.wait(std::chrono::seconds(30)), 0) << win.err();
}

TEST_F(WineAgent, TlsPanelIsServedOverHttps) {
    std::string zip = panelZip(true, "Z:" + work.path() + "/unused.txt");
    int lp = testing::freePort(), wp = testing::freePort();
    // The certificate goes to the prefix's own AppData.
    AgentProcess win(wine(), agentArgs(zip, lp, wp), {});
    ASSERT_TRUE(win.waitFor("tablet link", std::chrono::seconds(90))) << win.err();
    std::string base = "https://127.0.0.1:" + std::to_string(wp);
    // -k makes curl accept a certificate that it cannot verify.
    EXPECT_EQ(httpStatus(base + "/", {"-k"}), 200) << win.err();
    EXPECT_EQ(httpStatus(base + "/index.html::$DATA", {"-k"}), 404);
    // Plain HTTP to the TLS port must bring no HTTP response at all, not even an error page.
    EXPECT_EQ(httpStatus("http://127.0.0.1:" + std::to_string(wp) + "/"), 0);
    win.signal(SIGINT);
    EXPECT_EQ(win.wait(std::chrono::seconds(30)), 0) << win.err();
}

// The keys of macros that a Linux client asked for, as a Win32 window of the same Wine desktop
// sees them: in order, through the low-level keyboard hook and the window's messages, each
// held at least as long as the macro says.
TEST_F(WineAgent, SendInputPressesTheAskedKeysWithTheirHolds) {
    std::string receiver = env("ZOLT_RECEIVER");
    ASSERT_TRUE(fs::exists(receiver)) << "ZOLT_RECEIVER names no receiver.exe: " << receiver;
    std::string log = work.path() + "/receiver.log";
    std::string winLog = "Z:" + log;
    for (char& c : winLog)
        if (c == '/')
            c = '\\';
    // The receiver ends by itself after 120000 ms, should the test not get to stop it.
    AgentProcess window(wine(), {receiver, winLog, "120000"}, {});
    // The receiver logs "ready" after it has set its hook and shown its window, so waiting for it
    // before the agent starts means that no key press is missed.
    ASSERT_TRUE(testing::eventually(
        [&] {
            std::ifstream in(log);
            std::string t((std::istreambuf_iterator<char>(in)), {});
            return t.find(" ready") != std::string::npos;
        },
        std::chrono::seconds(60)))
        << window.err();

    std::string macros = R"({"fileid": {"value": "keys"},
  "DefaultKeyHoldTimer": {"value": "20"}, "DefaultKeyDelayTimer": {"value": "10"},
  "macro1": {"value": "abc"}, "macro2": {"value": "+1{SPACE}"}})";
    std::string zip = work.path() + "/keys.zip";
    testing::writeZip(zip, {testing::folder("site"), testing::file("site/index.html", "<p>"),
                            testing::file("site/site.conf", R"({"htmlname":"index.html"})"),
                            testing::file("site/macros.json", macros)});
    int lp = testing::freePort(), wp = testing::freePort();
    // No dry run here: the keys must really be sent.
    AgentProcess win(wine(), agentArgs(zip, lp, wp, false), {});
    ASSERT_TRUE(win.waitFor("tablet link", std::chrono::seconds(60))) << win.err();
    // Macro 1 is asked for once on each kind of connection, then macro 2: 3 + 3 + 1 = 7 key
    // presses in all.
    EXPECT_EQ(lineReply(lp, "fileid:keys_macro:1").rfind("OK macro:1", 0), 0u);
    EXPECT_EQ(socketReply(lp, "fileid:keys_macro:1").rfind("OK macro:1", 0), 0u);
    EXPECT_EQ(lineReply(lp, "macro:2").rfind("OK macro:2", 0), 0u);
    win.signal(SIGINT);
    EXPECT_EQ(win.wait(std::chrono::seconds(30)), 0) << win.err();
    // The receiver writes each line out as it is made, so stopping it this way loses none of the
    // log. Its exit status is not checked.
    window.signal(SIGINT);
    window.wait(std::chrono::seconds(10));

    // "<us> hook down vk=41 ..." and "<us> msg keydown vk=41 ...".
    struct Event {
        double us;
        std::string what, vk;
    };
    std::vector<Event> hook;
    std::vector<std::string> messages;
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        Event e;
        std::string kind;
        // "1500 hook down vk=41 ..." gives us = 1500, kind = "hook", what = "down" and vk =
        // "vk=41". Lines with fewer words, such as "ready", leave the rest empty and match neither
        // branch below; character messages are passed over as well.
        words >> e.us >> kind >> e.what >> e.vk;
        if (kind == "hook")
            hook.push_back(e);
        else if (kind == "msg" && (e.what == "keydown" || e.what == "keyup"))
            messages.push_back(e.what + " " + e.vk);
    }
    // Key codes are in hex: 41 to 43 are A to C and 20 is the space bar. The second number is the
    // least hold in milliseconds: 20 is the panel's DefaultKeyHoldTimer, 1000 the hold of macro 2.
    const std::vector<std::pair<std::string, double>> asked = {
        {"vk=41", 20}, {"vk=42", 20}, {"vk=43", 20},  {"vk=41", 20},
        {"vk=42", 20}, {"vk=43", 20}, {"vk=20", 1000}};
    std::vector<std::string> expectedHook, expectedMessages;
    for (const auto& [vk, ms] : asked) {
        expectedHook.push_back("down " + vk);
        expectedHook.push_back("up " + vk);
        expectedMessages.push_back("keydown " + vk);
        expectedMessages.push_back("keyup " + vk);
    }
    std::vector<std::string> gotHook;
    for (const Event& e : hook)
        gotHook.push_back(e.what + " " + e.vk);
    // This has to stop the test on a mismatch: the loop below takes two hook events for each
    // press, down then up, and would otherwise read past the end or pair the wrong ones.
    ASSERT_EQ(gotHook, expectedHook);
    EXPECT_EQ(messages, expectedMessages);
    for (std::size_t i = 0; i < asked.size(); ++i) {
        // Press i is at 2i and 2i + 1, so the last one, i = 6, uses events 12 and 13. Microseconds
        // divided by 1000 give milliseconds.
        double held = (hook[2 * i + 1].us - hook[2 * i].us) / 1000;
        // One millisecond of slack, so the space bar must be held for at least 999 ms. There is no
        // upper limit, so a slow machine does not fail the test.
        EXPECT_GE(held, asked[i].second - 1) << asked[i].first;
    }
}

TEST_F(WineAgent, PlayModeExitStatusesMatchLinux) {
    std::string macros = work.write("m.json", R"({"macro1": {"value": "e"}})");
    struct Case {
        std::vector<std::string> args;
    };
    // M stands for the macro file and MISSING for a path where no file is made; the loop puts in
    // the real paths. The cases are a macro that exists, one that does not, a missing file, no
    // file option at all and an unknown option.
    const Case cases[] = {
        {{"-play", "macro:1", "-macrofile", "M", "-dry-run"}},
        {{"-play", "macro:9", "-macrofile", "M", "-dry-run"}},
        {{"-play", "macro:1", "-macrofile", "MISSING", "-dry-run"}},
        {{"-play", "macro:1"}},
        {{"-no-such-option"}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> lin, win{windowsAgent()};
        for (const std::string& a : c.args) {
            std::string v = a == "M" ? macros : a == "MISSING" ? work.path() + "/none.json" : a;
            lin.push_back(v);
            // Only the file paths get the drive prefix; the other arguments must be the same for
            // both programs.
            win.push_back(a == "M" || a == "MISSING" ? "Z:" + v : v);
        }
        SCOPED_TRACE(c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : ""));
        auto l = testing::runProcess(ZOLT_AGENT_BINARY, lin);
        auto w = testing::runProcess(wine(), win, {}, std::chrono::seconds(60));
        // The Linux agent's status is the expected value, so no number is fixed here.
        EXPECT_EQ(w.status, l.status) << w.err;
    }
}

}  // namespace
}  // namespace zolt
