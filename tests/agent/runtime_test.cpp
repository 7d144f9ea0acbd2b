#include "agent/runtime.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "../listen/test_client.h"
#include "bundle/zip.h"
#include "core/format.h"
#include "input/player.h"
#include "log_capture.h"

namespace zolt {
namespace {

using namespace std::chrono_literals;
using testing::Client;

std::shared_ptr<App> dryApp() {
    auto app = Load(R"({"fileid": {"value": "abc"},
                        "macro1": {"value": "a", "description": "Press a"},
                        "run2": {"value": "true", "description": "Nothing"}})");
    EXPECT_TRUE(app) << app.error().message;
    (*app)->Player = std::make_shared<loggingPlayer>();
    (*app)->Dry = true;
    return *app;
}

std::string ask(int port, const std::string& line) {
    Client c(port);
    if (!c.connected())
        return "<refused>";
    c.send(line);
    return c.readAll(5s).data;
}

bool exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// Holds a port the way another program would: listening, without SO_REUSEADDR.
class PortHolder {
  public:
    explicit PortHolder(int port) {
        fd_ = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int off = 0;
        ::setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_addr = in6addr_any;
        a.sin6_port = htons(static_cast<std::uint16_t>(port));
        ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 4) == 0;
    }
    ~PortHolder() { release(); }
    void release() {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }
    bool ok() const { return ok_; }

  private:
    int fd_ = -1;
    bool ok_ = false;
};

class RuntimeTest : public ::testing::Test {
  protected:
    std::shared_ptr<runtime> make() {
        RuntimeOptions o;
        o.serve.local = std::make_shared<LocalNetwork>([] { return LocalSnapshot{}; });
        o.retryDelay = 10ms;
        return runtime::create(net, o);
    }
    testing::LogCapture logs;
    NetContext net{2};
};

TEST_F(RuntimeTest, DispatchWithoutAppSaysNoMacroFileLoaded) {
    auto rt = make();
    auto r = rt->dispatch("macro:1");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "no macro file loaded");
    int port = testing::freePort();
    ASSERT_TRUE(rt->listen(port));
    EXPECT_EQ(ask(port, "macro:1\n"), "ERR no macro file loaded\n");
    rt->setSource(dryApp(), "", "", "");
    EXPECT_EQ(ask(port, "macro:1\n"), "OK macro:1 Press a\n");
    EXPECT_EQ(ask(port, "fileid:abc_run:2\n"), "OK run:2 Nothing\n");
    rt->close();
}

TEST_F(RuntimeTest, ListenOnTheSamePortAgainKeepsTheListener) {
    auto rt = make();
    rt->setSource(dryApp(), "", "", "");
    int port = testing::freePort();
    ASSERT_TRUE(rt->listen(port));
    // A client accepted now would see a reopened listener as a refused connection later on.
    std::atomic<bool> stop{false};
    std::atomic<int> refused{0};
    std::thread hammer([&] {
        while (!stop) {
            if (ask(port, "macro:1\n") != "OK macro:1 Press a\n")
                ++refused;
        }
    });
    for (int i = 0; i < 20; ++i)
        ASSERT_TRUE(rt->listen(port));
    stop = true;
    hammer.join();
    EXPECT_EQ(refused, 0);
    EXPECT_EQ(rt->ports(), std::make_pair(port, 0));
    rt->close();
}

TEST_F(RuntimeTest, BadPortsChangeNothing) {
    auto rt = make();
    rt->setSource(dryApp(), "", "", "");
    int port = testing::freePort();
    ASSERT_TRUE(rt->listen(port));
    for (int bad : {0, -1, 65536}) {
        auto st = rt->listen(bad);
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().message, "port must be a number from 1 to 65535");
    }
    EXPECT_EQ(rt->ports().first, port);
    EXPECT_EQ(ask(port, "macro:1\n"), "OK macro:1 Press a\n");
    rt->close();
}

TEST_F(RuntimeTest, MoveToAnotherPortIsMakeBeforeBreak) {
    auto rt = make();
    rt->setSource(dryApp(), "", "", "");
    int p1 = testing::freePort();
    ASSERT_TRUE(rt->listen(p1));
    // Accepted by the old listener before the move: still answered after it.
    Client inFlight(p1);
    inFlight.send("macro");
    // Accepts are in order: once a later client is answered, this one was accepted.
    ASSERT_EQ(ask(p1, "macro:1\n"), "OK macro:1 Press a\n");
    int p2 = testing::freePort();
    ASSERT_TRUE(rt->listen(p2));
    EXPECT_EQ(rt->ports().first, p2);
    EXPECT_EQ(ask(p2, "macro:1\n"), "OK macro:1 Press a\n");
    EXPECT_EQ(ask(p1, "macro:1\n"), "<refused>");
    inFlight.send(":1\n");
    EXPECT_EQ(inFlight.readAll(5s).data, "OK macro:1 Press a\n");
    rt->close();
}

