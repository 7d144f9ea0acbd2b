#include "listen/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "test_client.h"

namespace zolt {
namespace {

using namespace std::chrono_literals;

// A burst of jobs that each wait for all the others to have started: if any job were queued
// behind another (a run entry behind a playing macro), the round would never complete.
TEST(WorkerPoolTest, NoJobWaitsBehindAnother) {
    // A long idle limit: a thread left asleep with a job for it would stay asleep.
    WorkerPool pool(30s);
    for (int round = 0; round < 300; ++round) {
        int k = 1 + round % 12;
        auto mu = std::make_shared<std::mutex>();
        auto cv = std::make_shared<std::condition_variable>();
        auto started = std::make_shared<int>(0);
        auto stuck = std::make_shared<std::atomic<int>>(0);
        auto finished = std::make_shared<std::atomic<int>>(0);
        for (int i = 0; i < k; ++i) {
            pool.submit([=] {
                std::unique_lock lock(*mu);
                ++*started;
                cv->notify_all();
                if (!cv->wait_for(lock, 5s, [&] { return *started >= k; }))
                    ++*stuck;
                ++*finished;
            });
        }
        ASSERT_TRUE(testing::eventually([&] { return *finished == k; }, 10s)) << "round " << round;
        ASSERT_EQ(*stuck, 0) << "round " << round;
        // Let some threads reach their spin and some their sleep before the next burst.
        if (round % 3 == 0)
            std::this_thread::sleep_for(std::chrono::microseconds(round % 200));
    }
}

// Two jobs that wait for each other, submitted while one thread spins after its last job and
// another sleeps: the sleeping one must be woken for the job the spinner cannot take.
TEST(WorkerPoolTest, APairReachesASleepingThreadWhileAnotherSpins) {
    WorkerPool pool(30s);
    for (int round = 0; round < 100; ++round) {
        // Two threads, both asleep.
        std::atomic<int> warm{0};
        pool.submit([&] { ++warm; });
        pool.submit([&] {
            std::this_thread::sleep_for(1ms);
            ++warm;
        });
        ASSERT_TRUE(testing::eventually([&] { return warm == 2; }));
        std::this_thread::sleep_for(2ms);
        // One of them runs a short job and starts spinning right after.
        std::atomic<bool> shortDone{false};
        pool.submit([&] { shortDone = true; });
        while (!shortDone) {
        }
        auto mu = std::make_shared<std::mutex>();
        auto cv = std::make_shared<std::condition_variable>();
        auto started = std::make_shared<int>(0);
        auto stuck = std::make_shared<std::atomic<int>>(0);
        auto finished = std::make_shared<std::atomic<int>>(0);
        for (int i = 0; i < 2; ++i) {
            pool.submit([=] {
                std::unique_lock lock(*mu);
                ++*started;
                cv->notify_all();
                if (!cv->wait_for(lock, 2s, [&] { return *started >= 2; }))
                    ++*stuck;
                ++*finished;
            });
        }
        ASSERT_TRUE(testing::eventually([&] { return *finished == 2; }, 10s)) << "round " << round;
        ASSERT_EQ(*stuck, 0) << "round " << round;
    }
}

TEST(WorkerPoolTest, IdleThreadsEnd) {
    WorkerPool pool(50ms);
    std::atomic<int> ran{0};
    for (int i = 0; i < 4; ++i)
        pool.submit([&] { ++ran; });
    ASSERT_TRUE(testing::eventually([&] { return ran == 4; }));
    EXPECT_TRUE(testing::eventually([&] { return pool.threads() == 0; }, 5s));
    pool.submit([&] { ++ran; });
    EXPECT_TRUE(testing::eventually([&] { return ran == 5; }));
}

}  // namespace
}  // namespace zolt
