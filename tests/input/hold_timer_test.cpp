#include "input/hold_timer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace zolt {
namespace {

using clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

TEST(HoldTimer, NeverWakesEarly) {
    HoldTimer timer;
    for (int ms : {0, 1, 5, 20}) {
        const auto until = clock::now() + milliseconds(ms);
        EXPECT_TRUE(timer.waitUntil(until));
        EXPECT_GE(clock::now(), until) << ms;
    }
    EXPECT_TRUE(timer.waitUntil(clock::now() - milliseconds(5)));  // already past
}

TEST(HoldTimer, WakeEndsTheWaitAndEveryLaterOne) {
    HoldTimer timer;
    // Woken from another thread long before the deadline; a lost wake-up would hang here
    // until the test's time-out.
    std::thread waker([&] {
        std::this_thread::sleep_for(milliseconds(20));
        timer.wake();
    });
    EXPECT_FALSE(timer.waitUntil(clock::now() + std::chrono::hours(1)));
    waker.join();
    EXPECT_FALSE(timer.waitUntil(clock::now() + std::chrono::hours(1)));
    EXPECT_FALSE(timer.waitUntil(clock::now() - milliseconds(1)));
}

TEST(HoldTimer, PlaysNestAndTheKindIsNamed) {
    HoldTimer::playBegins();
    HoldTimer::playBegins();
    HoldTimer::playEnds();
    HoldTimer::playEnds();
    HoldTimer::playEnds();  // one too many is harmless
    EXPECT_FALSE(HoldTimer::kind().empty());
}

}  // namespace
}  // namespace zolt
