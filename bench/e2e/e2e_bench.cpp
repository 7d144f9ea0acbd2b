// Tap to key: the time from the moment a client sends a command frame to the agent binary
// (headless, a zero-hold macro "a") until the X server's observer sees the first injected
// event, over a few hundred taps with one WebSocket connection per tap, as tablets do; for a
// native client in this process and for headless Chromium. Beside it, the same key sent by
// `xdotool key a` started from the same client (spawn to first event). Every time is taken
// on CLOCK_MONOTONIC (std::chrono::steady_clock); the observer stamps an event when it reads
// it from the X server, for the agent and the baseline alike.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent_process.h"
#include "xserver.h"

namespace {

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;
using zolt::testing::AgentProcess;
using zolt::testing::XDeviceEvent;
using zolt::testing::XObserver;
using zolt::testing::XServer;

constexpr int nativeTaps = 300;
constexpr int browserTaps = 300;
constexpr int xdotoolRuns = 100;
const std::string command = "fileid:bench_macro:1";

double ms(clock_type::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

struct Figures {
    double p50 = NAN;
    double p99 = NAN;
};

Figures percentiles(std::vector<double> v) {
    Figures f;
    if (v.empty())
        return f;
    std::sort(v.begin(), v.end());
    auto rank = [&](double q) {
        std::size_t r = static_cast<std::size_t>(std::ceil(q * static_cast<double>(v.size())));
        return v[std::clamp<std::size_t>(r, 1, v.size()) - 1];
    };
    f.p50 = rank(0.50);
    f.p99 = rank(0.99);
    return f;
}

void report(const std::string& name, const std::string& baselineName, Figures ours, Figures base) {
    std::printf("%s p50: ours %.3f ms, baseline(%s) %.3f ms, ratio %.3f\n", name.c_str(), ours.p50,
                baselineName.c_str(), base.p50, ours.p50 / base.p50);
    std::printf("%s p99: ours %.3f ms, baseline(%s) %.3f ms, ratio %.3f\n", name.c_str(), ours.p99,
                baselineName.c_str(), base.p99, ours.p99 / base.p99);
    std::fflush(stdout);
}

int freePort() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    int port = ntohs(a.sin_port);
    ::close(fd);
    return port;
}

bool sendAll(int fd, const std::string& data) {
    std::size_t off = 0;
    while (off < data.size()) {
        ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        off += static_cast<std::size_t>(n);
    }
    return true;
}

// Reads until `done(buffer)` holds or the peer closes; false on time-out or when not done.
template <class Done>
bool readUntil(int fd, std::string& buf, Done done, std::chrono::milliseconds limit = 5s) {
    auto until = clock_type::now() + limit;
    char chunk[4096];
    while (!done(buf)) {
        auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - clock_type::now());
        if (left.count() <= 0)
            return false;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0)
            continue;
        ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0)
            return done(buf);
        buf.append(chunk, static_cast<std::size_t>(n));
    }
    return true;
}

std::string maskedText(const std::string& payload) {
    std::string f;
    f += static_cast<char>(0x81);
    f += static_cast<char>(0x80 | payload.size());  // commands here are under 126 bytes
    const unsigned char key[4] = {0x12, 0x34, 0x56, 0x78};
    f.append(reinterpret_cast<const char*>(key), 4);
    for (std::size_t i = 0; i < payload.size(); ++i)
        f += static_cast<char>(payload[i] ^ key[i & 3]);
    return f;
}

struct NativeTap {
    clock_type::time_point connectAt, sentAt, repliedAt;
    bool ok = false;
};

// One tablet-style tap: connect, handshake, one masked text frame, read the reply.
NativeTap nativeTap(int port) {
    NativeTap t;
    t.connectAt = clock_type::now();
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return t;
    }
    std::string buf;
    const std::string request =
        "GET /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    if (sendAll(fd, request) &&
        readUntil(fd, buf, [](const std::string& b) { return b.find("\r\n\r\n") != b.npos; })) {
        buf.erase(0, buf.find("\r\n\r\n") + 4);
        t.sentAt = clock_type::now();
        if (sendAll(fd, maskedText(command))) {
            // The reply frame: 0x81, a short length, then "OK ...".
            readUntil(fd, buf, [](const std::string& b) {
                return b.size() >= 2 && b.size() >= 2 + static_cast<std::size_t>(b[1] & 0x7f);
            });
            t.repliedAt = clock_type::now();
            t.ok = buf.size() >= 4 && buf.compare(2, 2, "OK") == 0;
        }
    }
    ::close(fd);
    return t;
}

