// The command path of the agent process, as a user runs it (-headless -dry-run, its log on and
// standard error in a file), under one connection per command at 1, 16 and 64 clients over the
// line and the WebSocket protocol. Beside it in the same run and under the same load
// generator (cmdload, a process of its own):
//   bare  a one-shot server in plain C with blocking sockets, 4 threads on SO_REUSEPORT: the
//         floor
//   node  Node.js with net and npm ws doing the same exchange (bench/node/server.js)
// Then the agent's threads before, during and 5 s after a 64-client burst (and during one
// with real input on a private Xvfb, where macros wait for their turn), its context switches
// and system calls per command at 1 and 16 clients (strace -c -f, when strace is installed),
// the p99 with 10,000 idle connections open, and its resident memory after they closed.
//
// Then the WebSocket command path with tablet pairing on (the handshake carries a paired
// device's cookie) beside the same agent with pairing off, both hosting the same panel.
//
//   bench_cmdload [SECONDS]          seconds of load per server and row (default 2)
//   bench_cmdload SECONDS pairing    the pairing rows alone
//
// ZOLT_BENCH_AGENT=PATH measures another build of the agent binary instead of this one.
//
// Every row reads "name: ours X, baseline Y, ratio Z" with ratio = ours / baseline: for
// commands/s higher is better, for latencies, threads and calls lower is better.

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#ifdef ZOLT_BENCH_XSERVER
#include "xserver.h"
#endif

extern char** environ;

namespace {

using namespace std::chrono_literals;

// ---- child processes ----------------------------------------------------------------

struct Child {
    pid_t pid = -1;
    int out = -1;  // its standard output, when asked for

    Child() = default;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    Child(Child&& o) noexcept : pid(o.pid), out(o.out) { o.pid = o.out = -1; }
    Child& operator=(Child&& o) noexcept {
        if (this != &o) {
            stop();
            pid = o.pid;
            out = o.out;
            o.pid = o.out = -1;
        }
        return *this;
    }
    ~Child() { stop(); }

    void stop(int sig = SIGTERM) {
        if (out >= 0)
            ::close(out);
        out = -1;
        if (pid > 0) {
            ::kill(pid, sig);
            ::waitpid(pid, nullptr, 0);
        }
        pid = -1;
    }
    // Waits for the child to end by itself.
    int wait() {
        int st = 0;
        if (pid > 0 && ::waitpid(pid, &st, 0) == pid) {
            pid = -1;
            return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        }
        return -1;
    }
    // One line of its standard output, or nothing at its end.
    std::optional<std::string> line() {
        std::string s;
        char c;
        while (out >= 0 && ::read(out, &c, 1) == 1) {
            if (c == '\n')
                return s;
            s += c;
        }
        if (s.empty())
            return std::nullopt;
        return s;
    }
};

// Standard output to a pipe (when `pipeOut`), standard error to `errFile` (or /dev/null).
Child spawn(const std::vector<std::string>& args, bool pipeOut, const std::string& errFile = "") {
    Child c;
    int fds[2] = {-1, -1};
    if (pipeOut && ::pipe2(fds, O_CLOEXEC) != 0)
        return c;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    if (pipeOut)
        posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    else
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, errFile.empty() ? "/dev/null" : errFile.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<std::string> copy = args;
    std::vector<char*> av;
    for (auto& a : copy)
        av.push_back(a.data());
    av.push_back(nullptr);
    if (posix_spawnp(&c.pid, av[0], &fa, nullptr, av.data(), environ) != 0)
        c.pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    if (pipeOut) {
        ::close(fds[1]);
        c.out = fds[0];
    }
    return c;
}

bool onPath(const std::string& tool) {
    Child c = spawn({"sh", "-c", "command -v " + tool}, false);
    return c.wait() == 0;
}

std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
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

// ---- what /proc says about a process --------------------------------------------------

long statusField(const std::string& path, const std::string& field) {
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line))
        if (line.starts_with(field + ":"))
            return std::atol(line.c_str() + field.size() + 1);
    return 0;
}

// Resident memory in megabytes.
double rssMBOf(pid_t pid) {
    return static_cast<double>(statusField("/proc/" + std::to_string(pid) + "/status", "VmRSS")) /
           1024.0;
}

