#pragma once
// Threads for dispatching commands. A job never waits for another job: it goes to an idle
// thread or to a new one. Idle threads end after a while, so the pool shrinks again.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace zolt {

class WorkerPool {
  public:
    using Job = std::move_only_function<void()>;

    explicit WorkerPool(std::chrono::milliseconds idleLimit = std::chrono::seconds(2));
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Runs the job on a thread of its own (an idle one, or a new one). Threads are detached
    // and keep the pool's state alive, so a job may outlive the pool object.
    void submit(Job job);

    // Threads that exist right now, busy or idle.
    int threads() const;

    // Waits until no job is queued or running, at most `limit`; true when none is. Jobs hold
    // executors and handlers of an io_context, which must outlive them.
    bool waitIdle(std::chrono::milliseconds limit);

  private:
    struct State {
        std::mutex mu;
        std::condition_variable cv;
        std::deque<Job> queue;
        int idle = 0;      // threads waiting for a job and not yet promised one
        int spinning = 0;  // of the waiting threads, those looking for jobs without sleeping
        int threads = 0;
        int busy = 0;  // jobs submitted and not yet finished (and destroyed)
        std::condition_variable idleCv;
        std::atomic<std::size_t> queued{0};  // queue.size(), readable without the lock
        std::chrono::milliseconds idleLimit;
    };
    static void work(std::shared_ptr<State> st, Job first, bool loop);
    static void finish(State& st, Job& job);

    std::shared_ptr<State> st_;
};

}  // namespace zolt
