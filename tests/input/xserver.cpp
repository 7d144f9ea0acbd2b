/*
 * Runs a private Xvfb server for tests and records the key and button events its devices produce.
 * The server side spawns the process, learns the display number through a pipe and keeps one
 * connection open until it is stopped. The observer opens a second connection, selects raw events
 * and starts a thread that turns each one into a time-stamped entry in a shared list. Callers
 * read, wait on or clear that list under a mutex. The observer must be started before the input is
 * sent, as earlier events are not recorded.
 */
#include "xserver.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xproto.h>
#include <X11/extensions/XInput2.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#undef Status

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "core/format.h"

extern char** environ;

namespace zolt::testing {

namespace {

// Tries each directory between colons. For "/a:/b" the starts are 0 and 3, and the next one, 6,
// lies past the length of 5 and ends the loop.
bool onPath(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    std::size_t start = 0;
    while (start <= dirs.size()) {
        std::size_t end = dirs.find(':', start);
        if (end == std::string::npos)
            end = dirs.size();
        std::string candidate = dirs.substr(start, end - start) + "/" + program;
        if (access(candidate.c_str(), X_OK) == 0)
            return true;
        start = end + 1;
    }
    return false;
}

// A broken connection of the harness must not end the test process the way Xlib's default
// does; the recording thread simply stops.
void quietExit(Display*, void*) {}

}  // namespace

bool XServer::available() {
    return onPath("Xvfb");
}

// Returns a server that is already accepting clients, or a failure. Once the child runs, each
// failing path kills and reaps it, so no process is left behind.
Result<std::unique_ptr<XServer>> XServer::start(const std::string& screen, bool urgent) {
    int fds[2];
    // Close-on-exec keeps the original pipe ends out of the child, which gets just the copy made
    // below.
    if (pipe2(fds, O_CLOEXEC) != 0)
        return failf("pipe: {}", std::strerror(errno));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // dup2 clears close-on-exec on the copy: Xvfb writes its display number to fd 3 once it
    // accepts clients.
    posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
    // -r: no autorepeat, so a long hold shows as one press and one release.
    std::vector<std::string> args = {"Xvfb", "-displayfd", "3",       "-nolisten", "tcp",
                                     "-r",   "-noreset",   "-screen", "0",         screen};
    // These pointers lead into the strings of args, so args must stay unchanged until the spawn is
    // done. The list has to end with a null pointer.
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    // Starts as an error so that a run that is not urgent goes straight to the plain spawn below.
    // If the real-time spawn fails, the same path is taken, and the error reported is that of the
    // second attempt.
    int rc = EPERM;
    if (urgent) {
        // Above the observer (2) and a player (1).
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        sched_param fifo{};
        fifo.sched_priority = 3;
        posix_spawnattr_setschedpolicy(&attr, SCHED_FIFO);
        posix_spawnattr_setschedparam(&attr, &fifo);
        // Without this flag the policy and priority set above would be ignored.
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSCHEDULER);
        rc = posix_spawnp(&pid, "Xvfb", &actions, &attr, argv.data(), environ);
        posix_spawnattr_destroy(&attr);
    }
    if (rc != 0)  // not urgent, or not permitted
        rc = posix_spawnp(&pid, "Xvfb", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent must drop its write end: otherwise a server that dies early would never show as
    // end of file, and the loop below would wait out its full time.
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        return failf("cannot start Xvfb: {}", std::strerror(rc));
    }

    std::string number;
    // One deadline covers all rounds, so neither signals nor partial reads can stretch the wait
    // beyond 20 seconds.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    bool done = false;
    while (!done) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        pollfd p{fds[0], POLLIN, 0};
        const int n = poll(&p, 1, static_cast<int>(left.count()));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        char buf[32];
        const ssize_t got = read(fds[0], buf, sizeof buf);
        if (got <= 0)
            break;
        // The number may arrive in pieces, so digits are gathered until the newline. "99" and a
        // newline give display ":99"; an end of file before the newline counts as a failure.
        for (ssize_t i = 0; i < got && !done; ++i) {
            if (buf[i] == '\n')
                done = true;
            else
                number += buf[i];
        }
    }
    close(fds[0]);
    if (!done || number.empty()) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        return fail("Xvfb did not report a display");
    }
    const std::string display = ":" + number;
    Display* keepalive = XOpenDisplay(display.c_str());
    if (!keepalive) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        return failf("cannot connect to Xvfb on {}", display);
    }
    XSetIOErrorExitHandler(keepalive, quietExit, nullptr);
    return std::unique_ptr<XServer>(new XServer(pid, display, keepalive));
}

