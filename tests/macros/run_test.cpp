#include "macros/run.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "process.h"

namespace zolt {
namespace {

using namespace std::chrono_literals;

std::string shellQuote(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

std::optional<std::string> readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The file the command writes last (it writes to a temporary name and renames, so a file
// that exists is complete).
std::optional<std::string> waitForFile(const std::string& path,
                                       std::chrono::milliseconds limit = 10s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (auto text = readFile(path))
            return text;
        std::this_thread::sleep_for(5ms);
    }
    return std::nullopt;
}

// A command that writes `what` (shell words) to `file` atomically. `what` runs in a child
// of the shell, so /proc/$$ still describes the shell that was started.
std::string writeAtomically(const std::string& what, const std::string& file) {
    return "(" + what + ") > " + shellQuote(file + ".tmp") + "; mv " + shellQuote(file + ".tmp") +
           " " + shellQuote(file);
}

// True once the process is gone from /proc, that is, exited and reaped.
bool reapedWithin(pid_t pid, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    std::string proc = "/proc/" + std::to_string(pid);
    while (std::chrono::steady_clock::now() < deadline) {
        if (!std::filesystem::exists(proc))
            return true;
        std::this_thread::sleep_for(5ms);
    }
    return false;
}

std::string procState(pid_t pid) {
    auto status = readFile("/proc/" + std::to_string(pid) + "/status").value_or("");
    auto at = status.find("State:");
    return at == std::string::npos ? "gone" : status.substr(at, status.find('\n', at) - at);
}

TEST(RunShell, CommandRunsAndWritesAFile) {
    testing::TempDir dir;
    std::string out = dir.path() + "/out";
    ASSERT_TRUE(runShell(writeAtomically("echo hello; echo $0 \"$#\"", out)));
    EXPECT_EQ(waitForFile(out).value_or("timeout"), "hello\nsh 0\n");
}

TEST(RunShell, StdioIsDevNullAndNothingElseIsInherited) {
    testing::TempDir dir;
    // A descriptor the agent forgot to mark close-on-exec, and a signal it ignores.
    int devNull = open("/dev/null", O_RDONLY);
    int leaked = dup2(devNull, 200);
    close(devNull);
    ASSERT_EQ(leaked, 200);
    auto oldPipe = signal(SIGPIPE, SIG_IGN);

    std::string out = dir.path() + "/fds";
    Status st = runShell(writeAtomically(
        "readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2; ls /proc/$$/fd | tr '\\n' ' '; "
        "echo; grep -E '^(SigIgn|SigBlk)' /proc/$$/status",
        out));
    close(leaked);
    signal(SIGPIPE, oldPipe);
    ASSERT_TRUE(st) << st.error().message;

    auto text = waitForFile(out);
    ASSERT_TRUE(text);
    std::istringstream lines(*text);
    std::string line;
    for (int fd = 0; fd < 3; ++fd) {
        std::getline(lines, line);
        EXPECT_EQ(line, "/dev/null") << "fd " << fd;
    }
    std::getline(lines, line);
    EXPECT_EQ(line.find("200"), std::string::npos) << "open descriptors: " << line;
    // No standard signal blocked or ignored (glibc itself keeps its two internal real-time
    // signals ignored in a spawned child).
    int masks = 0;
    while (std::getline(lines, line)) {
        auto tab = line.find('\t');
        ASSERT_NE(tab, std::string::npos) << line;
        EXPECT_EQ(std::stoull(line.substr(tab + 1), nullptr, 16) & 0x7fffffffull, 0u) << line;
        ++masks;
    }
    EXPECT_EQ(masks, 2);
}

TEST(RunShell, RunsInANewSession) {
    testing::TempDir dir;
    std::string out = dir.path() + "/stat";
    ASSERT_TRUE(runShell(writeAtomically("cat /proc/$$/stat", out)));
    auto stat = waitForFile(out);
    ASSERT_TRUE(stat);
    // Fields after the command name: state, ppid, pgrp, session.
    std::istringstream fields(stat->substr(stat->rfind(')') + 2));
    std::string state;
    pid_t ppid = 0, pgrp = 0, session = 0;
    fields >> state >> ppid >> pgrp >> session;
    pid_t pid = std::stoi(*stat);
    EXPECT_EQ(ppid, getpid());
    EXPECT_EQ(session, pid);  // the shell leads its own session
    EXPECT_EQ(pgrp, pid);
    EXPECT_NE(session, getsid(0));
}

TEST(RunShell, ReturnsAtOnceAndLeavesNoZombie) {
    testing::TempDir dir;
    std::string pidFile = dir.path() + "/pid";
    auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(runShell(writeAtomically("echo $$", pidFile) + "; exec sleep 5"));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);  // did not wait for the sleep
    auto text = waitForFile(pidFile);
    ASSERT_TRUE(text);
    pid_t pid = std::stoi(*text);
    ASSERT_GT(pid, 1);
    EXPECT_EQ(kill(pid, 0), 0);  // still running
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    EXPECT_TRUE(reapedWithin(pid, 5s)) << procState(pid);

    // A command that ends by itself is reaped too.
    std::string quick = dir.path() + "/quick";
    ASSERT_TRUE(runShell(writeAtomically("echo $$", quick)));
    auto quickPid = waitForFile(quick);
    ASSERT_TRUE(quickPid);
    EXPECT_TRUE(reapedWithin(std::stoi(*quickPid), 5s)) << procState(std::stoi(*quickPid));
}

TEST(RunShell, ManyStartsAllReaped) {
    testing::TempDir dir;
    for (int i = 0; i < 20; ++i) {
        ASSERT_TRUE(runShell(writeAtomically("echo $$", dir.path() + "/p" + std::to_string(i))));
    }
    for (int i = 0; i < 20; ++i) {
        auto text = waitForFile(dir.path() + "/p" + std::to_string(i));
        ASSERT_TRUE(text) << i;
        EXPECT_TRUE(reapedWithin(std::stoi(*text), 5s)) << procState(std::stoi(*text));
    }
}

TEST(RunShell, FailuresAreErrors) {
    Status missing = startDetached("/nonexistent/zolt-shell", {"zolt-shell", "-c", "true"});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "start /nonexistent/zolt-shell: No such file or directory");

