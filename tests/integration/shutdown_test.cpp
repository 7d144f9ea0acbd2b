// The agent process stopped by a signal while it plays, under a private Xvfb whose raw
// events show what really reached the server: every key it pressed is released before it
// exits, no queued macro starts playing, and play mode removes its panel folder.
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>

#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../listen/test_client.h"
#include "agent_process.h"
#include "process.h"
#include "xserver.h"

namespace zolt {
namespace {

using namespace std::chrono_literals;
using testing::AgentProcess;
using testing::XDeviceEvent;
using testing::XObserver;
using testing::XServer;

// Presses minus releases per keysym (0 everywhere when every press was released), and the
// number of presses.
struct KeyBalance {
    std::map<std::string, int> held;
    int presses = 0;
};

KeyBalance balance(const std::vector<XDeviceEvent>& events) {
    KeyBalance b;
    for (const auto& e : events) {
        if (e.kind == XDeviceEvent::Kind::keyPress) {
            ++b.held[e.keysym];
            ++b.presses;
        } else if (e.kind == XDeviceEvent::Kind::keyRelease) {
            --b.held[e.keysym];
        }
    }
    return b;
}

bool allReleased(const KeyBalance& b) {
    for (const auto& [sym, n] : b.held)
        if (n != 0)
            return false;
    return true;
}

std::string describe(const XObserver& obs) {
    std::string out;
    for (const auto& t : obs.texts())
        out += t + "\n";
    return out;
}

int countOf(const std::string& text, const std::string& part) {
    int n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

std::size_t entriesIn(const std::string& dir) {
    std::size_t n = 0;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            n += std::string(e->d_name) != "." && std::string(e->d_name) != "..";
        closedir(d);
    }
    return n;
}

// Macro 1 holds SPACE for a minute; macro 2 taps "a" with a hold of 300 ms.
const std::string macros = R"({"fileid": {"value": "stop"},
    "DefaultKeyHoldTimer": {"value": "300"}, "DefaultKeyDelayTimer": {"value": "0"},
    "macro1": {"value": "+60{SPACE}", "description": "hold space"},
    "macro2": {"value": "a", "description": "tap a"}})";

class ShutdownTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(XServer::available()) << "Xvfb is not on PATH (CI installs xvfb)";
        auto server = XServer::start();
        ASSERT_TRUE(server) << server.error().message;
        x = std::move(*server);
        auto obs = XObserver::start(x->display());
        ASSERT_TRUE(obs) << obs.error().message;
        observer = std::move(*obs);
        macroFile = work.write("macros.json", macros);
    }

    std::vector<std::string> env() const {
        return {"DISPLAY=" + x->display(), "TMPDIR=" + tmp.path(),
                "XDG_CONFIG_HOME=" + config.path()};
    }

    // The agent hosting the macro file headless on a free port, ready for commands.
    std::unique_ptr<AgentProcess> startHeadless() {
        for (int attempt = 0; attempt < 3; ++attempt) {
            port = testing::freePort();
            auto agent = std::make_unique<AgentProcess>(
                ZOLT_AGENT_BINARY,
                std::vector<std::string>{"-headless", "-macrofile", macroFile, "-listen",
                                         std::to_string(port)},
                env());
            if (agent->waitFor("listening for the client on "))
                return agent;
            if (agent->err().find("in use") == std::string::npos) {
                ADD_FAILURE() << agent->err();
                return nullptr;
            }
        }
        ADD_FAILURE() << "no free port";
        return nullptr;
    }

    // Waits for the X server to have seen a press of `keysym`.
    bool waitForPress(const std::string& keysym, AgentProcess& agent) {
        for (;;) {
            for (const auto& e : observer->events())
                if (e.kind == XDeviceEvent::Kind::keyPress && e.keysym == keysym)
                    return true;
            if (agent.exited())
                return false;
            std::this_thread::sleep_for(2ms);
        }
    }

    // The observer's view once the events the agent sent before it exited have arrived (the
    // observer may lag behind the server on a busy machine): waits until every press has its
    // release, or long enough to know that one never comes.
    KeyBalance settled() {
        auto until = std::chrono::steady_clock::now() + 10s;
        KeyBalance b = balance(observer->events());
        while (!allReleased(b) && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(5ms);
            b = balance(observer->events());
        }
        return b;
    }

    testing::TempDir work, tmp, config;
    std::unique_ptr<XServer> x;
    std::unique_ptr<XObserver> observer;
    std::string macroFile;
    int port = 0;
};

