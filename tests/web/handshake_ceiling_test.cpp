// Connections that have not finished their TLS or WebSocket handshake are few at a time: one
// beyond the ceiling is refused with a log line, and once the stalled ones go, handshakes
// work again. Command listener (plain and TLS) and website server share the ceiling.

#include <gtest/gtest.h>

#include <openssl/ssl.h>

#include <memory>
#include <vector>

#include "core/format.h"
#include "core/strings.h"
#include "listen/ceilings.h"
#include "log_capture.h"
#include "web/certificate.h"
#include "web/tls.h"
#include "web_client.h"
#include "web_fixture.h"

namespace zolt::testing {
namespace {

using namespace std::chrono_literals;

constexpr int ceiling = 8;

// A blocking TLS client over 127.0.0.1 that does not check the certificate; from 127.0.0.1,
// or from `source`.
class TlsClient {
  public:
    explicit TlsClient(int port, const char* source = nullptr) {
        if (source)
            from_ = std::make_unique<FromClient>(source, port);
        else
            raw_ = std::make_unique<Client>(port);
        int fd = source ? from_->fd() : raw_->fd();
        ctx_ = SSL_CTX_new(TLS_client_method());
        ssl_ = SSL_new(ctx_);
        timeval tv{5, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        SSL_set_fd(ssl_, fd);
        ok_ = fd >= 0 && SSL_connect(ssl_) == 1;
    }
    ~TlsClient() {
        SSL_free(ssl_);
        SSL_CTX_free(ctx_);
    }
    bool ok() const { return ok_; }
    std::string ask(std::string_view data) {
        SSL_write(ssl_, data.data(), static_cast<int>(data.size()));
        std::string out;
        char buf[16384];
        for (int n; (n = SSL_read(ssl_, buf, sizeof buf)) > 0;)
            out.append(buf, static_cast<std::size_t>(n));
        return out;
    }

  private:
    std::unique_ptr<Client> raw_;
    std::unique_ptr<FromClient> from_;
    SSL_CTX* ctx_ = nullptr;
    SSL* ssl_ = nullptr;
    bool ok_ = false;
};

class HandshakeCeiling : public ::testing::Test {
  protected:
    void SetUp() override {
        HandshakeGate::process().setLimit(ceiling);
        CertificateStore::Options o;
        o.ips = [] { return std::vector<std::string>{"127.0.0.1"}; };
        o.folder = conf.path();
        store = std::make_unique<CertificateStore>(o);
        auto cert = store->get();
        ASSERT_TRUE(cert) << cert.error().message;
        auto ctx = makeTlsContext(**cert);
        ASSERT_TRUE(ctx) << ctx.error().message;
        tls = *ctx;
    }
    void TearDown() override {
        HandshakeGate::process().setLimit(HandshakeGate::defaultLimit);
        HandshakeGate::process().setPerAddress(HandshakeGate::defaultPerAddress);
    }

    // A command listener on 127.0.0.1, made secure with `secure`.
    int serveCommands(bool secure) {
        auto ln = Listener::open(net, "127.0.0.1", 0);
        EXPECT_TRUE(ln);
        listener = *ln;
        if (secure)
            listener = *secureListener(listener, tls);
        ServeOptions opts;
        opts.local = std::make_shared<LocalNetwork>([] { return LocalSnapshot{}; });
        serveListener(
            listener,
            [](std::string_view c) -> Result<std::string> {
                return "OK " + std::string(trimSpace(c));
            },
            {}, std::move(opts));
        return listener.port();
    }

    // Fills the ceiling with connections that send `first` and then nothing.
    void stall(int port, std::string_view first) {
        for (int i = 0; i < ceiling; ++i) {
            stalled.push_back(std::make_unique<Client>(port));
            stalled.back()->send(first);
        }
        ASSERT_TRUE(eventually([] { return HandshakeGate::process().inUse() == ceiling; }));
    }

    // The next connection is closed unanswered, and the log says why.
    void expectRefused(int port, std::string_view data) {
        RawClient c(port);
        c.send(data);
        bool closed = false;
        EXPECT_EQ(c.readAll(5s, &closed), "");
        EXPECT_TRUE(closed);
        std::string line = fmt::format("127.0.0.1:{} {}", c.localPort(), handshakesFull);
        EXPECT_TRUE(eventually([&] {
            auto m = logs.messages();
            return std::find(m.begin(), m.end(), line) != m.end();
        })) << line;
    }

    void release() {
        stalled.clear();
        ASSERT_TRUE(eventually([] { return HandshakeGate::process().inUse() == 0; }));
    }

