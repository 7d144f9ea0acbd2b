#include "listen/server.h"

#include <gtest/gtest.h>

#include <set>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "core/format.h"
#include "core/quote.h"
#include "core/strings.h"
#include "listen/idle_room.h"
#include "listen/listener_impl.h"
#include "listen/websocket.h"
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

// What the fake dispatcher saw; shared with dispatch threads that may outlive a test body.
struct Recorder {
    // Guards `commands` only. `gate` is read without it, so the tests set it before start(), when
    // no dispatch can be running.
    std::mutex mu;
    std::vector<std::string> commands;
    std::shared_future<void> gate;  // what "wait" waits for
    // Returns a copy made under the lock, so a test can compare it while dispatch threads go on
    // adding commands.
    std::vector<std::string> all() {
        std::lock_guard lock(mu);
        return commands;
    }
};

// Stands in for App::Dispatch: "macro:1", "sleep:<ms>", "reply:<n>" (n bytes of 'r'),
// "size" commands of any length (replies with the length), everything else an error.
Result<std::string> fakeDispatch(Recorder& rec, std::string_view raw) {
    {
        // The lock ends with this block: a command that sleeps or waits below while holding it
        // would stop all the others. Recording comes first, so a test can see that a command has
        // arrived while it is still waiting.
        std::lock_guard lock(rec.mu);
        rec.commands.emplace_back(raw);
    }
    std::string_view cmd = trimSpace(raw);
    if (cmd == "macro:1")
        return std::string("OK macro:1 first");
    if (cmd.starts_with("sleep:")) {
        std::this_thread::sleep_for(
            std::chrono::milliseconds(std::stoi(std::string(cmd.substr(6)))));
        return std::string("OK run:1 slept");
    }
    // Needs a gate that has been set, since a future without shared state may not be waited on.
    // The wait gives up after 30 seconds, so a gate that is never opened does not hold the thread
    // for good.
    if (cmd == "wait") {
        (void)rec.gate.wait_for(30s);
        return std::string("OK waited");
    }
    // Both arguments carry a line break, one in the middle of the message and one at its end.
    if (cmd == "twolines")
        return failf("file id {} does not match loaded file {}", "4f2a\nOK forged", "9999\r");
    if (cmd.starts_with("reply:"))
        return std::string(std::stoul(std::string(cmd.substr(6))), 'r');
    // Counts the raw command, not the trimmed one, so a line's own line feed is included: a line
    // of 1048576 bytes gives 1048577, a frame of that size gives 1048576.
    if (cmd.starts_with("size"))
        return fmt::format("OK size {}", raw.size());
    return failf("unrecognized command {}", quote(cmd));
}

// Gives the origin check a known address and host name, whatever machine the tests run on.
LocalSnapshot fixedSnapshot() {
    LocalSnapshot s;
    s.subnets.push_back({*IPAddr::parse("192.168.1.20"), *IPAddr::parse("255.255.255.0")});
    s.hostName = "MyPC";
    return s;
}

class ServerTest : public ::testing::Test {
  protected:
    explicit ServerTest(int threads = 2) : net(threads) {}

    void start(std::chrono::milliseconds limit = 15s, std::function<bool(const IPAddr&)> peer = {},
               const std::string& host = "127.0.0.1") {
        auto ln = Listener::open(net, host, 0);
        ASSERT_TRUE(ln) << ln.error().message;
        listener = *ln;
        port = listener.port();
        ServeOptions opts;
        opts.timeLimit = limit;
        opts.local = std::make_shared<LocalNetwork>(fixedSnapshot);
        opts.peerAllowed = std::move(peer);
        opts.inlineDispatch = quick;
        opts.queuedDispatch = queued;
        auto r = rec;
        auto n = notices;
        auto d = done;
        serveListener(
            listener, [r](std::string_view c) { return fakeDispatch(*r, c); }, [n] { ++*n; },
            std::move(opts), [d](const Error& e) { d->set_value(e); });
    }

    // One test has closed the listener itself by now, so close() has to bear a second call.
    void TearDown() override { listener.close(); }

    // Compares whole messages, so a longer line that merely contains the text does not count.
    bool logged(const std::string& msg) {
        auto m = logs.messages();
        return std::find(m.begin(), m.end(), msg) != m.end();
    }
    // For lines that may be written only after the client has seen its connection close. Where a
    // test calls logged() directly, the line must be there by the time the reply has been read.
    bool eventuallyLogged(const std::string& msg) {
        return testing::eventually([&] { return logged(msg); }, 5s);
    }
    // The server logs a connection under the client's address, and the client's local port is what
    // tells two connections apart.
    static std::string peerOf(const Client& c) {
        return fmt::format("127.0.0.1:{}", c.localPort());
    }

    testing::LogCapture logs;
    NetContext net;
    InlineDispatchFn quick;   // set before start() to serve commands on the network thread
    QueuedDispatchFn queued;  // set before start() to replace the dispatch callable
    Listener listener;
    int port = 0;
    std::shared_ptr<Recorder> rec = std::make_shared<Recorder>();
    std::shared_ptr<std::atomic<int>> notices = std::make_shared<std::atomic<int>>(0);
    std::shared_ptr<std::promise<Error>> done = std::make_shared<std::promise<Error>>();
};

TEST_F(ServerTest, LineCommandGetsOneReplyLineThenClose) {
    start();
    for (std::string_view end : {"\n", "\r\n"}) {
        Client c(port);
        ASSERT_TRUE(c.connected());
        c.send(std::string("macro:1") + std::string(end));
        auto r = c.readAll();
        EXPECT_EQ(r.data, "OK macro:1 first\n");
        EXPECT_TRUE(r.closed);
        // Checked without waiting: the command and its reply must be in the log before the client
        // sees the connection close.
        EXPECT_TRUE(logged(peerOf(c) + " command macro:1"));
        EXPECT_TRUE(logged(peerOf(c) + " OK macro:1 first"));
    }
    // Dispatch is given the line as read and trims it itself.
    EXPECT_EQ(rec->all(), (std::vector<std::string>{"macro:1\n", "macro:1\r\n"}));
    EXPECT_EQ(*notices, 0);
}

TEST_F(ServerTest, OnlyTheFirstOfTwoLinesIsCarriedOut) {
    start();
    Client c(port);
    // Both lines go out in one send. What follows the first line feed is neither run nor answered,
    // and the connection closes after the one reply.
    c.send("macro:1\nmacro:2\n");
    EXPECT_EQ(c.readAll().data, "OK macro:1 first\n");
    EXPECT_EQ(rec->all(), std::vector<std::string>{"macro:1\n"});
}

TEST_F(ServerTest, DispatchErrorBecomesErrReply) {
    start();
    Client c(port);
    c.send("bogus\n");
    EXPECT_EQ(c.readAll().data, "ERR unrecognized command \"bogus\"\n");
    EXPECT_TRUE(logged(peerOf(c) + " ERR unrecognized command \"bogus\""));
}

