#include <windows.h>

#include <atomic>
#include <string>

#include "entry/stop_signals.h"

// The console's stop events: Ctrl+C, Ctrl+Break, the console window closed, the user logging
// off, the system shutting down. The handler runs on a thread the system starts; it records
// the event and wakes waitStopSignal. Returning TRUE keeps the process alive until the agent
// has released its keys and removed its panel folder (for a close, log-off or shutdown the
// system allows a few seconds before it ends the process anyway).

namespace zolt {

namespace {

std::atomic<DWORD> lastEvent{0};
std::atomic<bool> installed{false};

HANDLE stopEvent() {
    // Manual reset: once a stop was asked for, every later wait returns at once.
    static HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    return event;
}

BOOL WINAPI onConsoleEvent(DWORD type) {
    switch (type) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
        case CTRL_CLOSE_EVENT:
        case CTRL_LOGOFF_EVENT:
        case CTRL_SHUTDOWN_EVENT: {
            DWORD none = 0;
            lastEvent.compare_exchange_strong(none, type + 1);
            if (HANDLE e = stopEvent())
                SetEvent(e);
            if (type == CTRL_CLOSE_EVENT || type == CTRL_LOGOFF_EVENT ||
                type == CTRL_SHUTDOWN_EVENT) {
                // The process ends when this handler returns: give the agent its moment.
                Sleep(4000);
            }
            return TRUE;
        }
        default:
            return FALSE;
    }
}

std::string eventName(DWORD type) {
    switch (type) {
        case CTRL_C_EVENT:
            return "Ctrl+C";
        case CTRL_BREAK_EVENT:
            return "Ctrl+Break";
        case CTRL_CLOSE_EVENT:
            return "console closed";
        case CTRL_LOGOFF_EVENT:
            return "log-off";
        case CTRL_SHUTDOWN_EVENT:
            return "shutdown";
        default:
            return "console event " + std::to_string(type);
    }
}

}  // namespace

void blockStopSignals() {
    stopEvent();
    if (!installed.exchange(true))
        SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

void unblockStopSignals() {
    if (installed.exchange(false))
        SetConsoleCtrlHandler(onConsoleEvent, FALSE);
}

std::string waitStopSignal() {
    HANDLE e = stopEvent();
    if (!e) {
        // Without an event there is nothing to wait on; never return as if a stop came.
        for (;;)
            Sleep(INFINITE);
    }
    WaitForSingleObject(e, INFINITE);
    return eventName(lastEvent.load() - 1);
}

}  // namespace zolt
