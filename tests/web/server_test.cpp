#include "web/server.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "log_capture.h"
#include "web_client.h"
#include "web_fixture.h"

namespace zolt::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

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
        RawClient c(site.port);
        c.send(sent);
        bool closed = false;
        auto t0 = Clock::now();
        std::string got = c.readAll(5s, &closed);
        EXPECT_TRUE(closed) << sent;
        EXPECT_EQ(got, "") << sent;
        EXPECT_LT(Clock::now() - t0, 3s) << sent;
    }

    // Trickling the header byte by byte does not extend the limit.
    RawClient slow(site.port);
    bool closed = false;
    std::string request =
        "GET /style.css HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(100, 'p') + "\r\n\r\n";
    auto t0 = Clock::now();
    for (char ch : request) {
        if (!slow.send(std::string_view(&ch, 1)))
            break;
        std::this_thread::sleep_for(10ms);
        if (Clock::now() - t0 > 3s)
            break;
    }
    std::string got = slow.readAll(2s, &closed);
    EXPECT_EQ(got.find("200 OK"), std::string::npos);
}

TEST(WebServer, IdleKeepAliveConnectionIsClosedAfterTheLimit) {
    Panel panel;
    WebSite site(panel.root, "index.html", quick());
    RawClient c(site.port);
    c.send("GET /style.css HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string first = c.readAtLeast(10, 2s);
    EXPECT_NE(first.find("200 OK"), std::string::npos);
    bool closed = false;
    c.readAll(5s, &closed);
    EXPECT_TRUE(closed);
}

TEST(WebServer, ShutdownClosesTheListenerAndIdleConnectionsAtOnce) {
    Panel panel;
    WebSite site(panel.root, "index.html");
    std::promise<Error> ended;
    // A second server on its own listener, to see the end callback.
    Result<Listener> ln = Listener::open(site.net, "127.0.0.1", 0);
    ASSERT_TRUE(ln);
    WebServer srv = WebServer::start(*ln, websiteHandler(panel.root, "index.html", {}), {},
                                     [&](const Error& e) { ended.set_value(e); });
    int port = srv.port();

    RawClient idle(port);
    idle.send("GET /style.css HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_NE(idle.readAtLeast(10, 2s).find("200 OK"), std::string::npos);

    auto t0 = Clock::now();
    srv.shutdown(2s);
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
    EXPECT_TRUE(isListenerClosed(f.get()));
    srv.shutdown(2s);  // a second call does nothing
}

TEST(WebServer, ShutdownCutsAHangingClientAfterTheGrace) {
    Panel panel;
    // Larger than every socket buffer on the way, and sparse so it costs no disk.
    {
        int fd = ::open((panel.root + "/huge.bin").c_str(), O_CREAT | O_WRONLY, 0644);
        ASSERT_EQ(::ftruncate(fd, 512LL * 1024 * 1024), 0);
        ::close(fd);
    }
    WebSite site(panel.root, "index.html");
    RawClient hang(site.port, 4096);
    hang.send("GET /huge.bin HTTP/1.1\r\nHost: x\r\n\r\n");
    // The answer has started and the client reads no more.
    EXPECT_NE(hang.readAtLeast(100, 2s).find("200 OK"), std::string::npos);
    std::this_thread::sleep_for(100ms);
    ASSERT_EQ(site.server.connections(), 1);

    auto t0 = Clock::now();
    site.server.shutdown(400ms);
    auto took = Clock::now() - t0;
    EXPECT_GE(took, 350ms);
    EXPECT_LT(took, 2s);
    for (int i = 0; i < 100 && site.server.connections() > 0; ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(site.server.connections(), 0);
}

TEST(WebServer, ShutdownLetsABusyAnswerFinish) {
    Panel panel;
    std::string big(8 * 1024 * 1024, 'z');
    panel.write("big.txt", big);
    WebSite site(panel.root, "index.html");
    RawClient c(site.port, 4096);
    c.send("GET /big.txt HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string start = c.readAtLeast(100, 2s);
    ASSERT_NE(start.find("200 OK"), std::string::npos);
    auto done = std::async(std::launch::async, [&] { site.server.shutdown(5s); });
    bool closed = false;
    std::string rest = start + c.readAll(10s, &closed);
    done.wait();
    std::vector<Response> rs = parseResponses(rest);
    ASSERT_EQ(rs.size(), 1u);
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
    for (int i = 0; i < 5; ++i) {
        RawClient c(site.port, 4096);
        c.send("GET /huge.bin HTTP/1.1\r\nHost: x\r\n\r\n");
        EXPECT_NE(c.readAtLeast(100, 2s).find("200 OK"), std::string::npos);
    }  // each closes with unread data: the server's next write meets a reset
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
    o.writeTimeout = 300ms;
    WebSite site(panel.root, "index.html", o);
    RawClient c(site.port, 4096);
    c.send("GET /huge.bin HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_NE(c.readAtLeast(100, 2s).find("200 OK"), std::string::npos);
    for (int i = 0; i < 300 && site.server.connections() > 0; ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(site.server.connections(), 0);
}

TEST(WebServer, ServesIPv6) {
    Panel panel;
    NetContext net(1);
    Result<Listener> ln = Listener::open(net, "::1", 0);
    if (!ln)
        GTEST_SKIP() << "no IPv6 loopback: " << ln.error().message;
    WebServer srv = WebServer::start(*ln, websiteHandler(panel.root, "index.html", {}));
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
    c.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    bool closed = false;
    EXPECT_EQ(c.readAll(3s, &closed), "");
    EXPECT_TRUE(closed);
    EXPECT_EQ(*site.clients, 0);
    bool logged = false;
    for (const std::string& m : log.messages())
        logged |= m.starts_with("127.0.0.1:") && m.ends_with(" refused: not on the local network");
    EXPECT_TRUE(logged);
}

TEST(WebServer, ManyConnectionsAtOnce) {
    Panel panel;
    WebSite site(panel.root, "index.html");
    std::vector<std::future<int>> all;
    for (int i = 0; i < 32; ++i)
        all.push_back(std::async(std::launch::async, [&] {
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

}  // namespace
}  // namespace zolt::testing
