/*
 * Drives a running WebServer over loopback sockets and checks its time limits, shutdown, accept
 * retries, request bodies and deferred answers. The first half mostly serves a Panel's files
 * through a WebSite; the second half puts a handler of its own behind an ApiSite, usually built on
 * echo, whose answer shows what the server parsed. Requests are mostly written out byte for byte,
 * so that a test can stall, split or pipeline them, and the flag filled by readAll tells whether
 * the server closed the connection. Several tests need steps in a fixed order, so they wait until
 * a request has reached a known state before sending the next.
 */
#include "web/server.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "listen/ceilings.h"
#include "listen/listener_impl.h"
#include "log_capture.h"
#include "web_client.h"
#include "web_fixture.h"

namespace zolt::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Shortens just the header limit, to 300 ms, so that tests of slow or idle clients end soon; the
// other options keep their defaults.
WebServerOptions quick() {
    WebServerOptions o;
    o.headerTimeout = 300ms;
    return o;
}

TEST(WebServer, HeaderLinesMustArriveInTime) {
    Panel panel;
    WebSite site(panel.root, "index.html", quick());

    // Nothing, part of a request line, a request without its end: each is cut.
    for (std::string sent : {"", "GET /style.css HT", "GET /style.css HTTP/1.1\r\nHost: x\r\n"}) {
        // A new connection for each case, since the server is expected to close it.
        RawClient c(site.port);
        c.send(sent);
        bool closed = false;
        auto t0 = Clock::now();
        std::string got = c.readAll(5s, &closed);
        EXPECT_TRUE(closed) << sent;
        EXPECT_EQ(got, "") << sent;
        // Far above the 300 ms limit, to allow for a busy machine, yet below the 5 s readAll may
        // wait, so a cut by the server differs from a read that merely ran out of time.
        EXPECT_LT(Clock::now() - t0, 3s) << sent;
    }

    // Trickling the header byte by byte does not extend the limit.
    RawClient slow(site.port);
    bool closed = false;
    // 145 bytes with the padding: at 10 ms or more for each, sending takes at least 1.45 s, well
    // past the 300 ms limit.
    std::string request =
        "GET /style.css HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(100, 'p') + "\r\n\r\n";
    auto t0 = Clock::now();
    for (char ch : request) {
        // A failed send is expected here: it means the server has already closed the connection.
        if (!slow.send(std::string_view(&ch, 1)))
            break;
        std::this_thread::sleep_for(10ms);
        if (Clock::now() - t0 > 3s)
            break;
    }
    std::string got = slow.readAll(2s, &closed);
    // If each byte restarted the limit, the whole request would get through and be answered with
    // 200.
    EXPECT_EQ(got.find("200 OK"), std::string::npos);
}

