// The XTest backend against a real X server (Xvfb), checked by an observer that records the
// server's device events.
#include "input/xtest_x11.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include "input/player.h"
#include "log_capture.h"
#include "parse/keys.h"
#include "steps.h"
#include "xserver.h"

// After gtest: Xlib's None, Bool and Status macros clash with names there.
#include <X11/Xlib.h>
#undef Status
#undef Bool
#undef None

namespace zolt {
namespace {

using testing::buttonStep;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using testing::keyStep;
using testing::sleepStep;
using testing::wheelStep;
using testing::XObserver;
using testing::XServer;

// XStringToKeysym gives 0 (NoSymbol) for a name it does not know, so an unknown name can never
// match a keysym that was checked to be non-zero.
std::uint32_t keysymNamed(const std::string& name) {
    return static_cast<std::uint32_t>(XStringToKeysym(name.c_str()));
}

// A display number nobody serves: neither a socket nor a lock file.
std::string unusedDisplay() {
    // Counts up until both paths fail to stat: if X4242 exists but neither file of 4243 does, the
    // result is ":4243". Nothing is reserved, so the number is only known to be free at the moment
    // of the look.
    for (int n = 4242;; ++n) {
        struct stat st;
        if (stat(("/tmp/.X11-unix/X" + std::to_string(n)).c_str(), &st) != 0 &&
            stat(("/tmp/.X" + std::to_string(n) + "-lock").c_str(), &st) != 0)
            return ":" + std::to_string(n);
    }
}

class XTestBackend : public ::testing::Test {
  protected:
    // One server serves the whole suite. Without Xvfb server_ stays null, which is what SetUp
    // tests before it skips.
    static void SetUpTestSuite() {
        if (!XServer::available())
            return;
        auto server = XServer::start();
        ASSERT_TRUE(server) << server.error().message;
        server_ = std::move(*server);
    }
    static void TearDownTestSuite() { server_.reset(); }

    void SetUp() override {
        if (!server_)
            GTEST_SKIP() << "Xvfb is not installed";
        // The backend takes its display from the environment, so this has to be set before a test
        // sends anything. The observer also starts first, so each test begins with an empty
        // recording that misses none of its events.
        setenv("DISPLAY", server_->display().c_str(), 1);
        auto observer = XObserver::start(server_->display());
        ASSERT_TRUE(observer) << observer.error().message;
        observer_ = std::move(*observer);
    }

    // Plays the steps and waits until the observer has seen `events` events.
    std::vector<std::string> play(const std::vector<Step>& steps, std::size_t events,
                                  XFlushMode mode = XFlushMode::sync) {
        // Each call gets its own backend, so a flush mode is tried on a connection that no earlier
        // call has used. A failing step is reported with its text and the remaining steps still
        // run.
        auto backend = makeXTestBackend(mode);
        systemPlayer player(backend);
        for (const auto& s : steps) {
            auto st = player.exec(s);
            EXPECT_TRUE(st) << s.String() << ": " << (st ? "" : st.error().message);
        }
        // Sending returns before the observer has necessarily received the events, hence the wait.
        // The count is a minimum: the returned list holds everything recorded since the last
        // clear, so surplus events show up in the caller's comparison.
        EXPECT_TRUE(observer_->waitFor(events, std::chrono::seconds(5)));
        return observer_->texts();
    }

