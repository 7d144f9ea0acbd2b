// Synthetic input through XTest: virtual-key code -> keysym -> keycode of the server's
// current keymap; mouse buttons 1-3; the wheel as buttons 4 (up) and 5 (down).
#include "input/xtest_x11.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
// Xlib's Status macro would hide zolt::Status.
#undef Status

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/format.h"
#include "core/quote.h"

namespace zolt {

std::uint32_t keysymForVk(std::uint16_t vk) {
    if (vk >= 0x30 && vk <= 0x39)
        return XK_0 + (vk - 0x30);
    if (vk >= 0x41 && vk <= 0x5A)
        return XK_a + (vk - 0x41);  // the key, not the shifted letter
    if (vk >= 0x60 && vk <= 0x69)
        return XK_KP_0 + (vk - 0x60);
    if (vk >= 0x70 && vk <= 0x7B)
        return XK_F1 + (vk - 0x70);
    static constexpr std::pair<std::uint16_t, std::uint32_t> named[] = {
        {0x08, XK_BackSpace},
        {0x09, XK_Tab},
        {0x0D, XK_Return},
        {0x12, XK_Alt_L},
        {0x14, XK_Caps_Lock},
        {0x20, XK_space},
        {0x21, XK_Prior},
        {0x22, XK_Next},
        {0x23, XK_End},
        {0x24, XK_Home},
        {0x25, XK_Left},
        {0x26, XK_Up},
        {0x27, XK_Right},
        {0x28, XK_Down},
        {0x2C, XK_Print},
        {0x2D, XK_Insert},
        {0x2E, XK_Delete},
        {0x5B, XK_Super_L},
        {0x5C, XK_Super_R},
        {0x6A, XK_KP_Multiply},
        {0x6B, XK_KP_Add},
        {0x6D, XK_KP_Subtract},
        {0x6E, XK_KP_Decimal},
        {0x6F, XK_KP_Divide},
        {0x90, XK_Num_Lock},
        {0x91, XK_Scroll_Lock},
        {0xA0, XK_Shift_L},
        {0xA1, XK_Shift_R},
        {0xA2, XK_Control_L},
        {0xA3, XK_Control_R},
        {0xA4, XK_Alt_L},
        {0xA5, XK_Alt_R},
        // The OEM keys as they sit on a US layout.
        {0xBA, XK_semicolon},
        {0xBB, XK_equal},
        {0xBC, XK_comma},
        {0xBD, XK_minus},
        {0xBE, XK_period},
        {0xBF, XK_slash},
        {0xC0, XK_grave},
        {0xDB, XK_bracketleft},
        {0xDC, XK_backslash},
        {0xDD, XK_bracketright},
        {0xDE, XK_apostrophe},
    };
    for (const auto& [code, sym] : named) {
        if (code == vk)
            return sym;
    }
    return 0;
}

namespace {

// What the process-wide Xlib handlers learnt about one of our connections. Xlib's default
// handlers print and exit the process; for our displays they record the fault instead, so
// a refused request or a vanished server becomes the step's error.
struct connState {
    Display* dpy = nullptr;
    bool ioError = false;
    bool requestError = false;
    int errorCode = 0;
};

std::mutex registryMu;
std::vector<connState*> registry;
XErrorHandler previousErrorHandler = nullptr;
XIOErrorHandler previousIOErrorHandler = nullptr;

connState* findLocked(Display* d) {
    auto it = std::find_if(registry.begin(), registry.end(),
                           [d](const connState* c) { return c->dpy == d; });
    return it == registry.end() ? nullptr : *it;
}

int onXError(Display* d, XErrorEvent* ev) {
    {
        std::lock_guard lock(registryMu);
        if (connState* c = findLocked(d)) {
            if (!c->requestError) {
                c->requestError = true;
                c->errorCode = ev->error_code;
            }
            return 0;
        }
    }
    return previousErrorHandler ? previousErrorHandler(d, ev) : 0;
}

int onXIOError(Display* d) {
    {
        std::lock_guard lock(registryMu);
        if (connState* c = findLocked(d)) {
            c->ioError = true;
            return 0;
        }
    }
    return previousIOErrorHandler ? previousIOErrorHandler(d) : 0;
}

// Called by Xlib instead of exit() once a connection of ours has broken.
void onXIOErrorExit(Display*, void* data) {
    static_cast<connState*>(data)->ioError = true;
}

void installHandlers() {
    static std::once_flag once;
    std::call_once(once, [] {
        previousErrorHandler = XSetErrorHandler(onXError);
        previousIOErrorHandler = XSetIOErrorHandler(onXIOError);
    });
}

class xtestBackend : public InputBackend {
  public:
    explicit xtestBackend(XFlushMode mode) : mode_(mode) {}
    ~xtestBackend() override {
        std::lock_guard lock(mu_);
        closeLocked();
    }
    xtestBackend(const xtestBackend&) = delete;
    xtestBackend& operator=(const xtestBackend&) = delete;

