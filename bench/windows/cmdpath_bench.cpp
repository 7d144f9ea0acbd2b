// The command path of the Windows build under Wine beside the Linux build, in the same run:
// both agents run headless in dry-run with their log on (to a file), and one client on
// 127.0.0.1 sends each a command per connection, one after another, and times each answer.
// Prints "name: ours X, baseline Y, ratio Z" with the Windows build as ours.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

// Starts one agent per port, waits until both answer, times them with the same command, and stops
// them before the work directory is deleted. Every exchange, whether readiness poll, warm-up or
// timed sample, goes through command, so a sample covers socket creation, connect, send, reply and
// close. The children inherit this process's environment through environ, which is why main sets
// the Wine variables before it starts the first Wine program. Once the agents are spawned, a
// failure only sets the exit status, so control still reaches the shutdown and cleanup at the end.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;

constexpr int warmup = 100;
constexpr int rounds = 1000;

// Takes argv[0] as a path, with no PATH search, and returns the pid, or -1 if the start failed.
// The caller has to reap the child, as run and stop do. Standard error goes to logPath, which is
// truncated first.
pid_t spawn(const std::vector<std::string>& argv, const std::string& logPath) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<char*> av;
    for (const auto& a : argv)
        av.push_back(const_cast<char*>(a.c_str()));
    av.push_back(nullptr);
    pid_t pid = -1;
    // posix_spawn returns an error number and may leave pid unspecified on failure, so pid is set
    // back to -1, the value that run and stop check for.
    if (posix_spawn(&pid, av[0], &fa, nullptr, av.data(), environ) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    return pid;
}

// Waits for the program to end and returns its exit code; -1 covers both a failed start and death
// by a signal.
int run(const std::vector<std::string>& argv) {
    pid_t pid = spawn(argv, "/dev/null");
    int st = 0;
    if (pid < 0 || waitpid(pid, &st, 0) != pid)
        return -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// The zeroed sin_port makes the kernel choose a port at bind, and getsockname reads it back. The
// socket is closed so that the agent can bind that port itself.
int freePort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

// One command on a connection of its own; the reply line, or empty.
std::string command(int port, const std::string& line) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string out;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        std::string msg = line + "\n";
        // Without MSG_NOSIGNAL, a peer that has closed the connection would end the benchmark with
        // SIGPIPE; here the send fails and the reply stays empty.
        if (::send(fd, msg.data(), msg.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(msg.size())) {
            char buf[256];
            // TCP may deliver the line in pieces, so reading goes on until a newline, end of
            // stream or an error. Text received before an early end is still returned, without its
            // newline.
            while (out.find('\n') == std::string::npos) {
                ssize_t n = ::recv(fd, buf, sizeof buf, 0);
                if (n <= 0)
                    break;
                out.append(buf, static_cast<std::size_t>(n));
            }
        }
    }
    ::close(fd);
    return out;
}

