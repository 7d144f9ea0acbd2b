// Pairing through the hosting runtime, with real sockets on 127.0.0.1: the start page trades
// the code for a cookie, and the command listener serves the WebSocket clients that carry it.

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <thread>

#include "../listen/test_client.h"
#include "../web/web_client.h"
#include "agent/runtime.h"
#include "bundle/zip.h"
#include "input/player.h"
#include "log_capture.h"
#include "tls_peer.h"

namespace zolt {
namespace {

using namespace std::chrono_literals;
using testing::Client;
using testing::curl;
using testing::Response;

std::shared_ptr<App> dryApp() {
    auto app = Load(R"({"fileid": {"value": "abc"},
                        "macro1": {"value": "a", "description": "Press a"}})");
    EXPECT_TRUE(app) << app.error().message;
    (*app)->Player = std::make_shared<loggingPlayer>();
    (*app)->Dry = true;
    return *app;
}

// The payload of the server's text frame after the 101 answer, or what came instead.
std::string framePayload(const std::string& data) {
    auto end = data.find("\r\n\r\n");
    if (data.rfind("HTTP/1.1 101", 0) != 0 || end == std::string::npos)
        return "<no handshake> " + data;
    std::string f = data.substr(end + 4);
    if (f.size() < 2)
        return "<no frame>";
    std::size_t len = static_cast<unsigned char>(f[1]) & 0x7F, at = 2;
    if (len == 126) {
        len = (static_cast<unsigned char>(f[2]) << 8) | static_cast<unsigned char>(f[3]);
        at = 4;
    }
    return f.substr(at, len);
}

std::string wsRequest(const std::string& cookie, const std::string& command) {
    return testing::upgradeRequest(cookie.empty() ? "" : "Cookie: " + cookie + "\r\n") +
           testing::clientFrame(1, command);
}

// One WebSocket command. `split`: the handshake arrives in two pieces, so the listener
// cannot take it in one read.
std::string wsAsk(int port, const std::string& cookie, const std::string& command,
                  bool split = false) {
    Client c(port);
    if (!c.connected())
        return "<refused>";
    std::string req = wsRequest(cookie, command);
    if (split) {
        c.send(req.substr(0, 20));
        std::this_thread::sleep_for(30ms);
        c.send(req.substr(20));
    } else {
        c.send(req);
    }
    return framePayload(c.readAll(5s).data);
}

std::string panelFolder() {
    auto dir = makeTempDir();
    EXPECT_TRUE(dir) << dir.error().message;
    std::ofstream(*dir + "/index.html") << "<html><head></head><body>panel</body></html>";
    return *dir;
}

// "name=value" of a Set-Cookie header.
std::string cookieOf(const Response& r) {
    std::string sc = r.header("set-cookie");
    return sc.substr(0, sc.find(';'));
}

class PairingRuntimeTest : public ::testing::Test {
  protected:
    void start(bool secure = false, bool enabled = true) {
        PairingOptions po;
        po.folder = conf.path() + "/Quenmora-ZOLT";
        po.enabled = enabled;
        pairing = Pairing::open(po);
        RuntimeOptions o;
        o.serve.local = std::make_shared<LocalNetwork>([] { return LocalSnapshot{}; });
        o.retryDelay = 10ms;
        o.certificates = &store;
        o.pairing = pairing;
        rt = runtime::create(net, o);
        rt->setSource(dryApp(), panelFolder(), "index.html", "");
        rt->setSecure(secure);
        listenPort = testing::freePort();
        webPort = testing::freePort();
        ASSERT_TRUE(rt->listen(listenPort));
        ASSERT_TRUE(rt->serveWeb(webPort));
    }
    void TearDown() override {
        if (rt)
            rt->close();
    }

    std::string startPage(int port, const std::string& code, bool secure = false) const {
        return std::string(secure ? "https" : "http") + "://127.0.0.1:" + std::to_string(port) +
               "/?hostip=127.0.0.1:" + std::to_string(listenPort) + "&fileid=abc&pair=" + code;
    }
    Response open(const std::string& url, bool secure = false) const {
        if (secure)
            return curl({"--cacert", conf.path() + "/websocket.crt", url});
        return curl({url});
    }
    int count(const std::string& message) const {
        int n = 0;
        for (const auto& m : logs.messages())
            n += m.find(message) != std::string::npos;
        return n;
    }

