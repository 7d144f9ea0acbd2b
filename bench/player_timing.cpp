// How exactly the player holds a key: the time between the press and the release as the X
// server's raw events show them, against the requested hold; beside xdotool doing the same
// on the same server in the same run.
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/log.h"
#include "input/player.h"
#include "input/xtest_x11.h"
#include "xserver.h"

extern char** environ;

namespace {

using zolt::Step;
using zolt::testing::XDeviceEvent;
using zolt::testing::XObserver;

struct Figures {
    double median = NAN;
    double p99 = NAN;
    std::size_t samples = 0;
};

// Absolute errors of every press -> release of the observed events, in ms, added to `errors`.
void holdErrors(const std::vector<XDeviceEvent>& events, double holdMs,
                std::vector<double>& errors) {
    const XDeviceEvent* press = nullptr;
    for (const auto& e : events) {
        if (e.kind == XDeviceEvent::Kind::keyPress && !press) {
            press = &e;
        } else if (e.kind == XDeviceEvent::Kind::keyRelease && press) {
            const double held = std::chrono::duration<double, std::milli>(e.at - press->at).count();
            errors.push_back(std::fabs(held - holdMs));
            press = nullptr;
        }
    }
}

Figures figures(std::vector<double> errors) {
    Figures f;
    f.samples = errors.size();
    if (errors.empty())
        return f;
    std::sort(errors.begin(), errors.end());
    f.median = errors[errors.size() / 2];
    const std::size_t rank = static_cast<std::size_t>(std::ceil(0.99 * errors.size()));
    f.p99 = errors[std::min(errors.size(), std::max<std::size_t>(rank, 1)) - 1];
    return f;
}

std::vector<Step> tapSteps(int holdMs, int gapMs, int count) {
    std::vector<Step> steps;
    Step down{"down", "A", 0x41, "", 0, 0};
    Step up{"up", "A", 0x41, "", 0, 0};
    Step hold{"sleep", "", 0, "", 0, holdMs};
    Step gap{"sleep", "", 0, "", 0, gapMs};
    for (int i = 0; i < count; ++i) {
        steps.push_back(down);
        steps.push_back(hold);
        steps.push_back(up);
        steps.push_back(gap);
    }
    return steps;
}

// Times every key sent through the wrapped backend, from the call to its return (the XSync
// round trip). The record is reserved up front: nothing allocates inside a hold.
class TimedBackend : public zolt::InputBackend {
  public:
    struct Send {
        std::chrono::steady_clock::time_point before, after;
    };
    TimedBackend(std::shared_ptr<zolt::InputBackend> inner, std::size_t capacity)
        : inner_(std::move(inner)) {
        sends.reserve(capacity);
    }
    zolt::Status sendKey(std::uint16_t vk, bool release) override {
        const auto before = std::chrono::steady_clock::now();
        zolt::Status st = inner_->sendKey(vk, release);
        const auto after = std::chrono::steady_clock::now();
        if (sends.size() < sends.capacity())
            sends.push_back({before, after});
        return st;
    }
    zolt::Status sendButton(const std::string& button, bool press) override {
        return inner_->sendButton(button, press);
    }
    zolt::Status sendWheel(int delta) override { return inner_->sendWheel(delta); }
    void prepare() override {
        if (forwardPrepare)
            inner_->prepare();
    }

    std::vector<Send> sends;
    bool forwardPrepare = true;