    static inline std::unique_ptr<XServer> server_;
    std::unique_ptr<XObserver> observer_;
};

TEST_F(XTestBackend, SendsTheExactSequenceOfKeysButtonsAndWheel) {
    const std::vector<Step> steps = {
        keyStep("down", "LCONTROL", 0xA2),
        keyStep("down", "A", 0x41),
        keyStep("up", "A", 0x41),
        keyStep("up", "LCONTROL", 0xA2),
        keyStep("down", "RALT", 0xA5),
        keyStep("up", "RALT", 0xA5),
        buttonStep("buttonDown", "left"),
        buttonStep("buttonUp", "left"),
        buttonStep("buttonDown", "middle"),
        buttonStep("buttonUp", "middle"),
        buttonStep("buttonDown", "right"),
        buttonStep("buttonUp", "right"),
        wheelStep(+1),
        wheelStep(-1),
        wheelStep(0),
    };
    // Fifteen steps make sixteen events: twelve from the keys and buttons, a press and release of
    // button 4 for wheel +1, the same of button 5 for wheel -1, and none for wheel 0.
    const std::vector<std::string> expected = {
        "press Control_L", "press a",          "release a",      "release Control_L",
        "press Alt_R",     "release Alt_R",    "press button 1", "release button 1",
        "press button 2",  "release button 2", "press button 3", "release button 3",
        "press button 4",  "release button 4", "press button 5", "release button 5",
    };
    for (XFlushMode mode : {XFlushMode::flush, XFlushMode::sync}) {
        // Without this the second pass would find the first pass's sixteen events, stop waiting at
        // once and compare a list that is too long.
        observer_->clear();
        EXPECT_THAT(play(steps, expected.size(), mode), ElementsAreArray(expected));
    }
    // Nothing trails behind.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(observer_->events().size(), expected.size());
}

TEST_F(XTestBackend, EveryKeyOfTheTableReachesTheServerAsItsKeysym) {
    std::vector<std::uint16_t> codes;
    for (const auto& [name, vk] : keyNameTable())
        codes.push_back(vk);
    std::sort(codes.begin(), codes.end());
    // Several names may share one code. unique drops only neighbouring duplicates, so it depends
    // on the sort above.
    codes.erase(std::unique(codes.begin(), codes.end()), codes.end());
    // Lock keys are pressed twice so the server is left as it was.
    std::vector<Step> steps;
    for (std::uint16_t vk : codes) {
        const int times = (vk == 0x14 || vk == 0x90 || vk == 0x91) ? 2 : 1;
        for (int i = 0; i < times; ++i) {
            steps.push_back(keyStep("down", "", vk));
            steps.push_back(keyStep("up", "", vk));
        }
    }
    play(steps, steps.size());
    const auto events = observer_->events();
    // The loop below pairs events[i] with steps[i], which needs exactly one event per step. The
    // wait in play would also accept more.
    ASSERT_EQ(events.size(), steps.size());
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const auto want = keysymForVk(steps[i].VK);
        char buf[16];
        std::snprintf(buf, sizeof buf, "0x%02X", steps[i].VK);
        // Zero would equal the result for an unknown keysym name and let the search below succeed
        // wrongly.
        ASSERT_NE(want, 0u) << buf;
        const auto& ev = events[i];
        EXPECT_EQ(ev.kind, steps[i].Kind == "down" ? testing::XDeviceEvent::Kind::keyPress
                                                   : testing::XDeviceEvent::Kind::keyRelease)
            << buf;
        EXPECT_FALSE(ev.keysyms.empty()) << buf;
        bool found = false;
        // Any keysym of the key's first group counts, since the wanted one may sit on a shifted
        // level while ev.keysym holds just the unshifted one.
        for (const auto& n : ev.keysyms)
            found = found || keysymNamed(n) == want;
        EXPECT_TRUE(found) << buf << " arrived as " << ev.keysym;
    }
}

TEST_F(XTestBackend, AHoldLastsAsLongAsItsSleep) {
    testing::LogCapture log;  // keeps the step lines out of the test output
    loggingPlayer player(std::make_shared<systemPlayer>(makeXTestBackend()));
    ASSERT_TRUE(player.Play(
        {keyStep("down", "A", 0x41), sleepStep(100), keyStep("up", "A", 0x41), sleepStep(20)}));
    ASSERT_TRUE(observer_->waitFor(2, std::chrono::seconds(5)));
    const auto events = observer_->events();
    ASSERT_THAT(observer_->texts(), ElementsAre("press a", "release a"));
    // The server's millisecond time stamps: a busy machine may hand both events to the
    // observer at once, so arrival times could show no hold at all.
    const double held = static_cast<double>(events[1].serverTime - events[0].serverTime);
    // One millisecond of slack, as the stamps are whole numbers: a press handled at 11.0 and a
    // release at 110.5 give 110 - 11 = 99.
    EXPECT_GE(held, 99.0);
    // Far above any scheduling delay, below a hold played twice.
    EXPECT_LT(held, 195.0);
}

TEST_F(XTestBackend, PlayersOnSeveralThreadsShareOneConnection) {
    auto backend = makeXTestBackend();
    constexpr int taps = 50;
    // Each thread has its own player but both send through the same backend. Their events may
    // interleave in any order, so the checks below follow each key separately.
    auto tapper = [&](std::uint16_t vk) {
        systemPlayer player(backend);
        for (int i = 0; i < taps; ++i) {
            EXPECT_TRUE(player.exec(keyStep("down", "", vk)));
            EXPECT_TRUE(player.exec(keyStep("up", "", vk)));
        }
    };
    std::thread a(tapper, 0x41), b(tapper, 0x42);
    a.join();
    b.join();
    // Two threads, 50 taps each, two events per tap: 200 events.
    ASSERT_TRUE(observer_->waitFor(4 * taps, std::chrono::seconds(5)));
    int downA = 0, downB = 0, pressedA = 0, pressedB = 0;
    for (const auto& text : observer_->texts()) {
        int& down = text.ends_with(" a") ? downA : downB;
        int& pressed = text.ends_with(" a") ? pressedA : pressedB;
        if (text.starts_with("press")) {
            // A press must find its key up and a release must find it down, so a lost, doubled or
            // swapped event fails here. The totals at the end catch a tap that is missing as a
            // whole.
            EXPECT_EQ(down, 0) << text;
            down = 1;
            ++pressed;
        } else {
            EXPECT_EQ(down, 1) << text;
            down = 0;
        }
    }
    EXPECT_EQ(pressedA, taps);
    EXPECT_EQ(pressedB, taps);
}

class XTestWithoutServer : public ::testing::Test {
  protected:
    void SetUp() override {
        // The value is copied because a later setenv may invalidate the pointer. An empty optional
        // means the variable was unset, which TearDown restores differently from an empty value.
        if (const char* d = std::getenv("DISPLAY"))
            saved_ = d;
    }
    void TearDown() override {
        if (saved_)
            setenv("DISPLAY", saved_->c_str(), 1);
        else
            unsetenv("DISPLAY");
    }
    std::optional<std::string> saved_;
};

TEST_F(XTestWithoutServer, EverySendFailsNamingTheDisplayProblem) {
    // Looked up once so that the display tried and the one in the expected message are the same.
    const std::string missing = unusedDisplay();
    struct Case {
        std::optional<std::string> display;
        std::string error;
    };
    const Case cases[] = {
        {std::nullopt, "no X display: DISPLAY is not set"},
        {"", "no X display: DISPLAY is not set"},
        {missing, "cannot open X display \"" + missing + "\""},
    };
    for (const auto& c : cases) {
        if (c.display)
            setenv("DISPLAY", c.display->c_str(), 1);
        else
            unsetenv("DISPLAY");
        auto backend = makeXTestBackend();
        // All three sends run before the first is checked, so the later ones also show that an
        // earlier failure does not change the message.
        for (auto st : {backend->sendKey(0x41, false), backend->sendButton("left", true),
                        backend->sendWheel(-1)}) {
            ASSERT_FALSE(st) << c.error;
            EXPECT_EQ(st.error().message, c.error);
        }
    }
}

TEST_F(XTestWithoutServer, TheMacroStopsAtTheFirstFailedSend) {
    setenv("DISPLAY", unusedDisplay().c_str(), 1);
    testing::LogCapture log;
    loggingPlayer player(std::make_shared<systemPlayer>(makeXTestBackend()));
    auto st = player.Play(
        {sleepStep(1), keyStep("down", "A", 0x41), sleepStep(1000), keyStep("up", "A", 0x41)});
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().message, ::testing::StartsWith("cannot open X display"));
    // The failing step has its line because a step is logged before it runs. The missing "sleep
    // 1000ms" line shows that Play went no further.
    EXPECT_THAT(log.messages(), ElementsAre("  sleep 1ms", "  down A"));
}