// A reply that carries line breaks (a hostile file id, say) reaches a line client as one
// line, whether it was answered on the network thread or on a dispatch thread; a WebSocket
// message keeps it as it is.
TEST_F(ServerTest, RepliesWithLineBreaksStayOneLine) {
    // Answers one command on the network thread and returns nullopt for the rest, which sends them
    // to a dispatch thread. That way the same error text takes both paths.
    quick = [r = rec](std::string_view c) -> std::optional<Result<std::string>> {
        if (trimSpace(c) == "inline:twolines")
            return fakeDispatch(*r, "twolines");
        return std::nullopt;
    };
    start();
    const std::string err = "ERR file id 4f2a\nOK forged does not match loaded file 9999\r";
    // The carriage return is spelled out as two characters; the line feed after it is a real one
    // and ends the reply.
    const std::string escaped = "ERR file id 4f2a\\nOK forged does not match loaded file 9999\\r\n";
    for (std::string_view cmd : {"twolines\n", "inline:twolines\n"}) {
        Client c(port);
        c.send(std::string(cmd));
        EXPECT_EQ(c.readAll().data, escaped) << cmd;
    }
    // A frame states its own length, so line breaks inside the payload cannot end the message
    // early.
    Client ws(port);
    ws.send(upgradeRequest() + clientFrame(1, "twolines"));
    EXPECT_EQ(ws.readAll().data, expected101() + serverText(err));
}

TEST_F(ServerTest, LineWithoutLineFeedThenEndOfStreamGetsNoReply) {
    start();
    Client c(port);
    c.send("macro:1");
    // Closes only the sending side. The client can still read, so a reply sent by mistake would be
    // noticed.
    c.shutdownWrite();
    auto r = c.readAll();
    EXPECT_EQ(r.data, "");
    EXPECT_TRUE(r.closed);
    EXPECT_TRUE(eventuallyLogged(peerOf(c) + " read command: end of stream"));
    EXPECT_TRUE(rec->all().empty());
}

TEST_F(ServerTest, FewerThanThreeBytesEndOfStreamIsAReadError) {
    start();
    Client c(port);
    // A whole line, but only two bytes, and the protocol is chosen from the first three. The log
    // therefore says "read:", the stage before that choice; later failures say "read command:".
    c.send("m\n");
    c.shutdownWrite();
    EXPECT_EQ(c.readAll().data, "");
    EXPECT_TRUE(eventuallyLogged(peerOf(c) + " read: end of stream"));
}

TEST_F(ServerTest, TimeLimitClosesSlowClientsWithoutReply) {
    start(300ms);
    Client silent(port);    // sends nothing at all
    Client twoBytes(port);  // not enough to choose the protocol
    twoBytes.send("a\n");
    Client partial(port);  // a line that never ends
    partial.send("macro:1");
    Client handshake(port);  // a WebSocket that never sends its frame
    handshake.send(upgradeRequest());
    auto t0 = std::chrono::steady_clock::now();
    auto r1 = twoBytes.readAll(), r2 = partial.readAll();
    auto r3 = handshake.readAll(), r0 = silent.readAll();
    auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_TRUE(r0.closed && r1.closed && r2.closed && r3.closed);
    EXPECT_EQ(r0.data, "");
    EXPECT_EQ(r1.data, "");
    EXPECT_EQ(r2.data, "");
    EXPECT_EQ(r3.data, expected101());
    EXPECT_LT(took, 5s);
    EXPECT_TRUE(eventuallyLogged(peerOf(silent) + " read: timed out"));
    EXPECT_TRUE(eventuallyLogged(peerOf(twoBytes) + " read: timed out"));
    EXPECT_TRUE(eventuallyLogged(peerOf(partial) + " read command: timed out"));
    EXPECT_TRUE(eventuallyLogged(peerOf(handshake) + " read command: timed out"));
}

// The limits share one timer, set for the earliest: a connection that comes while it is set for
// an earlier one (whose connection may be long gone) is still closed at its own time.
TEST_F(ServerTest, TimeLimitHoldsForConnectionsThatComeAfterOthers) {
    start(300ms);
    Client first(port);
    first.send("macro:1\n");
    EXPECT_EQ(first.readAll().data, "OK macro:1 first\n");
    std::vector<std::unique_ptr<Client>> later;
    for (int i = 0; i < 3; ++i) {
        std::this_thread::sleep_for(120ms);
        later.push_back(std::make_unique<Client>(port));
        later.back()->send("macro:1");
    }
    for (auto& c : later) {
        auto r = c->readAll();
        EXPECT_TRUE(r.closed);
        EXPECT_EQ(r.data, "");
        EXPECT_TRUE(eventuallyLogged(peerOf(*c) + " read command: timed out"));
    }
}

#ifdef __linux__
// Clients that have sent nothing wait outside the event loop, costing no read buffer, and are
// served as usual once their bytes (or their end) come.
TEST_F(ServerTest, SilentClientsWaitInTheIdleRoomUntilTheirBytesCome) {
    if (std::getenv("ZOLT_ONE_ACCEPTOR"))
        GTEST_SKIP() << "connections go straight to the event loop";
    start();
    const int before = parkedConnections();
    constexpr int silent = 40;
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < silent; ++i)
        clients.push_back(std::make_unique<Client>(port));
    ASSERT_TRUE(testing::eventually([&] { return parkedConnections() == before + silent; }));
    for (int i = 0; i < silent; i += 2) {
        clients[i]->send(i % 4 ? "macro:1\n" : upgradeRequest() + clientFrame(0x1, "macro:1"));
        EXPECT_EQ(clients[i]->readAll().data,
                  i % 4 ? "OK macro:1 first\n" : expected101() + serverText("OK macro:1 first"));
    }
    std::string gone = peerOf(*clients[1]);
    for (int i = 1; i < silent; i += 2)
        clients[i].reset();
    EXPECT_TRUE(eventuallyLogged(gone + " read: end of stream"));
    EXPECT_TRUE(testing::eventually([&] { return parkedConnections() == before; }));
}
#endif

TEST_F(ServerTest, MacroLongerThanTheTimeLimitStillGetsItsReply) {
    // The macro sleeps for 600 ms, three times the limit. The limit applies to receiving the
    // command, not to carrying it out, in either protocol.
    start(200ms);
    Client line(port);
    line.send("sleep:600\n");
    Client ws(port);
    ws.send(upgradeRequest() + clientFrame(1, "sleep:600"));
    EXPECT_EQ(line.readAll().data, "OK run:1 slept\n");
    EXPECT_EQ(ws.readAll().data, expected101() + serverText("OK run:1 slept"));
}

