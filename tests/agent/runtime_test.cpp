#include "agent/runtime.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "../listen/test_client.h"
#include "../web/web_client.h"
#include "bundle/zip.h"
#include "core/format.h"
#include "input/player.h"
#include "log_capture.h"
#include "tls_peer.h"
#include "web/website.h"

namespace zolt {
namespace {

using namespace std::chrono_literals;
using testing::Client;
using testing::curl;
using testing::PortHolder;
using testing::RawClient;
using testing::Response;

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

// A temporary panel folder with a start page that names it.
std::string panelFolder(const std::string& marker) {
    auto dir = makeTempDir();
    EXPECT_TRUE(dir) << dir.error().message;
    std::ofstream(*dir + "/index.html")
        << "<html><head><title>t</title></head><body>" << marker << "</body></html>";
    std::ofstream(*dir + "/other.html")
        << "<html><head></head><body>other " << marker << "</body></html>";
    return *dir;
}

std::string http(int port, const std::string& path = "/") {
    return "http://127.0.0.1:" + std::to_string(port) + path;
}

class RuntimeTest : public ::testing::Test {
  protected:
    std::shared_ptr<runtime> make() {
        RuntimeOptions o;
        o.serve.local = std::make_shared<LocalNetwork>([] { return LocalSnapshot{}; });
        o.retryDelay = 10ms;
        o.certificates = &store;
        return runtime::create(net, o);
    }
    std::string crt() const { return conf.path() + "/websocket.crt"; }
    Response https(int port, const std::string& path = "/") const {
        return curl({"--cacert", crt(), "https://127.0.0.1:" + std::to_string(port) + path});
    }
    void expectNoStopLines() {
        for (const auto& m : logs.messages()) {
            EXPECT_EQ(m.find("listener stopped"), std::string::npos) << m;
            EXPECT_EQ(m.find("web server stopped"), std::string::npos) << m;
        }
    }

