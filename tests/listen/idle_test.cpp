// Ten thousand idle clients cost sockets and timers, not threads, and do not hold up real
// commands; each is closed when its time limit passes.

#include "listen/server.h"

#include <gtest/gtest.h>

#include <sys/epoll.h>
#include <sys/resource.h>

#include <fstream>
#include <unordered_map>

#include "core/strings.h"
#include "log_capture.h"
#include "test_client.h"

namespace zolt {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int idleClients = 10000;

int threadCount() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
    }
    return -1;
}

// Both ends of every connection live in this process.
bool enoughDescriptors() {
    rlim_t need = 2 * idleClients + 256;
    rlimit lim{};
    getrlimit(RLIMIT_NOFILE, &lim);
    if (lim.rlim_max < need) {
        lim.rlim_max = need;  // allowed with CAP_SYS_RESOURCE only
        lim.rlim_cur = need;
        return setrlimit(RLIMIT_NOFILE, &lim) == 0;
    }
    lim.rlim_cur = lim.rlim_max;
    return setrlimit(RLIMIT_NOFILE, &lim) == 0;
}

TEST(IdleTest, TenThousandIdleConnections) {
    if (!enoughDescriptors()) GTEST_SKIP() << "cannot open " << 2 * idleClients << " descriptors";
    testing::LogCapture logs;
    NetContext net;
    auto ln = Listener::open(net, "127.0.0.1", 0);
    ASSERT_TRUE(ln);
    const auto limit = 4s;
    ServeOptions opts;
    opts.timeLimit = limit;
    opts.local = std::make_shared<LocalNetwork>([] { return LocalSnapshot{}; });
    serveListener(*ln, [](std::string_view c) -> Result<std::string> {
        if (trimSpace(c) == "macro:1") return std::string("OK macro:1 first");
        return fail("unrecognized");
    }, {}, opts);
    int threadsBefore = threadCount();

    std::vector<std::unique_ptr<testing::Client>> idle;
    std::unordered_map<int, Clock::time_point> openedAt;
    int ep = epoll_create1(EPOLL_CLOEXEC);
    for (int i = 0; i < idleClients; ++i) {
        auto c = std::make_unique<testing::Client>(ln->port());
        ASSERT_TRUE(c->connected()) << "client " << i;
        openedAt[c->fd()] = Clock::now();
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLRDHUP;
        ev.data.fd = c->fd();
        epoll_ctl(ep, EPOLL_CTL_ADD, c->fd(), &ev);
        idle.push_back(std::move(c));
    }
    auto allOpen = Clock::now();

    // Real commands, while every idle one is still waiting.
    for (int i = 0; i < 20; ++i) {
        testing::Client c(ln->port());
        c.send("macro:1\n");
        EXPECT_EQ(c.readAll(5s).data, "OK macro:1 first\n");
    }
    int threads = threadCount();
    EXPECT_LE(threads, threadsBefore + 8) << "threads before: " << threadsBefore;
    EXPECT_LE(threads, 16);
    bool commandsInTime = Clock::now() - allOpen < limit;

    std::unordered_map<int, Clock::time_point> closedAt;
    std::vector<epoll_event> events(1024);
    auto until = allOpen + limit + 30s;
    while (static_cast<int>(closedAt.size()) < idleClients && Clock::now() < until) {
        int n = epoll_wait(ep, events.data(), static_cast<int>(events.size()), 200);
        for (int i = 0; i < n; ++i) {
            int fd = events[i].data.fd;
            char b;
            ssize_t got = ::recv(fd, &b, 1, MSG_DONTWAIT);
            EXPECT_LE(got, 0) << "an idle client got data";
            if (closedAt.emplace(fd, Clock::now()).second) epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
        }
    }
    ::close(ep);
    EXPECT_EQ(static_cast<int>(closedAt.size()), idleClients);
    int early = 0;
    for (const auto& [fd, at] : closedAt) {
        if (at - openedAt[fd] < limit - 50ms) ++early;
    }
    EXPECT_EQ(early, 0) << "closed before the time limit";
    if (!commandsInTime) std::cerr << "note: the real commands took longer than the time limit\n";

    int timedOut = 0;
    for (const auto& m : logs.messages()) {
        if (m.ends_with(" read: timed out")) ++timedOut;
    }
    EXPECT_EQ(timedOut, idleClients);
    ln->close();
}

}  // namespace
}  // namespace zolt