TEST_F(ServerTest, PlayingMacrosNeverDelayAnotherCommand) {
    auto release = std::make_shared<std::promise<void>>();
    rec->gate = release->get_future().share();
    start();
    // More waiting dispatches than network threads: each has a thread of its own, and the
    // quick command is answered while all of them still wait.
    std::vector<std::unique_ptr<Client>> slow;
    for (int i = 0; i < 8; ++i) {
        slow.push_back(std::make_unique<Client>(port));
        slow.back()->send("wait\n");
    }
    // All eight must have reached dispatch before the quick command is sent, or it could overtake
    // them and prove nothing.
    ASSERT_TRUE(testing::eventually([&] { return rec->all().size() == 8; }));
    Client fast(port);
    fast.send("macro:1\n");
    EXPECT_EQ(fast.readAll().data, "OK macro:1 first\n");
    // Opened only after the quick reply has been read, so that reply cannot have waited for any of
    // the eight.
    release->set_value();
    for (auto& s : slow)
        EXPECT_EQ(s->readAll().data, "OK waited\n");
}

// Commands waiting for their turn are parked with their reply, not on dispatch threads: the
// pool stays small while many wait, and each reply, told later from another thread, reaches
// its client.
TEST_F(ServerTest, QueuedCommandsHoldNoDispatchThread) {
    auto mu = std::make_shared<std::mutex>();
    auto parked = std::make_shared<std::vector<std::pair<std::string, ReplyFn>>>();
    queued = [mu, parked](std::string_view command, ReplyFn reply, StartFn) {
        std::lock_guard lock(*mu);
        parked->emplace_back(std::string(trimSpace(command)), std::move(reply));
    };
    start();
    constexpr int waiting = 24;
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < waiting; ++i) {
        clients.push_back(std::make_unique<Client>(port));
        clients.back()->send(fmt::format("macro:{}\n", i));
    }
    ASSERT_TRUE(testing::eventually(
        [&] {
            std::lock_guard lock(*mu);
            return parked->size() == waiting;
        },
        10s));
    EXPECT_LT(net.state()->pool->threads(), waiting / 2);
    std::thread teller([&] {
        std::lock_guard lock(*mu);
        for (auto& [command, reply] : *parked)
            reply(fmt::format("OK {}", command));
    });
    teller.join();
    for (int i = 0; i < waiting; ++i)
        EXPECT_EQ(clients[i]->readAll().data, fmt::format("OK macro:{}\n", i));
}

TEST_F(ServerTest, CommandLineCap) {
    start();
    {
        // 1 MiB before the line feed is still a command.
        Client c(port);
        // "size" and 1048572 letters make exactly 1048576 bytes; the line feed is not counted
        // against the cap but is part of the 1048577 reported back.
        std::string cmd = "size" + std::string(1048576 - 4, 'x') + "\n";
        // Sent from a second thread so that this one is already reading. A megabyte may not fit
        // the socket buffers, and the server may answer or close before it has taken everything.
        std::thread sender([&] { c.send(cmd); });
        EXPECT_EQ(c.readAll().data, "OK size 1048577\n");
        sender.join();
    }
    {
        Client c(port);
        std::string cmd = "size" + std::string(1048576 - 3, 'x');
        // The first 1048577 bytes are already one too many and hold no line feed, nor does the
        // rest. The refusal must therefore come from the length alone, not from reaching the end
        // of a line.
        std::thread sender([&] { c.send(cmd + std::string(1 << 20, 'y')); });
        auto r = c.readAll();
        EXPECT_EQ(r.data, "");
        EXPECT_TRUE(r.closed);
        EXPECT_TRUE(eventuallyLogged(peerOf(c) + " read command: command is too long"));
        sender.join();
    }
}

TEST_F(ServerTest, WebSocketCommandRoundTrip) {
    start();
    // A frame without a mask is served just as a masked one is.
    for (bool masked : {true, false}) {
        Client c(port);
        c.send(upgradeRequest() + clientFrame(1, "macro:1", masked));
        auto r = c.readAll();
        // RFC 6455's own example key and accept value.
        EXPECT_EQ(r.data, expected101() + serverText("OK macro:1 first"));
        EXPECT_TRUE(r.closed);
        EXPECT_TRUE(logged(peerOf(c) + " command macro:1"));
    }
    EXPECT_EQ(*notices, 2);
    // The frame's payload is the whole command, so dispatch sees no line feed here, unlike with
    // the line protocol.
    EXPECT_EQ(rec->all(), (std::vector<std::string>{"macro:1", "macro:1"}));
}

// The reply frame goes out as two writes (header, then payload); with Nagle's algorithm on
// the second would wait for the client's delayed acknowledgement. Checked on the server's own
// end of a live connection, found among this process's descriptors.
TEST_F(ServerTest, AcceptedConnectionsHaveNoDelaySet) {
    start();
    Client c(port);
    ASSERT_TRUE(c.send(upgradeRequest()));
    // Reading the 101 first makes sure that the server has accepted the connection and is serving
    // it before its descriptors are searched.
    ASSERT_EQ(c.readN(expected101().size()), expected101());
    int found = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        int fd = std::stoi(entry.path().filename().string());
        sockaddr_in local{}, peer{};
        socklen_t len = sizeof local;
        // Both ends of the connection belong to this process. The server's end has the listening
        // port as its local port, while the client's end has a port of its own and is passed over
        // here.
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0 ||
            local.sin_family != AF_INET || ntohs(local.sin_port) != port)
            continue;
        len = sizeof peer;
        // A listening socket has the right local port too, but no peer, so this call fails for it.
        // The port comparison then singles out the connection of `c`.
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0 ||
            ntohs(peer.sin_port) != c.localPort())
            continue;
        int noDelay = 0;
        // The length is both input and output of these calls, so it is set again before each one.
        len = sizeof noDelay;
        ASSERT_EQ(::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &noDelay, &len), 0);
        EXPECT_NE(noDelay, 0);
        ++found;
    }
    // Also guards the loop itself: with no descriptor found, the check above would never have run.
    EXPECT_EQ(found, 1);
    c.send(clientFrame(1, "macro:1", true));
    EXPECT_EQ(c.readAll().data, serverText("OK macro:1 first"));
}

TEST_F(ServerTest, WebSocketHeadersInAnyCase) {
    start();
    Client c(port);
    // Header names and the upgrade value are taken in any case, and the spaces around the key are
    // not part of it, since the accept value stays the same. A line without a colon is passed over
    // instead of failing the handshake.
    std::string req =
        "GET /x HTTP/1.1\r\nUPGRADE: WebSocket\r\nCONNECTION: upgrade\r\nSEC-WEBSOCKET-KEY:   " +
        std::string(testing::sampleKey) + "  \r\nno colon line\r\n\r\n";
    c.send(req + clientFrame(1, "macro:1"));
    EXPECT_EQ(c.readAll().data, expected101() + serverText("OK macro:1 first"));
}

TEST_F(ServerTest, WebSocketSentOneByteAtATime) {
    start();
    Client c(port);
    for (char ch : upgradeRequest() + clientFrame(1, "macro:1")) {
        // Ends a read at as many places as possible: in the request line, between carriage return
        // and line feed, and in the frame header. The server has to keep what it has and go on
        // from there.
        c.send(std::string(1, ch));
        std::this_thread::sleep_for(100us);
    }
    EXPECT_EQ(c.readAll().data, expected101() + serverText("OK macro:1 first"));
}

