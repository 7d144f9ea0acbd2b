#include "listen/worker_pool.h"

#include <thread>

#include "core/log.h"

namespace zolt {

WorkerPool::WorkerPool(std::chrono::milliseconds idleLimit) : st_(std::make_shared<State>()) {
    st_->idleLimit = idleLimit;
}

void WorkerPool::submit(Job job) {
    {
        std::lock_guard lock(st_->mu);
        if (st_->idle > 0) {
            // Promise the job to one idle thread: a second submit before it wakes must not
            // count the same thread again.
            --st_->idle;
            st_->queue.push_back(std::move(job));
            st_->cv.notify_one();
            return;
        }
        ++st_->threads;
    }
    try {
        std::thread(work, st_, std::move(job)).detach();
    } catch (const std::system_error& e) {
        // No thread to be had: run the job on this one rather than lose the reply.
        {
            std::lock_guard lock(st_->mu);
            --st_->threads;
        }
        logf("dispatch thread: {}", e.what());
        work(nullptr, std::move(job));
    }
}

int WorkerPool::threads() const {
    std::lock_guard lock(st_->mu);
    return st_->threads;
}

void WorkerPool::work(std::shared_ptr<State> st, Job first) {
    first();
    if (!st) return;
    Job job;
    for (;;) {
        {
            job = nullptr;
            std::unique_lock lock(st->mu);
            ++st->idle;
            bool got = st->cv.wait_for(lock, st->idleLimit, [&] { return !st->queue.empty(); });
            if (!got) {
                --st->idle;
                --st->threads;
                return;
            }
            // The submitter already took this thread off the idle count.
            job = std::move(st->queue.front());
            st->queue.pop_front();
        }
        job();
    }
}

}  // namespace zolt