  private:
    std::shared_ptr<zolt::InputBackend> inner_;
};

// Where the error of each of our holds comes from, in ms. With P/R the press/release sends
// (before/after their round trip) and Op/Or the observer's arrival times:
//   error = wake + (Or - R.before) - (Op - P.after)
// wake: the player's own lateness, R.before - (P.after + hold);
// server: how long the X server took to answer the release, min(R.after, Or) - R.before;
// observer: how much later the observer than the player saw the release, Or - R.after;
// press offset: Op - P.after, which the hold's anchor after the press's round trip loses.
struct Parts {
    std::vector<double> error, wake, pressTrip, releaseTrip, server, observerLate, pressOffset;
};

void addParts(const std::vector<TimedBackend::Send>& sends, const std::vector<XDeviceEvent>& events,
              double holdMs, Parts& parts) {
    auto ms = [](auto d) { return std::chrono::duration<double, std::milli>(d).count(); };
    const std::size_t n = std::min(sends.size(), events.size()) / 2;
    for (std::size_t i = 0; i < n; ++i) {
        const auto& p = sends[2 * i];
        const auto& r = sends[2 * i + 1];
        const auto op = events[2 * i].at;
        const auto orel = events[2 * i + 1].at;
        parts.error.push_back(ms(orel - op) - holdMs);
        parts.wake.push_back(ms(r.before - p.after) - holdMs);
        parts.pressTrip.push_back(ms(p.after - p.before));
        parts.releaseTrip.push_back(ms(r.after - r.before));
        parts.server.push_back(ms(std::min(r.after, orel) - r.before));
        parts.observerLate.push_back(ms(orel - r.after));
        parts.pressOffset.push_back(ms(op - p.after));
    }
}

double quantile(std::vector<double> v, double q) {
    if (v.empty())
        return NAN;
    std::sort(v.begin(), v.end());
    const std::size_t rank = static_cast<std::size_t>(std::ceil(q * v.size()));
    return v[std::min(v.size(), std::max<std::size_t>(rank, 1)) - 1];
}

// The median and p99 of every part, and each part's mean over the holds whose |error| is at
// or above the p99: which part the tail comes from.
void printParts(const std::string& name, const Parts& parts) {
    std::vector<double> absErr;
    for (double e : parts.error)
        absErr.push_back(std::fabs(e));
    const double p99 = quantile(absErr, 0.99);
    struct Row {
        const char* label;
        const std::vector<double>* values;
    };
    const Row rows[] = {{"error", &parts.error},
                        {"wake", &parts.wake},
                        {"press round trip", &parts.pressTrip},
                        {"release round trip", &parts.releaseTrip},
                        {"server", &parts.server},
                        {"observer late", &parts.observerLate},
                        {"press offset", &parts.pressOffset}};
    for (const Row& row : rows) {
        double tail = 0;
        std::size_t tailCount = 0;
        for (std::size_t i = 0; i < absErr.size(); ++i) {
            if (absErr[i] >= p99) {
                tail += (*row.values)[i];
                ++tailCount;
            }
        }
        std::printf("%s %s: median %.3f ms, p99 %.3f ms, mean in the error's tail %.3f ms\n",
                    name.c_str(), row.label, quantile(*row.values, 0.5),
                    quantile(*row.values, 0.99), tailCount ? tail / tailCount : NAN);
    }
}

bool playOurs(XObserver& observer, zolt::XFlushMode mode, int holdMs, int gapMs, int count,
              std::vector<double>& out, Parts* parts = nullptr, bool prepare = true) {
    observer.clear();
    auto timed = std::make_shared<TimedBackend>(zolt::makeXTestBackend(mode), 2 * count);
    timed->forwardPrepare = prepare;
    zolt::loggingPlayer player(std::make_shared<zolt::systemPlayer>(timed));
    if (auto st = player.Play(tapSteps(holdMs, gapMs, count)); !st) {
        std::fprintf(stderr, "player: %s\n", st.error().message.c_str());
        return false;
    }
    observer.waitFor(2 * count, std::chrono::seconds(5));
    const auto events = observer.events();
    holdErrors(events, holdMs, out);
    if (parts)
        addParts(timed->sends, events, holdMs, *parts);
    return true;
}

bool playXdotool(XObserver& observer, int holdMs, int gapMs, int count, std::vector<double>& out) {
    observer.clear();
    std::vector<std::string> args = {"xdotool"};
    const std::string hold = fmt::format("{:.3f}", holdMs / 1000.0);
    const std::string gap = fmt::format("{:.3f}", gapMs / 1000.0);
    for (int i = 0; i < count; ++i) {
        for (const char* a : {"keydown", "--delay", "0", "a", "sleep"})
            args.emplace_back(a);
        args.push_back(hold);
        for (const char* a : {"keyup", "--delay", "0", "a", "sleep"})
            args.emplace_back(a);
        args.push_back(gap);
    }
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, "xdotool", nullptr, nullptr, argv.data(), environ) != 0) {
        std::fprintf(stderr, "cannot start xdotool\n");
        return false;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "xdotool failed\n");
        return false;
    }
    observer.waitFor(2 * count, std::chrono::seconds(5));
    holdErrors(observer.events(), holdMs, out);
    return true;
}

// Time the hypervisor ran something else on the CPUs this process may use, in ms (steal in
// /proc/stat, counted in 10 ms ticks): a virtual machine's vCPUs stall for milliseconds
// without notice, whatever runs on them, and the p99 of a few hundred holds is set by such
// stalls. Shown beside each figure so a run can be judged; -1 where unknown.
double stealMs() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0)
        return -1;
    std::FILE* f = std::fopen("/proc/stat", "r");
    if (!f)
        return -1;
    char line[512];
    double ticks = 0;
    while (std::fgets(line, sizeof line, f)) {
        int cpu = -1;
        unsigned long long v[8] = {};
        if (std::sscanf(line, "cpu%d %llu %llu %llu %llu %llu %llu %llu %llu", &cpu, &v[0], &v[1],
                        &v[2], &v[3], &v[4], &v[5], &v[6], &v[7]) == 9 &&
            cpu >= 0 && cpu < CPU_SETSIZE && CPU_ISSET(cpu, &set))
            ticks += static_cast<double>(v[7]);
    }
    std::fclose(f);
    return ticks * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