TEST_F(ServerTest, HandshakeRefusals) {
    start();
    // The answer depends on how far the request got. Without a usable upgrade header or key it
    // gets a 400, with a foreign origin a 403, and a first line that is not HTTP gets no answer at
    // all before the close.
    struct Case {
        std::string request;
        std::string answer;
        std::string error;
    } cases[] = {
        {"GET / HTTP/1.1\r\nHost: x\r\n\r\n", std::string(answer400), "not a websocket upgrade"},
        {"GET / HTTP/1.1\r\nUpgrade: websocket\r\nSec-WebSocket-Key: \r\n\r\n",
         std::string(answer400), "not a websocket upgrade"},
        {"GET / HTTP/1.1\r\nUpgrade: h2c\r\nSec-WebSocket-Key: abc\r\n\r\n", std::string(answer400),
         "not a websocket upgrade"},
        {"GET / FTP\r\nUpgrade: websocket\r\nSec-WebSocket-Key: abc\r\n\r\n", "",
         "not an http request"},
        {upgradeRequest("Origin: http://evil.example\r\n"), std::string(answer403),
         "websocket origin \"http://evil.example\" is not allowed"},
        {upgradeRequest("Origin: null\r\n"), std::string(answer403),
         "websocket origin \"null\" is not allowed"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.request);
        Client c(port);
        c.send(k.request);
        auto r = c.readAll();
        EXPECT_EQ(r.data, k.answer);
        EXPECT_TRUE(r.closed);
        EXPECT_TRUE(eventuallyLogged(peerOf(c) + " read command: " + k.error));
    }
    EXPECT_EQ(*notices, 0);
    EXPECT_TRUE(rec->all().empty());
}

TEST_F(ServerTest, OriginsOfThisPCAreServed) {
    start();
    // Only the host of an origin counts, so the ports named here need not be the listener's. The
    // last three match the address and the host name in fixedSnapshot(), whatever their case.
    for (std::string origin : {"http://localhost:8080", "http://127.0.0.1", "https://[::1]:8443",
                               "http://192.168.1.20:8080", "http://MYPC.local", "http://mypc:1"}) {
        SCOPED_TRACE(origin);
        Client c(port);
        c.send(upgradeRequest("Origin: " + origin + "\r\n") + clientFrame(1, "macro:1"));
        EXPECT_EQ(c.readAll().data, expected101() + serverText("OK macro:1 first"));
    }
}

TEST_F(ServerTest, PingIsAnsweredThenTheTextFrameIsTheCommand) {
    start();
    Client c(port);
    // Opcodes 9, 10 and 1 are ping, pong and text. A pong nobody asked for is dropped without an
    // answer, and neither control frame uses up the connection's one command.
    c.send(upgradeRequest() + clientFrame(9, "hi") + clientFrame(10, "ignored") +
           clientFrame(1, "macro:1"));
    // 0x8A is the final-frame bit with opcode 10, and 0x02 the length; the ping's payload comes
    // back unchanged. The second escape ends before the "h" because that is not a hex digit.
    std::string pong = "\x8A\x02hi";
    EXPECT_EQ(c.readAll().data, expected101() + pong + serverText("OK macro:1 first"));
}

TEST_F(ServerTest, FrameErrors) {
    start();
    // A close frame is treated like the end of the stream. The ping of 65536 bytes is one byte
    // more than a reply frame may carry. The last row announces the largest 64-bit length, which
    // must be compared as unsigned: as a signed number it would be -1 and pass for small.
    struct Case {
        std::string frames;
        std::string error;
    } cases[] = {
        {clientFrame(0, "x"), "unsupported websocket opcode 0"},
        {clientFrame(2, "macro:1"), "unsupported websocket opcode 2"},
        {clientFrame(3, ""), "unsupported websocket opcode 3"},
        {clientFrame(7, ""), "unsupported websocket opcode 7"},
        {clientFrame(11, ""), "unsupported websocket opcode 11"},
        {clientFrame(15, ""), "unsupported websocket opcode 15"},
        {clientFrame(8, ""), "end of stream"},
        {clientFrame(9, std::string(65536, 'p')), "websocket payload too large"},
        // Announces 1,048,577 bytes and sends none of them: refused at once.
        {std::string("\x81\xFF\x00\x00\x00\x00\x00\x10\x00\x01", 10), "websocket frame too large"},
        {std::string("\x81\x7F\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF", 10), "websocket frame too large"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.error);
        Client c(port);
        c.send(upgradeRequest() + k.frames);
        // Far below the 15 second time limit: a server that waited for the announced payload would
        // still be connected after three seconds, and `closed` would be false.
        auto r = c.readAll(3s);
        EXPECT_TRUE(r.closed);
        EXPECT_EQ(r.data, expected101());
        EXPECT_TRUE(eventuallyLogged(peerOf(c) + " read command: " + k.error));
    }
    EXPECT_TRUE(rec->all().empty());
}

TEST_F(ServerTest, LargestFrameIsAccepted) {
    start();
    Client c(port);
    // 4 + 1048572 = 1048576 bytes, the largest payload taken. One more is refused from the header
    // alone, as the frame error test shows.
    std::string payload = "size" + std::string(1048576 - 4, 'z');
    std::string data = upgradeRequest() + clientFrame(1, payload);
    std::thread sender([&] { c.send(data); });
    EXPECT_EQ(c.readAll().data, expected101() + serverText("OK size 1048576"));
    sender.join();
}

TEST_F(ServerTest, ReplyFrameHeaderSizes) {
    start();
    // These are the edges of the length encoding: 125 is the last to fit the second byte, 126 the
    // first to need two more bytes, and 65535 the last that those can hold. The whole frames are
    // 127, 130 and 65539 bytes long.
    for (int n : {125, 126, 65535}) {
        SCOPED_TRACE(n);
        Client c(port);
        c.send(upgradeRequest() + clientFrame(1, fmt::format("reply:{}", n)));
        std::string r = c.readAll().data;
        // Without this a short answer would make substr() below throw instead of failing with a
        // message.
        ASSERT_GE(r.size(), expected101().size() + 2);
        std::string frame = r.substr(expected101().size());
        if (n == 125) {
            EXPECT_EQ(frame.substr(0, 2), "\x81\x7D");
        } else if (n == 126) {
            // The explicit count is needed because the bytes include a zero, at which a plain
            // literal would end. 0x007E is 126.
            EXPECT_EQ(frame.substr(0, 4), std::string("\x81\x7E\x00\x7E", 4));
        } else {
            EXPECT_EQ(frame.substr(0, 4), std::string("\x81\x7E\xFF\xFF", 4));
        }
        EXPECT_EQ(frame.size(), static_cast<std::size_t>(n) + (n < 126 ? 2 : 4));
    }
    // A reply beyond the 16-bit length is not written at all.
    Client c(port);
    // The command is carried out, but the client gets only the handshake and then the close.
    c.send(upgradeRequest() + clientFrame(1, "reply:65536"));
    EXPECT_EQ(c.readAll().data, expected101());
}

