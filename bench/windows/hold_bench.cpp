// Hold timing of the Windows build: the player holds a key through SendInput while a
// low-level keyboard hook in this process stamps each press and release; beside it, the
// same holds with Sleep() between the two SendInput calls, which is what a program gets
// from the system's default timer (15.6 ms on Windows).
//
//   hold_bench HOLD_MS:COUNT...
//
// Prints "hold timer: <kind>", then per hold length
// "hold <ms>ms <ours|sleep> median <ms> p99 <ms> n <count>" (absolute errors of the hold)
// and "hold <ms>ms error <median|p99>: ours X ms, baseline Y ms, ratio Z" (Sleep as baseline).
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/log.h"
#include "input/hold_timer.h"
#include "input/player.h"
#include "parse/step_list.h"

namespace {

using clock_type = std::chrono::steady_clock;

constexpr WORD benchKey = 0x41;  // A, into the bench's own window
constexpr int gapMs = 20;
constexpr int rounds = 5;

struct KeyEvent {
    bool up;
    clock_type::time_point at;
};

std::mutex eventsMutex;
std::vector<KeyEvent> events;

LRESULT CALLBACK hook(int code, WPARAM wParam, LPARAM lParam) {
    const auto at = clock_type::now();
    if (code == HC_ACTION && reinterpret_cast<const KBDLLHOOKSTRUCT*>(lParam)->vkCode == benchKey) {
        std::lock_guard lock(eventsMutex);
        events.push_back({wParam == WM_KEYUP || wParam == WM_SYSKEYUP, at});
    }
    return CallNextHookEx(nullptr, code, wParam, lParam);
}

LRESULT CALLBACK windowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    if (msg == WM_CLOSE) {
        DestroyWindow(hwnd);
        return 0;
    }
    if (msg == WM_DESTROY) {
        PostQuitMessage(0);
        return 0;
    }
    return DefWindowProcW(hwnd, msg, wParam, lParam);
}

// The hook and a focused window live on a thread of their own with its message loop, so
// that the hook is called while the player's thread waits.
class Observer {
  public:
    bool start() {
        thread_ = std::thread([this] { run(); });
        std::unique_lock lock(mu_);
        cv_.wait(lock, [this] { return started_; });
        return hwnd_ != nullptr;
    }
    void stop() {
        if (hwnd_)
            PostMessageW(hwnd_, WM_CLOSE, 0, 0);
        if (thread_.joinable())
            thread_.join();
    }

  private:
    void run() {
        HINSTANCE instance = GetModuleHandleW(nullptr);
        HHOOK h = SetWindowsHookExW(WH_KEYBOARD_LL, hook, instance, 0);
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof wc;
        wc.lpfnWndProc = windowProc;
        wc.hInstance = instance;
        wc.lpszClassName = L"QuenmoraZoltHoldBench";
        RegisterClassExW(&wc);
        HWND w = h ? CreateWindowExW(WS_EX_TOPMOST, wc.lpszClassName, L"hold bench",
                                     WS_POPUP | WS_VISIBLE, 0, 0, 320, 240, nullptr, nullptr,
                                     instance, nullptr)
                   : nullptr;
        if (w) {
            SetForegroundWindow(w);
            SetFocus(w);
        }
        {
            std::lock_guard lock(mu_);
            hwnd_ = w;
            started_ = true;
        }
        cv_.notify_all();
        MSG msg;
        while (w && GetMessageW(&msg, nullptr, 0, 0) > 0) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
        if (h)
            UnhookWindowsHookEx(h);
    }

    std::thread thread_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool started_ = false;
    HWND hwnd_ = nullptr;
};

void clearEvents() {
    std::lock_guard lock(eventsMutex);
    events.clear();
}

// Waits (briefly) for `count` events, then adds the absolute error of each press -> release.
void collect(std::size_t count, int holdMs, std::vector<double>& errors) {
    for (int i = 0; i < 500; ++i) {
        {
            std::lock_guard lock(eventsMutex);
            if (events.size() >= count)
                break;
        }
        Sleep(10);
    }
    std::lock_guard lock(eventsMutex);
    const KeyEvent* press = nullptr;
    for (const KeyEvent& e : events) {
        if (!e.up && !press) {
            press = &e;
        } else if (e.up && press) {
            const double held = std::chrono::duration<double, std::milli>(e.at - press->at).count();
            errors.push_back(std::fabs(held - holdMs));
            press = nullptr;
        }
    }
}

