// Play mode with -zipfile, run as the real program: the temporary panel folder exists while
// the command runs and is gone once the process has ended, whatever its exit status.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "process.h"
#include "zip_builder.h"

// POSIX leaves it to the program to declare this variable; play copies the inherited environment
// from it.
extern char** environ;

namespace zolt {
namespace {

namespace fs = std::filesystem;
using testing::file;
using testing::TempDir;

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// A status of -1 means that the agent was never started. Otherwise it is the exit status, or 128
// plus the signal number.
struct PlayRun {
    int status = -1;
    std::string log;
    bool sawFolder = false;  // a panel folder with its website was seen while running
};

class PlayZipTest : public ::testing::Test {
  protected:
    // The paths below are built from this folder, so it has to be declared before them.
    TempDir work;
    std::string tmp = work.path() + "/tmp";
    std::string zipPath = work.path() + "/panel.zip";

    void SetUp() override {
        fs::create_directory(tmp);
        // macro1 pauses so the running process can be watched; macro2 pauses, then needs
        // a display that the test does not give it.
        writePanel(R"({"fileid":{"value":"abc"},
                       "macro1":{"value":"-2","description":"wait"},
                       "macro2":{"value":"-1a","description":"wait then type"},
                       "run1":{"value":"true","description":"nothing"}})");
    }

    // Replaces the zip with one that differs in the macro file alone, so a test can swap the
    // macros while the start page and conf stay valid.
    void writePanel(const std::string& macros) {
        testing::writeZip(zipPath, {file("site/index.html", "<html></html>"),
                                    file("site/panel.conf", R"({"htmlname":"index.html"})"),
                                    file("site/macros.json", macros)});
    }

    // Requires the start page as well as the folder, so a folder that is still being filled does
    // not count. The agent may delete the folder during the check; exists then reports through the
    // error code and does not throw.
    bool panelFolderPresent() const {
        std::error_code ec;
        for (auto& e : fs::directory_iterator(tmp, ec))
            if (e.path().filename().string().starts_with("quenmora-zolt-") &&
                fs::exists(e.path() / "site" / "index.html", ec))
                return true;
        return false;
    }

