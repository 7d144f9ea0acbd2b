#pragma once
// The input player: logs every step and hands it to a step executor, which sends it as
// synthetic input or waits.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/error.h"
#include "parse/keys.h"
#include "parse/step_list.h"

namespace zolt {

// Carries out one step.
class StepExecutor {
  public:
    virtual ~StepExecutor() = default;
    virtual Status exec(const Step& step) = 0;
    // A macro begins: the steps that follow until the next call belong to one play.
    virtual void startPlay() {}
    // The play that startPlay began is over, however it ended.
    virtual void endPlay() {}
    // True once the executor refuses every step for good (the agent is stopping).
    virtual bool stopped() const { return false; }
};

// Plays a whole macro.
class Player {
  public:
    virtual ~Player() = default;
    virtual Status Play(const StepList& steps) = 0;
};

// Step lines logged for one macro; the rest of a longer one is played and counted in one line.
inline constexpr std::size_t maxLoggedSteps = 1000;

// Logs "  <step>" for every step, then executes it on `next` when there is one; stops at the
// first error. With no next executor (dry-run) every step is only logged, sleeps included.
// After maxLoggedSteps lines one more says how many steps go unlogged, so a huge macro
// cannot flood the log.
class loggingPlayer : public Player {
  public:
    explicit loggingPlayer(std::shared_ptr<StepExecutor> next = nullptr) : next_(std::move(next)) {}
    Status Play(const StepList& steps) override;

  private:
    std::shared_ptr<StepExecutor> next_;
};

// What actually injects events: one call per step, in order.
class InputBackend {
  public:
    virtual ~InputBackend() = default;
    // A key by virtual-key code; `release` false presses it, true releases it.
    virtual Status sendKey(std::uint16_t vk, bool release) = 0;
    // button is "left", "right" or "middle" (already checked).
    virtual Status sendButton(const std::string& button, bool press) = 0;
    // delta is +1 (up) or -1 (down) notches; never 0.
    virtual Status sendWheel(int delta) = 0;
    // An event follows within a fraction of a millisecond: whatever takes it may get ready
    // (the X server is woken, so that it is not still waking up when the event arrives).
    // Sends nothing anyone sees; never fails.
    virtual void prepare() {}
};

// The platform's backend, one per process: SendInput on Windows; XTest on Linux, which opens
// $DISPLAY on first use and, while no display can be reached, fails every call naming the
// problem. Never null: a build without a backend returns one whose calls fail.
std::shared_ptr<InputBackend> platformInputBackend();

// Blocks the calling thread for `ms` milliseconds: sleeps towards an absolute monotonic
// deadline (an interrupted sleep resumes towards the same moment), then polls the clock for
// the last millisecond, as the kernel wakes a sleeper up to a few hundred microseconds late
// (and a busy virtual machine now and then a millisecond). A wait longer than that runs at a
// real-time priority where the process may, put back on return. Does nothing for ms <= 0.
void preciseSleep(std::int64_t ms);

// The error of every step once a player has stopped.
inline constexpr std::string_view playingStopped = "playing stopped: the agent is shutting down";

// Turns steps into backend calls and waits; "unknown step %s", "unknown mouse button %s".
// Remembers the keys and buttons it pressed and has not released, for stop().
class systemPlayer : public StepExecutor {
  public:
    explicit systemPlayer(std::shared_ptr<InputBackend> backend = platformInputBackend());
    ~systemPlayer() override;
    systemPlayer(const systemPlayer&) = delete;
    systemPlayer& operator=(const systemPlayer&) = delete;

    // A sleep that follows an event of the same play counts from the moment that event was
    // sent, so the time taken to send it (a round trip to the X server) and to log the steps
    // falls inside the hold instead of lengthening it.
    // While a play runs, a sleep leaves the thread raised to a real-time priority (where the
    // process may) until the next event is sent; endPlay puts it back in any case.
    void startPlay() override;
    void endPlay() override;
    Status exec(const Step& step) override;
    bool stopped() const override { return stopped_.load(std::memory_order_acquire); }

    // For the end of the process: a step that is sleeping wakes at once, every later step
    // fails with playingStopped without sending anything, and every key and button this
    // player pressed and has not released is released now.
    void stop();

  private:
    // Waits until `ms` after the anchor (or from now without one) as preciseSleep does, but
    // wakes when stopped; false then.
    bool sleepFor(std::int64_t ms);

    std::shared_ptr<InputBackend> backend_;
    std::atomic<bool> stopped_{false};
    // When the last event of the current play was sent (or its last sleep ended); only the
    // playing thread uses it, and an App plays one macro at a time.
    std::chrono::steady_clock::time_point anchor_{};
    bool anchored_ = false;
    bool playing_ = false;
    // The lock around every send (so stop() sees exactly what was pressed), the sleepers'
    // wake-up and what is held; in player.cpp, which alone needs the thread headers.
    struct Held;
    std::unique_ptr<Held> held_;
};

// Stops every systemPlayer of the process, and makes later ones start stopped. Called once
// when the agent shuts down (a signal in headless or play mode), before the process exits.
void stopAllPlayers();

}  // namespace zolt
