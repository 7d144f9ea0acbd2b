// Window mode as a user starts it, on a private Xvfb:
// - start-up: from the spawn of the agent (no panel) until the X server maps its main window,
//   beside a minimal Qt Widgets program that opens one empty window; runs alternate, medians.
//   A second line puts the agent beside the same program with one text label, for reference:
//   the empty window never loads a font, which any window with text must do before it maps.
// - idle memory: resident size of window mode hosting the demo panel once it has settled,
//   beside the minimal program's.
// Before Xlib, whose Status macro would rename ours.
#include "xserver.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

constexpr int startRuns = 9;

std::string tempDir() {
    char tmpl[] = "/tmp/zolt-bench-gui-XXXXXX";
    return mkdtemp(tmpl) ? tmpl : "/tmp";
}

pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& env) {
    std::vector<char*> av;
    std::vector<std::string> a = args;
    for (auto& s : a)
        av.push_back(s.data());
    av.push_back(nullptr);
    std::vector<std::string> e = env;
    for (char** p = environ; *p; ++p) {
        std::string kv = *p;
        bool replaced = false;
        for (const auto& x : env)
            replaced |= kv.substr(0, kv.find('=')) == x.substr(0, x.find('='));
        if (!replaced)
            e.push_back(kv);
    }
    std::vector<char*> ev;
    for (auto& s : e)
        ev.push_back(s.data());
    ev.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    if (posix_spawn(&pid, av[0], &fa, nullptr, av.data(), ev.data()) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    return pid;
}

void stop(pid_t pid) {
    if (pid <= 0)
        return;
    kill(pid, SIGTERM);
    for (int i = 0; i < 400; ++i) {
        if (waitpid(pid, nullptr, WNOHANG) == pid)
            return;
        std::this_thread::sleep_for(10ms);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

std::string windowName(Display* d, Window w) {
    char* name = nullptr;
    std::string out;
    if (XFetchName(d, w, &name) && name)
        out = name;
    if (name)
        XFree(name);
    return out;
}

// Spawns the program and waits until the X server maps a top-level window with `title`;
// the time from the spawn, or a negative value on time-out.
double timeToMapped(Display* d, const std::vector<std::string>& args,
                    const std::vector<std::string>& env, const std::string& title) {
    Window root = DefaultRootWindow(d);
    XSelectInput(d, root, SubstructureNotifyMask);
    XSync(d, True);  // drop what came before
    auto t0 = clock_type::now();
    pid_t pid = spawn(args, env);
    double result = -1;
    auto until = t0 + 30s;
    while (clock_type::now() < until && result < 0) {
        while (XPending(d)) {
            XEvent ev;
            XNextEvent(d, &ev);
            if (ev.type == MapNotify && windowName(d, ev.xmap.window) == title) {
                result = std::chrono::duration<double, std::milli>(clock_type::now() - t0).count();
                break;
            }
        }
        if (result < 0)
            std::this_thread::sleep_for(200us);
    }
    XSelectInput(d, root, NoEventMask);
    stop(pid);
    return result;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

long rssKiB(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmRSS:", 0) == 0)
            return std::atol(line.c_str() + 6);
    return -1;
}

bool portOpen(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

// A port that was free a moment ago.
std::string freePort() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return std::to_string(ntohs(a.sin_port));
}

}  // namespace

int main() {
    auto server = zolt::testing::XServer::start("1280x800x24");
    if (!server) {
        std::fprintf(stderr, "%s\n", server.error().message.c_str());
        return 1;
    }
    std::string display = (*server)->display();
    Display* d = XOpenDisplay(display.c_str());
    if (!d)
        return 1;
    std::string config = tempDir(), tmp = tempDir();
    std::vector<std::string> env = {"DISPLAY=" + display, "XDG_CONFIG_HOME=" + config,
                                    "TMPDIR=" + tmp, "QT_QPA_PLATFORM=xcb"};

    // One warm-up each, so both find the libraries and fonts in the page cache.
    timeToMapped(d, {ZOLT_MINIMAL_WINDOW}, env, "minimal window");
    // No panel is hosted at start, so nothing binds these ports.
    std::vector<std::string> agentArgs = {ZOLT_AGENT_BINARY, "-listen", freePort(), "-webport",
                                          freePort()};
    timeToMapped(d, agentArgs, env, "Quenmora-ZOLT v2.0");
    timeToMapped(d, {ZOLT_MINIMAL_WINDOW, "label"}, env, "minimal window");
    std::vector<double> ours, base, labelled;
    for (int i = 0; i < startRuns; ++i) {
        base.push_back(timeToMapped(d, {ZOLT_MINIMAL_WINDOW}, env, "minimal window"));
        ours.push_back(timeToMapped(d, agentArgs, env, "Quenmora-ZOLT v2.0"));
        labelled.push_back(timeToMapped(d, {ZOLT_MINIMAL_WINDOW, "label"}, env, "minimal window"));
    }
    double o = median(ours), b = median(base), l = median(labelled);
    std::printf("window_startup_to_mapped_ms: ours %.1f, baseline %.1f, ratio %.2f (goal <= 1.5)\n",
                o, b, b > 0 ? o / b : 0);
    std::printf(
        "window_startup_beside_one_label_ms: ours %.1f, baseline %.1f, ratio %.2f (reference: "
        "the minimal window with one text label; empty window %.1f)\n",
        o, l, l > 0 ? o / l : 0, b);

    // Idle memory, hosting the demo panel (its QR code window open), after it has settled.
    std::string webPort = freePort();
    pid_t agent = spawn(
        {ZOLT_AGENT_BINARY, "-zipfile", DEMO_PANEL_ZIP, "-listen", freePort(), "-webport", webPort},
        env);
    for (int i = 0; i < 300 && !portOpen(std::stoi(webPort)); ++i)
        std::this_thread::sleep_for(20ms);
    std::this_thread::sleep_for(2s);
    long agentRss = rssKiB(agent);
    stop(agent);
    pid_t minimal = spawn({ZOLT_MINIMAL_WINDOW}, env);
    std::this_thread::sleep_for(2s);
    long minimalRss = rssKiB(minimal);
    stop(minimal);
    std::printf("window_idle_rss_mb: ours %.1f, baseline %.1f, ratio %.2f (goal <= 60 MB)\n",
                agentRss / 1024.0, minimalRss / 1024.0,
                minimalRss > 0 ? static_cast<double>(agentRss) / minimalRss : 0);
    XCloseDisplay(d);
    std::string rm = "rm -rf '" + config + "' '" + tmp + "'";
    return std::system(rm.c_str()) == 0 ? 0 : 1;
}