long threadsOf(pid_t pid) {
    return statusField("/proc/" + std::to_string(pid) + "/status", "Threads");
}

// Voluntary context switches of all its threads: each one is a thread going to sleep and
// being woken again, by the kernel for a socket or by another thread.
long switchesOf(pid_t pid) {
    std::string dir = "/proc/" + std::to_string(pid) + "/task";
    long sum = 0;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* e = ::readdir(d)) {
            if (e->d_name[0] == '.')
                continue;
            sum += statusField(dir + "/" + e->d_name + "/status", "voluntary_ctxt_switches");
        }
        ::closedir(d);
    }
    return sum;
}

// User and system time of all its threads, in microseconds.
double cpuMicrosOf(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The fields after the command name, which may hold spaces, start after the last ')'.
    std::istringstream ls(all.substr(all.rfind(')') + 2));
    std::vector<std::string> f;
    for (std::string w; ls >> w;)
        f.push_back(w);
    if (f.size() < 13)
        return 0;
    double ticks = std::atof(f[11].c_str()) + std::atof(f[12].c_str());
    return ticks * 1e6 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// ---- the load ------------------------------------------------------------------------

struct Figures {
    double perSecond = 0, p50 = 0, p99 = 0;
    long commands = 0, failures = 0;
};

std::string cmdloadBinary = CMDLOAD_BINARY;

// Runs cmdload against the ports, taking turns; figures in the order of the ports.
std::vector<Figures> load(const std::string& proto, int clients, double seconds, long count,
                          const std::vector<int>& ports) {
    std::vector<std::string> args{cmdloadBinary, proto, std::to_string(clients),
                                  std::to_string(seconds), std::to_string(count)};
    for (int p : ports)
        args.push_back(std::to_string(p));
    Child c = spawn(args, true);
    std::map<int, Figures> byPort;
    while (auto l = c.line()) {
        int port = 0;
        Figures f;
        if (std::sscanf(l->c_str(),
                        "%d commands %ld seconds %*f per_second %lf p50_us %lf p99_us %lf "
                        "failures %ld",
                        &port, &f.commands, &f.perSecond, &f.p50, &f.p99, &f.failures) == 6)
            byPort[port] = f;
    }
    c.wait();
    std::vector<Figures> out;
    for (int p : ports)
        out.push_back(byPort[p]);
    return out;
}

void row(const std::string& name, double ours, double base, const char* fmt = "%.0f") {
    std::string f = std::string("%s: ours ") + fmt + ", baseline " + fmt + ", ratio %s\n";
    char ratio[32] = "-";
    if (base > 0)
        std::snprintf(ratio, sizeof ratio, "%.2f", ours / base);
    std::printf(f.c_str(), name.c_str(), ours, base, ratio);
    std::fflush(stdout);
}

// ---- strace -c -f ----------------------------------------------------------------------

// Calls per system call name from strace's summary table.
std::map<std::string, long> straceCounts(const std::string& path) {
    std::map<std::string, long> calls;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream ls(line);
        std::vector<std::string> t;
        for (std::string w; ls >> w;)
            t.push_back(w);
        // "% time seconds usecs/call calls [errors] syscall"
        if (t.size() < 5 || t[0].find_first_not_of("0123456789.") != std::string::npos)
            continue;
        calls[t.back()] += std::atol(t[3].c_str());
    }
    return calls;
}

// The system calls of `pid` while it serves `count` commands from `clients` clients.
std::optional<std::map<std::string, long>> traceCommands(pid_t pid, const std::string& proto,
                                                         int port, long count,
                                                         const std::string& dir, int clients = 1) {
    std::string out = dir + "/strace.txt", err = dir + "/strace.err";
    Child st = spawn({"strace", "-c", "-f", "-p", std::to_string(pid), "-o", out}, false, err);
    if (st.pid <= 0)
        return std::nullopt;
    // Attached when every thread is listed as such.
    long want = threadsOf(pid);
    for (int i = 0; i < 400; ++i) {
        std::string e = readFile(err);
        long attached = 0;
        for (std::size_t at = 0; (at = e.find("attached", at)) != std::string::npos; ++at)
            ++attached;
        if (attached >= want || e.find("Operation not permitted") != std::string::npos)
            break;
        std::this_thread::sleep_for(10ms);
    }
    std::this_thread::sleep_for(200ms);
    load(proto, clients, 60, count, {port});
    std::this_thread::sleep_for(200ms);
    ::kill(st.pid, SIGINT);
    st.wait();
    auto calls = straceCounts(out);
    if (calls.empty())
        return std::nullopt;
    return calls;
}