    testing::LogCapture logs;
    // Certificates go to a folder of the test's own, never into the user's configuration.
    testing::TempDir conf;
    CertificateStore store{CertificateStore::Options{
        .ips = [] { return std::vector<std::string>{"127.0.0.1"}; }, .folder = conf.path()}};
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

TEST_F(RuntimeTest, TlsWishOnTheSamePortReopensTheListenerWithTls) {
    auto rt = make();
    rt->setSource(dryApp(), "", "", "");
    int port = testing::freePort();
    ASSERT_TRUE(rt->listen(port));
    rt->setSecure(true);
    EXPECT_TRUE(rt->isSecure());
    EXPECT_FALSE(rt->listenerIsSecure());  // only the next listen applies the wish
    ASSERT_TRUE(rt->listen(port));
    EXPECT_TRUE(rt->listenerIsSecure());
    EXPECT_EQ(rt->ports().first, port);
    EXPECT_EQ(store.made(), 1);

    // A line and a WebSocket command inside TLS, the certificate checked by the peer.
    auto line = testing::opensslAsk(port, "macro:1\n", crt());
    EXPECT_EQ(line.data, "OK macro:1 Press a\n") << line.log;
    auto ws = testing::opensslAsk(
        port, testing::upgradeRequest() + testing::clientFrame(1, "macro:1"), crt());
    EXPECT_EQ(ws.data, testing::expected101() + testing::serverText("OK macro:1 Press a"))
        << ws.log;
    // A plain client only loses its own connection.
    EXPECT_NE(ask(port, "macro:1\n"), "OK macro:1 Press a\n");
    EXPECT_EQ(testing::opensslAsk(port, "macro:1\n", crt()).data, "OK macro:1 Press a\n");

    // Unchanged: kept. Moving a TLS listener keeps TLS, and the certificate is reused.
    ASSERT_TRUE(rt->listen(port));
    int p2 = testing::freePort();
    ASSERT_TRUE(rt->listen(p2));
    EXPECT_TRUE(rt->listenerIsSecure());
    EXPECT_EQ(testing::opensslAsk(p2, "macro:1\n", crt()).data, "OK macro:1 Press a\n");
    EXPECT_EQ(ask(port, "macro:1\n"), "<refused>");
    EXPECT_EQ(store.made(), 1);

    // And back to plain on the same port.
    rt->setSecure(false);
    ASSERT_TRUE(rt->listen(p2));
    EXPECT_FALSE(rt->listenerIsSecure());
    EXPECT_EQ(ask(p2, "macro:1\n"), "OK macro:1 Press a\n");
    rt->close();
    expectNoStopLines();
}

TEST_F(RuntimeTest, FailedTlsWrappingIsReportedLikeAFailedBind) {
    // An address the certificate cannot name makes the certificate fail.
    std::atomic<bool> broken{true};
    CertificateStore failing{CertificateStore::Options{
        .ips = [&] { return std::vector<std::string>{broken ? "not-an-address" : "127.0.0.1"}; },
        .folder = conf.path()}};
    RuntimeOptions o;
    o.retryDelay = 10ms;
    o.certificates = &failing;
    auto rt = runtime::create(net, o);
    std::string root = panelFolder("panel-a");
    rt->setSource(dryApp(), root, "index.html", "");
    int p1 = testing::freePort(), web = testing::freePort();
    ASSERT_TRUE(rt->listen(p1));
    ASSERT_TRUE(rt->serveWeb(web));
    rt->setSecure(true);

    // Another port: the plain listener on the old one goes on.
    int p2 = testing::freePort();
    EXPECT_FALSE(rt->listen(p2));
    EXPECT_EQ(ask(p2, "macro:1\n"), "<refused>");
    EXPECT_EQ(ask(p1, "macro:1\n"), "OK macro:1 Press a\n");
    EXPECT_EQ(rt->ports(), std::make_pair(p1, web));

    // The same port: closed first, so nothing listens afterwards.
    EXPECT_FALSE(rt->listen(p1));
    EXPECT_FALSE(rt->serveWeb(web));
    EXPECT_EQ(rt->ports(), std::make_pair(0, 0));
    EXPECT_FALSE(rt->listenerIsSecure());
    EXPECT_EQ(ask(p1, "macro:1\n"), "<refused>");
    EXPECT_EQ(curl({http(web)}).status, 0);

    broken = false;
    ASSERT_TRUE(rt->listen(p1));
    ASSERT_TRUE(rt->serveWeb(web));
    EXPECT_EQ(testing::opensslAsk(p1, "macro:1\n", crt()).data, "OK macro:1 Press a\n");
    EXPECT_EQ(https(web).status, 200);
    rt->close();
    removeTempDir(root);
}

TEST_F(RuntimeTest, UnwritableCertificateFolderStillServesTls) {
    testing::TempDir dir;
    dir.write("file", "x");
    CertificateStore unsaved{
        CertificateStore::Options{.ips = [] { return std::vector<std::string>{"127.0.0.1"}; },
                                  .folder = dir.path() + "/file/conf"}};
    RuntimeOptions o;
    o.certificates = &unsaved;
    auto rt = runtime::create(net, o);
    rt->setSource(dryApp(), "", "", "");
    rt->setSecure(true);
    int port = testing::freePort();
    ASSERT_TRUE(rt->listen(port));
    EXPECT_TRUE(rt->listenerIsSecure());
    EXPECT_EQ(testing::opensslAsk(port, "macro:1\n").data, "OK macro:1 Press a\n");
    bool saidSo = false;
    for (const auto& m : logs.messages())
        saidSo |= m.starts_with("could not save websocket certificate: ");
    EXPECT_TRUE(saidSo);
    rt->close();
}

TEST_F(RuntimeTest, ServeWebNeedsAWebsiteAndAGoodPort) {
    auto rt = make();
    std::string root = panelFolder("a");
    struct Case {
        std::string root, index;
        int port;
        std::string error;
    };
    int port = testing::freePort();
    for (const Case& c : std::vector<Case>{
             {"", "", port, "no website is loaded"},
             {"", "index.html", port, "no website is loaded"},
             {root, "", port, "website has no start page"},
             {root, "index.html", 0, "port must be a number from 1 to 65535"},
             {root, "index.html", 65536, "port must be a number from 1 to 65535"},
         }) {
        SCOPED_TRACE(c.error);
        rt->setSource(dryApp(), c.root, c.index, "");
        auto st = rt->serveWeb(c.port);
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().message, c.error);
        EXPECT_EQ(rt->ports().second, 0);
        EXPECT_EQ(curl({http(port)}).status, 0);  // nothing was bound
    }
    rt->close();
    removeTempDir(root);
}

TEST_F(RuntimeTest, ServeWebKeepsReopensOrReplacesTheServer) {
    auto rt = make();
    std::string a = panelFolder("panel-a"), b = panelFolder("panel-b");
    std::atomic<int> clients{0};
    rt->setOnClient([&] { ++clients; });
    rt->setSource(dryApp(), a, "index.html", "");
    int port = testing::freePort();
    ASSERT_TRUE(rt->serveWeb(port));
    EXPECT_EQ(rt->ports().second, port);
    Response r = curl({http(port, "/?hostip=127.0.0.1:8010&fileid=abc")});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("content-type"), "text/html; charset=utf-8");
    EXPECT_NE(r.body.find("<head>" + std::string(ampersandFixScript) + "<title>"),
              std::string::npos)
        << r.body;
    EXPECT_NE(r.body.find("panel-a"), std::string::npos);
    EXPECT_EQ(clients, 1);