    testing::LogCapture logs;
    testing::TempDir conf;
    CertificateStore store{CertificateStore::Options{
        .ips = [] { return std::vector<std::string>{"127.0.0.1"}; }, .folder = conf.path()}};
    NetContext net{2};
    std::shared_ptr<Pairing> pairing;
    std::shared_ptr<runtime> rt;
    int listenPort = 0, webPort = 0;
};

TEST_F(PairingRuntimeTest, OnlyTheTabletThatOpenedTheCodeCanSendCommands) {
    start();
    const std::string notPaired(notPairedReply);
    for (bool split : {false, true})
        EXPECT_EQ(wsAsk(listenPort, "", "macro:1", split), notPaired) << split;
    EXPECT_EQ(count("play macro:1"), 0) << "nothing was played";
    EXPECT_EQ(count("refused: tablet not paired"), 1) << "one line a minute per device";

    std::string code = pairing->code();
    Response r = open(startPage(webPort, code));
    EXPECT_EQ(r.status, 303);
    EXPECT_EQ(r.header("location"),
              "/?hostip=127.0.0.1:" + std::to_string(listenPort) + "&fileid=abc");
    EXPECT_EQ(r.header("cache-control"), "no-store");
    std::string cookie = cookieOf(r);
    ASSERT_TRUE(std::regex_match(cookie, std::regex("zolt_device=[A-Za-z0-9_-]{22}"))) << cookie;

    for (bool split : {false, true})
        EXPECT_EQ(wsAsk(listenPort, "theme=dark; " + cookie, "macro:1", split),
                  "OK macro:1 Press a");
    EXPECT_EQ(count("play macro:1"), 2);

    // The used code and a forged cookie pair nothing.
    Response again = open(startPage(webPort, code));
    EXPECT_EQ(again.status, 303);
    EXPECT_FALSE(again.has("set-cookie"));
    std::string forged = cookie;
    forged.back() = forged.back() == 'A' ? 'B' : 'A';
    EXPECT_EQ(wsAsk(listenPort, forged, "macro:1"), notPaired);
    // The plain page is served as always.
    Response page = open("http://127.0.0.1:" + std::to_string(webPort) + "/?fileid=abc");
    EXPECT_EQ(page.status, 200);
    EXPECT_FALSE(page.has("set-cookie"));

    // A line client on this PC needs no pairing.
    Client line(listenPort);
    line.send("macro:1\n");
    EXPECT_EQ(line.readAll(5s).data, "OK macro:1 Press a\n");

    // Forgotten: the stale cookie is refused from the next command on.
    ASSERT_EQ(pairing->tablets().size(), 1u);
    ASSERT_TRUE(pairing->forget(pairing->tablets()[0].id));
    EXPECT_EQ(wsAsk(listenPort, cookie, "macro:1"), notPaired);
    EXPECT_EQ(count("play macro:1"), 3);
}

TEST_F(PairingRuntimeTest, AMovedPortKeepsThePairing) {
    start();
    std::string cookie = cookieOf(open(startPage(webPort, pairing->code())));
    ASSERT_FALSE(cookie.empty());
    int newListen = testing::freePort();
    int newWeb = testing::freePort();
    ASSERT_TRUE(rt->listen(newListen));
    ASSERT_TRUE(rt->serveWeb(newWeb));
    EXPECT_EQ(wsAsk(newListen, cookie, "macro:1"), "OK macro:1 Press a");
    EXPECT_EQ(wsAsk(newListen, "", "macro:1"), notPairedReply);
    // Pairing on the new web port works the same.
    std::string second = cookieOf(open(startPage(newWeb, pairing->code())));
    EXPECT_EQ(wsAsk(newListen, second, "macro:1"), "OK macro:1 Press a");
}

TEST_F(PairingRuntimeTest, OverTLSTheCookieIsSecure) {
    start(true);
    Response r = open(startPage(webPort, pairing->code(), true), true);
    ASSERT_EQ(r.status, 303);
    std::string sc = r.header("set-cookie");
    EXPECT_TRUE(std::regex_match(sc, std::regex("__Secure-zolt_device=[A-Za-z0-9_-]{22}; Path=/; "
                                                "Max-Age=34560000; HttpOnly; SameSite=Strict; "
                                                "Secure")))
        << sc;
    std::string crt = conf.path() + "/websocket.crt";
    auto paired = testing::opensslAsk(listenPort, wsRequest(cookieOf(r), "macro:1"), crt);
    EXPECT_EQ(framePayload(paired.data), "OK macro:1 Press a") << paired.log;
    auto stranger = testing::opensslAsk(listenPort, wsRequest("", "macro:1"), crt);
    EXPECT_EQ(framePayload(stranger.data), notPairedReply) << stranger.log;
}

TEST_F(PairingRuntimeTest, PairingOffServesEveryClientAsBefore) {
    start(false, false);
    EXPECT_EQ(wsAsk(listenPort, "", "macro:1"), "OK macro:1 Press a");
    Response page = open(startPage(webPort, "anything"));
    EXPECT_EQ(page.status, 200);
    EXPECT_FALSE(page.has("set-cookie"));
}

}  // namespace
}  // namespace zolt