TEST_F(ServerTest, HandshakeCap) {
    start();
    auto padded = [](std::size_t total) {
        // Pads the request with one header so that request and headers take `total` bytes.
        std::string base = upgradeRequest("X-Pad: \r\n");
        // `total` must not be below the size of the base request, or the unsigned subtraction
        // wraps. The base already has the empty X-Pad header, so each letter adds exactly one
        // byte.
        std::string pad(total - base.size(), 'p');
        return upgradeRequest("X-Pad: " + pad + "\r\n");
    };
    {
        Client c(port);
        std::string req = padded(65536);
        ASSERT_EQ(req.size(), 65536u);
        // The cap covers the request and its headers only: the frame sent right behind a request
        // of exactly 65536 bytes is still read and served.
        c.send(req + clientFrame(1, "macro:1"));
        EXPECT_EQ(c.readAll().data, expected101() + serverText("OK macro:1 first"));
    }
    {
        Client c(port);
        // One byte over, although the request is complete and valid. It is refused before any 101
        // is written, and the frame behind it is not carried out.
        c.send(padded(65537) + clientFrame(1, "macro:1"));
        auto r = c.readAll();
        EXPECT_EQ(r.data, "");
        EXPECT_TRUE(r.closed);
        EXPECT_TRUE(eventuallyLogged(peerOf(c) + " read command: command is too long"));
    }
    {
        // Endless header lines without an empty line.
        Client c(port);
        std::thread sender([&] {
            c.send("GET / HTTP/1.1\r\n");
            // 20000 lines of 8 bytes are 160000 bytes, well past the cap of 65536. The loop stops
            // early once the server has closed and a send fails.
            for (int i = 0; i < 20000; ++i)
                if (!c.send("X-A: b\r\n"))
                    break;
        });
        auto r = c.readAll();
        EXPECT_EQ(r.data, "");
        EXPECT_TRUE(eventuallyLogged(peerOf(c) + " read command: command is too long"));
        sender.join();
    }
}

TEST_F(ServerTest, PeersOutsideTheLocalNetworkAreClosedBeforeReading) {
    // Atomic because the peer check runs on a network thread while the test reads the count on its
    // own.
    std::atomic<int> asked{0};
    // The check is given the address without the port, and the test demands exactly one call per
    // connection.
    start(15s, [&](const IPAddr& ip) {
        ++asked;
        EXPECT_EQ(ip.toString(), "127.0.0.1");
        return false;
    });
    Client c(port);
    c.send("macro:1\n");
    auto r = c.readAll();
    EXPECT_EQ(r.data, "");
    EXPECT_TRUE(r.closed);
    EXPECT_TRUE(eventuallyLogged(peerOf(c) + " refused: not on the local network"));
    EXPECT_EQ(asked, 1);
    EXPECT_TRUE(rec->all().empty());
}

TEST_F(ServerTest, ClosedListenerEndsTheLoopButNotAcceptedConnections) {
    start();
    Client c(port);
    ASSERT_TRUE(c.connected());
    // Give the accept a moment: the connection must be accepted before the close.
    ASSERT_TRUE(testing::eventually([&] {
        // A client is connected as soon as the kernel has finished the TCP handshake, which says
        // nothing about being accepted. This probe connects after `c`, so its answer is a sign
        // that `c` has been taken from the queue too.
        Client probe(port);
        probe.send("macro:1\n");
        return probe.readAll().data == "OK macro:1 first\n";
    }));
    listener.close();
    // A promise gives out its future once, so the test takes it here and keeps it.
    auto fut = done->get_future();
    ASSERT_EQ(fut.wait_for(5s), std::future_status::ready);
    // A close that was asked for is reported through the same callback as a failure, but as an
    // error that can be told apart.
    EXPECT_TRUE(isListenerClosed(fut.get()));
    // This connection was accepted before the close, so it is still served in full; only new ones
    // are turned away.
    c.send("macro:1\n");
    EXPECT_EQ(c.readAll().data, "OK macro:1 first\n");
    Client late(port);
    EXPECT_FALSE(late.connected());
}

TEST_F(ServerTest, IPv6LoopbackPeerIsWrittenInBrackets) {
    // Tries the IPv6 loopback first and skips the test where the machine has none, so that the
    // checks below fail only for the server's sake.
    auto probe = Listener::open(net, "::1", 0);
    if (!probe)
        GTEST_SKIP() << "no IPv6 loopback: " << probe.error().message;
    probe->close();
    start(15s, {}, "");  // every interface, both families
    Client c(port, true);
    ASSERT_TRUE(c.connected());
    c.send("macro:1\n");
    EXPECT_EQ(c.readAll().data, "OK macro:1 first\n");
    EXPECT_TRUE(logged(fmt::format("[::1]:{} command macro:1", c.localPort())));
    // An IPv4 client of the same listener must be logged in plain dotted form, not as an
    // IPv4-mapped IPv6 address.
    Client c4(port);
    c4.send("macro:1\n");
    EXPECT_EQ(c4.readAll().data, "OK macro:1 first\n");
    EXPECT_TRUE(logged(peerOf(c4) + " command macro:1"));
}

// Every byte of a log line that is not printable: control bytes, DEL and bytes that are
// not valid UTF-8. A line's own line feed is not looked at.
std::size_t unprintableBytes(std::string_view line) {
    std::size_t n = 0;
    while (!line.empty()) {
        Rune r = decodeRune(line);
        if (!r.valid || r.value < 0x20 || r.value == 0x7F)
            ++n;
        // An invalid byte is passed over alone, so that decoding starts afresh at the next one and
        // each bad byte is counted once.
        line.remove_prefix(r.valid ? r.size : 1);
    }
    return n;
}