TEST_F(RuntimeTest, MoveToATakenPortKeepsTheOldOneServing) {
    auto rt = make();
    rt->setSource(dryApp(), "", "", "");
    int p1 = testing::freePort();
    ASSERT_TRUE(rt->listen(p1));
    int p2 = testing::freePort();
    PortHolder holder(p2);
    ASSERT_TRUE(holder.ok());
    auto st = rt->listen(p2);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message, fmt::format("listen on :{}: address already in use", p2));
    EXPECT_EQ(rt->ports().first, p1);
    EXPECT_EQ(ask(p1, "macro:1\n"), "OK macro:1 Press a\n");
    rt->close();
}

TEST_F(RuntimeTest, TlsWishIsRefusedAndKeepsWhatRuns) {
    auto rt = make();
    rt->setSource(dryApp(), "", "", "");
    int port = testing::freePort();
    ASSERT_TRUE(rt->listen(port));
    rt->setSecure(true);
    EXPECT_TRUE(rt->isSecure());
    for (int p : {port, testing::freePort()}) {
        auto st = rt->listen(p);
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().message, "tls listener is not available yet");
    }
    EXPECT_FALSE(rt->listenerIsSecure());
    EXPECT_EQ(rt->ports().first, port);
    EXPECT_EQ(ask(port, "macro:1\n"), "OK macro:1 Press a\n");
    rt->close();
}

TEST_F(RuntimeTest, CloseStopsListeningRemovesTheFolderAndKeepsThePorts) {
    auto rt = make();
    auto tmp = makeTempDir();
    ASSERT_TRUE(tmp) << tmp.error().message;
    ASSERT_TRUE(exists(*tmp));
    rt->setSource(dryApp(), *tmp, "index.html", *tmp);
    int port = testing::freePort();
    ASSERT_TRUE(rt->listen(port));
    rt->close();
    EXPECT_FALSE(exists(*tmp));
    EXPECT_EQ(ask(port, "macro:1\n"), "<refused>");
    EXPECT_EQ(rt->ports(), std::make_pair(port, 0));
    rt->close();  // nothing left to do
    EXPECT_EQ(rt->ports(), std::make_pair(port, 0));
    // Closing was no failure of the accept loop.
    for (const auto& m : logs.messages())
        EXPECT_EQ(m.find("listener stopped"), std::string::npos) << m;
}

TEST_F(RuntimeTest, ClientNoticeReachesTheCallback) {
    auto rt = make();
    rt->setSource(dryApp(), "", "", "");
    std::atomic<int> calls{0};
    rt->setOnClient([&] { ++calls; });
    rt->noteClient();
    EXPECT_EQ(calls, 1);
    int port = testing::freePort();
    ASSERT_TRUE(rt->listen(port));
    {
        Client c(port);
        c.send(testing::upgradeRequest() + testing::clientFrame(1, "macro:1"));
        EXPECT_EQ(c.readAll(5s).data,
                  testing::expected101() + testing::serverText("OK macro:1 Press a"));
    }
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(ask(port, "macro:1\n"), "OK macro:1 Press a\n");  // line clients are no notice
    EXPECT_EQ(calls, 2);
    rt->setOnClient(nullptr);
    rt->noteClient();
    EXPECT_EQ(calls, 2);
    rt->close();
}

TEST_F(RuntimeTest, AdoptSourceRetiresTheOldFolderOnlyWhenItChanges) {
    auto rt = make();
    auto a = makeTempDir(), b = makeTempDir();
    ASSERT_TRUE(a && b);
    rt->setSource(dryApp(), *a, "index.html", *a);
    rt->adoptSource(dryApp(), *a, "index.html", *a);
    EXPECT_TRUE(exists(*a));
    rt->adoptSource(dryApp(), *b, "index.html", *b);
    EXPECT_FALSE(exists(*a));
    EXPECT_TRUE(exists(*b));
    rt->close();
    EXPECT_FALSE(exists(*b));
}

TEST(BindWithRetryTest, RetriesOnlyOnTheSamePort) {
    NetContext net(2);
    int port = testing::freePort();
    {
        PortHolder holder(port);
        ASSERT_TRUE(holder.ok());
        auto t0 = std::chrono::steady_clock::now();
        auto once = bindWithRetry(net, "", port, false, 20ms);
        EXPECT_FALSE(once);
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 20ms);
        t0 = std::chrono::steady_clock::now();
        auto tries = bindWithRetry(net, "", port, true, 20ms);
        ASSERT_FALSE(tries);
        // Ten attempts, each followed by its pause.
        EXPECT_GE(std::chrono::steady_clock::now() - t0, 200ms);
        EXPECT_EQ(tries.error().message,
                  fmt::format("listen on :{}: address already in use", port));
    }
    PortHolder holder(port);
    ASSERT_TRUE(holder.ok());
    std::thread release([&] {
        std::this_thread::sleep_for(50ms);
        holder.release();
    });
    auto later = bindWithRetry(net, "", port, true, 20ms);
    release.join();
    ASSERT_TRUE(later) << later.error().message;
    EXPECT_EQ(later->port(), port);
    later->close();
}

}  // namespace
}  // namespace zolt