    // Starts the agent with TMPDIR pointing at the test's folder and no display, and
    // watches the folder until the process ends.
    PlayRun play(const std::vector<std::string>& args) {
        // Owns the argument strings; argv merely points into them, so the list must be complete
        // before the first pointer is taken.
        std::vector<std::string> argStore{ZOLT_AGENT_BINARY};
        argStore.insert(argStore.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : argStore)
            argv.push_back(a.data());
        // posix_spawn finds the end of the list by this null pointer, and the same holds for envp.
        argv.push_back(nullptr);

        // These three replace the inherited values, which the loop below skips, so the agent does
        // not see two entries for one name. The empty DISPLAY is what makes a typing macro fail.
        std::vector<std::string> envStore{"TMPDIR=" + tmp, "DISPLAY=", "PATH=/usr/bin:/bin"};
        for (char** e = environ; *e; ++e) {
            std::string_view kv = *e;
            if (!kv.starts_with("TMPDIR=") && !kv.starts_with("DISPLAY=") &&
                !kv.starts_with("PATH="))
                envStore.emplace_back(kv);
        }
        // Built once envStore has stopped growing: a later emplace_back could move the strings and
        // leave these pointers dangling.
        std::vector<char*> envp;
        for (auto& e : envStore)
            envp.push_back(e.data());
        envp.push_back(nullptr);

        // Kept outside tmp, or the log itself would make tmpIsEmpty false.
        const std::string logPath = work.path() + "/stderr.log";
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        // Truncates, so a second play in the same test reads its own output and not that of the
        // run before.
        posix_spawn_file_actions_addopen(&fa, 2, logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
        pid_t pid = -1;
        // Returns the error number directly and leaves errno out of it, so rc is what gets
        // reported.
        int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&fa);
        PlayRun run;
        if (rc != 0) {
            ADD_FAILURE() << "spawn failed: " << rc;
            return run;
        }
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        int st = 0;
        // The folder is visible just while the agent runs, so this polls every 5 ms where a
        // blocking wait would see nothing. The macros pause to give the polling time to catch it.
        for (;;) {
            // With WNOHANG the call returns 0 while the process is still running, and its pid once
            // it has ended and been reaped.
            pid_t done = waitpid(pid, &st, WNOHANG);
            if (done == pid)
                break;
            if (!run.sawFolder && panelFolderPresent())
                run.sawFolder = true;
            if (std::chrono::steady_clock::now() > deadline) {
                kill(pid, SIGKILL);
                // Waits for the killed process so that no zombie remains and st is filled in for
                // the status below.
                waitpid(pid, &st, 0);
                ADD_FAILURE() << "agent did not end";
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        // An exit with 1 gives 1; a process ended by SIGKILL, signal 9, gives 137.
        run.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        // Read after the process has ended, so the log is complete.
        run.log = slurp(logPath);
        return run;
    }

    bool tmpIsEmpty() const { return fs::is_empty(tmp); }
};

TEST_F(PlayZipTest, FolderLivesWhileTheCommandRunsAndGoesAfterSuccess) {
    PlayRun run = play({"-play", "macro:1", "-zipfile", zipPath});
    EXPECT_EQ(run.status, 0) << run.log;
    EXPECT_TRUE(run.sawFolder) << run.log;
    EXPECT_NE(run.log.find("website root " + tmp + "/quenmora-zolt-"), std::string::npos)
        << run.log;
    EXPECT_NE(run.log.find("start page index.html"), std::string::npos) << run.log;
    EXPECT_NE(run.log.find("OK macro:1 wait"), std::string::npos) << run.log;
    EXPECT_TRUE(tmpIsEmpty());
}

// macro:2 pauses before it fails, so its folder can be observed. macro:99 is unknown and has no
// pause; the folder may come and go between two polls, so sawFolder is not checked for it.
TEST_F(PlayZipTest, FolderGoesAfterAFailedCommand) {
    PlayRun run = play({"-play", "macro:2", "-zipfile", zipPath});
    EXPECT_EQ(run.status, 1) << run.log;
    EXPECT_TRUE(run.sawFolder) << run.log;
    EXPECT_NE(run.log.find("ERR "), std::string::npos) << run.log;
    EXPECT_TRUE(tmpIsEmpty());

    run = play({"-play", "macro:99", "-zipfile", zipPath});
    EXPECT_EQ(run.status, 1) << run.log;
    EXPECT_NE(run.log.find("ERR unknown macro:99"), std::string::npos) << run.log;
    EXPECT_TRUE(tmpIsEmpty());
}

TEST_F(PlayZipTest, NothingRemainsAfterAFailedOpening) {
    const std::string override = work.write("override.json",
                                            R"({"fileid":{"value":"ovr"},
                                                "run7":{"value":"true","description":"mine"}})");
    struct Case {
        std::string label;
        std::vector<std::string> args;
        std::string err;
    };
    std::ofstream(work.path() + "/junk.zip") << "junk";
    const Case cases[] = {
        {"not a zip",
         {"-play", "run:1", "-zipfile", work.path() + "/junk.zip"},
         "zip file: not a zip archive"},
        {"override missing",
         {"-play", "run:1", "-zipfile", zipPath, "-macrofile", work.path() + "/none.json"},
         work.path() + "/none.json"},
    };
    for (const Case& c : cases) {
        PlayRun run = play(c.args);
        EXPECT_EQ(run.status, 1) << c.label << "\n" << run.log;
        // Both texts must be in the log, the cause first and the general line about -play after
        // it, since that line alone would not tell the user which file failed. If the cause is
        // missing, err is npos, the largest value, and the order check fails as well.
        std::size_t err = run.log.find(c.err);
        std::size_t needs = run.log.find("-play needs -macrofile or -zipfile");
        EXPECT_NE(err, std::string::npos) << c.label << "\n" << run.log;
        EXPECT_NE(needs, std::string::npos) << c.label << "\n" << run.log;
        EXPECT_LT(err, needs) << c.label;
        EXPECT_TRUE(tmpIsEmpty()) << c.label;
    }

    // The zip's own macro file must be valid even when it is overridden.
    writePanel(R"({"fileid":{"value":"abc"}})");
    // run:7 exists in the override, so the command itself would be valid; the run still has to
    // fail on the zip's file, which has a fileid but no entries.
    PlayRun run = play({"-play", "run:7", "-zipfile", zipPath, "-macrofile", override});
    EXPECT_EQ(run.status, 1) << run.log;
    EXPECT_NE(run.log.find("macro file has no macro or run entries"), std::string::npos) << run.log;
    EXPECT_TRUE(tmpIsEmpty());
}

// The zip has no run7, so an OK for run:7 can come from the override alone, and the logged file id
// confirms which file is in use.
TEST_F(PlayZipTest, OverrideReplacesTheZipsMacroFile) {
    const std::string override = work.write("override.json",
                                            R"({"fileid":{"value":"ovr"},
                                                "run7":{"value":"true","description":"mine"}})");
    PlayRun run = play({"-play", "run:7", "-zipfile", zipPath, "-macrofile", override, "-dry-run"});
    EXPECT_EQ(run.status, 0) << run.log;
    EXPECT_NE(run.log.find("macro file " + override + " overrides the one in the zip"),
              std::string::npos)
        << run.log;
    EXPECT_NE(run.log.find("file id ovr"), std::string::npos) << run.log;
    EXPECT_NE(run.log.find("OK run:7 mine"), std::string::npos) << run.log;
    EXPECT_TRUE(tmpIsEmpty());
}

}  // namespace
}  // namespace zolt