    testing::TempDir dir;
    std::string plain = dir.write("plain", "not a program");
    Status notExec = startDetached(plain, {"plain"});
    ASSERT_FALSE(notExec);
    EXPECT_EQ(notExec.error().message, "start " + plain + ": Permission denied");

    // The shell would run only the part before the NUL.
    std::string marker = dir.path() + "/marker";
    Status nul = runShell("touch " + shellQuote(marker) + std::string(1, '\0') + "; rm -rf /");
    ASSERT_FALSE(nul);
    EXPECT_EQ(nul.error().message, "command line contains a NUL byte");
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(StartRun, UsesTheStarterSetLast) {
    std::vector<std::string> seen;
    setRunStarter([&](const std::string& line) -> Status {
        seen.push_back(line);
        return fail("refused");
    });
    Status st = startRun("echo x");
    setRunStarter(nullptr);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message, "refused");
    EXPECT_EQ(seen, (std::vector<std::string>{"echo x"}));

    // Back to the platform's starter.
    testing::TempDir dir;
    std::string out = dir.path() + "/out";
    ASSERT_TRUE(startRun(writeAtomically("echo platform", out)));
    EXPECT_EQ(waitForFile(out).value_or("timeout"), "platform\n");
}

// How the Windows C runtime (CommandLineToArgvW) splits a command line: the rules the quoting
// must survive.
std::vector<std::string> splitWindowsArgs(const std::string& line) {
    std::vector<std::string> args;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t'))
            ++i;
        if (i == line.size())
            break;
        std::string arg;
        bool quoted = false;
        while (i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t'))) {
            std::size_t slashes = 0;
            while (i < line.size() && line[i] == '\\') {
                ++slashes;
                ++i;
            }
            if (i < line.size() && line[i] == '"') {
                arg.append(slashes / 2, '\\');
                if (slashes % 2 == 1) {
                    arg += '"';
                } else {
                    quoted = !quoted;
                }
                ++i;
            } else {
                arg.append(slashes, '\\');
                if (i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t')))
                    arg += line[i++];
            }
        }
        args.push_back(arg);
    }
    return args;
}

TEST(WindowsQuoting, Table) {
    struct Case {
        std::string arg, quoted;
    };
    const Case cases[] = {
        {"", R"("")"},
        {"dir", "dir"},
        {"notepad.exe", "notepad.exe"},
        {"echo hi", R"("echo hi")"},
        {"a\tb", "\"a\tb\""},
        {R"(say "hi")", R"("say \"hi\"")"},
        {R"(a"b)", R"(a\"b)"},
        {R"(C:\dir\)", R"(C:\dir\)"},
        {R"(C:\my dir\)", R"("C:\my dir\\")"},
        {R"(a\"b)", R"(a\\\"b)"},
        {R"(a\\"b c)", R"("a\\\\\"b c")"},
        {R"(\\server\share\x y)", R"("\\server\share\x y")"},
        {"start \"\" \"C:\\Program Files\\app.exe\"",
         R"("start \"\" \"C:\Program Files\app.exe\"")"},
        {"\u00e9t\u00e9 & echo ok", "\"\u00e9t\u00e9 & echo ok\""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(windowsQuoteArg(c.arg), c.quoted) << c.arg;
        EXPECT_EQ(windowsCommandLine(c.arg), "cmd.exe /C " + c.quoted) << c.arg;
    }
}

TEST(WindowsQuoting, RoundTripsThroughTheWindowsSplitter) {
    std::mt19937 rng(7);
    const char alphabet[] = {'a', ' ', '\t', '"', '\\', 'x'};
    for (int n = 0; n < 5000; ++n) {
        std::string arg;
        for (int len = rng() % 9; len > 0; --len)
            arg += alphabet[rng() % sizeof alphabet];
        auto args = splitWindowsArgs(windowsCommandLine(arg));
        ASSERT_EQ(args.size(), 3u) << arg;
        EXPECT_EQ(args[0], "cmd.exe");
        EXPECT_EQ(args[1], "/C");
        EXPECT_EQ(args[2], arg) << "[" << arg << "] -> [" << windowsQuoteArg(arg) << "]";
    }
}

}  // namespace
}  // namespace zolt