XServer::~XServer() {
    stop();
}

// Can be called again without effect, which the destructor relies on: the first call leaves a null
// connection and a pid of -1. The connection is closed while the server still runs, because
// closing it talks to the server.
void XServer::stop() {
    if (keepalive_) {
        XCloseDisplay(keepalive_);
        keepalive_ = nullptr;
    }
    // This guard matters beyond repeated calls: kill with 0 or -1 would signal a whole group of
    // processes, the test itself included.
    if (pid_ <= 0)
        return;
    kill(pid_, SIGTERM);
    // Xvfb leaves quickly on SIGTERM; do not hang a test run if it does not.
    for (int i = 0; i < 200; ++i) {
        // Returns 0 while the server is still running. 200 rounds of 10 ms give it about two
        // seconds before it is killed.
        if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
            pid_ = -1;
            return;
        }
        usleep(10'000);
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

// Keys show by keysym name and buttons by number, for example "press a" or "release button 1".
std::string XDeviceEvent::text() const {
    switch (kind) {
        case Kind::keyPress:
            return "press " + keysym;
        case Kind::keyRelease:
            return "release " + keysym;
        case Kind::buttonPress:
            return fmt::format("press button {}", detail);
        case Kind::buttonRelease:
            return fmt::format("release button {}", detail);
    }
    return "?";
}

// State shared between the recording thread and the callers. The mutex guards the event list; the
// keysym map is filled before the thread starts and only read afterwards, so it needs no lock.
struct XObserver::impl {
    Display* dpy = nullptr;
    int xiOpcode = 0;
    // A byte written to the second end makes the thread leave its loop. -1 marks an end that was
    // never opened.
    int wake[2] = {-1, -1};
    std::map<unsigned, std::vector<std::string>> keysyms;
    std::thread thread;

    mutable std::mutex mu;
    mutable std::condition_variable cv;
    std::vector<XDeviceEvent> events;

    // Raw events come straight from the devices, before any focus or grab decides where
    // they go; the server writes them out at once, so the time of arrival is the time of
    // the event within a few microseconds.
    void run() {
        const int xfd = ConnectionNumber(dpy);
        for (;;) {
            // Empties Xlib's own queue before polling: events already read from the socket would
            // not wake the poll and would sit there until more traffic came.
            while (XPending(dpy) > 0) {
                XEvent ev;
                XNextEvent(dpy, &ev);
                // Taken before decoding and locking, so that neither adds to the recorded time.
                const auto now = std::chrono::steady_clock::now();
                XGenericEventCookie* cookie = &ev.xcookie;
                if (cookie->type != GenericEvent || cookie->extension != xiOpcode ||
                    !XGetEventData(dpy, cookie))
                    continue;
                const auto* raw = static_cast<const XIRawEvent*>(cookie->data);
                // Copies what it needs, because the event data is freed right after.
                note(cookie->evtype, raw->detail, now, raw->time);
                XFreeEventData(dpy, cookie);
            }
            pollfd fds[2] = {{xfd, POLLIN, 0}, {wake[0], POLLIN, 0}};
            // After an interrupted poll both revents are still zero from the initialiser, so the
            // loop simply goes round again.
            if (poll(fds, 2, -1) < 0 && errno != EINTR)
                return;
            if (fds[1].revents != 0)
                return;
            if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL))
                return;
        }
    }

    void note(int evtype, int detail, std::chrono::steady_clock::time_point now,
              unsigned long serverTime) {
        XDeviceEvent ev{
            XDeviceEvent::Kind::keyPress, static_cast<unsigned>(detail), {}, {}, now, serverTime};
        switch (evtype) {
            case XI_RawKeyPress:
                ev.kind = XDeviceEvent::Kind::keyPress;
                break;
            case XI_RawKeyRelease:
                ev.kind = XDeviceEvent::Kind::keyRelease;
                break;
            case XI_RawButtonPress:
                ev.kind = XDeviceEvent::Kind::buttonPress;
                break;
            case XI_RawButtonRelease:
                ev.kind = XDeviceEvent::Kind::buttonRelease;
                break;
            default:
                return;
        }
        if (evtype == XI_RawKeyPress || evtype == XI_RawKeyRelease) {
            // The first name is that of the lowest level that has one. A key without names is
            // shown by its number, such as "keycode 200".
            if (auto it = keysyms.find(ev.detail); it != keysyms.end()) {
                ev.keysyms = it->second;
                ev.keysym = it->second.front();
            } else {
                ev.keysym = fmt::format("keycode {}", detail);
            }
        }
        std::lock_guard lock(mu);
        events.push_back(std::move(ev));
        cv.notify_all();
    }

    // The thread must be joined before the pipe and the display are closed, since its loop uses
    // both. This also cleans up after a start that failed halfway, when there is no thread and
    // some members still hold their initial values.
    ~impl() {
        if (thread.joinable()) {
            const char byte = 0;
            [[maybe_unused]] auto n = write(wake[1], &byte, 1);
            thread.join();
        }
        for (int fd : wake)
            if (fd >= 0)
                close(fd);
        if (dpy)
            XCloseDisplay(dpy);
    }
};