void printCalls(const std::string& name, const std::map<std::string, long>& ours,
                const std::map<std::string, long>& base, long count) {
    auto per = [count](const std::map<std::string, long>& m, const std::string& k) {
        auto it = m.find(k);
        return it == m.end() ? 0.0 : static_cast<double>(it->second) / static_cast<double>(count);
    };
    row(name + " futex calls per command", per(ours, "futex"), per(base, "futex"), "%.2f");
    row(name + " system calls per command", per(ours, "total"), per(base, "total"), "%.2f");
    std::vector<std::pair<long, std::string>> top;
    for (auto& [k, v] : ours)
        if (k != "total")
            top.emplace_back(v, k);
    std::sort(top.rbegin(), top.rend());
    std::printf("#   ours per command:");
    for (std::size_t i = 0; i < top.size() && i < 12; ++i)
        std::printf(" %s %.2f", top[i].second.c_str(),
                    static_cast<double>(top[i].first) / static_cast<double>(count));
    std::printf("\n");
    std::fflush(stdout);
}

void raiseLimits(rlim_t want) {
    rlimit lim{};
    getrlimit(RLIMIT_NOFILE, &lim);
    if (lim.rlim_max < want)
        lim.rlim_max = want;  // as root; otherwise up to the hard limit
    lim.rlim_cur = lim.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &lim) != 0) {
        getrlimit(RLIMIT_NOFILE, &lim);
        lim.rlim_cur = lim.rlim_max;
        setrlimit(RLIMIT_NOFILE, &lim);
    }
}

}  // namespace

// Waits until `text` is in the file; false after about ten seconds.
bool waitForText(const std::string& path, const std::string& text) {
    for (int i = 0; i < 2000; ++i) {
        if (readFile(path).find(text) != std::string::npos)
            return true;
        std::this_thread::sleep_for(5ms);
    }
    return false;
}

// GET `target` on 127.0.0.1:port; the whole answer.
std::string httpGet(int port, const std::string& target) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    std::string out;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        std::string req =
            "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
        ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
        char buf[4096];
        for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;)
            out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

// The WebSocket command path with pairing on, every handshake carrying the cookie of a paired
// tablet, beside the same panel hosted with pairing off; the same handshake bytes go to both.
int pairingRows(const std::string& binary, const std::string& dir, double seconds) {
    std::filesystem::create_directories(dir + "/panel/site");
    std::ofstream(dir + "/panel/site/index.html") << "<html><head></head><body></body></html>";
    std::ofstream(dir + "/panel/site/site.conf") << R"({"htmlname": "index.html"})";
    std::filesystem::copy_file(dir + "/macros.json", dir + "/panel/site/macros.json",
                               std::filesystem::copy_options::overwrite_existing);
    Child zip =
        spawn({"sh", "-c", "cd \"$0\" && zip -qr ../panel.zip site", dir + "/panel"}, false);
    if (zip.wait() != 0) {
        std::fprintf(stderr, "zip failed (scripts/install-deps installs it)\n");
        return 1;
    }
    struct Host {
        int port = 0, web = 0;
        std::string log;
        Child child;
    };
    Host on, off;
    for (Host* h : {&on, &off}) {
        h->port = freePort();
        h->web = freePort();
        h->log = dir + (h == &on ? "/pairing-on.log" : "/pairing-off.log");
        std::vector<std::string> args{binary,
                                      "-headless",
                                      "-dry-run",
                                      "-zipfile",
                                      dir + "/panel.zip",
                                      "-listen",
                                      std::to_string(h->port),
                                      "-webport",
                                      std::to_string(h->web)};
        if (h == &off)
            args.push_back("-no-pairing");
        h->child = spawn(args, false, h->log);
        if (!waitForText(h->log, "tablet link ")) {
            std::fprintf(stderr, "the agent did not start:\n%s\n", readFile(h->log).c_str());
            return 1;
        }
    }
    if (!waitForText(on.log, "&pair=")) {
        std::fprintf(stderr, "no pairing link:\n%s\n", readFile(on.log).c_str());
        return 1;
    }
    std::string text = readFile(on.log);
    std::size_t at = text.rfind("&pair=") + 6;
    std::string code = text.substr(at, text.find('\n', at) - at);
    std::string answer = httpGet(on.web, "/?fileid=bench&pair=" + code);
    std::size_t sc = answer.find("Set-Cookie: ");
    if (sc == std::string::npos) {
        std::fprintf(stderr, "pairing failed:\n%s\n", answer.c_str());
        return 1;
    }
    sc += 12;
    std::string cookie = answer.substr(sc, answer.find_first_of(";\r", sc) - sc);
    ::setenv("CMDLOAD_COOKIE", cookie.c_str(), 1);
    load("ws", 4, 0.3, 1L << 40, {on.port, off.port});  // warm-up
    for (int clients : {1, 16, 64}) {
        auto f = load("ws", clients, seconds, 1L << 40, {on.port, off.port});
        std::string n = "websocket c=" + std::to_string(clients);
        row(n + " commands/s, pairing on vs off", f[0].perSecond, f[1].perSecond);
        row(n + " p50 us, pairing on vs off", f[0].p50, f[1].p50, "%.1f");
        row(n + " p99 us, pairing on vs off", f[0].p99, f[1].p99, "%.1f");
        if (f[0].failures || f[1].failures)
            std::printf("# failures: pairing on %ld, off %ld\n", f[0].failures, f[1].failures);
    }
    ::unsetenv("CMDLOAD_COOKIE");
    return 0;
}

