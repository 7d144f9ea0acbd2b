#include "input/hold_timer.h"

#include <condition_variable>
#include <mutex>

namespace zolt {

struct HoldTimer::Impl {
    std::mutex mu;
    std::condition_variable cv;
    bool woken = false;
};

HoldTimer::HoldTimer() : impl_(std::make_unique<Impl>()) {}
HoldTimer::~HoldTimer() = default;

bool HoldTimer::waitUntil(std::chrono::steady_clock::time_point until) {
    std::unique_lock lock(impl_->mu);
    impl_->cv.wait_until(lock, until, [this] { return impl_->woken; });
    return !impl_->woken;
}

void HoldTimer::wake() {
    std::lock_guard lock(impl_->mu);
    impl_->woken = true;
    impl_->cv.notify_all();
}

void HoldTimer::playBegins() {}
void HoldTimer::playEnds() {}

std::string_view HoldTimer::kind() {
    return "condition variable";
}

}  // namespace zolt