    Status sendKey(std::uint16_t vk, bool release) override {
        std::lock_guard lock(mu_);
        if (auto st = openLocked(); !st)
            return st;
        const KeySym sym = keysymForVk(vk);
        if (sym == 0)
            return failf("virtual-key code 0x{:02X} has no X key", vk);
        const KeyCode code = XKeysymToKeycode(conn_.dpy, sym);
        if (code == 0) {
            const char* name = XKeysymToString(sym);
            return failf("X display {} has no key for {}", quote(displayName_),
                         name ? name : fmt::format("keysym 0x{:X}", sym));
        }
        XTestFakeKeyEvent(conn_.dpy, code, release ? False : True, CurrentTime);
        return finishLocked();
    }

    Status sendButton(const std::string& button, bool press) override {
        unsigned number = 0;
        if (button == "left")
            number = 1;
        else if (button == "middle")
            number = 2;
        else if (button == "right")
            number = 3;
        else
            return failf("unknown mouse button {}", button);
        std::lock_guard lock(mu_);
        if (auto st = openLocked(); !st)
            return st;
        XTestFakeButtonEvent(conn_.dpy, number, press ? True : False, CurrentTime);
        return finishLocked();
    }

    Status sendWheel(int delta) override {
        if (delta == 0)
            return {};
        std::lock_guard lock(mu_);
        if (auto st = openLocked(); !st)
            return st;
        // A wheel notch is a click of button 4 (up) or 5 (down).
        const unsigned number = delta > 0 ? 4 : 5;
        const long long notches = delta > 0 ? delta : -static_cast<long long>(delta);
        for (long long i = 0; i < notches; ++i) {
            XTestFakeButtonEvent(conn_.dpy, number, True, CurrentTime);
            XTestFakeButtonEvent(conn_.dpy, number, False, CurrentTime);
        }
        return finishLocked();
    }

    void prepare() override {
        std::lock_guard lock(mu_);
        if (!conn_.dpy || conn_.ioError)
            return;
        // A request with no reply and no effect: the server wakes to read it.
        XNoOp(conn_.dpy);
        XFlush(conn_.dpy);
    }

  private:
    Status openLocked() {
        if (conn_.dpy)
            return {};
        const char* env = std::getenv("DISPLAY");
        if (!env || !*env)
            return fail("no X display: DISPLAY is not set");
        std::string name = env;
        installHandlers();
        Display* d = XOpenDisplay(name.c_str());
        if (!d)
            return failf("cannot open X display {}", quote(name));
        conn_ = connState{};
        conn_.dpy = d;
        XSetIOErrorExitHandler(d, onXIOErrorExit, &conn_);
        {
            std::lock_guard lock(registryMu);
            registry.push_back(&conn_);
        }
        displayName_ = std::move(name);
        int event = 0, error = 0, major = 0, minor = 0;
        if (!XTestQueryExtension(d, &event, &error, &major, &minor)) {
            closeLocked();
            return failf("X display {} has no XTest extension", quote(displayName_));
        }
        return {};
    }

    void closeLocked() {
        if (!conn_.dpy)
            return;
        // Still registered while closing: a broken connection reports once more on the way.
        XCloseDisplay(conn_.dpy);
        std::lock_guard lock(registryMu);
        std::erase(registry, &conn_);
        conn_ = connState{};
    }

    // One flush per step, so events reach the server in the order of the steps.
    Status finishLocked() {
        if (mode_ == XFlushMode::sync)
            XSync(conn_.dpy, False);
        else
            XFlush(conn_.dpy);
        bool ioError = false;
        bool requestError = false;
        int errorCode = 0;
        {
            std::lock_guard lock(registryMu);
            ioError = conn_.ioError;
            requestError = conn_.requestError;
            errorCode = conn_.errorCode;
            conn_.requestError = false;
        }
        if (ioError) {
            closeLocked();
            return failf("lost the connection to X display {}", quote(displayName_));
        }
        if (requestError) {
            char text[256] = {};
            XGetErrorText(conn_.dpy, errorCode, text, sizeof text);
            return failf("X display {} refused the event: {}", quote(displayName_), text);
        }
        // Keep the keymap current when it changes (setxkbmap, xmodmap), and the queue empty.
        while (XEventsQueued(conn_.dpy, QueuedAlready) > 0) {
            XEvent ev;
            XNextEvent(conn_.dpy, &ev);
            if (ev.type == MappingNotify)
                XRefreshKeyboardMapping(&ev.xmapping);
        }
        return {};
    }

    std::mutex mu_;
    const XFlushMode mode_;
    connState conn_;
    std::string displayName_;
};

}  // namespace

std::shared_ptr<InputBackend> makeXTestBackend(XFlushMode mode) {
    return std::make_shared<xtestBackend>(mode);
}

// One connection for the whole process: every App's player shares it, serialised by the
// backend's lock. Never destroyed, so a command thread still playing at exit does not meet a
// closed display.
std::shared_ptr<InputBackend> platformInputBackend() {
    static const auto* backend = new std::shared_ptr<InputBackend>(makeXTestBackend());
    return *backend;
}

}  // namespace zolt
