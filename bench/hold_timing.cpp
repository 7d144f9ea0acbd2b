// Hold timing of the Windows build under Wine beside the Linux build, in one run: the same
// taps (press, hold, release) at 20, 100 and 1000 ms, played by the player of each build;
// Linux's observed by the X server's raw events, the Windows build's by a low-level keyboard
// hook (bench/windows/hold_bench.cpp, which also holds with Sleep() for comparison).
// Figures are absolute errors of the hold in ms. Wine is not Windows: its timers are Linux's,
// so this shows that the Windows timing path works, not what Windows' 15.6 ms tick does.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/log.h"
#include "input/player.h"
#include "input/xtest_x11.h"
#include "xserver.h"

namespace {

using zolt::testing::XDeviceEvent;
using zolt::testing::XObserver;

constexpr int gapMs = 20;
constexpr int rounds = 5;

struct Run {
    int holdMs, count;
};
constexpr Run runs[] = {{20, 200}, {100, 100}, {1000, 20}};

struct Figures {
    double median = NAN, p99 = NAN;
};

double quantile(std::vector<double> v, double q) {
    if (v.empty())
        return NAN;
    std::sort(v.begin(), v.end());
    const std::size_t rank = static_cast<std::size_t>(std::ceil(q * static_cast<double>(v.size())));
    return v[std::min(v.size(), std::max<std::size_t>(rank, 1)) - 1];
}

bool playLinux(XObserver& observer, const Run& run, std::vector<double>& errors) {
    const int n = run.count / rounds;
    observer.clear();
    zolt::StepList steps;
    for (int i = 0; i < n; ++i) {
        steps.push_back({"down", "A", 0x41, "", 0, 0});
        steps.push_back({"sleep", "", 0, "", 0, run.holdMs});
        steps.push_back({"up", "A", 0x41, "", 0, 0});
        steps.push_back({"sleep", "", 0, "", 0, gapMs});
    }
    zolt::loggingPlayer player(
        std::make_shared<zolt::systemPlayer>(zolt::makeXTestBackend(zolt::XFlushMode::sync)));
    if (auto st = player.Play(steps); !st) {
        std::fprintf(stderr, "player: %s\n", st.error().message.c_str());
        return false;
    }
    observer.waitFor(2 * static_cast<std::size_t>(n), std::chrono::seconds(5));
    const XDeviceEvent* press = nullptr;
    for (const auto& e : observer.events()) {
        if (e.kind == XDeviceEvent::Kind::keyPress && !press) {
            press = &e;
        } else if (e.kind == XDeviceEvent::Kind::keyRelease && press) {
            const double held = std::chrono::duration<double, std::milli>(e.at - press->at).count();
            errors.push_back(std::fabs(held - run.holdMs));
            press = nullptr;
        }
    }
    return true;
}

// Runs the Windows build's benchmark under Wine in a fresh prefix on `display`; its
// figures by hold length, or an empty map (with the reason printed) when it cannot run.
std::map<int, Figures> runWine(const std::string& display) {
    std::map<int, Figures> out;
    const std::string exe = ZOLT_WINDOWS_BENCH;
    if (!std::filesystem::exists(exe) || std::system("command -v wine >/dev/null 2>&1") != 0) {
        std::printf("hold timing under Wine: skipped, wine or %s is missing\n", exe.c_str());
        return out;
    }
    std::string prefix = (std::filesystem::temp_directory_path() / "zolt-wine-XXXXXX").string();
    if (!mkdtemp(prefix.data())) {
        std::printf("hold timing under Wine: no temporary folder\n");
        return out;
    }
    const std::string env = fmt::format(
        "DISPLAY='{}' WINEPREFIX='{}/prefix' WINEDEBUG=-all WINEDLLOVERRIDES='mscoree,mshtml='",
        display, prefix);
    std::string args;
    for (const Run& r : runs)
        args += fmt::format(" {}:{}", r.holdMs, r.count);
    const std::string command =
        fmt::format("{0} wineboot -i >/dev/null 2>&1 && {0} wine '{1}'{2}", env, exe, args);
    if (std::FILE* p = popen(command.c_str(), "r")) {
        char line[512];
        while (std::fgets(line, sizeof line, p)) {
            std::fputs(("wine: " + std::string(line)).c_str(), stdout);
            int hold = 0;
            Figures f;
            std::size_t n = 0;
            if (std::sscanf(line, "hold %dms ours median %lf p99 %lf n %zu", &hold, &f.median,
                            &f.p99, &n) == 4)
                out[hold] = f;
        }
        if (pclose(p) != 0)
            std::printf("hold timing under Wine: the Windows benchmark failed\n");
    }
    (void)std::system(fmt::format("{} wineserver -k >/dev/null 2>&1", env).c_str());
    std::error_code ec;
    std::filesystem::remove_all(prefix, ec);
    return out;
}

void print(const std::string& name, double ours, double baseline) {
    std::printf("%s: ours %.3f ms, baseline %.3f ms, ratio %.2f\n", name.c_str(), ours, baseline,
                baseline > 0 ? ours / baseline : NAN);
}

}  // namespace

int main() {
    if (!zolt::testing::XServer::available()) {
        std::printf("hold_timing: skipped, Xvfb is not installed\n");
        return 0;
    }
    auto server = zolt::testing::XServer::start("1024x768x24");
    if (!server) {
        std::fprintf(stderr, "hold_timing: %s\n", server.error().message.c_str());
        return 1;
    }
    setenv("DISPLAY", (*server)->display().c_str(), 1);
    auto observer = XObserver::start((*server)->display());
    if (!observer) {
        std::fprintf(stderr, "hold_timing: %s\n", observer.error().message.c_str());
        return 1;
    }
    zolt::setLogOutput([](std::string_view) {});
    std::map<int, Figures> onLinux;
    for (const Run& run : runs) {
        std::vector<double> errors;
        bool ok = true;
        for (int r = 0; r < rounds && ok; ++r)
            ok = playLinux(**observer, run, errors);
        if (!ok)
            return 1;
        onLinux[run.holdMs] = {quantile(errors, 0.5), quantile(errors, 0.99)};
    }
    zolt::setLogOutput({});
    const std::map<int, Figures> wine = runWine((*server)->display());
    for (const Run& run : runs) {
        const Figures& l = onLinux[run.holdMs];
        auto w = wine.find(run.holdMs);
        const Figures f = w == wine.end() ? Figures{} : w->second;
        const std::string name = fmt::format("hold {}ms error", run.holdMs);
        const std::string against = ", Windows build under Wine against Linux build";
        print(name + " median" + against, f.median, l.median);
        print(name + " p99" + against, f.p99, l.p99);
    }
    return wine.size() == std::size(runs) ? 0 : 1;
}
