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

// What cmd.exe runs for its command line, by the rule "cmd /?" documents for /S: after /C
// and the blanks that follow it, a leading quote is stripped and so is the last quote of the
// line, any text after that quote kept. Nullopt when the line has no /S /C.
std::optional<std::string> cmdRuns(const std::string& line) {
    const std::string head = "cmd.exe /S /C";
    if (!line.starts_with(head))
        return std::nullopt;
    std::string rest = line.substr(head.size());
    std::size_t start = rest.find_first_not_of(" \t");
    rest = start == std::string::npos ? "" : rest.substr(start);
    if (rest.empty() || rest.front() != '"')
        return rest;
    rest.erase(0, 1);
    if (std::size_t last = rest.rfind('"'); last != std::string::npos)
        rest.erase(last, 1);
    return rest;
}

TEST(WindowsCommandLine, CmdRunsTheLineUnchanged) {
    // Lines that the argument-splitter rules (backslash escapes) would have mangled for cmd.
    const std::string lines[] = {
        "start \"\" \"C:\\Program Files\\app.exe\"",
        "\"C:\\my dir\\tool.exe\" \"arg with \\\"quote\\\"\"",
        R"(echo "unbalanced)",
        R"(echo trailing quote")",
        R"(C:\dir\ & echo "a\\" ^& %PATH%)",
        "notepad.exe",
        "\u00e9t\u00e9 & echo ok\t",
        R"("")",
    };
    for (const std::string& line : lines) {
        EXPECT_EQ(windowsCommandLine(line), "cmd.exe /S /C \"" + line + "\"") << line;
        EXPECT_EQ(cmdRuns(windowsCommandLine(line)), line) << line;
    }
    std::mt19937 rng(7);
    const char alphabet[] = {'a', ' ', '\t', '"', '\\', '&', '^', '%'};
    for (int n = 0; n < 5000; ++n) {
        std::string line;
        for (int len = rng() % 12; len > 0; --len)
            line += alphabet[rng() % sizeof alphabet];
        ASSERT_EQ(cmdRuns(windowsCommandLine(line)), line) << "[" << line << "]";
    }
}

}  // namespace
}  // namespace zolt
