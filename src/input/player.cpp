#include "input/player.h"

#include <limits>

#include "core/format.h"
#include "core/log.h"

#if defined(__unix__) || defined(__APPLE__)
#include <time.h>
#define ZOLT_MONOTONIC_SLEEP 1
#else
#include <thread>
#endif

namespace zolt {

namespace {

// The kernel wakes a sleeper some 50-200 us after its deadline; the last stretch is spent
// polling the clock instead, so holds end on time without burning a core on long waits.
constexpr std::int64_t spinWindowNs = 1'000'000;

inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

#ifdef ZOLT_MONOTONIC_SLEEP

std::int64_t monotonicNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

void sleepUntilNs(std::int64_t deadline) {
    const timespec ts{static_cast<time_t>(deadline / 1'000'000'000),
                      static_cast<long>(deadline % 1'000'000'000)};
    // Absolute deadline: an interrupted sleep simply resumes towards the same moment.
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) != 0) {
    }
}

#endif

}  // namespace

void preciseSleep(std::int64_t ms) {
    if (ms <= 0)
        return;
#ifdef ZOLT_MONOTONIC_SLEEP
    const std::int64_t start = monotonicNs();
    // Saturate rather than wrap for absurdly long waits.
    const std::int64_t maxMs = (std::numeric_limits<std::int64_t>::max() - start) / 1'000'000;
    const std::int64_t deadline = start + (ms > maxMs ? maxMs : ms) * 1'000'000;
    if (deadline - start > spinWindowNs)
        sleepUntilNs(deadline - spinWindowNs);
    while (monotonicNs() < deadline)
        cpuRelax();
#else
    using clock = std::chrono::steady_clock;
    const auto start = clock::now();
    const auto maxMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(clock::time_point::max() - start);
    const auto deadline = start + std::min(std::chrono::milliseconds(ms), maxMs);
    const auto spin = std::chrono::nanoseconds(spinWindowNs);
    if (deadline - start > spin)
        std::this_thread::sleep_until(deadline - spin);
    while (clock::now() < deadline)
        cpuRelax();
#endif
}

Status loggingPlayer::Play(const std::vector<Step>& steps) {
    for (const Step& step : steps) {
        logf("  {}", step.String());
        if (next_) {
            if (auto st = next_->exec(step); !st)
                return st;
        }
    }
    return {};
}

namespace {

bool knownButton(const std::string& b) {
    return b == "left" || b == "right" || b == "middle";
}

}  // namespace

Status systemPlayer::exec(const Step& step) {
    const std::string& kind = step.Kind;
    if (kind == "sleep") {
        preciseSleep(step.MS);
        return {};
    }
    const bool isInput = kind == "down" || kind == "up" || kind == "wheel" ||
                         kind == "buttonDown" || kind == "buttonUp";
    if (!isInput)
        return failf("unknown step {}", kind);
    if (!backend_)
        return fail("synthetic input is not available in this build");
    if (kind == "down")
        return backend_->sendKey(step.VK, false);
    if (kind == "up")
        return backend_->sendKey(step.VK, true);
    if (kind == "wheel")
        return step.Delta == 0 ? Status{} : backend_->sendWheel(step.Delta);
    if (!knownButton(step.Button))
        return failf("unknown mouse button {}", step.Button);
    return backend_->sendButton(step.Button, kind == "buttonDown");
}

}  // namespace zolt
