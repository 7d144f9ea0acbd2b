/*
 * Each thread loops in work(), waiting on one condition variable for a queued job or the stop
 * flag, both guarded by the same mutex, and runs the job with that mutex released.
 */
#include "service/workers.h"

namespace zolt::service {

Workers::Workers(int threads) {
    for (int i = 0; i < (threads < 1 ? 1 : threads); ++i)
        threads_.emplace_back([this] { work(); });
}

Workers::~Workers() {
    {
        std::lock_guard lock(mu_);
        stop_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_)
        t.join();
}

void Workers::submit(Job job) {
    {
        std::lock_guard lock(mu_);
        queue_.push_back(std::move(job));
    }
    cv_.notify_one();
}

void Workers::work() {
    for (;;) {
        Job job;
        {
            std::unique_lock lock(mu_);
            cv_.wait(lock, [&] { return stop_ || !queue_.empty(); });
            if (queue_.empty())
                return;
            job = std::move(queue_.front());
            queue_.pop_front();
        }
        // An exception leaving a thread's function would call std::terminate, so a throwing job
        // ends here.
        try {
            job();
        } catch (...) {
        }
    }
}

}  // namespace zolt::service
