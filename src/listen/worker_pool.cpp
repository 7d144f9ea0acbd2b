#include "listen/worker_pool.h"

#include <thread>

#include "core/log.h"

namespace zolt {

namespace {

// A thread that has just finished a job looks for the next one this long before it sleeps:
// under load the next command is usually there by then, and waking a sleeping thread costs
// more than the look.
constexpr auto spinTime = std::chrono::microseconds(50);

}  // namespace

WorkerPool::WorkerPool(std::chrono::milliseconds idleLimit) : st_(std::make_shared<State>()) {
    st_->idleLimit = idleLimit;
}

void WorkerPool::submit(Job job) {
    {
        std::lock_guard lock(st_->mu);
        ++st_->busy;
        if (st_->idle > 0) {
            // Promise the job to one idle thread: a second submit before it starts must not
            // count the same thread again.
            --st_->idle;
            st_->queue.push_back(std::move(job));
            st_->queued.fetch_add(1, std::memory_order_release);
            // Spinning threads pick jobs up by themselves; wake a sleeping one only for a job
            // they cannot all cover.
            if (st_->queue.size() > static_cast<std::size_t>(st_->spinning))
                st_->cv.notify_one();
            return;
        }
        ++st_->threads;
    }
    try {
        std::thread(work, st_, std::move(job), true).detach();
    } catch (const std::system_error& e) {
        // No thread to be had: run the job on this one rather than lose the reply.
        {
            std::lock_guard lock(st_->mu);
            --st_->threads;
        }
        logf("dispatch thread: {}", e.what());
        work(st_, std::move(job), false);
    }
}

int WorkerPool::threads() const {
    std::lock_guard lock(st_->mu);
    return st_->threads;
}

bool WorkerPool::waitIdle(std::chrono::milliseconds limit) {
    std::unique_lock lock(st_->mu);
    return st_->idleCv.wait_for(lock, limit, [&] { return st_->busy == 0; });
}

// Runs a job and destroys it before it counts as finished, so that nothing it holds outlives
// a waitIdle that returned true.
void WorkerPool::finish(State& st, Job& job) {
    job();
    job = nullptr;
    std::lock_guard lock(st.mu);
    if (--st.busy == 0)
        st.idleCv.notify_all();
}

void WorkerPool::work(std::shared_ptr<State> st, Job first, bool loop) {
    finish(*st, first);
    if (!loop)
        return;
    for (;;) {
        Job job;
        std::unique_lock lock(st->mu);
        ++st->idle;
        ++st->spinning;
        lock.unlock();
        bool got = false;
        auto until = std::chrono::steady_clock::now() + spinTime;
        while (!got && std::chrono::steady_clock::now() < until) {
            if (st->queued.load(std::memory_order_acquire) == 0)
                continue;
            lock.lock();
            if (!st->queue.empty()) {
                // Taking the job and leaving the spinners happen together, so that a submit
                // never counts this thread as spinning while it runs a job.
                job = std::move(st->queue.front());
                st->queue.pop_front();
                st->queued.fetch_sub(1, std::memory_order_relaxed);
                --st->spinning;
                got = true;
            }
            lock.unlock();
        }
        if (!got) {
            lock.lock();
            --st->spinning;
            got = st->cv.wait_for(lock, st->idleLimit, [&] { return !st->queue.empty(); });
            if (!got) {
                --st->idle;
                --st->threads;
                return;
            }
            // The submitter already took this thread off the idle count.
            job = std::move(st->queue.front());
            st->queue.pop_front();
            st->queued.fetch_sub(1, std::memory_order_relaxed);
            lock.unlock();
        }
        finish(*st, job);
    }
}

}  // namespace zolt
