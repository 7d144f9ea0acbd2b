#include "input/player.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <mutex>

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

Status loggingPlayer::Play(const StepList& steps) {
    // A player that has stopped sends nothing more: not even the first step is logged.
    if (next_ && next_->stopped())
        return fail(std::string(playingStopped));
    std::size_t index = 0;
    for (const Step& step : steps) {
        if (index < maxLoggedSteps)
            logf("  {}", step.String());
        else if (index == maxLoggedSteps)
            logf("  ... {} more steps, not logged", steps.size() - maxLoggedSteps);
        ++index;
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

// Every systemPlayer alive, so that shutdown can stop them all.
struct PlayerRegistry {
    std::mutex mu;
    std::vector<systemPlayer*> players;
    bool stopped = false;
};

PlayerRegistry& registry() {
    static PlayerRegistry* r = new PlayerRegistry;  // threads may still play during exit
    return *r;
}

}  // namespace

struct systemPlayer::Held {
    std::mutex mu;
    std::condition_variable wake;
    std::vector<std::uint16_t> keys;
    std::vector<std::string> buttons;
};

systemPlayer::systemPlayer(std::shared_ptr<InputBackend> backend)
    : backend_(std::move(backend)), held_(std::make_unique<Held>()) {
    PlayerRegistry& r = registry();
    std::lock_guard lock(r.mu);
    r.players.push_back(this);
    if (r.stopped)
        stopped_.store(true, std::memory_order_release);
}

systemPlayer::~systemPlayer() {
    PlayerRegistry& r = registry();
    std::lock_guard lock(r.mu);
    std::erase(r.players, this);
}

void stopAllPlayers() {
    PlayerRegistry& r = registry();
    std::lock_guard lock(r.mu);
    r.stopped = true;
    for (systemPlayer* p : r.players)
        p->stop();
}

void systemPlayer::stop() {
    Held& h = *held_;
    std::lock_guard lock(h.mu);
    stopped_.store(true, std::memory_order_release);
    h.wake.notify_all();
    if (!backend_)
        return;
    // Released in the reverse order of pressing, as a chord is.
    for (auto it = h.keys.rbegin(); it != h.keys.rend(); ++it)
        (void)backend_->sendKey(*it, true);
    for (auto it = h.buttons.rbegin(); it != h.buttons.rend(); ++it)
        (void)backend_->sendButton(*it, false);
    h.keys.clear();
    h.buttons.clear();
}

bool systemPlayer::sleepFor(std::int64_t ms) {
    if (ms <= 0)
        return !stopped();
    using clock = std::chrono::steady_clock;
    const auto start = clock::now();
    const auto maxMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(clock::time_point::max() - start);
    const auto deadline =
        start + std::min(std::chrono::milliseconds(ms), maxMs - std::chrono::milliseconds(1));
    const auto spin = std::chrono::nanoseconds(spinWindowNs);
    if (deadline - start > spin) {
        std::unique_lock lock(held_->mu);
        held_->wake.wait_until(lock, deadline - spin, [&] { return stopped(); });
    }
    // The kernel wakes a sleeper late: the last stretch polls the clock.
    while (clock::now() < deadline) {
        if (stopped())
            return false;
        cpuRelax();
    }
    return !stopped();
}

Status systemPlayer::exec(const Step& step) {
    const std::string& kind = step.Kind;
    if (stopped())
        return fail(std::string(playingStopped));
    if (kind == "sleep") {
        if (!sleepFor(step.MS))
            return fail(std::string(playingStopped));
        return {};
    }
    const bool isInput = kind == "down" || kind == "up" || kind == "wheel" ||
                         kind == "buttonDown" || kind == "buttonUp";
    if (!isInput)
        return failf("unknown step {}", kind);
    if (!backend_)
        return fail("synthetic input is not available in this build");
    if (kind == "wheel" && step.Delta == 0)
        return {};
    const bool isKey = kind == "down" || kind == "up";
    if (!isKey && kind != "wheel" && !knownButton(step.Button))
        return failf("unknown mouse button {}", step.Button);
    const bool press = kind == "down" || kind == "buttonDown";

    Held& h = *held_;
    std::lock_guard lock(h.mu);
    if (stopped())
        return fail(std::string(playingStopped));
    if (kind == "wheel")
        return backend_->sendWheel(step.Delta);
    Status sent =
        isKey ? backend_->sendKey(step.VK, !press) : backend_->sendButton(step.Button, press);
    if (!sent)
        return sent;
    if (isKey) {
        std::erase(h.keys, step.VK);
        if (press)
            h.keys.push_back(step.VK);
    } else {
        std::erase(h.buttons, step.Button);
        if (press)
            h.buttons.push_back(step.Button);
    }
    return {};
}

}  // namespace zolt