XObserver::XObserver(std::unique_ptr<impl> p) : p_(std::move(p)) {}
XObserver::~XObserver() = default;

Result<std::unique_ptr<XObserver>> XObserver::start(const std::string& display) {
    auto p = std::make_unique<impl>();
    if (pipe2(p->wake, O_CLOEXEC) != 0)
        return failf("observer: pipe: {}", std::strerror(errno));
    p->dpy = XOpenDisplay(display.c_str());
    if (!p->dpy)
        return failf("observer: cannot open X display {}", display);
    XSetIOErrorExitHandler(p->dpy, quietExit, nullptr);
    int event = 0, error = 0;
    // The server assigns the opcode at run time; the thread compares it to tell XInput events from
    // those of other extensions.
    if (!XQueryExtension(p->dpy, "XInputExtension", &p->xiOpcode, &event, &error))
        return fail("observer: the X server has no XInputExtension");
    int major = 2, minor = 2;
    if (XIQueryVersion(p->dpy, &major, &minor) != Success)
        return fail("observer: the X server has no XInput 2");

    int minKey = 0, maxKey = 0;
    XDisplayKeycodes(p->dpy, &minKey, &maxKey);
    // Reads the names of the first group, plain level first, so a letter key typically gives "a"
    // and then "A". A layout changed later is not picked up.
    for (int kc = minKey; kc <= maxKey; ++kc) {
        std::vector<std::string> names;
        for (int level = 0; level < 4; ++level) {
            const KeySym sym = XkbKeycodeToKeysym(p->dpy, static_cast<KeyCode>(kc), 0, level);
            const char* name = sym == NoSymbol ? nullptr : XKeysymToString(sym);
            if (name)
                names.emplace_back(name);
        }
        if (!names.empty())
            p->keysyms.emplace(static_cast<unsigned>(kc), std::move(names));
    }

    // One bit for each event type, in an array just long enough for the highest one.
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(bits, XI_RawKeyPress);
    XISetMask(bits, XI_RawKeyRelease);
    XISetMask(bits, XI_RawButtonPress);
    XISetMask(bits, XI_RawButtonRelease);
    // Master devices only: each event then arrives once, whichever slave sent it.
    XIEventMask mask{XIAllMasterDevices, static_cast<int>(sizeof bits), bits};
    XISelectEvents(p->dpy, DefaultRootWindow(p->dpy), &mask, 1);
    // After the round trip the selection is in force: nothing sent later is missed.
    XSync(p->dpy, False);

    // Started last, so the thread finds everything set up and has the connection to itself until
    // it is joined. The pointer stays valid because moving the unique_ptr does not move the
    // object.
    impl* raw = p.get();
    p->thread = std::thread([raw] { raw->run(); });
    return std::unique_ptr<XObserver>(new XObserver(std::move(p)));
}

// Returns false if the system refuses real-time scheduling; recording then goes on at the priority
// it had.
bool XObserver::runAhead() {
    // Above a player's own real-time priority (1): the observer is the clock.
    sched_param param{};
    param.sched_priority = 2;
    return pthread_setschedparam(p_->thread.native_handle(), SCHED_FIFO, &param) == 0;
}

// Returns a copy, since the thread may append to the list as soon as the lock is released.
std::vector<XDeviceEvent> XObserver::events() const {
    std::lock_guard lock(p_->mu);
    return p_->events;
}

std::vector<std::string> XObserver::texts() const {
    std::lock_guard lock(p_->mu);
    std::vector<std::string> out;
    for (const auto& e : p_->events)
        out.push_back(e.text());
    return out;
}

// Counts everything recorded since the last clear, not just new events, so it returns at once if
// enough are there. False means the time ran out first.
bool XObserver::waitFor(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(p_->mu);
    return p_->cv.wait_for(lock, timeout, [&] { return p_->events.size() >= count; });
}

// An event still on its way from the server is recorded after this, so wait for the expected ones
// before clearing.
void XObserver::clear() {
    std::lock_guard lock(p_->mu);
    p_->events.clear();
}

}  // namespace zolt::testing
