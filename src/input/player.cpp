#include "input/player.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/format.h"
#include "core/log.h"
#include "input/hold_timer.h"

#if defined(__unix__) || defined(__APPLE__)
#include <pthread.h>
#include <sched.h>
#include <time.h>
#define ZOLT_MONOTONIC_SLEEP 1
#endif
#if defined(__linux__)
#include <sys/prctl.h>
#endif

namespace zolt {

namespace {

// The kernel wakes a sleeper some 50-200 us after its deadline (with a timer slack of 1 ns),
// and on a busy virtual machine one wake-up in a hundred comes more than a millisecond late
// even at a real-time priority, while a thread that is already running keeps the CPU. The
// last millisecond is spent polling the clock instead, so holds end on time without burning
// a core on long waits.
constexpr std::int64_t spinWindowNs = 1'000'000;
// How long before the end of a wait the backend hears that an event follows (see prepare).
constexpr std::int64_t prepareLeadNs = 300'000;

inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// The default timer slack (50 us) lets the kernel wake a sleeper that much later still, to
// group wake-ups; a player's thread asks for none, once.
void tightenTimerSlack() {
#if defined(__linux__)
    thread_local bool done = false;
    if (!done) {
        done = true;
        (void)::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    }
#endif
}

// A thread that must wake on time runs under SCHED_FIFO where the process may (a real-time
// priority is never required): a busy machine then neither delays its wake-up nor preempts
// its final spin, nor takes the CPU between the spin and the event that ends the wait.
// Waiting costs no CPU at any priority; only a spin that follows a real wait runs at it, so
// the thread never spins at that priority for more than half of its time (a chain of sleeps
// shorter than the spin spins at the thread's own priority).
class ThreadUrgency {
  public:
    ThreadUrgency() = default;
    ThreadUrgency(const ThreadUrgency&) = delete;
    ThreadUrgency& operator=(const ThreadUrgency&) = delete;
    ~ThreadUrgency() { lower(); }

    void raise() {
#ifdef ZOLT_MONOTONIC_SLEEP
        if (raised_ || refused().load(std::memory_order_relaxed))
            return;
        pthread_t self = pthread_self();
        if (pthread_getschedparam(self, &policy_, &param_) != 0 || policy_ == SCHED_FIFO ||
            policy_ == SCHED_RR)
            return;
        sched_param fifo{};
        fifo.sched_priority = 1;
        if (pthread_setschedparam(self, SCHED_FIFO, &fifo) != 0) {
            refused().store(true, std::memory_order_relaxed);  // not permitted: stop asking
            return;
        }
        raised_ = true;
#endif
    }

    // Back to the thread's own scheduling; only on the thread that raised it.
    void lower() {
#ifdef ZOLT_MONOTONIC_SLEEP
        if (!raised_)
            return;
        raised_ = false;
        (void)pthread_setschedparam(pthread_self(), policy_, &param_);
#endif
    }