TEST_F(XTestWithoutServer, ConnectsOnceTheServerIsThereAndSurvivesItsEnd) {
    if (!XServer::available())
        GTEST_SKIP() << "Xvfb is not installed";
    for (XFlushMode mode : {XFlushMode::sync, XFlushMode::flush}) {
        setenv("DISPLAY", unusedDisplay().c_str(), 1);
        auto backend = makeXTestBackend(mode);
        // The same backend is used for the whole pass: this failure must not stick, and the next
        // send has to read DISPLAY again to find the new server.
        ASSERT_FALSE(backend->sendKey(0x41, false));

        auto server = XServer::start();
        ASSERT_TRUE(server) << server.error().message;
        const std::string display = (*server)->display();
        setenv("DISPLAY", display.c_str(), 1);
        ASSERT_TRUE(backend->sendKey(0x41, false));
        ASSERT_TRUE(backend->sendKey(0x41, true));

        (*server)->stop();
        // XFlush may still hand a step or two to the dead socket before noticing.
        Status lost;
        // The loop runs only while sends succeed, so it ends at the first failure and keeps that
        // status, after five tries at most.
        for (int i = 0; i < 5 && lost; ++i)
            lost = backend->sendKey(0x41, i % 2 != 0);
        ASSERT_FALSE(lost);
        EXPECT_EQ(lost.error().message, "lost the connection to X display \"" + display + "\"");
        // The loss is reported once. The following send tries to open the display afresh, so its
        // message changes to the one for a display that cannot be opened.
        auto again = backend->sendButton("left", true);
        ASSERT_FALSE(again);
        EXPECT_EQ(again.error().message, "cannot open X display \"" + display + "\"");
    }
}

}  // namespace
}  // namespace zolt