// Spawns `program` with `args` and the given environment; returns the spawn time, or nothing.
std::optional<clock_type::time_point> spawnAndWait(const std::vector<std::string>& args,
                                                   const std::vector<std::string>& env) {
    std::vector<std::string> a = args;
    std::vector<char*> av, ev;
    for (auto& s : a)
        av.push_back(s.data());
    av.push_back(nullptr);
    std::vector<std::string> e = env;
    for (auto& s : e)
        ev.push_back(s.data());
    ev.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid;
    auto at = clock_type::now();
    int rc = posix_spawnp(&pid, av[0], &fa, nullptr, av.data(), ev.data());
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0)
        return std::nullopt;
    int st = 0;
    ::waitpid(pid, &st, 0);
    if (!WIFEXITED(st) || WEXITSTATUS(st) != 0)
        return std::nullopt;
    return at;
}

std::vector<clock_type::time_point> presses(const XObserver& obs) {
    std::vector<clock_type::time_point> out;
    for (const auto& e : obs.events())
        if (e.kind == XDeviceEvent::Kind::keyPress)
            out.push_back(e.at);
    return out;
}

// Waits for the press and release of one tap and returns the press time.
std::optional<clock_type::time_point> firstEvent(const XObserver& obs) {
    if (!obs.waitFor(2, 2s))
        return std::nullopt;
    auto p = presses(obs);
    if (p.empty())
        return std::nullopt;
    return p.front();
}

clock_type::time_point fromNs(long long ns) {
    return clock_type::time_point(std::chrono::nanoseconds(ns));
}

// Where each side runs. By default everything shares every CPU of the run. With
// ZOLT_E2E_SPLIT_CPUS=1 (and two or more CPUs) the last CPU is the PC's (Xvfb, the agent, the
// observer) and the others are the tablet's (the native client, node and Chromium), as a
// tablet's browser never shares the PC's CPUs; on two CPUs that leaves Chromium one. Running
// as root, Chromium raises its own threads to nice -8, which a user's browser cannot, so
// sharing CPUs with it starves the agent and Xvfb more than a real setup would.
struct CpuSides {
    cpu_set_t pc{}, tablet{};
    bool split = false;
    std::string text;
};

CpuSides cpuSides() {
    CpuSides s;
    cpu_set_t all;
    CPU_ZERO(&all);
    if (::sched_getaffinity(0, sizeof all, &all) != 0)
        return s;
    s.pc = s.tablet = all;
    std::vector<int> cpus;
    for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &all))
            cpus.push_back(c);
    auto list = [](const std::vector<int>& v) {
        std::string t;
        for (int c : v) {
            if (!t.empty())
                t += ',';
            t += std::to_string(c);
        }
        return t;
    };
    if (cpus.size() < 2 || !std::getenv("ZOLT_E2E_SPLIT_CPUS")) {
        s.text = "shared " + list(cpus);
        return s;
    }
    CPU_ZERO(&s.pc);
    CPU_SET(cpus.back(), &s.pc);
    CPU_CLR(cpus.back(), &s.tablet);
    s.split = true;
    s.text = "PC " + std::to_string(cpus.back()) + ", tablet " +
             list(std::vector<int>(cpus.begin(), cpus.end() - 1));
    return s;
}

// Time the hypervisor ran something else on these CPUs (the "steal" column of /proc/stat, in
// clock ticks), summed over the CPUs of `set`: a stall no process here can see or avoid.
long long stealTicks(const cpu_set_t& set) {
    std::ifstream in("/proc/stat");
    long long total = 0;
    for (std::string line; std::getline(in, line);) {
        int cpu = -1;
        unsigned long long v[8] = {};
        if (std::sscanf(line.c_str(), "cpu%d %llu %llu %llu %llu %llu %llu %llu %llu", &cpu, &v[0],
                        &v[1], &v[2], &v[3], &v[4], &v[5], &v[6], &v[7]) == 9 &&
            cpu >= 0 && cpu < CPU_SETSIZE && CPU_ISSET(cpu, &set))
            total += static_cast<long long>(v[7]);
    }
    return total;
}

}  // namespace