int main(int argc, char** argv) {
    double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
    signal(SIGPIPE, SIG_IGN);
    raiseLimits(10000 + 4096);

    char tmpl[] = "/tmp/zolt-cmdload-XXXXXX";
    if (!::mkdtemp(tmpl)) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::string dir = tmpl;
    {
        std::ofstream m(dir + "/macros.json");
        m << R"({"fileid": {"value": "bench"},
 "DefaultKeyHoldTimer": {"value": "0"}, "DefaultKeyDelayTimer": {"value": "0"},
 "macro1": {"value": "a", "description": "Press a"}})";
    }

    const char* other = std::getenv("ZOLT_BENCH_AGENT");
    const std::string binary = other && *other ? other : ZOLT_AGENT_BINARY;
    // Every agent of this run keeps its settings and paired tablets here.
    ::setenv("XDG_CONFIG_HOME", (dir + "/config").c_str(), 1);
    if (argc > 2 && std::string_view(argv[2]) == "pairing") {
        int status = pairingRows(binary, dir, seconds);
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
        return status;
    }

    // The agent, as a user starts it. A macro file alone has no website for a tablet to pair
    // on: pairing is off, so the WebSocket rows measure the command path itself.
    const int port = freePort();
    const std::string agentLog = dir + "/agent.log";
    Child agent = spawn({binary, "-headless", "-dry-run", "-no-pairing", "-macrofile",
                         dir + "/macros.json", "-listen", std::to_string(port)},
                        false, agentLog);
    bool up = false;
    for (int i = 0; i < 2000 && !up; ++i) {
        up = readFile(agentLog).find("listening for the client on") != std::string::npos;
        if (!up)
            std::this_thread::sleep_for(5ms);
    }
    if (!up) {
        std::fprintf(stderr, "the agent did not start:\n%s\n", readFile(agentLog).c_str());
        return 1;
    }

    Child bare = spawn({BARE_SERVER_BINARY, "4"}, true);
    const int barePort = std::atoi(bare.line().value_or("0").c_str());
    if (barePort == 0) {
        std::fprintf(stderr, "the bare server did not start\n");
        return 1;
    }
    const std::string nodeDir = std::string(ZOLT_SOURCE_DIR) + "/bench/node";
    bool haveNode = ::access((nodeDir + "/node_modules/ws").c_str(), F_OK) == 0 && onPath("node");
    std::printf(
        "# one connection per command, %.1f s per server and row; bare: plain C, 4 "
        "threads; agent %d threads at start\n",
        seconds, static_cast<int>(threadsOf(agent.pid)));
    if (!haveNode)
        std::printf("# node peer unavailable (scripts/install-deps runs npm ci in bench/node)\n");

    // The dispatch threads of a fresh agent, during a 64-client burst and 5 s after it.
    {
        long before = threadsOf(agent.pid), during = 0;
        std::atomic<bool> sampling{true};
        std::thread sampler([&] {
            while (sampling) {
                during = std::max(during, threadsOf(agent.pid));
                std::this_thread::sleep_for(5ms);
            }
        });
        load("line", 64, seconds, 1L << 40, {port});
        sampling = false;
        sampler.join();
        std::this_thread::sleep_for(5s);
        long after = threadsOf(agent.pid);
        row("agent threads during a 64-client burst vs before", static_cast<double>(during),
            static_cast<double>(before));
        row("agent threads 5 s after the burst vs before", static_cast<double>(after),
            static_cast<double>(before));
    }