    // Same port, root, start page and TLS wish: the running server is kept, so a keep-alive
    // connection opened before is still answered afterwards.
    RawClient kept(port);
    ASSERT_TRUE(kept.send("GET /other.html HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_NE(kept.readAtLeast(1).find("200 OK"), std::string::npos);
    ASSERT_TRUE(rt->serveWeb(port));
    ASSERT_TRUE(kept.send("GET /other.html HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    auto again = testing::parseResponses(kept.readAll(5s));
    ASSERT_EQ(again.size(), 1u);
    EXPECT_NE(again[0].body.find("other panel-a"), std::string::npos);

    // Another start page, then another root, on the same port: reopened there.
    rt->setSource(dryApp(), a, "other.html", "");
    ASSERT_TRUE(rt->serveWeb(port));
    EXPECT_NE(curl({http(port)}).body.find("other panel-a"), std::string::npos);
    rt->setSource(dryApp(), b, "index.html", "");
    ASSERT_TRUE(rt->serveWeb(port));
    EXPECT_NE(curl({http(port)}).body.find("panel-b"), std::string::npos);
    EXPECT_EQ(rt->ports().second, port);

    // The TLS wish on the same port: HTTPS there, with the one certificate.
    rt->setSecure(true);
    ASSERT_TRUE(rt->serveWeb(port));
    r = https(port);
    EXPECT_EQ(r.status, 200);
    EXPECT_NE(r.body.find("panel-b"), std::string::npos);
    EXPECT_EQ(curl({http(port)}).status, 0);

    // Another port: bound first, then the old one goes.
    int p2 = testing::freePort();
    ASSERT_TRUE(rt->serveWeb(p2));
    EXPECT_EQ(rt->ports().second, p2);
    EXPECT_NE(https(p2).body.find("panel-b"), std::string::npos);
    EXPECT_EQ(https(port).status, 0);

    // A taken port: the error, and the server on p2 goes on.
    int p3 = testing::freePort();
    PortHolder holder(p3);
    ASSERT_TRUE(holder.ok());
    auto st = rt->serveWeb(p3);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message, fmt::format("listen on :{}: address already in use", p3));
    EXPECT_EQ(rt->ports().second, p2);
    EXPECT_EQ(https(p2).status, 200);
    EXPECT_EQ(store.made(), 1);

    rt->close();
    EXPECT_EQ(https(p2).status, 0);
    expectNoStopLines();
    removeTempDir(a);
    removeTempDir(b);
}

TEST_F(RuntimeTest, CloseStopsEverythingRemovesTheFolderAndKeepsThePorts) {
    auto rt = make();
    std::string tmp = panelFolder("x");
    std::ofstream(tmp + "/big.bin") << std::string(32 << 20, 'z');
    rt->setSource(dryApp(), tmp, "index.html", tmp);
    int port = testing::freePort(), web = testing::freePort();
    ASSERT_TRUE(rt->listen(port));
    ASSERT_TRUE(rt->serveWeb(web));
    // Two downloads under way and an idle connection: the download that reads on gets its
    // whole answer, the idle connection is closed at once, and the one that never reads on is
    // waited for only for the grace, then cut.
    const std::string get = "GET /big.bin HTTP/1.1\r\nHost: x\r\n\r\n";
    RawClient stalled(web, 4096), reading(web, 4096), idle(web);
    ASSERT_TRUE(stalled.send(get) && reading.send(get) && idle.connected());
    ASSERT_FALSE(stalled.readAtLeast(1).empty());
    std::string head = reading.readAtLeast(1);
    ASSERT_FALSE(head.empty());

    std::chrono::steady_clock::duration took{};
    std::thread closer([&] {
        auto t0 = std::chrono::steady_clock::now();
        rt->close();
        took = std::chrono::steady_clock::now() - t0;
    });
    std::this_thread::sleep_for(200ms);
    bool closed = false;
    std::string rest = reading.readAll(10s, &closed);
    EXPECT_TRUE(closed);
    auto whole = testing::parseResponses(head + rest);
    ASSERT_EQ(whole.size(), 1u);
    EXPECT_EQ(whole[0].body.size(), std::size_t{32 << 20});
    closed = false;
    idle.readAll(5s, &closed);
    EXPECT_TRUE(closed);
    closer.join();
    EXPECT_LT(took, webShutdownGrace + 2s);
    closed = false;
    std::string got = stalled.readAll(10s, &closed);
    EXPECT_TRUE(closed);
    EXPECT_LT(got.size(), std::size_t{32 << 20});

    EXPECT_FALSE(exists(tmp));
    EXPECT_EQ(ask(port, "macro:1\n"), "<refused>");
    EXPECT_EQ(curl({http(web)}).status, 0);
    EXPECT_EQ(rt->ports(), std::make_pair(port, web));

    rt->close();  // nothing left to do
    EXPECT_EQ(rt->ports(), std::make_pair(port, web));
    // Closing was no failure of the accept loops.
    expectNoStopLines();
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

TEST_F(RuntimeTest, AdoptSourceRetiresTheOldWebsiteOnlyWhenTheFolderChanges) {
    auto rt = make();
    std::string a = panelFolder("panel-a"), b = panelFolder("panel-b");
    rt->setSource(dryApp(), a, "index.html", a);
    int port = testing::freePort(), web = testing::freePort();
    ASSERT_TRUE(rt->listen(port));
    ASSERT_TRUE(rt->serveWeb(web));

    // The same folder again: nothing is shut down or removed.
    rt->adoptSource(dryApp(), a, "index.html", a);
    EXPECT_TRUE(exists(a));
    EXPECT_EQ(rt->ports(), std::make_pair(port, web));
    EXPECT_NE(curl({http(web)}).body.find("panel-a"), std::string::npos);

    // A new folder: the old website and its folder go, the command listener stays.
    rt->adoptSource(dryApp(), b, "index.html", b);
    EXPECT_FALSE(exists(a));
    EXPECT_TRUE(exists(b));
    EXPECT_EQ(rt->ports(), std::make_pair(port, 0));
    EXPECT_EQ(curl({http(web)}).status, 0);
    EXPECT_EQ(ask(port, "macro:1\n"), "OK macro:1 Press a\n");
    // Hosting again finds the port free at once.
    ASSERT_TRUE(rt->serveWeb(web));
    EXPECT_NE(curl({http(web)}).body.find("panel-b"), std::string::npos);

    // From no folder at all (a plain macro file) to a panel: nothing to retire.
    rt->close();
    EXPECT_FALSE(exists(b));
    std::string c = panelFolder("panel-c");
    rt->setSource(dryApp(), "", "", "");
    rt->adoptSource(dryApp(), c, "index.html", c);
    EXPECT_TRUE(exists(c));
    rt->close();
    EXPECT_FALSE(exists(c));
    expectNoStopLines();
}

// A client callback that blocks (six seconds here) holds one web thread; retiring or
// reopening that server still takes only the grace, and the port is free for the next one.
TEST_F(RuntimeTest, ABlockedHandlerNeitherDelaysShutdownNorKeepsThePort) {
    auto rt = make();
    std::string a = panelFolder("panel-a"), b = panelFolder("panel-b");
    // Shared with the callback, which may still be waking up when the test ends.
    struct Gate {
        std::mutex mu;
        std::condition_variable cv;
        int entered = 0;
        bool release = false;
    };
    auto gate = std::make_shared<Gate>();
    rt->setOnClient([gate] {
        std::unique_lock lock(gate->mu);
        ++gate->entered;
        gate->cv.notify_all();
        gate->cv.wait_for(lock, 6s, [&] { return gate->release; });
    });
    auto blockOnePage = [&](int port, int n) {
        std::thread([port] { (void)testing::rawRequest(port, "GET", "/"); }).detach();
        std::unique_lock lock(gate->mu);
        return gate->cv.wait_for(lock, 10s, [&] { return gate->entered >= n; });
    };
    rt->setSource(dryApp(), a, "index.html", a);
    int web = testing::freePort();
    ASSERT_TRUE(rt->serveWeb(web));
    ASSERT_TRUE(blockOnePage(web, 1));

    auto t0 = std::chrono::steady_clock::now();
    rt->adoptSource(dryApp(), b, "index.html", b);
    auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_LT(took, 5s);
    EXPECT_FALSE(exists(a));
    // Hosting again binds the port at once, without the retries.
    Status st = rt->serveWeb(web);
    ASSERT_TRUE(st) << st.error().message;
    EXPECT_NE(testing::rawRequest(web, "GET", "/other.html").body.find("panel-b"),
              std::string::npos);

    // The same port with another TLS wish: shut down, then bound again.
    ASSERT_TRUE(blockOnePage(web, 2));
    rt->setSecure(true);
    t0 = std::chrono::steady_clock::now();
    st = rt->serveWeb(web);
    took = std::chrono::steady_clock::now() - t0;
    ASSERT_TRUE(st) << st.error().message;
    EXPECT_LT(took, 5s);
    EXPECT_EQ(https(web, "/other.html").status, 200);

    {
        std::lock_guard lock(gate->mu);
        gate->release = true;
    }
    gate->cv.notify_all();
    rt->close();
    removeTempDir(b);
}

// Nothing accepts connections on 127.0.0.1:port. Unlike binding the port, this is not
// fooled by another process's client socket that happens to use the same port number.
bool nothingListens(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    bool refused = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0;
    ::close(fd);
    return refused;
}

// close() is final: a listen or serveWeb that runs beside it or after it leaves nothing open.
TEST_F(RuntimeTest, CloseIsFinalAgainstAConcurrentServeWeb) {
    std::string root = panelFolder("x");
    for (int trial = 0; trial < 20; ++trial) {
        auto rt = make();
        rt->setSource(dryApp(), root, "index.html", "");
        int port = testing::freePort(), web = testing::freePort();
        std::atomic<bool> go{false};
        std::thread opener([&] {
            while (!go) {
            }
            (void)rt->listen(port);
            (void)rt->serveWeb(web);
        });
        std::thread closer([&] {
            while (!go) {
            }
            rt->close();
        });
        go = true;
        opener.join();
        closer.join();
        EXPECT_TRUE(nothingListens(port)) << "trial " << trial;
        EXPECT_TRUE(nothingListens(web)) << "trial " << trial;
        Status again = rt->serveWeb(web);
        ASSERT_FALSE(again);
        EXPECT_EQ(again.error().message, "hosting has stopped");
        EXPECT_TRUE(nothingListens(web));
    }
    removeTempDir(root);
}

TEST(BindWithRetryTest, RetriesOnlyOnTheSamePort) {
    NetContext net(2);
    int port = testing::freePort();
    {
        PortHolder holder(port);
        ASSERT_TRUE(holder.ok());
        auto t0 = std::chrono::steady_clock::now();
        // A long pause, so that a single retry would show even on a busy machine.
        auto once = bindWithRetry(net, "", port, false, 3s);
        EXPECT_FALSE(once);
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 2500ms);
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
