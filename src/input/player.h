#pragma once
// The input player: logs every step and hands it to a step executor, which sends it as
// synthetic input or waits.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/error.h"
#include "parse/keys.h"

namespace zolt {

// Carries out one step.
class StepExecutor {
  public:
    virtual ~StepExecutor() = default;
    virtual Status exec(const Step& step) = 0;
};

// Plays a whole macro.
class Player {
  public:
    virtual ~Player() = default;
    virtual Status Play(const std::vector<Step>& steps) = 0;
};

// Logs "  <step>" for every step, then executes it on `next` when there is one; stops at the
// first error. With no next executor (dry-run) every step is only logged, sleeps included.
class loggingPlayer : public Player {
  public:
    explicit loggingPlayer(std::shared_ptr<StepExecutor> next = nullptr) : next_(std::move(next)) {}
    Status Play(const std::vector<Step>& steps) override;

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
};

// The platform's backend, one per process: SendInput on Windows; XTest on Linux, which opens
// $DISPLAY on first use and, while no display can be reached, fails every call naming the
// problem. Never null: a build without a backend returns one whose calls fail.
std::shared_ptr<InputBackend> platformInputBackend();

// Blocks the calling thread for `ms` milliseconds: sleeps towards an absolute monotonic
// deadline (an interrupted sleep resumes towards the same moment), then polls the clock for
// the last millisecond, as the kernel wakes a sleeper up to a few hundred microseconds late.
// Does nothing for ms <= 0.
void preciseSleep(std::int64_t ms);

// Turns steps into backend calls and waits; "unknown step %s", "unknown mouse button %s".
class systemPlayer : public StepExecutor {
  public:
    explicit systemPlayer(std::shared_ptr<InputBackend> backend = platformInputBackend())
        : backend_(std::move(backend)) {}
    Status exec(const Step& step) override;

  private:
    std::shared_ptr<InputBackend> backend_;
};

}  // namespace zolt