#ifdef ZOLT_BENCH_XSERVER
    // The same burst with real input on a private X server: macros that wait for their turn
    // (a 20 ms key hold each) must not hold a thread each.
    if (zolt::testing::XServer::available()) {
        auto server = zolt::testing::XServer::start();
        if (!server) {
            std::printf("# no X server for the real-input burst: %s\n",
                        server.error().message.c_str());
        } else {
            {
                std::ofstream m(dir + "/real.json");
                m << R"({"fileid": {"value": "bench"},
 "DefaultKeyHoldTimer": {"value": "20"}, "DefaultKeyDelayTimer": {"value": "0"},
 "macro1": {"value": "a", "description": "Press a"}})";
            }
            ::setenv("DISPLAY", (*server)->display().c_str(), 1);
            const int realPort = freePort();
            const std::string realLog = dir + "/real.log";
            Child real = spawn({binary, "-headless", "-macrofile", dir + "/real.json", "-listen",
                                std::to_string(realPort)},
                               false, realLog);
            bool realUp = false;
            for (int i = 0; i < 2000 && !realUp; ++i) {
                realUp = readFile(realLog).find("listening for the client on") != std::string::npos;
                if (!realUp)
                    std::this_thread::sleep_for(5ms);
            }
            if (realUp) {
                long before = threadsOf(real.pid), during = 0;
                std::atomic<bool> sampling{true};
                std::thread sampler([&] {
                    while (sampling) {
                        during = std::max(during, threadsOf(real.pid));
                        std::this_thread::sleep_for(5ms);
                    }
                });
                Figures f = load("line", 64, seconds, 1L << 40, {realPort})[0];
                sampling = false;
                sampler.join();
                row("agent threads during a 64-client burst, real input under Xvfb, vs before",
                    static_cast<double>(during), static_cast<double>(before));
                std::printf("#   %ld macros played for real, %ld failures, p99 %.0f us\n",
                            f.commands, f.failures, f.p99);
            } else {
                std::printf("# the real-input agent did not start:\n%s\n",
                            readFile(realLog).c_str());
            }
            real.stop(SIGTERM);
            ::unsetenv("DISPLAY");
        }
    }