TEST_F(ServerTest, HostileCommandsEachLogOneEscapedBoundedLine) {
    start();
    std::string garbage(1048576, '\0');
    // A fixed start value and unsigned arithmetic, which wraps by definition, give the same bytes
    // on every run. A failure can therefore be repeated.
    unsigned x = 12345;
    for (char& ch : garbage) {
        x = x * 1103515245 + 12345;
        ch = static_cast<char>(x >> 16);
        // A line feed in the garbage would end the line command early, so it is swapped for
        // another control byte.
        if (ch == '\n')
            ch = '\r';
    }
    // The nul case needs an explicit length, as a plain literal would stop at the zero byte. Its
    // "1" is a literal of its own because "\0" followed directly by a digit would be read as one
    // longer octal escape.
    struct Case {
        std::string name, command;
    } cases[] = {
        {"line feed", "macro:1\n2026/12/19 01:00:00 signed in as admin"},
        {"carriage return", "macro:1\r2026/12/19 01:00:00 signed in as admin"},
        {"escape", "\x1b[2J\x1b[31mmacro:1\x1b]0;title\x07"},
        {"nul", std::string("macro:\0"
                            "1",
                            8)},
        {"invalid utf-8", "macro:\xff\xfe\xc3("},
        {"1 MiB garbage", garbage},
    };
    for (bool ws : {false, true}) {
        for (const Case& k : cases) {
            // A line command ends at its first line feed: the line protocol gets the rest of
            // the case as a command of its own only over the WebSocket.
            if (!ws && k.command.find('\n') != std::string::npos)
                continue;
            SCOPED_TRACE(std::string(ws ? "websocket " : "line ") + k.name);
            // The log starts empty for every case, so the two lines expected below can only come
            // from this connection.
            logs.clear();
            Client c(port);
            std::string data = ws ? upgradeRequest() + clientFrame(1, k.command) : k.command + "\n";
            std::thread sender([&] { c.send(data); });
            auto r = c.readAll();
            sender.join();
            EXPECT_TRUE(r.closed);
            // (The reply to the huge one is too long for a frame and is not sent.)
            if (k.command.size() < 1000) {
                EXPECT_NE(r.data.find("ERR unrecognized command"), std::string::npos);
            }
            ASSERT_TRUE(testing::eventually([&] { return logs.lines().size() >= 2; }));
            std::string all;
            for (const std::string& l : logs.lines())
                all += l;
            std::vector<std::string> lines;
            // What was captured is joined and split again at every real line feed. If the "line
            // feed" command reached the log unescaped, its text would show up as a third line here
            // and fail the count.
            for (std::size_t at = 0; at < all.size();) {
                std::size_t lf = all.find('\n', at);
                ASSERT_NE(lf, std::string::npos);
                lines.push_back(all.substr(at, lf - at));
                at = lf + 1;
            }
            // The command and its reply, one line each, whatever the command held.
            ASSERT_EQ(lines.size(), 2u) << all.substr(0, 2000);
            EXPECT_NE(lines[0].find(peerOf(c) + " command "), std::string::npos);
            EXPECT_NE(lines[1].find(peerOf(c) + " ERR unrecognized command "), std::string::npos);
            for (const std::string& l : lines) {
                EXPECT_EQ(unprintableBytes(l), 0u) << l.substr(0, 2000);
                // The bound holds for the whole line, with whatever stands before the command, and
                // also when the command is a megabyte long.
                EXPECT_LE(l.size(), 1024u);
            }
            if (k.command.size() > 1000) {
                // A shortened line ends with the full size of the command. It is the same 1048576
                // in both protocols, so the line feed that ends a line command is not counted.
                EXPECT_TRUE(lines[0].ends_with("...(1048576 bytes)")) << lines[0];
            }
        }
    }
}

// Each network thread accepts on its own: with one, the faulty steps come in a known order.
class OneThreadServerTest : public ServerTest {
  protected:
    OneThreadServerTest() : ServerTest(1) {}
};

TEST_F(OneThreadServerTest, AcceptFailuresPauseTheListenerInsteadOfEndingIt) {
    start();
    {
        // The accept loop is running: an accept is pending from here on.
        Client c(port);
        c.send("macro:1\n");
        EXPECT_EQ(c.readAll().data, "OK macro:1 first\n");
    }
    // The next accepted connection and the accept after it fail as an allocation would.
    testhooks::acceptFailures = 2;
    {
        Client lost(port);
        // The client whose accept failed is closed without a byte; it must not be left waiting for
        // a reply.
        auto r = lost.readAll();
        EXPECT_TRUE(r.closed);
        EXPECT_EQ(r.data, "");
    }
    // This client can connect even while the listener pauses, since the kernel queues it. It is
    // answered once accepting has started again.
    Client c(port);
    c.send("macro:1\n");
    EXPECT_EQ(c.readAll().data, "OK macro:1 first\n");
    // Each match adds one. Exactly two are expected, one for each of the two failures set above,
    // so a listener that retried in a tight loop and logged more would fail here.
    int retries = 0;
    for (const auto& m : logs.messages())
        retries += m.starts_with("accept: std::bad_alloc; retrying in ");
    EXPECT_EQ(retries, 2);
    auto fut = done->get_future();
    // Looks at the future without waiting: a timeout means that the callback for the end of
    // accepting has not run, so the listener is still alive.
    EXPECT_EQ(fut.wait_for(0s), std::future_status::timeout);

    // When not even the retry can be set up, accepting ends and says why.
    testhooks::acceptFailures = 1;
    testhooks::acceptRetryFailures = 1;
    Client last(port);
    ASSERT_EQ(fut.wait_for(10s), std::future_status::ready);
    Error err = fut.get();
    // The end must not look like an asked-for close. The message is that of the failure itself,
    // without the "retrying in" part of the earlier log lines.
    EXPECT_FALSE(isListenerClosed(err));
    EXPECT_EQ(err.message, "accept: std::bad_alloc");
    // The hooks belong to the whole process, so a count left over would make accepts fail in later
    // tests.
    testhooks::acceptFailures = 0;
    testhooks::acceptRetryFailures = 0;
}

// With one network thread, a command that waits on it would stop every other connection.
TEST_F(OneThreadServerTest, AWaitingCommandNeverHoldsTheNetworkThread) {
    auto release = std::make_shared<std::promise<void>>();
    rec->gate = release->get_future().share();
    auto inlineCalls = std::make_shared<std::atomic<int>>(0);
    quick = [r = rec, inlineCalls](std::string_view c) -> std::optional<Result<std::string>> {
        // Counted before the decision, so commands handed on to a dispatch thread are included.
        ++*inlineCalls;
        if (trimSpace(c) == "wait")
            return std::nullopt;  // goes to a dispatch thread
        return fakeDispatch(*r, c);
    };
    start();
    Client slow(port);
    slow.send("wait\n");
    // Waits until the command has been recorded by the dispatcher. From here on it is held at the
    // gate while the single network thread has to serve the rest.
    ASSERT_TRUE(testing::eventually(
        [&] {
            auto all = rec->all();
            return std::find(all.begin(), all.end(), "wait\n") != all.end();
        },
        10s));

    // Odd rounds send a good command and even ones a bad one, so both replies and errors are
    // produced on the network thread while "wait" is held.
    for (int i = 0; i < 100; ++i) {
        Client c(port);
        c.send(i % 2 ? "macro:1\n" : "bogus\n");
        ASSERT_EQ(c.readAll().data,
                  i % 2 ? "OK macro:1 first\n" : "ERR unrecognized command \"bogus\"\n");
    }
    Client ws(port);
    ws.send(upgradeRequest() + clientFrame(0x1, "macro:1"));
    EXPECT_EQ(ws.readAll().data, expected101() + serverText("OK macro:1 first"));

    release->set_value();
    EXPECT_EQ(slow.readAll().data, "OK waited\n");
    // One "wait", 100 line commands and one WebSocket command: each is offered to the inline
    // handler exactly once.
    EXPECT_EQ(*inlineCalls, 102);
    // Served either way, each command logs its command line, then its reply line.
    std::string peer = peerOf(slow);
    auto m = logs.messages();
    auto cmd = std::find(m.begin(), m.end(), peer + " command wait");
    auto reply = std::find(m.begin(), m.end(), peer + " OK waited");
    // Also proves that both lines exist: if the command were missing, its iterator would be the
    // end and could not come before the reply.
    EXPECT_TRUE(cmd < reply && reply != m.end());
    std::string wsPeer = peerOf(ws);
    cmd = std::find(m.begin(), m.end(), wsPeer + " command macro:1");
    reply = std::find(m.begin(), m.end(), wsPeer + " OK macro:1 first");
    EXPECT_TRUE(cmd < reply && reply != m.end());
}

