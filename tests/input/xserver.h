#pragma once
// A private X server for tests and benchmarks (Xvfb on a free display, no TCP) and an
// observer that records the server's raw device events (XInput 2) with a steady-clock time.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "core/error.h"

struct _XDisplay;  // Xlib's Display

namespace zolt::testing {

class XServer {
  public:
    // True when Xvfb is on the PATH.
    static bool available();
    // Starts Xvfb on a display it picks itself and waits until it accepts clients. The server
    // ends with this object, and by itself when the process that started it dies.
    // `screen` is Xvfb's WIDTHxHEIGHTxDEPTH of screen 0. With `urgent` the server runs under
    // SCHED_FIFO where the process may (benchmarks that take the server's own scheduling
    // out of what they measure).
    static Result<std::unique_ptr<XServer>> start(const std::string& screen = "640x480x24",
                                                  bool urgent = false);

    ~XServer();
    XServer(const XServer&) = delete;
    XServer& operator=(const XServer&) = delete;

    // ":N", for DISPLAY.
    const std::string& display() const { return display_; }
    // Kills the server and reaps it; safe to call twice.
    void stop();

  private:
    XServer(pid_t pid, std::string display, _XDisplay* keepalive)
        : pid_(pid), display_(std::move(display)), keepalive_(keepalive) {}
    pid_t pid_;
    std::string display_;
    // Xvfb runs with -terminate: it stops when its last client leaves, and this connection is
    // that last client, closed by the kernel if the test process dies without cleaning up.
    _XDisplay* keepalive_;
};

struct XDeviceEvent {
    enum class Kind { keyPress, keyRelease, buttonPress, buttonRelease };
    Kind kind;
    unsigned detail;                   // keycode or button number
    std::string keysym;                // keysym name of a keycode (unshifted), empty for buttons
    std::vector<std::string> keysyms;  // every keysym of the keycode's first group
    std::chrono::steady_clock::time_point at;  // when the observer received it
    unsigned long serverTime = 0;              // the X server's own time stamp, in ms

    // "press a", "release Shift_L", "press button 1", "release button 4".
    std::string text() const;
};

class XObserver {
  public:
    // Starts recording every key and button event of the display's devices; returns once
    // the selection is in force, so nothing sent afterwards is missed.
    static Result<std::unique_ptr<XObserver>> start(const std::string& display);

    ~XObserver();
    XObserver(const XObserver&) = delete;
    XObserver& operator=(const XObserver&) = delete;

    std::vector<XDeviceEvent> events() const;
    std::vector<std::string> texts() const;
    // Waits until at least `count` events have been seen; false on time-out.
    bool waitFor(std::size_t count, std::chrono::milliseconds timeout) const;
    void clear();
    // Lets the recording thread run ahead of ordinary threads (SCHED_FIFO), so that on a
    // busy machine the time it stamps is the event's and not the end of its own wait for a
    // CPU. Needs the right to do so (root or CAP_SYS_NICE); false when refused.
    bool runAhead();

    struct impl;

  private:
    explicit XObserver(std::unique_ptr<impl> p);
    std::unique_ptr<impl> p_;
};

}  // namespace zolt::testing