int main() {
    if (!XServer::available()) {
        std::fprintf(stderr, "bench_e2e: Xvfb is not installed\n");
        return 1;
    }
    const CpuSides sides = cpuSides();
    std::printf("e2e CPUs: %s\n", sides.text.c_str());
    cpu_set_t benchCpus;
    CPU_ZERO(&benchCpus);
    ::sched_getaffinity(0, sizeof benchCpus, &benchCpus);
    const long long stealBefore = stealTicks(benchCpus);
    const auto startedAt = clock_type::now();
    // Xvfb, the observer thread and the agent inherit the PC side from this thread.
    ::sched_setaffinity(0, sizeof sides.pc, &sides.pc);
    auto server = XServer::start();
    if (!server) {
        std::fprintf(stderr, "bench_e2e: %s\n", server.error().message.c_str());
        return 1;
    }
    auto observer = XObserver::start((*server)->display());
    if (!observer) {
        std::fprintf(stderr, "bench_e2e: %s\n", observer.error().message.c_str());
        return 1;
    }
    XObserver& obs = **observer;
    // The observer is the clock at the end of every figure: on two busy CPUs its own wake-up
    // would otherwise add up to milliseconds to the tail (ZOLT_E2E_OBSERVER_PLAIN=1 keeps it
    // an ordinary thread, to compare).
    const bool ahead = !std::getenv("ZOLT_E2E_OBSERVER_PLAIN") && obs.runAhead();
    std::printf("e2e observer thread: %s\n", ahead ? "SCHED_FIFO" : "ordinary");
    const std::string display = (*server)->display();
    const std::vector<std::string> env = zolt::testing::environmentWith({"DISPLAY=" + display});

    // A macro file of our own: one key, no hold and no gap, so the figures are the agent's
    // own delay and nothing it was asked to wait.
    char tmpl[] = "/tmp/zolt-bench-e2e-XXXXXX";
    if (!::mkdtemp(tmpl)) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::string dir = tmpl;
    std::filesystem::create_directories(dir + "/tmp");
    std::filesystem::create_directories(dir + "/config");
    std::ofstream(dir + "/macros.json") << R"({
  "fileid": {"value": "bench"},
  "DefaultKeyHoldTimer": {"value": "0"},
  "DefaultKeyDelayTimer": {"value": "0"},
  "macro1": {"value": "a", "description": "tap a"}
})";

    int status = 1;
    {
        const int port = freePort();
        // A macro file alone has no start page to pair on: pairing is off, as for the
        // command benchmark (which compares the path with pairing on and off).
        AgentProcess agent(
            ZOLT_AGENT_BINARY,
            {"-headless", "-no-pairing", "-macrofile", dir + "/macros.json", "-listen",
             std::to_string(port), "-webport", std::to_string(freePort())},
            {"DISPLAY=" + display, "TMPDIR=" + dir + "/tmp", "XDG_CONFIG_HOME=" + dir + "/config"});
        if (!agent.waitFor("listening for the client on ")) {
            std::fprintf(stderr, "bench_e2e: the agent did not start:\n%s", agent.err().c_str());
            return 1;
        }

        // From here this thread is the tablet: the native client, and node with Chromium.
        ::sched_setaffinity(0, sizeof sides.tablet, &sides.tablet);

        // Warm up: first connections, the X connection, page-ins.
        for (int i = 0; i < 20; ++i) {
            nativeTap(port);
            obs.waitFor(2, 1s);
        }
        spawnAndWait({"xdotool", "key", "a"}, env);
        std::this_thread::sleep_for(50ms);
        obs.clear();

        bool failed = false;
        std::vector<double> fromSend, fromConnect, sendToReply, xdotool;
        struct RawTap {
            clock_type::time_point sent, seen;
        };
        std::vector<RawTap> nativeRaw;
        for (int i = 0; i < nativeTaps && !failed; ++i) {
            obs.clear();
            NativeTap t = nativeTap(port);
            auto first = firstEvent(obs);
            if (!t.ok || !first) {
                std::fprintf(stderr, "bench_e2e: native tap %d failed\n", i);
                failed = true;
                break;
            }
            fromSend.push_back(ms(*first - t.sentAt));
            nativeRaw.push_back({t.sentAt, *first});
            fromConnect.push_back(ms(*first - t.connectAt));
            sendToReply.push_back(ms(t.repliedAt - t.sentAt));
        }
        for (int i = 0; i < xdotoolRuns && !failed; ++i) {
            obs.clear();
            auto at = spawnAndWait({"xdotool", "key", "a"}, env);
            auto first = firstEvent(obs);
            if (!at || !first) {
                std::fprintf(stderr, "bench_e2e: xdotool run %d failed\n", i);
                failed = true;
                break;
            }
            xdotool.push_back(ms(*first - *at));
            std::this_thread::sleep_for(5ms);
        }
        std::vector<double> nativeSendToReply = sendToReply;
        if (!failed) {
            Figures base = percentiles(xdotool);
            report("e2e tap native", "xdotool", percentiles(fromSend), base);
            report("e2e tap native incl. connect", "xdotool", percentiles(fromConnect), base);
        }

        // The browser: its send times and its own xdotool spawns come back on stdout.
        if (!failed) {
            obs.clear();
            std::string out = dir + "/browser.out";
            std::string line = "node '" ZOLT_BROWSER_TAPS "' " + std::to_string(port) + " '" +
                               command + "' " + std::to_string(browserTaps) + " " +
                               std::to_string(xdotoolRuns) + " a > '" + out + "'";
            auto ran = spawnAndWait({"/bin/sh", "-c", line}, env);
            std::vector<clock_type::time_point> opens, sends, replies, spawns, earlies;
            std::vector<clock_type::time_point> panelDowns, panelClicks, panelSends;
            // The same taps from a Chromium with no DevTools client attached.
            std::vector<clock_type::time_point> freeOpens, freeSends, freeReplies, freeEarlies;
            // Sends and arrivals at a WebSocket peer in the node process: Chromium's and a
            // plain socket's.
            std::vector<long long> peerSend, peerArrive, nodeSend, nodeArrive;
            std::string calibration, originCheck, panelCalibration, freeCalibration;
            std::ifstream in(out);
            for (std::string l; std::getline(in, l);) {
                std::istringstream ls(l);
                std::string name;
                ls >> name;
                if (name == "open" || name == "send" || name == "reply" || name == "xdotool") {
                    long long ns = 0;
                    ls >> ns;
                    (name == "open"    ? opens
                     : name == "send"  ? sends
                     : name == "reply" ? replies
                                       : spawns)
                        .push_back(fromNs(ns));
                } else if (name == "free-open" || name == "free-send" || name == "free-reply" ||
                           name == "free-early") {
                    long long ns = 0;
                    ls >> ns;
                    (name == "free-open"    ? freeOpens
                     : name == "free-send"  ? freeSends
                     : name == "free-reply" ? freeReplies
                                            : freeEarlies)
                        .push_back(fromNs(ns));
                } else if (name == "early" || name == "panel-down" || name == "panel-click" ||
                           name == "panel-send") {
                    long long ns = 0;
                    ls >> ns;
                    (name == "early"         ? earlies
                     : name == "panel-down"  ? panelDowns
                     : name == "panel-click" ? panelClicks
                                             : panelSends)
                        .push_back(fromNs(ns));
                } else if (name == "peer-send" || name == "peer-arrive" || name == "node-send" ||
                           name == "node-arrive") {
                    long long ns = 0;
                    ls >> ns;
                    (name == "peer-send"     ? peerSend
                     : name == "peer-arrive" ? peerArrive
                     : name == "node-send"   ? nodeSend
                                             : nodeArrive)
                        .push_back(ns);
                } else if (name == "calibration") {
                    std::getline(ls, calibration);
                } else if (name == "origin-check") {
                    std::getline(ls, originCheck);
                } else if (name == "panel-calibration") {
                    std::getline(ls, panelCalibration);
                } else if (name == "free-calibration") {
                    std::getline(ls, freeCalibration);
                }
            }
            const std::size_t expected = sends.size() + earlies.size() + panelSends.size() +
                                         freeSends.size() + freeEarlies.size() + spawns.size();
            obs.waitFor(2 * expected, 2s);
            auto seen = presses(obs);
            if (!ran || sends.size() != browserTaps || replies.size() != sends.size() ||
                opens.size() != sends.size() || spawns.size() != xdotoolRuns || earlies.empty() ||
                panelSends.empty() || panelClicks.size() != panelSends.size() ||
                panelDowns.size() != panelSends.size() || freeSends.size() != sends.size() ||
                freeEarlies.size() != earlies.size() || freeOpens.size() != freeSends.size() ||
                freeReplies.size() != freeSends.size() || peerSend.size() != peerArrive.size() ||
                nodeSend.size() != nodeArrive.size() || seen.size() != expected) {
                std::fprintf(stderr,
                             "bench_e2e: browser run failed: %zu sends, %zu early taps, %zu panel "
                             "taps, %zu xdotool runs, %zu presses seen\n",
                             sends.size(), earlies.size(), panelSends.size(), spawns.size(),
                             seen.size());
                failed = true;
            } else {
                // Taps and runs were one after another, each waited for, so the presses are
                // in the same order.
                std::vector<double> browser, browserOpen, browserReply, nodeXdotool;
                for (std::size_t i = 0; i < sends.size(); ++i) {
                    browser.push_back(ms(seen[i] - sends[i]));
                    browserOpen.push_back(ms(seen[i] - opens[i]));
                    browserReply.push_back(ms(replies[i] - sends[i]));
                }
                std::vector<double> early, peerPath, nodePath;
                for (std::size_t i = 0; i < earlies.size(); ++i)
                    early.push_back(ms(seen[sends.size() + i] - earlies[i]));
                const std::size_t panelAt = sends.size() + earlies.size();
                std::vector<double> panelSend, panelClick, panelClickToSend;
                for (std::size_t i = 0; i < panelSends.size(); ++i) {
                    panelSend.push_back(ms(seen[panelAt + i] - panelSends[i]));
                    panelClick.push_back(ms(seen[panelAt + i] - panelClicks[i]));
                    panelClickToSend.push_back(ms(panelSends[i] - panelClicks[i]));
                }
                const std::size_t freeAt = panelAt + panelSends.size();
                const std::size_t freeEarlyAt = freeAt + freeSends.size();
                std::vector<double> freeTap, freeOpen, freeReply, freeEarly;
                for (std::size_t i = 0; i < freeSends.size(); ++i) {
                    freeTap.push_back(ms(seen[freeAt + i] - freeSends[i]));
                    freeOpen.push_back(ms(seen[freeAt + i] - freeOpens[i]));
                    freeReply.push_back(ms(freeReplies[i] - freeSends[i]));
                }
                for (std::size_t i = 0; i < freeEarlies.size(); ++i)
                    freeEarly.push_back(ms(seen[freeEarlyAt + i] - freeEarlies[i]));
                const std::size_t spawnsAt = freeEarlyAt + freeEarlies.size();
                for (std::size_t i = 0; i < spawns.size(); ++i)
                    nodeXdotool.push_back(ms(seen[spawnsAt + i] - spawns[i]));
                for (std::size_t i = 0; i < peerSend.size(); ++i)
                    peerPath.push_back(static_cast<double>(peerArrive[i] - peerSend[i]) / 1e6);
                for (std::size_t i = 0; i < nodeSend.size(); ++i)
                    nodePath.push_back(static_cast<double>(nodeArrive[i] - nodeSend[i]) / 1e6);
                report("e2e tap browser", "xdotool from node", percentiles(browser),
                       percentiles(nodeXdotool));
                // As a panel taps: a new WebSocket, its handshake, then the command.
                report("e2e tap browser incl. handshake", "native client incl. connect",
                       percentiles(browserOpen), percentiles(fromConnect));
                // Both ends on the page's clock: no mapping error, an upper bound for the
                // figure above (the reply follows the last event).
                report("e2e tap browser send-to-reply", "native client", percentiles(browserReply),
                       percentiles(nativeSendToReply));
                // As the demo panel taps: the socket opened when the finger touched, the
                // command sent on the click; from the click to the first event.
                report("e2e tap browser socket opened on touch, click-to-event",
                       "browser incl. handshake", percentiles(early), percentiles(browserOpen));
                // The demo panel itself (its page and script), tapped by a mouse held as a
                // finger: from its ws.send, and from the click, to the first event.
                report("e2e tap demo panel send-to-event", "native client", percentiles(panelSend),
                       percentiles(fromSend));
                report("e2e tap demo panel click-to-event", "native client",
                       percentiles(panelClick), percentiles(fromSend));
                Figures cs = percentiles(panelClickToSend);
                std::printf("e2e tap demo panel click-to-send: p50 %.3f ms, p99 %.3f ms\n", cs.p50,
                            cs.p99);
                // Without the DevTools client that drives the rows above (Playwright's
                // session reports every WebSocket frame to node), as on a tablet.
                report("e2e tap browser without DevTools", "with DevTools", percentiles(freeTap),
                       percentiles(browser));
                report("e2e tap browser without DevTools send-to-reply", "with DevTools",
                       percentiles(freeReply), percentiles(browserReply));
                report("e2e tap browser without DevTools incl. handshake", "with DevTools",
                       percentiles(freeOpen), percentiles(browserOpen));
                report("e2e tap browser without DevTools, socket opened on touch, click-to-event",
                       "with DevTools", percentiles(freeEarly), percentiles(early));
                // Where the browser's time goes: its send reaching a plain peer, against a
                // plain socket's send reaching the same peer (both seen by node's event loop).
                report("e2e browser send to frame at a node peer", "node socket to the same peer",
                       percentiles(peerPath), percentiles(nodePath));
                std::printf("e2e tap browser clock mapping: round trip, drift (us), isolated:%s\n",
                            calibration.c_str());
                std::printf("e2e tap browser clock mapping through time origins, off by (us):%s\n",
                            originCheck.c_str());
                std::printf("e2e tap demo panel clock mapping: round trip, drift (us):%s\n",
                            panelCalibration.c_str());
                std::printf(
                    "e2e tap browser without DevTools clock mapping (time origins): fetch round "
                    "trip, fetch drift, fetch mapping off by (us), isolated:%s\n",
                    freeCalibration.c_str());
                // Every stamp of every tap, on CLOCK_MONOTONIC in ns, for lining them up with a
                // system trace (perf record -k CLOCK_MONOTONIC).
                if (const char* raw = std::getenv("ZOLT_E2E_RAW")) {
                    std::ofstream r(raw);
                    auto ns = [](clock_type::time_point t) {
                        return static_cast<long long>(
                            std::chrono::duration_cast<std::chrono::nanoseconds>(
                                t.time_since_epoch())
                                .count());
                    };
                    for (const auto& t : nativeRaw)
                        r << "native " << ns(t.sent) << ' ' << ns(t.seen) << '\n';
                    for (std::size_t i = 0; i < sends.size(); ++i)
                        r << "browser " << ns(opens[i]) << ' ' << ns(sends[i]) << ' '
                          << ns(replies[i]) << ' ' << ns(seen[i]) << '\n';
                    for (std::size_t i = 0; i < earlies.size(); ++i)
                        r << "early " << ns(earlies[i]) << ' ' << ns(seen[sends.size() + i])
                          << '\n';
                    for (std::size_t i = 0; i < panelSends.size(); ++i)
                        r << "panel " << ns(panelDowns[i]) << ' ' << ns(panelClicks[i]) << ' '
                          << ns(panelSends[i]) << ' ' << ns(seen[panelAt + i]) << '\n';
                    for (std::size_t i = 0; i < freeSends.size(); ++i)
                        r << "free " << ns(freeOpens[i]) << ' ' << ns(freeSends[i]) << ' '
                          << ns(freeReplies[i]) << ' ' << ns(seen[freeAt + i]) << '\n';
                    for (std::size_t i = 0; i < freeEarlies.size(); ++i)
                        r << "free-early " << ns(freeEarlies[i]) << ' ' << ns(seen[freeEarlyAt + i])
                          << '\n';
                }
            }
        }

        const double ticks = static_cast<double>(stealTicks(benchCpus) - stealBefore);
        const double cpuMs =
            ms(clock_type::now() - startedAt) * static_cast<double>(CPU_COUNT(&benchCpus));
        std::printf("e2e steal on the bench CPUs: %.1f%% of their time (%.0f ms)\n",
                    100.0 * ticks * 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK)) / cpuMs,
                    ticks * 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK)));

        agent.signal(SIGTERM);
        if (agent.wait() != 0) {
            std::fprintf(stderr, "bench_e2e: the agent did not end cleanly:\n%s",
                         agent.err().c_str());
            failed = true;
        }
        status = failed ? 1 : 0;
    }
    std::filesystem::remove_all(dir);
    return status;
}
