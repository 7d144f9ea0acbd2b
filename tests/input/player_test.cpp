#include "input/player.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "core/log.h"
#include "input/recording.h"
#include "log_capture.h"
#include "steps.h"

namespace zolt {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using clock_type = std::chrono::steady_clock;
using testing::buttonStep;
using testing::keyStep;
using testing::sleepStep;
using testing::wheelStep;

// The steps of "ab" with a hold of 100 ms and a gap of 20 ms.
std::vector<Step> tapAB() {
    return {keyStep("down", "A", 0x41), sleepStep(100), keyStep("up", "A", 0x41), sleepStep(20),
            keyStep("down", "B", 0x42), sleepStep(100), keyStep("up", "B", 0x42), sleepStep(20)};
}

double msSince(clock_type::time_point t) {
    return std::chrono::duration<double, std::milli>(clock_type::now() - t).count();
}

TEST(LoggingPlayer, DryRunLogsEveryStepAndTakesNoTime) {
    testing::LogCapture log;
    loggingPlayer player;
    auto steps = tapAB();
    steps.push_back(sleepStep(5000));
    const auto start = clock_type::now();
    ASSERT_TRUE(player.Play(steps));
    // Well below the 5 s sleep it would take if it slept at all.
    EXPECT_LT(msSince(start), 4000.0);
    EXPECT_THAT(log.messages(),
                ElementsAre("  down A", "  sleep 100ms", "  up A", "  sleep 20ms", "  down B",
                            "  sleep 100ms", "  up B", "  sleep 20ms", "  sleep 5000ms"));
}

TEST(LoggingPlayer, LogsThenExecutesEachStepInOrder) {
    testing::LogCapture log;
    auto exec = std::make_shared<RecordingExecutor>();
    loggingPlayer player(exec);
    ASSERT_TRUE(player.Play(tapAB()));
    EXPECT_EQ(exec->steps(), tapAB());
    EXPECT_EQ(log.messages().size(), 8u);
}

TEST(LoggingPlayer, StopsAtTheFirstFailingStep) {
    testing::LogCapture log;
    RecordingExecutor::Options opts;
    opts.failAt = 2;  // "up A"
    opts.failWith = makeError("SendInput inserted 0 events");
    auto exec = std::make_shared<RecordingExecutor>(opts);
    loggingPlayer player(exec);
    auto st = player.Play(tapAB());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message, "SendInput inserted 0 events");
    // The failing step was logged; nothing after it was logged or executed.
    EXPECT_THAT(log.messages(), ElementsAre("  down A", "  sleep 100ms", "  up A"));
    EXPECT_THAT(exec->texts(), ElementsAre("down A", "sleep 100ms"));
    EXPECT_EQ(exec->calls(), 3u);
}

TEST(SystemPlayer, TurnsEachStepIntoOneBackendCall) {
    auto backend = std::make_shared<RecordingBackend>();
    systemPlayer player(backend);
    const std::vector<Step> steps = {
        keyStep("down", "LEFT", 0x25),
        keyStep("up", "LEFT", 0x25),
        buttonStep("buttonDown", "left"),
        buttonStep("buttonUp", "left"),
        buttonStep("buttonDown", "middle"),
        buttonStep("buttonUp", "right"),
        wheelStep(+1),
        wheelStep(-1),
        wheelStep(0),
        sleepStep(1),
    };
    for (const auto& s : steps)
        ASSERT_TRUE(player.exec(s)) << s.String();
    EXPECT_THAT(backend->events(),
                ElementsAre("key 0x25 down", "key 0x25 up", "button left down", "button left up",
                            "button middle down", "button right up", "wheel 1", "wheel -1"));
}

TEST(SystemPlayer, RefusesUnknownStepsAndButtonsWithoutSending) {
    auto backend = std::make_shared<RecordingBackend>();
    systemPlayer player(backend);
    struct Case {
        Step step;
        const char* error;
    };
    const Case cases[] = {
        {buttonStep("buttonDown", "Left"), "unknown mouse button Left"},
        {buttonStep("buttonUp", ""), "unknown mouse button "},
        {buttonStep("buttonDown", "left "), "unknown mouse button left "},
        {keyStep("press", "A", 0x41), "unknown step press"},
        {keyStep("", "", 0), "unknown step "},
        {keyStep("Down", "A", 0x41), "unknown step Down"},
    };
    for (const auto& c : cases) {
        auto st = player.exec(c.step);
        ASSERT_FALSE(st) << c.error;
        EXPECT_EQ(st.error().message, c.error);
    }
    EXPECT_THAT(backend->events(), IsEmpty());
}