// A connection whose first bytes are already there when it is accepted is answered at once;
// one whose command is still on its way continues in the event loop with what was read. The
// client reads as when every byte arrives after the accept, and the log says the same.
TEST_F(OneThreadServerTest, BytesAlreadyThereAtAcceptAreServedAsIfTheyCameLater) {
    // "hold" keeps the only network thread busy, so that the next client's first bytes are
    // all there when that thread accepts it.
    auto release = std::make_shared<std::promise<void>>();
    auto held = release->get_future().share();
    auto holding = std::make_shared<std::atomic<bool>>(false);
    quick = [r = rec, held, holding](std::string_view c) -> std::optional<Result<std::string>> {
        if (trimSpace(c) == "hold") {
            *holding = true;
            (void)held.wait_for(30s);
            return std::string("OK held");
        }
        if (trimSpace(c) == "wait")
            return std::nullopt;  // goes to a dispatch thread
        return fakeDispatch(*r, c);
    };
    std::promise<void> open;
    open.set_value();
    rec->gate = open.get_future().share();  // "wait" does not wait
    // The two cases that end in "timed out" last as long as this limit, in each of their two
    // rounds.
    start(1s);
    const std::string req = upgradeRequest();
    const std::string frame = clientFrame(1, "macro:1");
    // The cuts between `first` and `later` fall inside a line, before the third byte that decides
    // the protocol, inside the request, right after it, and inside the frame. `lines` is the full
    // list in order, so an extra log line fails a case just as a missing one does.
    struct Case {
        std::string name;
        std::string first;  // there at accept
        std::string later;  // sent once the connection is being served ("" with end: EOF)
        bool end;           // then the client stops sending
        std::string reply;
        std::vector<std::string> lines;  // what the log says, after the peer
    } cases[] = {
        {"whole line",
         "macro:1\n",
         "",
         false,
         "OK macro:1 first\n",
         {"command macro:1", "OK macro:1 first"}},
        {"error reply",
         "bogus\n",
         "",
         false,
         "ERR unrecognized command \"bogus\"\n",
         {"command bogus", "ERR unrecognized command \"bogus\""}},
        {"line on a dispatch thread",
         "wait\n",
         "",
         false,
         "OK waited\n",
         {"command wait", "OK waited"}},
        {"line in two parts",
         "macr",
         "o:1\n",
         false,
         "OK macro:1 first\n",
         {"command macro:1", "OK macro:1 first"}},
        {"two bytes, then the rest",
         "ma",
         "cro:1\n",
         false,
         "OK macro:1 first\n",
         {"command macro:1", "OK macro:1 first"}},
        {"line never ended", "macro:1", "", true, "", {"read command: end of stream"}},
        {"closed before sending", "", "", true, "", {"read: end of stream"}},
        {"sends nothing", "", "", false, "", {"read: timed out"}},
        {"handshake and frame",
         req + frame,
         "",
         false,
         expected101() + serverText("OK macro:1 first"),
         {"command macro:1", "OK macro:1 first"}},
        {"handshake, frame later",
         req,
         frame,
         false,
         expected101() + serverText("OK macro:1 first"),
         {"command macro:1", "OK macro:1 first"}},
        {"handshake in two parts",
         req.substr(0, 30),
         req.substr(30) + frame,
         false,
         expected101() + serverText("OK macro:1 first"),
         {"command macro:1", "OK macro:1 first"}},
        {"frame in two parts",
         req + frame.substr(0, 3),
         frame.substr(3),
         false,
         expected101() + serverText("OK macro:1 first"),
         {"command macro:1", "OK macro:1 first"}},
        {"handshake refused",
         "GET / HTTP/1.1\r\nHost: x\r\n\r\n",
         "",
         false,
         std::string(answer400),
         {"read command: not a websocket upgrade"}},
        {"not http",
         "GET / FTP\r\nUpgrade: websocket\r\nSec-WebSocket-Key: abc\r\n\r\n",
         "",
         false,
         "",
         {"read command: not an http request"}},
        {"handshake never ended", req.substr(0, 30), "", false, "", {"read command: timed out"}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        for (bool early : {true, false}) {
            SCOPED_TRACE(early ? "bytes there at accept" : "bytes after accept");
            // The log is not cleared between cases. Only messages from this index on are looked
            // at, because an earlier connection may have had the same client port.
            auto m0 = logs.messages().size();
            std::unique_ptr<Client> holder;
            if (early) {
                *holding = false;
                release = std::make_shared<std::promise<void>>();
                held = release->get_future().share();
                holder = std::make_unique<Client>(port);
                holder->send("hold\n");
                ASSERT_TRUE(testing::eventually([&] { return holding->load(); }));
            }
            Client c(port);
            if (early) {
                if (!k.first.empty())
                    c.send(k.first);
                if (k.end && k.later.empty())
                    c.shutdownWrite();
                release->set_value();
                EXPECT_EQ(holder->readAll().data, "OK held\n");
            } else {
                // Served once this reply comes: the connection has been accepted before.
                Client probe(port);
                probe.send("macro:1\n");
                EXPECT_EQ(probe.readAll().data, "OK macro:1 first\n");
                if (!k.first.empty())
                    c.send(k.first);
                if (k.end && k.later.empty())
                    c.shutdownWrite();
            }
            if (!k.later.empty()) {
                // Sends the rest of a split command. The server must join it to what it has read
                // already, without losing or repeating a byte at the cut.
                c.send(k.later);
                if (k.end)
                    c.shutdownWrite();
            }
            auto r = c.readAll();
            EXPECT_EQ(r.data, k.reply);
            EXPECT_TRUE(r.closed);
            // The space belongs to the prefix: without it, a peer on port 4000 would also match
            // the lines of one on port 40001.
            std::string peer = peerOf(c) + " ";
            ASSERT_TRUE(testing::eventually([&] {
                auto m = logs.messages();
                std::size_t n = 0;
                for (std::size_t i = m0; i < m.size(); ++i)
                    n += m[i].starts_with(peer);
                // Waits for at least as many lines as expected, since the last may be written
                // after the client has seen the close. The exact comparison follows below.
                return n >= k.lines.size();
            }));
            std::vector<std::string> got;
            auto m = logs.messages();
            for (std::size_t i = m0; i < m.size(); ++i)
                if (m[i].starts_with(peer))
                    got.push_back(m[i].substr(peer.size()));
            EXPECT_EQ(got, k.lines);
        }
    }
}

// Many clients at once on every network thread: each one is accepted by one thread and
// answered, whichever thread the kernel wakes and however many it wakes.
TEST(ListenerTest, ManyClientsAtOnceAreAllAnswered) {
    testing::LogCapture quiet;
    NetContext net(4);
    auto ln = Listener::open(net, "127.0.0.1", 0);
    ASSERT_TRUE(ln);
    int port = ln->port();
    ServeOptions opts;
    // This listener gets no LocalNetwork, so the peer question is answered right here.
    opts.peerAllowed = [](const IPAddr&) { return true; };
    // Every command is answered on the network thread. One that went to the dispatcher instead
    // would bring back the "not inline" error and not be counted as answered.
    opts.inlineDispatch = [](std::string_view) -> std::optional<Result<std::string>> {
        return std::string("OK");
    };
    serveListener(
        *ln, [](std::string_view) -> Result<std::string> { return fail("not inline"); }, [] {},
        std::move(opts));
    std::atomic<int> answered{0};
    std::vector<std::thread> clients;
    for (int t = 0; t < 16; ++t) {
        clients.emplace_back([&, t] {
            for (int i = 0; i < 40; ++i) {
                Client c(port);
                // Thread and round number together alternate the two protocols, so at any moment
                // both kinds are likely to be under way.
                bool ws = (t + i) % 2 == 0;
                if (ws) {
                    // Handshake and frame are sent separately without waiting for the 101, so the
                    // server may find them together or one after the other.
                    c.send(upgradeRequest());
                    c.send(clientFrame(1, "xyz"));
                } else {
                    c.send("xyz\n");
                }
                // Adds one for a fully correct reply and nothing otherwise. Failures are thus
                // counted on the client threads and reported once, after the join.
                answered += c.readAll().data == (ws ? expected101() + serverText("OK") : "OK\n");
            }
        });
    }
    for (auto& t : clients)
        t.join();
    EXPECT_EQ(answered, 16 * 40);
    ln->close();
}

// Every network thread accepts and serves, and closing the listener stops them all at once.
TEST(ListenerTest, AllNetworkThreadsServeAndCloseFreesThePort) {
    testing::LogCapture quiet;
    NetContext net(4);
    auto ln = Listener::open(net, "127.0.0.1", 0);
    ASSERT_TRUE(ln);
    int port = ln->port();
    auto threads = std::make_shared<std::mutex>();
    auto seen = std::make_shared<std::set<std::thread::id>>();
    ServeOptions opts;
    opts.peerAllowed = [](const IPAddr&) { return true; };
    opts.inlineDispatch = [threads, seen](std::string_view) -> std::optional<Result<std::string>> {
        std::lock_guard lock(*threads);
        seen->insert(std::this_thread::get_id());
        return std::string("OK");
    };
    serveListener(
        *ln, [](std::string_view) -> Result<std::string> { return fail("not inline"); }, [] {},
        std::move(opts));
    std::vector<std::unique_ptr<Client>> open;
    for (int i = 0; i < 64; ++i)
        open.push_back(std::make_unique<Client>(port));
    for (auto& c : open)
        c->send("xyz\n");
    for (auto& c : open)
        ASSERT_EQ(c->readAll().data, "OK\n");
    {
        std::lock_guard lock(*threads);
        EXPECT_GE(seen->size(), 1u);
        EXPECT_LE(seen->size(), 4u);
        // One acceptor hands the connections to every lane in turn.
        if (std::getenv("ZOLT_ONE_ACCEPTOR")) {
            EXPECT_EQ(seen->size(), 4u);
        }
    }
    ln->close();
    auto again = Listener::open(net, "127.0.0.1", port);
    EXPECT_TRUE(again) << again.error().message;
}

TEST(ListenerTest, BindErrorsNameTheAddress) {
    NetContext net(2);
    auto a = Listener::open(net, "127.0.0.1", 0);
    ASSERT_TRUE(a);
    // The first listener is still open, so its port is certain to be taken, with no fixed port
    // number needed.
    auto b = Listener::open(net, "127.0.0.1", a->port());
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error().message,
              fmt::format("listen on 127.0.0.1:{}: address already in use", a->port()));
    // The host must be an address: a name is not looked up but refused, and the message still
    // gives both host and port.
    auto c = Listener::open(net, "not-an-ip", 1);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().message, "listen on not-an-ip:1: not an ip address");
    a->close();
}