    LogCapture logs;
    TempDir conf;
    std::unique_ptr<CertificateStore> store;
    std::shared_ptr<TlsContext> tls;
    NetContext net{2};
    Listener listener;
    std::vector<std::unique_ptr<Client>> stalled;
};

TEST_F(HandshakeCeiling, WebSocketCommands) {
    int port = serveCommands(false);
    stall(port, "GET / HTTP/1.1\r\nHost: x\r\n");
    expectRefused(port, upgradeRequest() + clientFrame(1, "macro:1"));
    // A line command has no handshake and is served all the same.
    {
        Client c(port);
        c.send("macro:2\n");
        EXPECT_EQ(c.readAll().data, "OK macro:2\n");
    }
    release();
    Client c(port);
    c.send(upgradeRequest() + clientFrame(1, "macro:1"));
    EXPECT_EQ(c.readAll().data, expected101() + serverText("OK macro:1"));
    listener.close();
}

TEST_F(HandshakeCeiling, TlsCommands) {
    int port = serveCommands(true);
    stall(port, "");
    expectRefused(port, "");
    release();
    TlsClient c(port);
    ASSERT_TRUE(c.ok());
    EXPECT_EQ(c.ask("macro:1\n"), "OK macro:1\n");
    listener.close();
}

TEST_F(HandshakeCeiling, TlsWebsite) {
    Panel panel;
    WebSite site(panel.root, "index.html", {}, tls);
    // The first byte of a TLS record: the handshake has begun.
    stall(site.port, "\x16");
    expectRefused(site.port, "\x16");
    release();
    TlsClient c(site.port);
    ASSERT_TRUE(c.ok());
    std::vector<Response> rs =
        parseResponses(c.ask("GET /style.css HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    ASSERT_EQ(rs.size(), 1u);
    EXPECT_EQ(rs[0].status, 200);
    EXPECT_EQ(rs[0].body, "body{color:red}");
}

TEST(AddressShares, IPv6ClientsAreCountedByTheirNetwork) {
    struct Case {
        std::string address, key;
    } cases[] = {
        {"127.0.0.1", "127.0.0.1"},
        {"192.168.1.20", "192.168.1.20"},
        {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1:2::/64"},
        {"2001:db8:1:2::1", "2001:db8:1:2::/64"},
        {"::ffff:10.0.0.7", "::ffff:10.0.0.7"},
        {"not an address", "not an address"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(addressShareKey(c.address), c.key) << c.address;
}

// Connections that send nothing take no place (they are closed after a short time), and one
// address cannot take every place.
TEST_F(HandshakeCeiling, TlsWebsiteCountsOnlyHandshakesAndSharesThemOut) {
    Panel panel;
    WebServerOptions o;
    o.firstByteTimeout = 300ms;
    WebSite site(panel.root, "index.html", o, tls);
    std::vector<std::unique_ptr<Client>> idle;
    for (int i = 0; i < 3 * ceiling; ++i)
        idle.push_back(std::make_unique<Client>(site.port));
    // More idle connections than the gate has places, and a handshake still gets one.
    {
        TlsClient c(site.port);
        EXPECT_TRUE(c.ok());
    }
    EXPECT_TRUE(eventually([] { return HandshakeGate::process().inUse() == 0; }));
    for (auto& c : idle)
        EXPECT_TRUE(c->readAll(10s).closed);

    HandshakeGate::process().setPerAddress(3);
    for (int i = 0; i < 3; ++i) {
        stalled.push_back(std::make_unique<Client>(site.port));
        stalled.back()->send("\x16");
    }
    ASSERT_TRUE(eventually([] { return HandshakeGate::process().inUseBy("127.0.0.1") == 3; }));
    RawClient refused(site.port);
    refused.send("\x16");
    bool closed = false;
    EXPECT_EQ(refused.readAll(5s, &closed), "");
    EXPECT_TRUE(closed);
    std::string line =
        fmt::format("127.0.0.1:{} {}", refused.localPort(), handshakesFullForAddress);
    EXPECT_TRUE(eventually([&] {
        auto m = logs.messages();
        return std::find(m.begin(), m.end(), line) != m.end();
    })) << line;
    // Another address still has its share.
    TlsClient other(site.port, "127.0.0.2");
    ASSERT_TRUE(other.ok());
    std::vector<Response> rs = parseResponses(
        other.ask("GET /style.css HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    ASSERT_EQ(rs.size(), 1u);
    EXPECT_EQ(rs[0].status, 200);
    release();
}

}  // namespace
}  // namespace zolt::testing
