#pragma once
// A fixed number of threads taking jobs from one queue, in order.

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace zolt::service {

class Workers {
  public:
    using Job = std::move_only_function<void()>;
    explicit Workers(int threads);
    // Runs the jobs already queued, then joins the threads.
    ~Workers();
    Workers(const Workers&) = delete;
    Workers& operator=(const Workers&) = delete;

    void submit(Job job);

  private:
    void work();
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<Job> queue_;
    bool stop_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace zolt::service