bool playOurs(int holdMs, int count, std::vector<double>& errors) {
    clearEvents();
    zolt::StepList steps;
    for (int i = 0; i < count; ++i) {
        steps.push_back({"down", "A", benchKey, "", 0, 0});
        steps.push_back({"sleep", "", 0, "", 0, holdMs});
        steps.push_back({"up", "A", benchKey, "", 0, 0});
        steps.push_back({"sleep", "", 0, "", 0, gapMs});
    }
    zolt::loggingPlayer player(std::make_shared<zolt::systemPlayer>());
    if (auto st = player.Play(steps); !st) {
        std::fprintf(stderr, "player: %s\n", st.error().message.c_str());
        return false;
    }
    collect(2 * static_cast<std::size_t>(count), holdMs, errors);
    return true;
}

bool sendKey(bool up) {
    INPUT in{};
    in.type = INPUT_KEYBOARD;
    in.ki.wVk = benchKey;
    in.ki.dwFlags = up ? KEYEVENTF_KEYUP : 0;
    return SendInput(1, &in, sizeof in) == 1;
}

bool playSleep(int holdMs, int count, std::vector<double>& errors) {
    clearEvents();
    for (int i = 0; i < count; ++i) {
        if (!sendKey(false))
            return false;
        Sleep(static_cast<DWORD>(holdMs));
        if (!sendKey(true))
            return false;
        Sleep(gapMs);
    }
    collect(2 * static_cast<std::size_t>(count), holdMs, errors);
    return true;
}

double quantile(std::vector<double> v, double q) {
    if (v.empty())
        return NAN;
    std::sort(v.begin(), v.end());
    const std::size_t rank = static_cast<std::size_t>(std::ceil(q * static_cast<double>(v.size())));
    return v[std::min(v.size(), std::max<std::size_t>(rank, 1)) - 1];
}

}  // namespace

int main(int argc, char** argv) {
    struct Run {
        int holdMs, count;
    };
    std::vector<Run> runs;
    for (int i = 1; i < argc; ++i) {
        Run r{};
        if (std::sscanf(argv[i], "%d:%d", &r.holdMs, &r.count) != 2 || r.holdMs <= 0 ||
            r.holdMs > 60000 || r.count < rounds || r.count > 100000) {
            std::fputs("usage: hold_bench HOLD_MS:COUNT...\n", stderr);
            return 2;
        }
        runs.push_back(r);
    }
    if (runs.empty()) {
        std::fputs("usage: hold_bench HOLD_MS:COUNT...\n", stderr);
        return 2;
    }
    Observer observer;
    if (!observer.start()) {
        std::fprintf(stderr, "hold_bench: no keyboard hook (error %lu)\n", GetLastError());
        return 1;
    }
    zolt::setLogOutput([](std::string_view) {});  // the step lines are not what is measured
    std::printf("hold timer: %.*s\n", static_cast<int>(zolt::HoldTimer::kind().size()),
                zolt::HoldTimer::kind().data());
    int status = 0;
    for (const Run& run : runs) {
        std::vector<double> ours, sleep;
        bool ok = true;
        // Taking turns in short rounds, so that other load falls on both alike.
        for (int r = 0; r < rounds && ok; ++r)
            ok = playOurs(run.holdMs, run.count / rounds, ours) &&
                 playSleep(run.holdMs, run.count / rounds, sleep);
        if (!ok) {
            status = 1;
            continue;
        }
        const double om = quantile(ours, 0.5), op = quantile(ours, 0.99);
        const double sm = quantile(sleep, 0.5), sp = quantile(sleep, 0.99);
        std::printf("hold %dms ours median %.3f p99 %.3f n %zu\n", run.holdMs, om, op, ours.size());
        std::printf("hold %dms sleep median %.3f p99 %.3f n %zu\n", run.holdMs, sm, sp,
                    sleep.size());
        std::printf(
            "hold %dms error median, player against Sleep: ours %.3f ms, baseline %.3f ms, "
            "ratio %.2f\n",
            run.holdMs, om, sm, sm > 0 ? om / sm : NAN);
        std::printf(
            "hold %dms error p99, player against Sleep: ours %.3f ms, baseline %.3f ms, "
            "ratio %.2f\n",
            run.holdMs, op, sp, sp > 0 ? op / sp : NAN);
        std::fflush(stdout);
    }
    zolt::setLogOutput({});
    observer.stop();
    return status;
}