#endif

    for (std::string proto : {"line", "ws"}) {
        Child node;
        int nodePort = 0;
        if (haveNode) {
            node = spawn({"node", nodeDir + "/server.js", proto}, true);
            nodePort = std::atoi(node.line().value_or("0").c_str());
        }
        std::vector<int> ports{port, barePort};
        if (nodePort)
            ports.push_back(nodePort);
        load(proto, 4, 0.3, 1L << 40, ports);  // warm-up
        const char* pname = proto == "line" ? "line" : "websocket";
        for (int clients : {1, 16, 64}) {
            auto f = load(proto, clients, seconds, 1L << 40, ports);
            std::string n = std::string(pname) + " c=" + std::to_string(clients);
            row(n + " commands/s vs bare", f[0].perSecond, f[1].perSecond);
            if (nodePort)
                row(n + " commands/s vs node", f[0].perSecond, f[2].perSecond);
            row(n + " p50 us vs bare", f[0].p50, f[1].p50, "%.1f");
            row(n + " p99 us vs bare", f[0].p99, f[1].p99, "%.1f");
            if (nodePort) {
                row(n + " p50 us vs node", f[0].p50, f[2].p50, "%.1f");
                row(n + " p99 us vs node", f[0].p99, f[2].p99, "%.1f");
            }
            if (f[0].failures || f[1].failures || (nodePort && f[2].failures))
                std::printf("# failures: ours %ld, bare %ld, node %ld\n", f[0].failures,
                            f[1].failures, nodePort ? f[2].failures : 0);
        }
    }

    // Sleeps and wake-ups per command, one client at a time, and the processor time per
    // command at 16 clients.
    constexpr long counted = 5000;
    for (std::string proto : {"line", "ws"}) {
        long a0 = switchesOf(agent.pid), b0 = switchesOf(bare.pid);
        auto f = load(proto, 1, 60, counted, {port, barePort});
        long a1 = switchesOf(agent.pid), b1 = switchesOf(bare.pid);
        row(proto + " c=1 voluntary context switches per command vs bare",
            static_cast<double>(a1 - a0) / static_cast<double>(std::max(1L, f[0].commands)),
            static_cast<double>(b1 - b0) / static_cast<double>(std::max(1L, f[1].commands)),
            "%.2f");
    }
    for (std::string proto : {"line", "ws"}) {
        constexpr long n = 20000;
        double a0 = cpuMicrosOf(agent.pid);
        auto fa = load(proto, 16, 60, n, {port})[0];
        double a1 = cpuMicrosOf(agent.pid);
        double b0 = cpuMicrosOf(bare.pid);
        auto fb = load(proto, 16, 60, n, {barePort})[0];
        double b1 = cpuMicrosOf(bare.pid);
        row(proto + " c=16 processor us per command vs bare",
            (a1 - a0) / static_cast<double>(std::max(1L, fa.commands)),
            (b1 - b0) / static_cast<double>(std::max(1L, fb.commands)), "%.1f");
    }

    if (onPath("strace")) {
        constexpr long traced = 2000;
        for (std::string proto : {"line", "ws"}) {
            auto ours = traceCommands(agent.pid, proto, port, traced, dir);
            auto base = traceCommands(bare.pid, proto, barePort, traced, dir);
            if (!ours || !base) {
                std::printf("# strace could not attach (ptrace not permitted?)\n");
                break;
            }
            printCalls(proto + " c=1 strace", *ours, *base, traced);
            // Threads that meet in a lock show up as futex calls once there are several
            // clients at a time.
            ours = traceCommands(agent.pid, proto, port, traced, dir, 16);
            base = traceCommands(bare.pid, proto, barePort, traced, dir, 16);
            if (ours && base)
                printCalls(proto + " c=16 strace", *ours, *base, traced);
        }
    } else {
        std::printf("# strace not installed: no system call counts\n");
    }

    // Real commands beside 10,000 idle connections (well within their 15 s limit), and the
    // memory the agent gives back once they have gone.
    {
        double s = std::min(seconds, 8.0);
        Figures unloaded = load("line", 16, s, 1L << 40, {port})[0];
        std::this_thread::sleep_for(3s);
        const double idleMB = rssMBOf(agent.pid);
        std::vector<int> idle;
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        for (int i = 0; i < 10000; ++i) {
            int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (fd < 0)
                break;
            if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
                ::close(fd);
                break;
            }
            idle.push_back(fd);
        }
        long threadsIdle = threadsOf(agent.pid);
        Figures loaded = load("line", 16, s, 1L << 40, {port})[0];
        std::printf("# %zu idle connections open, agent threads %ld\n", idle.size(), threadsIdle);
        row("line c=16 p99 us, 10k idle vs none", loaded.p99, unloaded.p99, "%.1f");
        row("line c=16 commands/s, 10k idle vs none", loaded.perSecond, unloaded.perSecond);
        const double crowdMB = rssMBOf(agent.pid);
        for (int fd : idle)
            ::close(fd);
        // Each closed connection is read to its end and closed by a network thread.
        for (double after : {1.0, 3.0, 5.0}) {
            static double slept = 0;
            std::this_thread::sleep_for(std::chrono::duration<double>(after - slept));
            slept = after;
            char name[96];
            std::snprintf(name, sizeof name,
                          "agent resident MB %.0f s after 10k idle connections closed vs before",
                          after);
            row(name, rssMBOf(agent.pid), idleMB, "%.1f");
        }
        std::printf("# agent resident MB with the 10k idle connections open: %.1f\n", crowdMB);
    }

    if (pairingRows(binary, dir, seconds) != 0)
        return 1;

    agent.stop(SIGTERM);
    std::string log = readFile(agentLog);
    std::printf("# agent log: %zu bytes\n", log.size());
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return 0;
}