TEST(SystemPlayer, BackendErrorsComeBackUnchangedAndStopThePlay) {
    testing::LogCapture log;
    auto backend = std::make_shared<RecordingBackend>();
    backend->failWith(makeError("cannot open X display \":5\""));
    loggingPlayer player(std::make_shared<systemPlayer>(backend));
    auto st = player.Play(tapAB());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message, "cannot open X display \":5\"");
    EXPECT_THAT(log.messages(), ElementsAre("  down A"));
}

TEST(SystemPlayer, MissingBackendIsAnErrorNotACrash) {
    systemPlayer player(nullptr);
    auto st = player.exec(keyStep("down", "A", 0x41));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message, "synthetic input is not available in this build");
    EXPECT_TRUE(player.exec(sleepStep(1)));
}

TEST(SystemPlayer, SleepWaitsOnTheCallingThread) {
    auto backend = std::make_shared<RecordingBackend>();
    systemPlayer player(backend);
    const auto start = clock_type::now();
    ASSERT_TRUE(player.exec(sleepStep(50)));
    const double took = msSince(start);
    EXPECT_GE(took, 50.0);
    EXPECT_THAT(backend->events(), IsEmpty());
}

TEST(PreciseSleep, NeverWakesEarlyAndIgnoresNonPositiveLengths) {
    for (std::int64_t ms : {1, 2, 7, 25}) {
        const auto start = clock_type::now();
        preciseSleep(ms);
        const double took = msSince(start);
        EXPECT_GE(took, static_cast<double>(ms)) << ms;
        EXPECT_LT(took, ms + 500.0) << ms;
    }
    const auto start = clock_type::now();
    preciseSleep(0);
    preciseSleep(-5);
    // Any real sleep here would be a length taken the wrong way (a huge unsigned one).
    EXPECT_LT(msSince(start), 1000.0);
}

// Records the scheduling policy of the thread at every send, and every call in order ("send",
// "prepare"); fails the send numbered failAt.
class PolicyBackend : public InputBackend {
  public:
    explicit PolicyBackend(int failAt = -1) : failAt_(failAt) {}
    Status sendKey(std::uint16_t, bool) override { return note(); }
    Status sendButton(const std::string&, bool) override { return note(); }
    Status sendWheel(int) override { return note(); }
    void prepare() override { calls.emplace_back("prepare"); }
    std::vector<int> policies;
    std::vector<std::string> calls;

  private:
    Status note() {
        calls.emplace_back("send");
        policies.push_back(sched_getscheduler(0));
        if (static_cast<int>(policies.size()) - 1 == failAt_)
            return fail("refused");
        return {};
    }
    int failAt_;
};

// Whether this process may run a thread under SCHED_FIFO, tried on a scratch thread.
bool realTimePermitted() {
    bool permitted = false;
    std::thread([&] {
        sched_param p{};
        p.sched_priority = 1;
        permitted = pthread_setschedparam(pthread_self(), SCHED_FIFO, &p) == 0;
    }).join();
    return permitted;
}

