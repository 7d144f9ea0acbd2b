// What a command costs in memory follows the bytes that have arrived, not the length a frame
// header announces, and all connections together stay within one budget.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <thread>

#include "core/format.h"
#include "core/strings.h"
#include "listen/ceilings.h"
#include "listen/server.h"
#include "log_capture.h"
#include "test_client.h"

namespace zolt {
namespace {

using namespace std::chrono_literals;
using testing::Client;
using testing::clientFrame;
using testing::expected101;
using testing::serverText;
using testing::upgradeRequest;

std::size_t residentBytes() {
    std::ifstream statm("/proc/self/statm");
    std::size_t size = 0, resident = 0;
    statm >> size >> resident;
    return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

// The first bytes of a masked text frame announcing `len` bytes: header and masking key.
std::string announce(std::uint64_t len) {
    std::string f = "\x81\xFF";
    for (int i = 7; i >= 0; --i)
        f += static_cast<char>((len >> (8 * i)) & 0xFF);
    f += std::string("\x37\xFA\x21\x3D", 4);
    return f;
}

class MemoryTest : public ::testing::Test {
  protected:
    void SetUp() override {
        rlimit lim{};
        getrlimit(RLIMIT_NOFILE, &lim);
        lim.rlim_cur = lim.rlim_max;
        setrlimit(RLIMIT_NOFILE, &lim);
        auto ln = Listener::open(net, "127.0.0.1", 0);
        ASSERT_TRUE(ln) << ln.error().message;
        listener = *ln;
        port = listener.port();
        ServeOptions opts;
        opts.timeLimit = 60s;
        opts.local = std::make_shared<LocalNetwork>([] { return LocalSnapshot{}; });
        serveListener(
            listener,
            [](std::string_view c) -> Result<std::string> {
                return fmt::format("OK size {}", c.size());
            },
            {}, std::move(opts));
    }
    void TearDown() override {
        listener.close();
        BufferBudget::process().setLimit(BufferBudget::defaultLimit);
    }

    // A WebSocket client whose handshake has been answered.
    std::unique_ptr<Client> upgraded() {
        auto c = std::make_unique<Client>(port);
        c->send(upgradeRequest());
        EXPECT_EQ(c->readN(expected101().size()), expected101());
        return c;
    }

    bool logged(const std::string& msg) {
        auto m = logs.messages();
        return std::find(m.begin(), m.end(), msg) != m.end();
    }
    static std::string peerOf(const Client& c) {
        return fmt::format("127.0.0.1:{}", c.localPort());
    }

    testing::LogCapture logs;
    NetContext net{2};
    Listener listener;
    int port = 0;
};

TEST_F(MemoryTest, StalledFramesAnnouncingTheLargestPayloadCostLittle) {
    constexpr int stalled = 400;
    // One real exchange first, so that what the first connection sets up is not counted.
    {
        auto c = upgraded();
        c->send(clientFrame(1, "warm"));
        EXPECT_EQ(c->readAll().data, serverText("OK size 4"));
    }
    std::size_t before = residentBytes();
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < stalled; ++i) {
        clients.push_back(upgraded());
        // The header of a 1 MiB frame and its first payload byte, then nothing.
        clients.back()->send(announce(1048576) + "x");
    }
    // Every server connection has read its byte.
    EXPECT_TRUE(testing::eventually([] { return BufferBudget::process().used() >= stalled; }));
    std::size_t after = residentBytes();
    std::size_t grown = after > before ? after - before : 0;
    // Taking each announced length at its word would cost 400 MiB.
    EXPECT_LT(grown, 96u << 20) << "resident before " << before << ", after " << after;

    // A real frame of the largest size still works while they wait.
    auto c = upgraded();
    std::string big = clientFrame(1, std::string(1048576, 'z'));
    std::thread sender([&] { c->send(big); });
    EXPECT_EQ(c->readAll().data, serverText("OK size 1048576"));
    sender.join();
}

TEST_F(MemoryTest, BytesOfAllConnectionsTogetherHaveACeiling) {
    BufferBudget::process().setLimit(5u << 19);
    std::size_t idle = BufferBudget::process().used();
    // Two commands of 1 MB each arrive in part and wait: a WebSocket frame and a line.
    auto ws = upgraded();
    ws->send(announce(1048576) + std::string(1000000, 'a'));
    Client line(port);
    line.send(std::string(1000000, 'b'));
    ASSERT_TRUE(
        testing::eventually([&] { return BufferBudget::process().used() >= idle + 2000000; }));

    // A third one does not fit: it is refused as an over-long one is.
    {
        auto c = upgraded();
        std::thread sender([&] { c->send(announce(1048576) + std::string(1048576, 'c')); });
        auto r = c->readAll();
        sender.join();
        EXPECT_TRUE(r.closed);
        EXPECT_EQ(r.data, "");
        EXPECT_TRUE(testing::eventually(
            [&] { return logged(peerOf(*c) + " read command: " + std::string(budgetSpent)); }));
    }
    {
        Client c(port);
        std::thread sender([&] { c.send(std::string(1048576, 'd') + "\n"); });
        auto r = c.readAll();
        sender.join();
        EXPECT_EQ(r.data, "");
        EXPECT_TRUE(testing::eventually(
            [&] { return logged(peerOf(c) + " read command: " + std::string(budgetSpent)); }));
    }

    // Once the waiting ones go, their bytes are free again.
    ws.reset();
    line.shutdownWrite();
    EXPECT_TRUE(line.readAll().closed);
    ASSERT_TRUE(testing::eventually([&] { return BufferBudget::process().used() == idle; }));
    auto c = upgraded();
    std::string big = clientFrame(1, std::string(1048576, 'z'));
    std::thread sender([&] { c->send(big); });
    EXPECT_EQ(c->readAll().data, serverText("OK size 1048576"));
    sender.join();
}

}  // namespace
}  // namespace zolt