TEST(WebServer, IdleKeepAliveConnectionIsClosedAfterTheLimit) {
    Panel panel;
    WebSite site(panel.root, "index.html", quick());
    RawClient c(site.port);
    c.send("GET /style.css HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string first = c.readAtLeast(10, 2s);
    EXPECT_NE(first.find("200 OK"), std::string::npos);
    // No second request follows. The header limit is the one quick() shortens, and it is expected
    // to cover the wait between requests too.
    bool closed = false;
    c.readAll(5s, &closed);
    EXPECT_TRUE(closed);
}

TEST(WebServer, ShutdownClosesTheListenerAndIdleConnectionsAtOnce) {
    Panel panel;
    WebSite site(panel.root, "index.html");
    // A promise takes one value, so the end callback may run once at most: a second set_value
    // would throw std::future_error.
    std::promise<Error> ended;
    // A second server on its own listener, to see the end callback.
    Result<Listener> ln = Listener::open(site.net, "127.0.0.1", 0);
    ASSERT_TRUE(ln);
    Result<WebServer> started = WebServer::start(*ln, websiteHandler(panel.root, "index.html", {}),
                                                 {}, [&](const Error& e) { ended.set_value(e); });
    ASSERT_TRUE(started) << started.error().message;
    WebServer srv = *started;
    int port = srv.port();

    // Answered once and then left open, this connection is idle between two requests when shutdown
    // begins.
    RawClient idle(port);
    idle.send("GET /style.css HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_NE(idle.readAtLeast(10, 2s).find("200 OK"), std::string::npos);

    auto t0 = Clock::now();
    srv.shutdown(2s);
    // With no answer under way there is nothing to wait for, so shutdown must return well before
    // its 2 s grace is used up.
    EXPECT_LT(Clock::now() - t0, 1s);
    bool closed = false;
    idle.readAll(2s, &closed);
    EXPECT_TRUE(closed);

    RawClient after(port);
    EXPECT_FALSE(after.connected());
    // The port is free again at once, for a new server on the same port.
    Result<Listener> again = Listener::open(site.net, "127.0.0.1", port);
    EXPECT_TRUE(again) << (again ? "" : again.error().message);
    if (again)
        again->close();
    auto f = ended.get_future();
    ASSERT_EQ(f.wait_for(2s), std::future_status::ready);
    // The callback reports a planned stop as well; isListenerClosed tells it from a real accept
    // failure, which the accept test further down expects to be false.
    EXPECT_TRUE(isListenerClosed(f.get()));
    srv.shutdown(2s);  // a second call does nothing
}

TEST(WebServer, ShutdownCutsAHangingClientAfterTheGrace) {
    Panel panel;
    // Larger than every socket buffer on the way, and sparse so it costs no disk.
    {
        // ftruncate sets the length without writing data, so the 512 MiB are a hole that reads as
        // zeros.
        int fd = ::open((panel.root + "/huge.bin").c_str(), O_CREAT | O_WRONLY, 0644);
        ASSERT_EQ(::ftruncate(fd, 512LL * 1024 * 1024), 0);
        ::close(fd);
    }
    WebSite site(panel.root, "index.html");
    RawClient hang(site.port, 4096);
    hang.send("GET /huge.bin HTTP/1.1\r\nHost: x\r\n\r\n");
    // The answer has started and the client reads no more.
    EXPECT_NE(hang.readAtLeast(100, 2s).find("200 OK"), std::string::npos);
    // Time for the server to fill the socket buffers and get stuck in a write, so that shutdown
    // meets a busy connection and not an idle one.
    std::this_thread::sleep_for(100ms);
    ASSERT_EQ(site.server.connections(), 1);

    auto t0 = Clock::now();
    site.server.shutdown(400ms);
    auto took = Clock::now() - t0;
    // The stuck answer must be given its 400 ms of grace; the bound is 50 ms lower to tolerate
    // timer differences. The upper bound shows that shutdown does not wait for the client.
    EXPECT_GE(took, 350ms);
    EXPECT_LT(took, 2s);
    // The count may reach zero shortly after shutdown returns, so it is polled for about a second.
    for (int i = 0; i < 100 && site.server.connections() > 0; ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(site.server.connections(), 0);
}

TEST(WebServer, ShutdownLetsABusyAnswerFinish) {
    Panel panel;
    // 8 MiB, so that much of the answer should still be unsent when shutdown is called after the
    // first read.
    std::string big(8 * 1024 * 1024, 'z');
    panel.write("big.txt", big);
    WebSite site(panel.root, "index.html");
    RawClient c(site.port, 4096);
    c.send("GET /big.txt HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string start = c.readAtLeast(100, 2s);
    ASSERT_NE(start.find("200 OK"), std::string::npos);
    // Shutdown waits for the answer, and the answer moves on only while this thread reads. Called
    // here directly, it would hold up the reading it depends on, so it gets its own thread.
    auto done = std::async(std::launch::async, [&] { site.server.shutdown(5s); });
    bool closed = false;
    // The bytes read before shutdown belong to the same answer and must be put in front, or the
    // parser would miss the status line.
    std::string rest = start + c.readAll(10s, &closed);
    done.wait();
    std::vector<Response> rs = parseResponses(rest);
    ASSERT_EQ(rs.size(), 1u);
    // A full-length body shows that the answer was finished during the 5 s grace and not cut.
    EXPECT_EQ(rs[0].body.size(), big.size());
    EXPECT_TRUE(closed);
}

TEST(WebServer, ClientLeavingMidFileDoesNotHurtTheServer) {
    // The test process never changed SIGPIPE: the server must cope on its own.
    Panel panel;
    {
        int fd = ::open((panel.root + "/huge.bin").c_str(), O_CREAT | O_WRONLY, 0644);
        ASSERT_EQ(::ftruncate(fd, 256LL * 1024 * 1024), 0);
        ::close(fd);
    }
    WebSite site(panel.root, "index.html");
    // Repeated, because whether a write meets the reset depends on timing.
    for (int i = 0; i < 5; ++i) {
        RawClient c(site.port, 4096);
        c.send("GET /huge.bin HTTP/1.1\r\nHost: x\r\n\r\n");
        EXPECT_NE(c.readAtLeast(100, 2s).find("200 OK"), std::string::npos);
    }  // each closes with unread data: the server's next write meets a reset
    // Time for the server to run into the resets. An unhandled SIGPIPE would end the whole test
    // process, and the request after this shows that the server still answers.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(rawRequest(site.port, "GET", "/style.css").body, "body{color:red}");
}

TEST(WebServer, AClientThatStopsReadingIsCutAfterTheWriteLimit) {
    Panel panel;
    {
        int fd = ::open((panel.root + "/huge.bin").c_str(), O_CREAT | O_WRONLY, 0644);
        ASSERT_EQ(::ftruncate(fd, 512LL * 1024 * 1024), 0);
        ::close(fd);
    }
    WebServerOptions o;
    // The write limit alone is shortened, so it is what should end the stalled answer.
    o.writeTimeout = 300ms;
    WebSite site(panel.root, "index.html", o);
    RawClient c(site.port, 4096);
    c.send("GET /huge.bin HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_NE(c.readAtLeast(100, 2s).find("200 OK"), std::string::npos);
    // Polls for about 3 s, ten times the write limit. Shutdown is not called and the client stays
    // connected, so the server has to drop the connection by itself.
    for (int i = 0; i < 300 && site.server.connections() > 0; ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(site.server.connections(), 0);
}

TEST(WebServer, ServesIPv6) {
    Panel panel;
    NetContext net(1);
    Result<Listener> ln = Listener::open(net, "::1", 0);
    // A machine without IPv6 loopback skips the test instead of failing it.
    if (!ln)
        GTEST_SKIP() << "no IPv6 loopback: " << ln.error().message;
    Result<WebServer> started = WebServer::start(*ln, websiteHandler(panel.root, "index.html", {}));
    ASSERT_TRUE(started) << started.error().message;
    WebServer srv = *started;
    // With -g curl takes the brackets of [::1] literally; otherwise it would read them as a range
    // pattern.
    Response r = curl({"-g", "http://[::1]:" + std::to_string(srv.port()) + "/style.css"});
    EXPECT_EQ(r.body, "body{color:red}");
    srv.shutdown(500ms);
}

TEST(WebServer, PeersOffTheLocalNetworkAreRefusedBeforeAnyRead) {
    Panel panel;
    LogCapture log;
    WebServerOptions o;
    o.peerAllowed = [](const IPAddr&) { return false; };
    WebSite site(panel.root, "index.html", o);
    RawClient c(site.port);
    // A complete, valid request, so the empty answer can come only from the address check.
    c.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    bool closed = false;
    EXPECT_EQ(c.readAll(3s, &closed), "");
    EXPECT_TRUE(closed);
    EXPECT_EQ(*site.clients, 0);
    bool logged = false;
    // The client's port differs from run to run, so the line is matched by its start and its end.
    for (const std::string& m : log.messages())
        logged |= m.starts_with("127.0.0.1:") && m.ends_with(" refused: not on the local network");
    EXPECT_TRUE(logged);
}

// One network thread: the faulty accept steps come in a known order.
TEST(WebServer, AcceptFailuresPauseAcceptingInsteadOfEndingIt) {
    Panel panel;
    LogCapture log;
    NetContext net(1);
    Result<Listener> ln = Listener::open(net, "127.0.0.1", 0);
    ASSERT_TRUE(ln) << ln.error().message;
    // Shared with the callback, so the promise lives as long as the server may call it, even when
    // a failed ASSERT leaves the test early.
    auto done = std::make_shared<std::promise<Error>>();
    auto ended = done->get_future();
    WebServerOptions o;
    o.threads = 1;
    Result<WebServer> started = WebServer::start(*ln, websiteHandler(panel.root, "index.html", {}),
                                                 o, [done](const Error& e) { done->set_value(e); });
    ASSERT_TRUE(started) << started.error().message;
    WebServer srv = *started;
    // Once one answer is in, an accept is pending.
    ASSERT_EQ(rawRequest(srv.port(), "GET", "/style.css").status, 200);

    // The next accepted connection and the accept after it fail as an allocation would:
    // that client is dropped, the next is served.
    testhooks::acceptFailures = 2;
    {
        // This connection sends nothing: an empty read and a close are enough to show it was
        // dropped.
        RawClient lost(srv.port());
        bool closed = false;
        EXPECT_EQ(lost.readAll(10s, &closed), "");
        EXPECT_TRUE(closed);
    }
    EXPECT_EQ(rawRequest(srv.port(), "GET", "/style.css").body, "body{color:red}");
    std::vector<std::string> retries;
    for (const std::string& m : log.messages())
        if (m.starts_with("accept: std::bad_alloc; retrying in "))
            retries.push_back(m);
    // Two failures in a row, so the pause doubles from 5 ms to 10 ms. The exact list also shows
    // that the request served afterwards caused no further retry.
    EXPECT_EQ(retries, (std::vector<std::string>{"accept: std::bad_alloc; retrying in 5ms",
                                                 "accept: std::bad_alloc; retrying in 10ms"}));
    // A wait of 0 s just looks: the future must still be empty, because a pause in accepting is
    // not its end.
    EXPECT_EQ(ended.wait_for(0s), std::future_status::timeout);

    // When not even the retry can be set up, accepting ends and says why.
    testhooks::acceptFailures = 1;
    testhooks::acceptRetryFailures = 1;
    // Connecting completes the pending accept, which sets off the failure prepared above.
    RawClient last(srv.port());
    ASSERT_EQ(ended.wait_for(10s), std::future_status::ready);
    Error err = ended.get();
    // The error must be the failure itself, not the one that a planned close reports.
    EXPECT_FALSE(isListenerClosed(err));
    EXPECT_EQ(err.message, "accept: std::bad_alloc");
    // The hooks belong to no single server, so they go back to zero before another test accepts
    // connections.
    testhooks::acceptFailures = 0;
    testhooks::acceptRetryFailures = 0;
    srv.shutdown(500ms);
}

TEST(WebServer, ManyConnectionsAtOnce) {
    Panel panel;
    WebSite site(panel.root, "index.html");
    // Declared after site and so destroyed first. A future from std::async waits for its task in
    // its destructor, so no task uses site after it is gone.
    std::vector<std::future<int>> all;
    for (int i = 0; i < 32; ++i)
        all.push_back(std::async(std::launch::async, [&] {
            // Each task counts in its own variable and hands the sum over through its future, so
            // the threads share no counter.
            int ok = 0;
            for (int k = 0; k < 20; ++k)
                ok += rawRequest(site.port, "GET", "/style.css").body == "body{color:red}";
            return ok;
        }));
    int ok = 0;
    for (auto& f : all)
        ok += f.get();
    EXPECT_EQ(ok, 32 * 20);
}

// ---- request bodies and deferred answers ---------------------------------------------------

// A server with its own handler on 127.0.0.1; bodies are kept for POST /api (up to 100
// bytes) and dropped elsewhere.
struct ApiSite {
    // Declared before server, so it is destroyed after it.
    NetContext net{1};
    WebServer server;
    int port = 0;

    template <class Handler>
    explicit ApiSite(Handler handler, WebServerOptions o = {}) {
        Result<Listener> ln = Listener::open(net, "127.0.0.1", 0);
        // Throws because the ASSERT macros return from a void function and cannot be used in a
        // constructor.
        if (!ln)
            throw std::runtime_error(ln.error().message);
        // A limit set by the test wins. By default 0 means that a body is read and dropped, not
        // refused, so its request still reaches the handler.
        if (!o.bodyLimitFor)
            o.bodyLimitFor = [](std::string_view method, std::string_view target) -> std::uint64_t {
                return method == "POST" && target == "/api" ? 100 : 0;
            };
        Result<WebServer> started = WebServer::start(*ln, std::move(handler), std::move(o));
        if (!started)
            throw std::runtime_error(started.error().message);
        server = *started;
        port = server.port();
    }
    // Also runs after a test has called shutdown itself, which is fine because a second call does
    // nothing.
    ~ApiSite() { server.shutdown(500ms); }
};

// Writes what the server parsed into one line, with brackets that make an empty field visible: a
// dropped body shows as []. The deferred tests call it from other threads, so it uses nothing but
// its argument.
WebReply echo(const WebRequest& r) {
    WebReply out;
    out.setHeader("Content-Type", "text/plain");
    out.appendText(
        fmt::format("{} {} [{}] [{}] {}", r.method, r.target, r.contentType, r.body, r.peer));
    return out;
}

TEST(WebServerBodies, KeptForTheRoutesThatAskDroppedElsewhere) {
    ApiSite site(echo);
    RawClient c(site.port);
    // Content-Length, chunked, a dropped body, then a request after them on the same connection.
    c.send(
        "POST /api HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
        "Content-Length: 13\r\n\r\n{\"name\":\"ab\"}"
        "POST /api HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
        "3\r\nabc\r\n4\r\ndefg\r\n0\r\n\r\n"
        "POST /other HTTP/1.1\r\nHost: x\r\nContent-Length: 5000\r\n\r\n" +
        std::string(5000, 'z') + "GET /api HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    // All four requests went out in one send, so the server has to find the exact end of each
    // body; one byte off would spoil the next request. The last one asks for the close that ends
    // this read.
    std::vector<Response> rs = parseResponses(c.readAll(5s));
    ASSERT_EQ(rs.size(), 4u);
    EXPECT_EQ(rs[0].body, "POST /api [application/json] [{\"name\":\"ab\"}] 127.0.0.1");
    // The chunks of 3 and 4 bytes arrive joined, without their size lines.
    EXPECT_EQ(rs[1].body, "POST /api [] [abcdefg] 127.0.0.1");
    EXPECT_EQ(rs[2].body, "POST /other [] [] 127.0.0.1");
    EXPECT_EQ(rs[3].body, "GET /api [] [] 127.0.0.1");
}

TEST(WebServerBodies, RequestFieldsReachTheHandlerAndAnswerFieldsStayOnOneLine) {
    ApiSite site([](const WebRequest& r) {
        WebReply out = echo(r);
        out.setHeader("X-Seen", fmt::format("{}|{}|{}", r.contentType, r.ifModifiedSince, r.range));
        // A line break inside a value would let it start a header field of its own. The breaks are
        // taken out and the rest stays, which gives "aInjected: 1b".
        out.setHeader("X-Split", "a\r\nInjected: 1\nb");
        return out;
    });
    // A field sent twice counts with its first value.
    Response r =
        rawRequest(site.port, "GET", "/x",
                   {"Content-Type: text/a", "content-type: text/b",
                    "If-Modified-Since: Sun, 06 Nov 1994 08:49:37 GMT", "Range: bytes=1-2"});
    EXPECT_EQ(r.header("x-seen"), "text/a|Sun, 06 Nov 1994 08:49:37 GMT|bytes=1-2");
    EXPECT_EQ(r.header("x-split"), "aInjected: 1b");
    EXPECT_FALSE(r.has("injected"));

    // A client that waits for "100 Continue" before its body gets it, then the answer.
    RawClient c(site.port);
    c.send(
        "POST /api HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 2\r\n"
        "Connection: close\r\n\r\n");
    // The interim answer has 21 characters and two line ends, 25 bytes in all. The final answer
    // cannot follow before the body is sent, so the read holds exactly this.
    EXPECT_EQ(c.readAtLeast(25, 5s), "HTTP/1.1 100 Continue\r\n\r\n");
    c.send("hi");
    std::vector<Response> rs = parseResponses(c.readAll(5s));
    ASSERT_EQ(rs.size(), 1u);
    EXPECT_EQ(rs[0].body, "POST /api [] [hi] 127.0.0.1");
}

TEST(WebServerBodies, OverTheRouteLimitIs413AndTheConnectionCloses) {
    // Atomic because the handler runs on a server thread while the test reads the count on its
    // own.
    std::atomic<int> handled{0};
    ApiSite site([&](const WebRequest& r) {
        ++handled;
        return echo(r);
    });
    const std::string exactly = std::string(100, 'a');
    const std::string over = std::string(101, 'a');
    struct Case {
        std::string request;
        int status;
    };
    // Chunk sizes are hexadecimal: 40 means 64 bytes, so the first chunk fits under the limit of
    // 100 and the second brings the sum to 128.
    const Case cases[] = {
        {"POST /api HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\nConnection: close\r\n\r\n" +
             exactly,
         200},
        // Refused from the header alone.
        {"POST /api HTTP/1.1\r\nHost: x\r\nContent-Length: 101\r\n\r\n" + over, 413},
        {"POST /api HTTP/1.1\r\nHost: x\r\nContent-Length: 99999999999\r\n\r\n", 413},
        // Chunks that add up to more than the limit.
        {"POST /api HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n40\r\n" +
             std::string(64, 'a') + "\r\n40\r\n" + std::string(64, 'a') + "\r\n0\r\n\r\n",
         413},
    };
    for (const Case& k : cases) {
        RawClient c(site.port);
        c.send(k.request);
        bool closed = false;
        std::vector<Response> rs = parseResponses(c.readAll(5s, &closed));
        ASSERT_EQ(rs.size(), 1u) << k.request.substr(0, 60);
        EXPECT_EQ(rs[0].status, k.status) << k.request.substr(0, 60);
        // The first case asks for the close. After a 413 the server must close by itself, since
        // leftover body bytes could be taken for the next request.
        EXPECT_TRUE(closed);
    }
    // The body of exactly 100 bytes alone reached the handler; the refused ones were answered
    // without it.
    EXPECT_EQ(handled, 1);
}

// Kept bodies count against a budget from their header to their answer, in all and per
// client address: held bodies cannot take the server's memory.
TEST(WebServerBodies, KeptBodiesShareABudgetInAllAndPerAddress) {
    WebServerOptions o;
    // 1000 bytes in all and 600 for one address. With bodies of 400, a second one from the same
    // address would make 800 and pass 600; a third address would bring the total to 1200 and pass
    // 1000.
    o.bodyBudget = std::make_shared<AddressBudget>(1000, 600);
    o.bodyLimitFor = [](std::string_view method, std::string_view target) -> std::uint64_t {
        return method == "POST" && target == "/api" ? 500 : 0;
    };
    ApiSite site(echo, o);
    // The site has its own copy of the options, but the copied pointer leads to this same budget.
    AddressBudget& budget = *o.bodyBudget;
    auto header = [](int length) {
        return fmt::format(
            "POST /api HTTP/1.1\r\nHost: x\r\nContent-Length: {}\r\nConnection: close\r\n\r\n",
            length);
    };
    // Generic because RawClient and FromClient are different types. A refusal is a 503 that tells
    // the client to retry after one second, followed by a close.
    auto refused = [](auto& c) {
        bool closed = false;
        std::vector<Response> rs = parseResponses(c.readAll(5s, &closed));
        EXPECT_TRUE(closed);
        return rs.size() == 1 && rs[0].status == 503 && rs[0].header("retry-after") == "1";
    };
    // Held almost whole: the announced length counts at once.
    RawClient held(site.port);
    held.send(header(400) + std::string(399, 'a'));
    // Waits until the 400 are counted; otherwise the next request could be handled first and be
    // accepted.
    ASSERT_TRUE(eventually([&] { return budget.usedBy("127.0.0.1") == 400; }));
    RawClient same(site.port);
    same.send(header(400));
    EXPECT_TRUE(refused(same)) << "the address's share";
    FromClient second("127.0.0.2", site.port);
    second.send(header(400) + "b");
    ASSERT_TRUE(eventually([&] { return budget.used() == 800; }));
    FromClient third("127.0.0.3", site.port);
    third.send(header(400));
    EXPECT_TRUE(refused(third)) << "the budget in all";
    // A chunked body counts as it arrives.
    FromClient chunked("127.0.0.4", site.port);
    // c8 is 200 in hexadecimal. With 800 already held, the first chunk brings the total to 1000
    // and the second would make 1200, so the body is refused by then at the latest.
    chunked.send(
        "POST /api HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
        "c8\r\n" +
        std::string(200, 'c') + "\r\nc8\r\n" + std::string(200, 'c') + "\r\n0\r\n\r\n");
    EXPECT_TRUE(refused(chunked)) << "a chunked body";
    // Dropped bodies hold nothing.
    RawClient dropped(site.port);
    dropped.send(
        "POST /other HTTP/1.1\r\nHost: x\r\nContent-Length: 3000\r\nConnection: "
        "close\r\n\r\n" +
        std::string(3000, 'z'));
    std::vector<Response> other = parseResponses(dropped.readAll(5s));
    ASSERT_EQ(other.size(), 1u);
    EXPECT_EQ(other[0].status, 200);
    // Still the two unfinished bodies of 400: the refused and dropped ones left nothing behind.
    EXPECT_EQ(budget.used(), 800u);

    // The last missing byte completes the body. Its answer gives back 400, and the 400 that remain
    // belong to the second address.
    held.send("a");
    std::vector<Response> rs = parseResponses(held.readAll(5s));
    ASSERT_EQ(rs.size(), 1u);
    EXPECT_EQ(rs[0].status, 200);
    EXPECT_TRUE(eventually([&] { return budget.used() == 400; }));
    EXPECT_EQ(budget.usedBy("127.0.0.1"), 0u);
}

// With a rate, a body's time grows with its size: a large one may take its time, a small
// one that stalls is cut.
TEST(WebServerBodies, TheBodyTimeGrowsWithTheAnnouncedSize) {
    WebServerOptions o;
    o.bodyTimeout = 300ms;
    o.bodyRate = 1000;  // bytes per second
    // High enough for both bodies, so that time and not size decides their fate.
    o.bodyLimitFor = [](std::string_view, std::string_view) -> std::uint64_t { return 100000; };
    ApiSite site(echo, o);
    RawClient large(site.port);
    RawClient small(site.port);
    large.send(
        "POST /api HTTP/1.1\r\nHost: x\r\nContent-Length: 60000\r\nConnection: close\r\n\r\n" +
        std::string(30000, 'a'));
    // Three of the ten announced bytes, then silence. At 1000 bytes a second ten bytes are worth
    // 10 ms, against 60 s for the large body.
    small.send("POST /api HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc");
    bool closed = false;
    // Waiting for this cut also keeps the large body unfinished for as long, so it has to outlast
    // the limit that ended the small one.
    EXPECT_EQ(small.readAll(10s, &closed), "");
    EXPECT_TRUE(closed);
    // The small one was cut after its share of time; the large one still has most of its
    // minute.
    large.send(std::string(30000, 'a'));
    std::vector<Response> rs = parseResponses(large.readAll(10s));
    ASSERT_EQ(rs.size(), 1u);
    EXPECT_EQ(rs[0].status, 200);
}

TEST(WebServerDeferred, AnswersFromAnotherThreadInOrderWithTheBodyStillValid) {
    // A jthread joins in its destructor, so no worker outlives the test.
    std::vector<std::jthread> workers;
    std::mutex mu;
    ApiSite site(AsyncWebHandler([&](const WebRequest& r, WebReplyFn reply) {
        // Guards the vector, as handlers may run on more than one server thread.
        std::lock_guard lock(mu);
        // The first request answers last: the pipelined answers must still come in order.
        auto delay = r.body == "first" ? 300ms : 0ms;
        // The request is taken by reference on purpose: it and its body must stay valid until the
        // reply is given, even though the handler has long returned.
        workers.emplace_back([&r, reply, delay] {
            std::this_thread::sleep_for(delay);
            reply(echo(r));
        });
    }));
    RawClient c(site.port);
    c.send(
        "POST /api HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nfirst"
        "POST /api HTTP/1.1\r\nHost: x\r\nContent-Length: 6\r\nConnection: close\r\n\r\n"
        "second");
    std::vector<Response> rs = parseResponses(c.readAll(5s));
    ASSERT_EQ(rs.size(), 2u);
    // The second answer is ready about 300 ms before this one and has to be held back.
    EXPECT_EQ(rs[0].body, "POST /api [] [first] 127.0.0.1");
    EXPECT_EQ(rs[1].body, "POST /api [] [second] 127.0.0.1");
}

// Answers given before the handler returns, on its thread, and answers given later from
// another thread, mixed on one connection: each goes to its own request, in order.
TEST(WebServerDeferred, AnswersGivenAtOnceAndLaterKeepTheirRequests) {
    std::vector<std::jthread> workers;
    std::mutex mu;
    ApiSite site(AsyncWebHandler([&](const WebRequest& r, WebReplyFn reply) {
        // The body picks the path: now1 and now2 are answered right here, "later" by a worker
        // after 50 ms.
        if (r.body.starts_with("now")) {
            reply(echo(r));
            return;
        }
        std::lock_guard lock(mu);
        workers.emplace_back([&r, reply] {
            std::this_thread::sleep_for(50ms);
            reply(echo(r));
        });
    }));
    RawClient c(site.port);
    // Sent together, so now2 is already waiting while "later" is unanswered; it must neither
    // overtake it nor receive its answer.
    c.send(
        "POST /api HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nnow1"
        "POST /api HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nlater"
        "POST /api HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nConnection: close\r\n\r\n"
        "now2");
    std::vector<Response> rs = parseResponses(c.readAll(5s));
    ASSERT_EQ(rs.size(), 3u);
    EXPECT_EQ(rs[0].body, "POST /api [] [now1] 127.0.0.1");
    EXPECT_EQ(rs[1].body, "POST /api [] [later] 127.0.0.1");
    EXPECT_EQ(rs[2].body, "POST /api [] [now2] 127.0.0.1");
}

TEST(WebServerDeferred, ThrownOrDroppedAnswersBecome500) {
    ApiSite site(AsyncWebHandler([](const WebRequest& r, WebReplyFn reply) {
        if (r.target == "/throw")
            throw std::runtime_error("handler failed");
        if (r.target == "/twice") {
            // The first call settles the answer; the second has no effect, so the client sees 200
            // and not 201.
            reply(WebReply::error(200, "once"));
            reply(WebReply::error(201, "twice"));
        }
        // "/drop": the function goes without an answer.
    }));
    EXPECT_EQ(rawRequest(site.port, "GET", "/throw").status, 500);
    // The handler returns and its reply function is destroyed uncalled, which has to produce an
    // answer, or the client would wait in vain.
    EXPECT_EQ(rawRequest(site.port, "GET", "/drop").status, 500);
    Response twice = rawRequest(site.port, "GET", "/twice");
    EXPECT_EQ(twice.status, 200);
    EXPECT_EQ(twice.body, "once\n");
}

TEST(WebServerDeferred, LateAnswersAfterTheClientOrTheServerLeftAreDropped) {
    std::mutex mu;
    // Keeping the functions here leaves the requests open; destroying them unused would count as a
    // dropped answer and give a 500.
    std::vector<WebReplyFn> pending;
    std::vector<std::string> bodies;
    // Held by pointer so that the test can destroy the server before it gives the last answer.
    auto site = std::make_unique<ApiSite>(AsyncWebHandler([&](const WebRequest& r, WebReplyFn f) {
        std::lock_guard lock(mu);
        pending.push_back(std::move(f));
        // Copied into a string of the test's own, because the request may be gone when the bodies
        // are compared.
        bodies.emplace_back(r.body);
    }));
    int port = site->port;
    // Polls for about 5 s. The lock is released before each sleep, or the handler could not add
    // its entry.
    auto waitPending = [&](std::size_t n) {
        for (int i = 0; i < 500; ++i) {
            {
                std::lock_guard lock(mu);
                if (pending.size() >= n)
                    return true;
            }
            std::this_thread::sleep_for(10ms);
        }
        return false;
    };
    {
        RawClient gone(port);
        gone.send("POST /api HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nleft");
        ASSERT_TRUE(waitPending(1));
    }  // the client leaves before the answer
    // Time for the server to notice that the client has left.
    std::this_thread::sleep_for(50ms);
    // Answers from a thread that is not the server's and joins it at once, so a hang or crash
    // shows at this point.
    std::thread([f = pending[0]] { f(WebReply::error(200, "late")); }).join();

    // An unanswered request at shutdown is cut after the grace.
    RawClient waiting(port);
    waiting.send("POST /api HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nwait");
    ASSERT_TRUE(waitPending(2));
    site->server.shutdown(200ms);
    bool closed = false;
    // Nothing at all is sent for the request that was cut, not even an error answer.
    EXPECT_EQ(waiting.readAll(5s, &closed), "");
    EXPECT_TRUE(closed);
    site.reset();  // the server and its threads are gone
    // The function outlives its server, so calling it must do nothing and not reach for the
    // connection that is gone.
    std::thread([f = pending[1]] { f(WebReply::error(200, "too late")); }).join();
    EXPECT_EQ(bodies, (std::vector<std::string>{"left", "wait"}));
}

}  // namespace
}  // namespace zolt::testing