TEST(SystemPlayer, ARaisedPriorityLastsUntilTheEventAfterTheWaitAndNeverOutlivesAPlay) {
    testing::LogCapture log;
    const int own = sched_getscheduler(0);
    ASSERT_NE(own, SCHED_FIFO);
    const bool rt = realTimePermitted();
    const std::vector<Step> tap = {keyStep("down", "A", 0x41), sleepStep(10),
                                   keyStep("up", "A", 0x41), sleepStep(10)};
    {
        // The release is sent still raised (where permitted); the play ends at its own policy.
        auto backend = std::make_shared<PolicyBackend>();
        loggingPlayer player(std::make_shared<systemPlayer>(backend));
        ASSERT_TRUE(player.Play(tap));
        EXPECT_THAT(backend->policies, ElementsAre(own, rt ? SCHED_FIFO : own));
        EXPECT_EQ(sched_getscheduler(0), own);
    }
    {
        // The release fails: the play ends early, and still at its own policy.
        auto backend = std::make_shared<PolicyBackend>(1);
        loggingPlayer player(std::make_shared<systemPlayer>(backend));
        EXPECT_FALSE(player.Play(tap));
        EXPECT_EQ(sched_getscheduler(0), own);
    }
    {
        // Stopped in the middle of a wait.
        auto exec = std::make_shared<systemPlayer>(std::make_shared<PolicyBackend>());
        loggingPlayer player(exec);
        std::thread stopper([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            exec->stop();
        });
        EXPECT_FALSE(player.Play({keyStep("down", "A", 0x41), sleepStep(60'000)}));
        stopper.join();
        EXPECT_EQ(sched_getscheduler(0), own);
    }
    // Sleeps outside a play, and a chain of sleeps too short to wait.
    systemPlayer bare(std::make_shared<PolicyBackend>());
    ASSERT_TRUE(bare.exec(sleepStep(10)));
    EXPECT_EQ(sched_getscheduler(0), own);
    preciseSleep(10);
    EXPECT_EQ(sched_getscheduler(0), own);
    auto backend = std::make_shared<PolicyBackend>();
    loggingPlayer shortSleeps(std::make_shared<systemPlayer>(backend));
    ASSERT_TRUE(shortSleeps.Play({sleepStep(1), sleepStep(1), keyStep("down", "A", 0x41)}));
    EXPECT_THAT(backend->policies, ElementsAre(own));
}

TEST(SystemPlayer, TheBackendHearsOnceBeforeTheEventThatEndsAWait) {
    testing::LogCapture log;
    auto backend = std::make_shared<PolicyBackend>();
    loggingPlayer player(std::make_shared<systemPlayer>(backend));
    // A sleep too short to wait only spins: nothing to get ready for.
    ASSERT_TRUE(player.Play({keyStep("down", "A", 0x41), sleepStep(10), keyStep("up", "A", 0x41),
                             sleepStep(1), keyStep("down", "B", 0x42), sleepStep(0),
                             keyStep("up", "B", 0x42)}));
    EXPECT_THAT(backend->calls, ElementsAre("send", "prepare", "send", "send", "send"));
}

TEST(LoggingPlayer, LogOfAHugeMacroIsBounded) {
    testing::LogCapture log;
    auto exec = std::make_shared<RecordingExecutor>();
    loggingPlayer player(exec);
    std::vector<Step> steps(maxLoggedSteps + 4000, keyStep("down", "A", 0x41));
    ASSERT_TRUE(player.Play(steps));
    EXPECT_EQ(exec->calls(), steps.size());  // every step is played
    auto lines = log.messages();
    ASSERT_EQ(lines.size(), maxLoggedSteps + 1);
    EXPECT_EQ(lines[maxLoggedSteps - 1], "  down A");
    EXPECT_EQ(lines.back(), "  ... 4000 more steps, not logged");
}

// Waits (without a time limit: the test's own timeout is the judge) until `n` events arrived.
void waitForEvents(const RecordingBackend& backend, std::size_t n) {
    while (backend.events().size() < n)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TEST(SystemPlayer, StopWakesASleepingStepAndReleasesWhatIsHeld) {
    testing::LogCapture log;
    auto backend = std::make_shared<RecordingBackend>();
    auto sys = std::make_shared<systemPlayer>(backend);
    loggingPlayer player(sys);
    // A macro held for an hour: LSHIFT, SPACE and the left button down, SPACE tapped once.
    const StepList steps = {keyStep("down", "LSHIFT", 0xA0),  keyStep("down", "SPACE", 0x20),
                            keyStep("up", "SPACE", 0x20),     keyStep("down", "SPACE", 0x20),
                            buttonStep("buttonDown", "left"), sleepStep(3'600'000),
                            keyStep("up", "SPACE", 0x20),     keyStep("up", "LSHIFT", 0xA0),
                            buttonStep("buttonUp", "left")};
    Status played;
    std::thread t([&] { played = player.Play(steps); });
    waitForEvents(*backend, 5);
    sys->stop();
    t.join();
    ASSERT_FALSE(played);
    EXPECT_EQ(played.error().message, playingStopped);
    EXPECT_THAT(backend->events(),
                ElementsAre("key 0xA0 down", "key 0x20 down", "key 0x20 up", "key 0x20 down",
                            "button left down", "key 0x20 up", "key 0xA0 up", "button left up"));
    // Stopped for good: nothing is sent or logged any more.
    const std::size_t logged = log.messages().size();
    EXPECT_FALSE(player.Play({keyStep("down", "A", 0x41)}));
    EXPECT_FALSE(sys->exec(sleepStep(1)));
    EXPECT_EQ(backend->events().size(), 8u);
    EXPECT_EQ(log.messages().size(), logged);
}

TEST(SystemPlayer, AFailedStepReleasesNothingUntilStop) {
    testing::LogCapture log;
    auto backend = std::make_shared<RecordingBackend>();
    auto sys = std::make_shared<systemPlayer>(backend);
    ASSERT_TRUE(sys->exec(keyStep("down", "LALT", 0xA4)));
    backend->failWith(makeError("SendInput inserted 0 events"));
    loggingPlayer player(sys);
    EXPECT_FALSE(player.Play({keyStep("down", "F4", 0x73), keyStep("up", "F4", 0x73)}));
    backend->failWith(std::nullopt);
    EXPECT_THAT(backend->events(), ElementsAre("key 0xA4 down"));
    // A key released by the macro itself is not released again.
    ASSERT_TRUE(sys->exec(keyStep("down", "A", 0x41)));
    ASSERT_TRUE(sys->exec(keyStep("up", "A", 0x41)));
    sys->stop();
    EXPECT_THAT(backend->events(),
                ElementsAre("key 0xA4 down", "key 0x41 down", "key 0x41 up", "key 0xA4 up"));
}

// Each log line with the number of events the backend had sent when it was written.
struct LineAtEvent {
    std::string text;
    std::size_t events;
};

TEST(LoggingPlayer, WritesNothingToTheLogDuringAShortHold) {
    auto backend = std::make_shared<RecordingBackend>();
    std::mutex mu;
    std::vector<LineAtEvent> seen;
    setLogOutput([&](std::string_view line) {
        std::lock_guard lock(mu);
        seen.push_back({std::string(line.substr(20)), backend->events().size()});  // no date
    });
    loggingPlayer player(std::make_shared<systemPlayer>(backend));
    const Status played =
        player.Play({keyStep("down", "A", 0x41), sleepStep(5), keyStep("up", "A", 0x41),
                     sleepStep(500), keyStep("down", "B", 0x42), sleepStep(1), sleepStep(1)});
    setLogOutput({});
    ASSERT_TRUE(played);
    // The same lines in the same order; a short sleep's line and the next step's line come
    // once that step is sent, a long sleep's line when it starts, the last ones at the end.
    std::vector<std::pair<std::string, std::size_t>> got;
    for (const auto& l : seen)
        got.emplace_back(l.text, l.events);
    EXPECT_THAT(got, ElementsAre(std::pair{"  down A\n", 0u}, std::pair{"  sleep 5ms\n", 2u},
                                 std::pair{"  up A\n", 2u}, std::pair{"  sleep 500ms\n", 2u},
                                 std::pair{"  down B\n", 3u}, std::pair{"  sleep 1ms\n", 3u},
                                 std::pair{"  sleep 1ms\n", 3u}));
}

TEST(SystemPlayer, ASleepCountsFromTheEventBeforeIt) {
    auto backend = std::make_shared<RecordingBackend>();
    systemPlayer player(backend);
    player.startPlay();
    ASSERT_TRUE(player.exec(keyStep("down", "A", 0x41)));
    // Time spent after the event is part of the hold, not added to it: a 400 ms hold that
    // starts 400 ms after its event is already over, where counting afresh would wait 400 ms.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    const auto start = clock_type::now();
    ASSERT_TRUE(player.exec(sleepStep(400)));
    const auto ended = clock_type::now();
    EXPECT_LT(ended - start, std::chrono::milliseconds(400));
    // A new play starts counting afresh.
    player.startPlay();
    ASSERT_TRUE(player.exec(sleepStep(20)));
    EXPECT_GE(clock_type::now() - ended, std::chrono::milliseconds(20));
}

TEST(RecordingExecutor, RealSleepAndTimestamps) {
    RecordingExecutor::Options opts;
    opts.realSleep = true;
    RecordingExecutor exec(opts);
    ASSERT_TRUE(exec.exec(keyStep("down", "A", 0x41)));
    ASSERT_TRUE(exec.exec(sleepStep(30)));
    ASSERT_TRUE(exec.exec(keyStep("up", "A", 0x41)));
    const auto rec = exec.recorded();
    ASSERT_EQ(rec.size(), 3u);
    EXPECT_GE(rec[2].at - rec[1].at, std::chrono::milliseconds(30));
    exec.clear();
    EXPECT_EQ(exec.calls(), 0u);
    EXPECT_THAT(exec.texts(), IsEmpty());
}

}  // namespace
}  // namespace zolt
