// Running out of file descriptors pauses accepting; the listener survives and serves again
// once descriptors are free.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>

#include <boost/asio/error.hpp>

#include "core/strings.h"
#include "listen/server.h"
#include "log_capture.h"
#include "test_client.h"

namespace zolt {
namespace {

using namespace std::chrono_literals;

int openDescriptors() {
    int n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (readdir(d))
            ++n;
        closedir(d);
    }
    return n - 2;
}

TEST(DescriptorsTest, AcceptingResumesAfterRunningOut) {
    int toChild[2], fromChild[2];
    ASSERT_EQ(pipe(toChild), 0);
    ASSERT_EQ(pipe(fromChild), 0);
    constexpr int clients = 60;
    pid_t pid = fork();  // before any thread of this process exists
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Holds `clients` idle connections until the server has closed them all.
        int port = 0;
        if (read(toChild[0], &port, sizeof port) != sizeof port)
            _exit(1);
        std::vector<std::unique_ptr<testing::Client>> idle;
        for (int i = 0; i < clients; ++i)
            idle.push_back(std::make_unique<testing::Client>(port));
        char b = 1;
        (void)!write(fromChild[1], &b, 1);
        for (auto& c : idle)
            (void)c->readAll(20s);
        _exit(0);
    }
    ::close(toChild[0]);
    ::close(fromChild[1]);

    testing::LogCapture logs;
    NetContext net(2);
    auto ln = Listener::open(net, "127.0.0.1", 0);
    ASSERT_TRUE(ln);
    ServeOptions opts;
    opts.timeLimit = 1s;
    opts.local = std::make_shared<LocalNetwork>([] { return LocalSnapshot{}; });
    serveListener(
        *ln,
        [](std::string_view c) -> Result<std::string> {
            if (trimSpace(c) == "macro:1")
                return std::string("OK macro:1 first");
            return fail("unrecognized");
        },
        {}, opts);

    // UBSan checks a virtual call's object once per type, and its check itself needs
    // descriptors: make the error category calls of the accept failure known beforehand.
    boost::system::error_code probe(EMFILE, boost::system::system_category());
    EXPECT_FALSE(probe.message().empty());
    EXPECT_TRUE(probe == boost::asio::error::no_descriptors);
    EXPECT_FALSE(probe == boost::asio::error::eof);

    // Room for about half of the idle clients.
    rlimit saved{};
    getrlimit(RLIMIT_NOFILE, &saved);
    rlimit low = saved;
    low.rlim_cur = static_cast<rlim_t>(openDescriptors() + clients / 2);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    int port = ln->port();
    ASSERT_EQ(write(toChild[1], &port, sizeof port), static_cast<ssize_t>(sizeof port));
    char b;
    ASSERT_EQ(read(fromChild[0], &b, 1), 1);

    auto logged = [&](std::string_view part) {
        for (const auto& m : logs.messages())
            if (m.find(part) != std::string::npos)
                return true;
        return false;
    };
    EXPECT_TRUE(
        testing::eventually([&] { return logged("accept: too many open files; retrying in "); }));
    int st = 0;
    waitpid(pid, &st, 0);
    setrlimit(RLIMIT_NOFILE, &saved);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);

    // Every idle client was served in the end (closed at its time limit), and the listener
    // still answers.
    int timedOut = 0;
    for (const auto& m : logs.messages())
        if (m.ends_with(" read: timed out"))
            ++timedOut;
    EXPECT_EQ(timedOut, clients);
    testing::Client c(port);
    c.send("macro:1\n");
    EXPECT_EQ(c.readAll(5s).data, "OK macro:1 first\n");
    EXPECT_FALSE(logged("listener stopped"));
    ln->close();
    ::close(toChild[1]);
    ::close(fromChild[0]);
}

}  // namespace
}  // namespace zolt