// A refused connection gives an empty reply, which counts as not ready yet, so polling can begin
// while the agent is still starting.
bool waitReady(int port, std::chrono::seconds limit) {
    auto until = clock_type::now() + limit;
    while (clock_type::now() < until) {
        if (command(port, "macro:1").starts_with("OK"))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

// Times are in microseconds and mean something only when ok is true; one wrong reply during the
// timed rounds leaves them at 0.
struct Figures {
    double median = 0, p99 = 0;
    bool ok = false;
};

Figures measure(int port) {
    Figures f;
    for (int i = 0; i < warmup; ++i)
        command(port, "macro:1");
    std::vector<double> us;
    us.reserve(rounds);
    for (int i = 0; i < rounds; ++i) {
        auto t0 = clock_type::now();
        std::string r = command(port, "macro:1");
        auto t1 = clock_type::now();
        if (!r.starts_with("OK macro:1"))
            return f;
        us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    }
    std::sort(us.begin(), us.end());
    // With 1000 sorted samples these are indexes 500 and 990, so nine samples lie beyond the
    // reported p99.
    f.median = us[us.size() / 2];
    f.p99 = us[us.size() * 99 / 100];
    f.ok = true;
    return f;
}

// Asks with SIGINT, polls for about 3 s (300 times 10 ms), then kills and reaps. The guard matters
// because kill with pid -1 would signal every process this user may signal, and 0 the whole
// process group.
void stop(pid_t pid) {
    if (pid <= 0)
        return;
    ::kill(pid, SIGINT);
    for (int i = 0; i < 300; ++i) {
        int st;
        if (waitpid(pid, &st, WNOHANG) == pid)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

}  // namespace

int main() {
    const std::string windowsAgent = ZOLT_WINDOWS_AGENT;
    if (!fs::exists(windowsAgent)) {
        std::fprintf(stderr, "%s is missing: run scripts/build-windows first\n",
                     windowsAgent.c_str());
        return 1;
    }
    fs::path work = fs::temp_directory_path() / ("zolt-cmdpath-" + std::to_string(getpid()));
    fs::create_directories(work);
    // The temporary stream is destroyed at the end of this statement, so the file is flushed and
    // closed before an agent reads it.
    std::ofstream(work / "macros.json")
        << R"({"fileid": {"value": "bench"}, "macro1": {"value": "e"}})";

    // A Wine prefix of the run's own unless one is given.
    bool ownPrefix = std::getenv("WINEPREFIX") == nullptr;
    if (ownPrefix)
        setenv("WINEPREFIX", (work / "prefix").c_str(), 1);
    setenv("WINEDEBUG", "-all", 1);
    // The empty load order disables both DLLs, which keeps wineboot from prompting to install Mono
    // and Gecko.
    setenv("WINEDLLOVERRIDES", "mscoree,mshtml=", 1);
    if (run({"/usr/bin/wineboot", "-i"}) != 0) {
        std::fprintf(stderr, "wineboot failed\n");
        return 1;
    }

    int status = 0;
    int lp = freePort(), wp = freePort();
    std::string macros = (work / "macros.json").string();
    pid_t lin = spawn({ZOLT_AGENT_BINARY, "-headless", "-dry-run", "-macrofile", macros, "-listen",
                       std::to_string(lp)},
                      (work / "linux.log").string());
    // Wine maps drive Z: to the root of the file system, so /tmp/x becomes Z:/tmp/x.
    pid_t win = spawn({"/usr/bin/wine", windowsAgent, "-headless", "-dry-run", "-macrofile",
                       "Z:" + macros, "-listen", std::to_string(wp)},
                      (work / "windows.log").string());
    if (!waitReady(lp, std::chrono::seconds(20)) || !waitReady(wp, std::chrono::seconds(90))) {
        std::fprintf(stderr, "an agent did not answer\n");
        status = 1;
    } else {
        // Interleaved halves, so a noisy stretch of the machine hits both.
        Figures l1 = measure(lp), w1 = measure(wp), w2 = measure(wp), l2 = measure(lp);
        if (!l1.ok || !l2.ok || !w1.ok || !w2.ok) {
            std::fprintf(stderr, "a command failed\n");
            status = 1;
        } else {
            // The halves' medians are averaged, so 40 and 44 give 42, while for p99 the worse half
            // counts.
            double lm = (l1.median + l2.median) / 2, wm = (w1.median + w2.median) / 2;
            double lp99 = std::max(l1.p99, l2.p99), wp99 = std::max(w1.p99, w2.p99);
            std::printf(
                "windows command path under Wine, median: ours %.1f us, baseline %.1f us "
                "(Linux build), ratio %.2f\n",
                wm, lm, wm / lm);
            std::printf(
                "windows command path under Wine, p99: ours %.1f us, baseline %.1f us "
                "(Linux build), ratio %.2f\n",
                wp99, lp99, wp99 / lp99);
        }
    }
    stop(win);
    stop(lin);
    // Only the server of the run's own prefix is ended; a prefix given by the caller may be
    // serving other programs.
    if (ownPrefix)
        run({"/usr/bin/wineserver", "-k"});
    std::error_code ec;
    fs::remove_all(work, ec);
    return status;
}