TEST_F(ShutdownTest, HeadlessSigtermDuringAHoldReleasesTheKey) {
    auto agent = startHeadless();
    ASSERT_TRUE(agent);
    testing::Client client(port);
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.send("macro:1\n"));
    ASSERT_TRUE(waitForPress("space", *agent)) << agent->err();
    agent->signal(SIGTERM);
    EXPECT_EQ(agent->wait(30s), 0) << agent->err();
    KeyBalance b = settled();
    EXPECT_EQ(b.presses, 1) << describe(*observer);
    EXPECT_TRUE(allReleased(b)) << "keys left down:\n" << describe(*observer) << agent->err();
    EXPECT_TRUE(agent->logged("stopping on SIGTERM")) << agent->err();
}

TEST_F(ShutdownTest, HeadlessSigtermWithAThousandQueuedMacrosStartsNoneOfThem) {
    auto agent = startHeadless();
    ASSERT_TRUE(agent);
    constexpr int queued = 1000;
    std::vector<std::unique_ptr<testing::Client>> clients;
    for (int i = 0; i < queued; ++i) {
        clients.push_back(std::make_unique<testing::Client>(port));
        ASSERT_TRUE(clients.back()->connected()) << i;
        ASSERT_TRUE(clients.back()->send("macro:2\n")) << i;
    }
    // Every command has reached the App: one plays, the others wait for its lock.
    while (countOf(agent->err(), " command macro:2\n") < queued && !agent->exited())
        std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(waitForPress("a", *agent)) << agent->err();
    const int pressesAtSignal = balance(observer->events()).presses;
    agent->signal(SIGTERM);
    EXPECT_EQ(agent->wait(60s), 0) << agent->err().substr(0, 4000);
    KeyBalance b = settled();
    EXPECT_TRUE(allReleased(b)) << "keys left down:\n" << describe(*observer);
    // The macro playing at the signal may be joined by one that had just taken the lock;
    // none of the rest starts.
    EXPECT_LE(b.presses - pressesAtSignal, 1) << describe(*observer);
}

// A panel zip whose macro file holds SPACE for a minute.
std::string makePanel(const testing::TempDir& dir) {
    dir.write("src/site/index.html", "<html><body>panel</body></html>");
    dir.write("src/site/panel.conf", R"({"htmlname": "index.html"})");
    dir.write("src/site/macros.json", macros);
    std::string zip = dir.path() + "/panel.zip";
    auto r = testing::runProcess(
        "/bin/sh", {"-c", "cd '" + dir.path() + "/src' && zip -qr '" + zip + "' site"});
    EXPECT_EQ(r.status, 0) << r.err;
    return zip;
}

TEST_F(ShutdownTest, PlayModeStoppedBySignalReleasesRemovesItsFolderAndFails) {
    const std::string zip = makePanel(work);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(strsignal(sig));
        observer->clear();
        AgentProcess agent(ZOLT_AGENT_BINARY, {"-zipfile", zip, "-play", "macro:1"}, env());
        ASSERT_TRUE(agent.started());
        ASSERT_TRUE(waitForPress("space", agent)) << agent.err();
        EXPECT_EQ(entriesIn(tmp.path()), 1u);  // the unpacked panel, while it plays
        agent.signal(sig);
        EXPECT_EQ(agent.wait(30s), 1) << agent.err();
        EXPECT_EQ(entriesIn(tmp.path()), 0u) << agent.err();
        KeyBalance b = settled();
        EXPECT_EQ(b.presses, 1) << describe(*observer);
        EXPECT_TRUE(allReleased(b)) << "keys left down:\n" << describe(*observer);
        EXPECT_TRUE(agent.logged("ERR playing stopped")) << agent.err();
    }
}

}  // namespace
}  // namespace zolt