  private:
#ifdef ZOLT_MONOTONIC_SLEEP
    static std::atomic<bool>& refused() {
        static std::atomic<bool> r{false};
        return r;
    }
    int policy_ = SCHED_OTHER;
    sched_param param_{};
    bool raised_ = false;
#endif
};

// One per thread: a real-time priority belongs to the thread, whichever player raised it.
ThreadUrgency& threadUrgency() {
    thread_local ThreadUrgency u;
    return u;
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
    tightenTimerSlack();
#ifdef ZOLT_MONOTONIC_SLEEP
    const std::int64_t start = monotonicNs();
    // Saturate rather than wrap for absurdly long waits.
    const std::int64_t maxMs = (std::numeric_limits<std::int64_t>::max() - start) / 1'000'000;
    const std::int64_t deadline = start + (ms > maxMs ? maxMs : ms) * 1'000'000;
    // Urgent for a wait at least as long as the spin after it (see ThreadUrgency).
    const bool urgent = deadline - start > 2 * spinWindowNs;
    if (urgent)
        threadUrgency().raise();
    if (deadline - start > spinWindowNs)
        sleepUntilNs(deadline - spinWindowNs);
    while (monotonicNs() < deadline)
        cpuRelax();
    if (urgent)
        threadUrgency().lower();
#else
    using clock = std::chrono::steady_clock;
    const auto start = clock::now();
    const auto maxMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(clock::time_point::max() - start);
    const auto deadline = start + std::min(std::chrono::milliseconds(ms), maxMs);
    const auto spin = std::chrono::nanoseconds(spinWindowNs);
    if (deadline - start > spin) {
        // Never woken: the timer is this call's own. Not a thread_local: the MinGW runtime
        // may run a thread_local's destructor after the thread's storage has gone.
        HoldTimer timer;
        HoldTimer::playBegins();
        timer.waitUntil(deadline - spin);
        HoldTimer::playEnds();
    }
    while (clock::now() < deadline)
        cpuRelax();
#endif
}

namespace {

// Sleeps at least this long are logged when they start, so that the log shows what a macro
// is waiting for; shorter ones are logged with the step that ends them.
constexpr std::int64_t logSleepAtStartMs = 500;

// The line of step number `index`, or nothing past the bound.
std::optional<std::string> stepLine(const Step& step, std::size_t index, std::size_t total) {
    if (index < maxLoggedSteps)
        return fmt::format("  {}", step.String());
    if (index == maxLoggedSteps)
        return fmt::format("  ... {} more steps, not logged", total - maxLoggedSteps);
    return std::nullopt;
}

}  // namespace

Status loggingPlayer::Play(const StepList& steps) {
    // A player that has stopped sends nothing more: not even the first step is logged.
    if (next_ && next_->stopped())
        return fail(std::string(playingStopped));
    const std::size_t total = steps.size();
    std::size_t index = 0;
    if (!next_) {
        for (const Step& step : steps) {
            if (auto line = stepLine(step, index++, total))
                logLine(*line);
        }
        return {};
    }
    // Nothing is written to the log between an event and the end of the sleep after it, nor
    // between that end and the next event: the lines of a short sleep and of the step that
    // ends it go out once that step is sent. Every step still gets its line, in order, and a
    // failing step's line is written before its error returns.
    next_->startPlay();
    struct EndPlay {
        StepExecutor& next;
        ~EndPlay() { next.endPlay(); }
    } endPlay{*next_};
    std::vector<std::string> pending;
    auto flush = [&] {
        for (const std::string& line : pending)
            logLine(line);
        pending.clear();
    };
    bool afterSleep = false;
    for (const Step& step : steps) {
        const bool sleep = step.Kind == "sleep";
        std::optional<std::string> line = stepLine(step, index++, total);
        if (sleep && step.MS < logSleepAtStartMs) {
            if (line)
                pending.push_back(std::move(*line));
            line.reset();
        } else if (!afterSleep || sleep) {
            flush();
            if (line)
                logLine(*line);
            line.reset();
        }
        Status st = next_->exec(step);
        if (line)
            pending.push_back(std::move(*line));
        if (!st || !sleep)
            flush();
        if (!st)
            return st;
        afterSleep = sleep;
    }
    flush();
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
    // Where sleeps wait; stop() wakes it for good.
    HoldTimer timer;
    std::vector<std::uint16_t> keys;
    std::vector<std::string> buttons;
};

systemPlayer::systemPlayer(std::shared_ptr<InputBackend> backend)
    : backend_(std::move(backend)), held_(std::make_unique<Held>()) {
    PlayerRegistry& r = registry();
    std::lock_guard lock(r.mu);
    r.players.push_back(this);
    if (r.stopped) {
        stopped_.store(true, std::memory_order_release);
        held_->timer.wake();
    }
}

systemPlayer::~systemPlayer() {
    if (playing_)
        HoldTimer::playEnds();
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
    h.timer.wake();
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
    using clock = std::chrono::steady_clock;
    const auto now = clock::now();
    const auto start = anchored_ ? std::min(anchor_, now) : now;
    if (ms <= 0) {
        anchor_ = start;
        anchored_ = true;
        return !stopped();
    }
    tightenTimerSlack();
    const auto maxMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(clock::time_point::max() - start);
    const auto deadline =
        start + std::min(std::chrono::milliseconds(ms), maxMs - std::chrono::milliseconds(1));
    // The next sleep of the play counts from this one's end, so back-to-back sleeps add up.
    anchor_ = deadline;
    anchored_ = true;
    // A wait runs urgent, so that it wakes on time on a busy machine, and stays so until the
    // event that ends it has been sent (exec) or the play ends (endPlay). Outside a play
    // nothing would put the thread back later, so it is put back on return. A sleep too short
    // to wait at least as long as it spins runs at the thread's own priority.
    Held& h = *held_;
    ThreadUrgency& urgency = threadUrgency();
    const auto spin = std::chrono::nanoseconds(spinWindowNs);
    const bool waits = deadline - now > spin;
    if (deadline - now > 2 * spin)
        urgency.raise();
    else
        urgency.lower();
    struct LowerOnReturn {
        ThreadUrgency* urgency;
        ~LowerOnReturn() {
            if (urgency)
                urgency->lower();
        }
    } lowerOnReturn{playing_ ? nullptr : &urgency};
    if (waits)
        h.timer.waitUntil(deadline - spin);
    // The kernel's own lateness is covered by polling the clock. Shortly before the end the
    // backend hears that an event follows, so the X server is awake when it arrives rather
    // than after a wait of its own.
    const auto ready = deadline - std::chrono::nanoseconds(prepareLeadNs);
    bool prepared = !waits || !backend_;
    for (auto t = clock::now(); t < deadline; t = clock::now()) {
        if (stopped())
            return false;
        if (!prepared && t >= ready) {
            prepared = true;
            backend_->prepare();
        }
        cpuRelax();
    }
    // A wait the system ended late (a coarse timer tick) still tells the backend first.
    if (!prepared && !stopped())
        backend_->prepare();
    return !stopped();
}

void systemPlayer::startPlay() {
    anchored_ = false;
    if (!playing_)
        HoldTimer::playBegins();
    playing_ = true;
}

void systemPlayer::endPlay() {
    if (playing_)
        HoldTimer::playEnds();
    playing_ = false;
    threadUrgency().lower();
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
    // A hold counts from when the X server has taken the event (the send is synchronous), so
    // the program with the focus never sees a hold shorter than asked, however late the
    // server got to the press. Once the event is sent (and the server has answered, so that
    // the anchor is not late either) the thread goes back to its own scheduling.
    auto sentNow = [this] {
        anchor_ = std::chrono::steady_clock::now();
        anchored_ = true;
        threadUrgency().lower();
    };
    if (kind == "wheel") {
        Status turned = backend_->sendWheel(step.Delta);
        sentNow();
        return turned;
    }
    Status sent =
        isKey ? backend_->sendKey(step.VK, !press) : backend_->sendButton(step.Button, press);
    sentNow();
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