void print(const std::string& name, double ours, double baseline) {
    std::printf("%s: ours %.3f ms, baseline %.3f ms, ratio %.2f\n", name.c_str(), ours, baseline,
                baseline > 0 ? ours / baseline : NAN);
}

}  // namespace

int main() {
    if (!zolt::testing::XServer::available()) {
        std::printf("player_timing: skipped, Xvfb is not installed\n");
        return 0;
    }
    // ZOLT_BENCH_SERVER_FIFO=1: the X server at a real-time priority, so that the figures show
    // the players' own timing more than how the machine schedules the server.
    auto server =
        zolt::testing::XServer::start("640x480x24", std::getenv("ZOLT_BENCH_SERVER_FIFO"));
    if (!server) {
        std::fprintf(stderr, "player_timing: %s\n", server.error().message.c_str());
        return 1;
    }
    setenv("DISPLAY", (*server)->display().c_str(), 1);
    // The observer is the clock of every figure: it records at a real-time priority where
    // permitted, so that its own wake-ups on a busy machine do not count as either side's
    // error (ZOLT_BENCH_OBSERVER_PLAIN=1 leaves it at the default scheduling).
    auto observer = XObserver::start((*server)->display());
    if (!observer) {
        std::fprintf(stderr, "player_timing: %s\n", observer.error().message.c_str());
        return 1;
    }
    if (!std::getenv("ZOLT_BENCH_OBSERVER_PLAIN"))
        (void)(*observer)->runAhead();
    zolt::setLogOutput([](std::string_view) {});  // the step lines are not what is measured

    constexpr int gapMs = 20;
    // Ours and the baseline take turns in short rounds, so that a burst of other load on the
    // machine falls on both alike; the p99 of a few dozen holds would be one such burst.
    constexpr int rounds = 10;
    struct Run {
        int holdMs;
        int count;  // per side, over all rounds
    };
    int status = 0;
    for (Run run : {Run{20, 600}, Run{100, 300}, Run{1000, 40}}) {
        std::vector<double> oursErr, baseErr;
        Parts parts;
        bool ok = true;
        double oursSteal = 0, baseSteal = 0;
        for (int r = 0; r < rounds && ok; ++r) {
            int n = run.count / rounds;
            const double s0 = stealMs();
            ok =
                playOurs(**observer, zolt::XFlushMode::sync, run.holdMs, gapMs, n, oursErr, &parts);
            const double s1 = stealMs();
            ok = ok && playXdotool(**observer, run.holdMs, gapMs, n, baseErr);
            oursSteal += s1 - s0;
            baseSteal += stealMs() - s1;
        }
        if (!ok) {
            status = 1;
            continue;
        }
        Figures ours = figures(oursErr), baseline = figures(baseErr);
        if (ours.samples != static_cast<std::size_t>(run.count) ||
            baseline.samples != static_cast<std::size_t>(run.count))
            std::fprintf(stderr, "hold %dms: %zu and %zu of %d holds observed\n", run.holdMs,
                         ours.samples, baseline.samples, run.count);
        const std::string name = fmt::format("player hold {}ms error", run.holdMs);
        print(name + " median", ours.median, baseline.median);
        print(name + " p99", ours.p99, baseline.p99);
        print(fmt::format("player hold {}ms vCPU steal during the holds", run.holdMs), oursSteal,
              baseSteal);
        if (std::getenv("ZOLT_BENCH_PARTS"))
            printParts(fmt::format("player hold {}ms", run.holdMs), parts);
    }

    // One flush per step either way; XSync also waits for the server to take the event.
    std::vector<double> syncErr, flushErr;
    bool ok = true;
    for (int r = 0; r < rounds && ok; ++r)
        ok = playOurs(**observer, zolt::XFlushMode::sync, 100, gapMs, 10, syncErr) &&
             playOurs(**observer, zolt::XFlushMode::flush, 100, gapMs, 10, flushErr);
    if (ok) {
        Figures synced = figures(syncErr), flushed = figures(flushErr);
        print("player hold 100ms error median, XFlush against XSync", flushed.median,
              synced.median);
        print("player hold 100ms error p99, XFlush against XSync", flushed.p99, synced.p99);
    } else {
        status = 1;
    }

    // Whether waking the server just before a release (InputBackend::prepare) pays.
    std::vector<double> preparedErr, plainErr;
    ok = true;
    for (int r = 0; r < rounds && ok; ++r)
        ok = playOurs(**observer, zolt::XFlushMode::sync, 20, gapMs, 40, preparedErr) &&
             playOurs(**observer, zolt::XFlushMode::sync, 20, gapMs, 40, plainErr, nullptr, false);
    if (ok) {
        Figures prepared = figures(preparedErr), plain = figures(plainErr);
        print("player hold 20ms error median, server woken first against not", prepared.median,
              plain.median);
        print("player hold 20ms error p99, server woken first against not", prepared.p99,
              plain.p99);
    } else {
        status = 1;
    }
    zolt::setLogOutput({});
    return status;
}
