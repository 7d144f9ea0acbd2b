// Holds on Windows: a high-resolution waitable timer (Windows 10 1803 and later) wakes
// within a fraction of a millisecond; without one, an ordinary waitable timer with the
// system timer at 1 ms while a macro plays. A manual-reset event wakes the waiter when the
// agent stops.
#include <windows.h>

#include "input/hold_timer.h"

namespace zolt {

namespace {

#ifndef CREATE_WAITABLE_TIMER_HIGH_RESOLUTION
#define CREATE_WAITABLE_TIMER_HIGH_RESOLUTION 0x00000002
#endif

HANDLE newTimer(bool highResolution) {
    return CreateWaitableTimerExW(nullptr, nullptr,
                                  highResolution ? CREATE_WAITABLE_TIMER_HIGH_RESOLUTION : 0,
                                  TIMER_ALL_ACCESS);
}

bool haveHighResolution() {
    static const bool have = [] {
        HANDLE t = newTimer(true);
        if (!t)
            return false;
        CloseHandle(t);
        return true;
    }();
    return have;
}

// timeBeginPeriod and timeEndPeriod of winmm.dll, looked up on first use.
using periodFn = UINT(WINAPI*)(UINT);
struct PeriodCalls {
    periodFn begin = nullptr;
    periodFn end = nullptr;
};

const PeriodCalls& periodCalls() {
    static const PeriodCalls calls = [] {
        PeriodCalls c;
        HMODULE winmm = LoadLibraryExW(L"winmm.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
        if (!winmm)
            return c;
        // Through the generic function pointer type, which converts to any other.
        auto begin = GetProcAddress(winmm, "timeBeginPeriod");
        auto end = GetProcAddress(winmm, "timeEndPeriod");
        if (begin && end) {
            c.begin = reinterpret_cast<periodFn>(reinterpret_cast<void (*)()>(begin));
            c.end = reinterpret_cast<periodFn>(reinterpret_cast<void (*)()>(end));
        }
        return c;
    }();
    return calls;
}

// A slim lock of the system's: no C++ thread library is needed here.
SRWLOCK playsLock = SRWLOCK_INIT;
int plays = 0;
bool periodRaised = false;

}  // namespace

struct HoldTimer::Impl {
    HANDLE timer = nullptr;
    HANDLE woken = nullptr;
};

HoldTimer::HoldTimer() : impl_(std::make_unique<Impl>()) {
    impl_->timer = newTimer(haveHighResolution());
    impl_->woken = CreateEventW(nullptr, TRUE, FALSE, nullptr);
}

HoldTimer::~HoldTimer() {
    if (impl_->timer)
        CloseHandle(impl_->timer);
    if (impl_->woken)
        CloseHandle(impl_->woken);
}

bool HoldTimer::waitUntil(std::chrono::steady_clock::time_point until) {
    using namespace std::chrono;
    auto isWoken = [this] {
        return impl_->woken && WaitForSingleObject(impl_->woken, 0) == WAIT_OBJECT_0;
    };
    for (;;) {
        const auto left = until - steady_clock::now();
        if (left <= steady_clock::duration::zero())
            return !isWoken();
        // The timer counts in 100 ns units; a negative due time is relative to now.
        const auto ticks = duration_cast<duration<long long, std::ratio<1, 10000000>>>(left);
        LARGE_INTEGER due;
        due.QuadPart = -(ticks.count() > 0 ? ticks.count() : 1);
        if (impl_->timer && impl_->woken &&
            SetWaitableTimer(impl_->timer, &due, 0, nullptr, nullptr, FALSE)) {
            HANDLE both[2] = {impl_->woken, impl_->timer};
            const DWORD r = WaitForMultipleObjects(2, both, FALSE, INFINITE);
            if (r == WAIT_OBJECT_0)
                return false;
            if (r == WAIT_OBJECT_0 + 1)
                continue;
            // A failed wait must not turn into a spin: wait as if there were no timer.
        }
        // No timer: the event alone, at the system tick's resolution, rounded up.
        const auto ms = duration_cast<milliseconds>(left + milliseconds(1) - nanoseconds(1));
        const DWORD wait = ms.count() >= 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<DWORD>(ms.count());
        if (impl_->woken) {
            if (WaitForSingleObject(impl_->woken, wait) == WAIT_OBJECT_0)
                return false;
        } else {
            Sleep(wait);
        }
    }
}

void HoldTimer::wake() {
    if (impl_->woken)
        SetEvent(impl_->woken);
}

void HoldTimer::playBegins() {
    if (haveHighResolution())
        return;
    AcquireSRWLockExclusive(&playsLock);
    if (plays++ == 0 && periodCalls().begin)
        periodRaised = periodCalls().begin(1) == 0;  // TIMERR_NOERROR
    ReleaseSRWLockExclusive(&playsLock);
}

void HoldTimer::playEnds() {
    if (haveHighResolution())
        return;
    AcquireSRWLockExclusive(&playsLock);
    if (plays > 0 && --plays == 0 && periodRaised) {
        periodCalls().end(1);
        periodRaised = false;
    }
    ReleaseSRWLockExclusive(&playsLock);
}

std::string_view HoldTimer::kind() {
    return haveHighResolution() ? "high-resolution waitable timer"
                                : "waitable timer, 1 ms system timer while playing";
}

}  // namespace zolt
