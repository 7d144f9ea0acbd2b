// Ten thousand idle clients cost sockets and timers, not threads, and do not hold up real
// commands; each is closed when its time limit passes.

#include "listen/server.h"

#include <gtest/gtest.h>

#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <fstream>
#include <unordered_map>

#include "core/strings.h"
#include "log_capture.h"
#include "test_client.h"

namespace zolt {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int idleClientCount = 10000;

int threadCount() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("Threads:", 0) == 0)
            return std::stoi(line.substr(8));
    }
    return -1;
}

void raiseSoftLimit() {
    rlimit lim{};
    getrlimit(RLIMIT_NOFILE, &lim);
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
}

// What the client process reports when every idle connection has ended.
struct Report {
    int opened = 0;
    int closed = 0;
    int early = 0;    // closed before the time limit had passed
    int gotData = 0;  // an idle client must never get a reply
};

bool readFull(int fd, void* p, std::size_t n) {
    auto* b = static_cast<char*>(p);
    while (n > 0) {
        ssize_t got = ::read(fd, b, n);
        if (got <= 0)
            return false;
        b += got;
        n -= static_cast<std::size_t>(got);
    }
    return true;
}

// The idle clients live in a process of their own, so that neither process needs more
// descriptors than the hard limit gives: it opens them all, says so, and waits for the
// server to close each one.
[[noreturn]] void idleClients(int portFd, int reportFd, std::chrono::milliseconds limit) {
    raiseSoftLimit();
    int port = 0;
    if (!readFull(portFd, &port, sizeof port))
        _exit(1);
    Report r;
    std::vector<Clock::time_point> openedAt(65536);
    int ep = epoll_create1(EPOLL_CLOEXEC);
    for (int i = 0; i < idleClientCount; ++i) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd < 0 || fd >= 65536 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
            break;
        openedAt[fd] = Clock::now();
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLRDHUP;
        ev.data.fd = fd;
        epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
        ++r.opened;
    }
    (void)!::write(reportFd, &r.opened, sizeof r.opened);
    std::vector<epoll_event> events(1024);
    auto until = Clock::now() + limit + 30s;
    while (r.closed < r.opened && Clock::now() < until) {
        int n = epoll_wait(ep, events.data(), static_cast<int>(events.size()), 200);
        for (int i = 0; i < n; ++i) {
            int fd = events[i].data.fd;
            char b;
            if (::recv(fd, &b, 1, MSG_DONTWAIT) > 0)
                ++r.gotData;
            if (Clock::now() - openedAt[fd] < limit - 50ms)
                ++r.early;
            ++r.closed;
            epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
            ::close(fd);
        }
    }
    (void)!::write(reportFd, &r, sizeof r);
    _exit(0);
}

TEST(IdleTest, TenThousandIdleConnections) {
    const auto limit = 4s;
    int toChild[2], fromChild[2];
    ASSERT_EQ(pipe(toChild), 0);
    ASSERT_EQ(pipe(fromChild), 0);
    // Forked before any thread of this process exists.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0)
        idleClients(toChild[0], fromChild[1], limit);
    ::close(toChild[0]);
    ::close(fromChild[1]);
    raiseSoftLimit();

    testing::LogCapture logs;
    NetContext net;
    auto ln = Listener::open(net, "127.0.0.1", 0);
    ASSERT_TRUE(ln);
    ServeOptions opts;
    opts.timeLimit = limit;
    opts.local = std::make_shared<LocalNetwork>([] { return LocalSnapshot{}; });
    serveListener(
        *ln,
        [](std::string_view c) -> Result<std::string> {
            if (trimSpace(c) == "macro:1")
                return std::string("OK macro:1 first");
            return fail("unrecognized");
        },
        {}, opts);
    int threadsBefore = threadCount();

    int port = ln->port();
    ASSERT_TRUE(::write(toChild[1], &port, sizeof port) == sizeof port);
    int opened = 0;
    ASSERT_TRUE(readFull(fromChild[0], &opened, sizeof opened));
    EXPECT_EQ(opened, idleClientCount);
    auto allOpen = Clock::now();

    // Real commands, while every idle one is still waiting.
    for (int i = 0; i < 20; ++i) {
        testing::Client c(port);
        c.send("macro:1\n");
        EXPECT_EQ(c.readAll(5s).data, "OK macro:1 first\n");
    }
    if (Clock::now() - allOpen >= limit)
        std::cerr << "note: the real commands took longer than the time limit\n";
    int threads = threadCount();
    EXPECT_LE(threads, threadsBefore + 8) << "threads before: " << threadsBefore;
    EXPECT_LE(threads, 16);

    Report r;
    ASSERT_TRUE(readFull(fromChild[0], &r, sizeof r));
    int st = 0;
    waitpid(pid, &st, 0);
    EXPECT_EQ(r.closed, idleClientCount);
    EXPECT_EQ(r.early, 0) << "closed before the time limit";
    EXPECT_EQ(r.gotData, 0);
    int timedOut = 0;
    for (const auto& m : logs.messages()) {
        if (m.ends_with(" read: timed out"))
            ++timedOut;
    }
    EXPECT_EQ(timedOut, idleClientCount);
    ln->close();
    ::close(toChild[1]);
    ::close(fromChild[0]);
}

}  // namespace
}  // namespace zolt
