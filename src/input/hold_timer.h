#pragma once
// Where the player waits out a hold: until a moment of the steady clock, or until it is
// woken for good (the agent stops). POSIX waits on a condition variable, whose time-outs the
// kernel keeps to the microsecond. Windows waits on a high-resolution waitable timer: its
// default timer tick of 15.6 ms would turn a 20 ms hold into 31 ms. Standard library only,
// so the Windows twin can include it.

#include <chrono>
#include <memory>
#include <string_view>

namespace zolt {

class HoldTimer {
  public:
    HoldTimer();
    ~HoldTimer();
    HoldTimer(const HoldTimer&) = delete;
    HoldTimer& operator=(const HoldTimer&) = delete;

    // Blocks until `until`; false, at once and from then on, once wake() was called.
    bool waitUntil(std::chrono::steady_clock::time_point until);
    // Wakes the waiter now and makes every later wait return at once; from any thread.
    void wake();

    // A macro starts or stops playing; calls nest, from any thread. Where the system has no
    // high-resolution timer its timer runs at 1 ms between the first start and the last
    // stop, and only then (a finer tick costs the whole machine power).
    static void playBegins();
    static void playEnds();

    // How the waits are timed here, for the benchmarks: "condition variable",
    // "high-resolution waitable timer", "waitable timer, 1 ms system timer while playing".
    static std::string_view kind();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace zolt
