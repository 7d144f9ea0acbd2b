#pragma once
// Recording stand-ins for tests: an executor that notes every step it is given, and an
// input backend that notes every event it is asked to send. Both are thread-safe.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "input/player.h"

namespace zolt {

struct RecordedStep {
    Step step;
    std::chrono::steady_clock::time_point at;  // when exec was called
};

class RecordingExecutor : public StepExecutor {
  public:
    struct Options {
        // Really wait for "sleep" steps (with the player's precise sleep); otherwise they
        // are only recorded.
        bool realSleep = false;
        // The exec call with this 0-based index fails with `failWith` and is not recorded;
        // later calls succeed again.
        std::optional<std::size_t> failAt;
        Error failWith = makeError("injected failure");
    };

    RecordingExecutor() = default;
    explicit RecordingExecutor(Options options) : options_(std::move(options)) {}

    Status exec(const Step& step) override;

    std::vector<RecordedStep> recorded() const;
    std::vector<Step> steps() const;
    // The log forms of the recorded steps ("down A", "sleep 100ms").
    std::vector<std::string> texts() const;
    // How many times exec was called, the failing call included.
    std::size_t calls() const;
    void clear();

  private:
    Options options_;
    mutable std::mutex mu_;
    std::vector<RecordedStep> recorded_;
    std::size_t calls_ = 0;
};

class RecordingBackend : public InputBackend {
  public:
    // Events as text: "key 0x41 down", "key 0x41 up", "button left down", "wheel -1".
    std::vector<std::string> events() const;
    // When set, every call fails with it and records nothing.
    void failWith(std::optional<Error> err);

    Status sendKey(std::uint16_t vk, bool release) override;
    Status sendButton(const std::string& button, bool press) override;
    Status sendWheel(int delta) override;

  private:
    Status note(std::string event);

    mutable std::mutex mu_;
    std::vector<std::string> events_;
    std::optional<Error> fail_;
};

}  // namespace zolt