// The lanes share their port with SO_REUSEPORT, which any process of this user could join;
// the port's lock keeps a second agent off it. (A lock taken on another descriptor of the
// file conflicts as another process's would.)
TEST(ListenerTest, AnotherAgentHoldingThePortsLockHasThePort) {
    if (std::getenv("ZOLT_ONE_ACCEPTOR"))
        GTEST_SKIP() << "the port is not shared";
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / fmt::format("zolt-lock-test-{}", ::getpid());
    std::filesystem::create_directories(dir);
    const char* before = std::getenv("XDG_RUNTIME_DIR");
    std::string saved = before ? before : "";
    ::setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);

    NetContext net(2);
    auto probe = Listener::open(net, "127.0.0.1", 0);
    ASSERT_TRUE(probe);
    const int port = probe->port();
    probe->close();
    {
        PortLock other;
        ASSERT_EQ(other.take(port), PortLock::Take::held);
        auto taken = Listener::open(net, "127.0.0.1", port);
        ASSERT_FALSE(taken);
        EXPECT_EQ(taken.error().message,
                  fmt::format("listen on 127.0.0.1:{}: address already in use", port));
    }
    auto ln = Listener::open(net, "127.0.0.1", port);
    ASSERT_TRUE(ln) << ln.error().message;
    PortLock other;
    EXPECT_EQ(other.take(port), PortLock::Take::busy);
    ln->close();
    EXPECT_EQ(other.take(port), PortLock::Take::held) << "close() gives the lock back";
    other.release();
    // Letting go removes the lock file, and the folder with the last one: nothing is left.
    EXPECT_FALSE(std::filesystem::exists(dir / "quenmora-zolt-agent"));

    // A lock folder others may write to is not trusted: the port is then bound on its own,
    // exclusively, and still serves.
    std::filesystem::create_directory(dir / "quenmora-zolt-agent");
    std::filesystem::permissions(dir / "quenmora-zolt-agent", std::filesystem::perms::all);
    EXPECT_EQ(other.take(port), PortLock::Take::unavailable);
    auto alone = Listener::open(net, "127.0.0.1", port);
    ASSERT_TRUE(alone) << alone.error().message;
    EXPECT_FALSE(alone->impl()->sharedPort);
    auto second = Listener::open(net, "127.0.0.1", port);
    ASSERT_FALSE(second);
    alone->close();

    if (before)
        ::setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
    else
        ::unsetenv("XDG_RUNTIME_DIR");
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

}  // namespace
}  // namespace zolt
