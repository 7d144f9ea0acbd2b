#include "web/tls.h"

#include <gtest/gtest.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/inotify.h>
#include <sys/stat.h>

#include <atomic>
#include <ctime>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "log_capture.h"
#include "web/certificate.h"
#include "web_client.h"
#include "web_fixture.h"

namespace zolt::testing {
namespace {

using namespace std::chrono_literals;

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

mode_t modeOf(const std::string& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_mode & 07777;
}

ino_t inodeOf(const std::string& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_ino;
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        out.push_back(l);
    return out;
}

int count(const std::vector<std::string>& messages, std::string_view prefix) {
    int n = 0;
    for (const std::string& m : messages)
        n += m.starts_with(prefix);
    return n;
}

CertificateStore::Options storeIn(const std::string& folder,
                                  std::vector<std::string> ips = {"127.0.0.1"}) {
    CertificateStore::Options o;
    o.ips = [ips] { return ips; };
    o.folder = folder;
    return o;
}

// A blocking TLS client over 127.0.0.1, verifying the server when given a CA file.
class TlsClient {
  public:
    explicit TlsClient(int port, const std::string& caFile = {}) {
        ctx_ = SSL_CTX_new(TLS_client_method());
        if (!caFile.empty()) {
            SSL_CTX_load_verify_locations(ctx_, caFile.c_str(), nullptr);
            SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
        }
        ssl_ = SSL_new(ctx_);
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), "127.0.0.1");
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        timeval tv{5, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
            return;
        SSL_set_fd(ssl_, fd_);
        ok_ = SSL_connect(ssl_) == 1;
    }
    ~TlsClient() {
        SSL_free(ssl_);
        SSL_CTX_free(ctx_);
        if (fd_ >= 0)
            ::close(fd_);
    }
    bool ok() const { return ok_; }
    bool send(std::string_view data) {
        return SSL_write(ssl_, data.data(), static_cast<int>(data.size())) > 0;
    }
    std::string readAll() {
        std::string out;
        char buf[16384];
        for (;;) {
            int n = SSL_read(ssl_, buf, sizeof buf);
            if (n <= 0)
                break;
            out.append(buf, static_cast<std::size_t>(n));
        }
        return out;
    }

  private:
    SSL_CTX* ctx_ = nullptr;
    SSL* ssl_ = nullptr;
    int fd_ = -1;
    bool ok_ = false;
};

TEST(Certificate, AddressesAreUniqueAndInTextOrder) {
    EXPECT_EQ(
        certificateIPsFrom("192.168.1.20", {"10.0.0.5", "192.168.1.20", "::1", "fe80::1",
                                            "::ffff:172.16.0.9", "not an address", "10.0.0.5"}),
        (std::vector<std::string>{"10.0.0.5", "127.0.0.1", "172.16.0.9", "192.168.1.20"}));
    EXPECT_EQ(certificateIPsFrom("", {}), (std::vector<std::string>{"127.0.0.1"}));
    EXPECT_EQ(certificateKey(certificateIPsFrom("10.0.0.5", {"192.168.1.20"})),
              "10.0.0.5,127.0.0.1,192.168.1.20");
}

TEST(Certificate, ConfigFolderFollowsXdgThenHome) {
    const char* oldXdg = std::getenv("XDG_CONFIG_HOME");
    const char* oldHome = std::getenv("HOME");
    std::string keepXdg = oldXdg ? oldXdg : "", keepHome = oldHome ? oldHome : "";
    ::setenv("XDG_CONFIG_HOME", "/x/conf", 1);
    EXPECT_EQ(configFolder(), "/x/conf/Quenmora-ZOLT");
    ::setenv("XDG_CONFIG_HOME", "", 1);
    ::setenv("HOME", "/home/u", 1);
    EXPECT_EQ(configFolder(), "/home/u/.config/Quenmora-ZOLT");
    // A relative value is ignored, as for the settings file, so both land in one folder.
    ::setenv("XDG_CONFIG_HOME", "relative", 1);
    EXPECT_EQ(configFolder(), "/home/u/.config/Quenmora-ZOLT");
    ::setenv("HOME", "relative", 1);
    EXPECT_FALSE(configFolder());
    oldXdg ? ::setenv("XDG_CONFIG_HOME", keepXdg.c_str(), 1) : ::unsetenv("XDG_CONFIG_HOME");
    oldHome ? ::setenv("HOME", keepHome.c_str(), 1) : ::unsetenv("HOME");
}

TEST(Certificate, FieldsAreExactlyTheTable) {
    TempDir dir;
    std::time_t before = std::time(nullptr);
    Result<MadeCertificate> made =
        makeWebsocketCertificate({"10.0.0.5", "127.0.0.1"}, dir.path() + "/conf");
    ASSERT_TRUE(made) << made.error().message;
    const std::string crt = dir.path() + "/conf/websocket.crt",
                      key = dir.path() + "/conf/websocket.key";
    EXPECT_EQ(made->savedPath, crt);
    EXPECT_EQ(readFile(crt), made->certificate->certificatePem);
    EXPECT_EQ(modeOf(dir.path() + "/conf"), 0755u);
    EXPECT_EQ(modeOf(crt), 0644u);
    EXPECT_EQ(modeOf(key), 0600u);

    ProcessResult text = runProcess("/usr/bin/openssl", {"x509", "-in", crt, "-noout", "-text"});
    ASSERT_EQ(text.status, 0) << text.err;
    const std::string& t = text.out;
    EXPECT_NE(t.find("Version: 3 (0x2)"), std::string::npos);
    EXPECT_NE(t.find("Signature Algorithm: ecdsa-with-SHA256"), std::string::npos);
    EXPECT_NE(t.find("Issuer: CN = Quenmora-ZOLT\n"), std::string::npos);
    EXPECT_NE(t.find("Subject: CN = Quenmora-ZOLT\n"), std::string::npos);
    EXPECT_NE(t.find("Public Key Algorithm: id-ecPublicKey"), std::string::npos);
    EXPECT_NE(t.find("ASN1 OID: prime256v1"), std::string::npos);

    // The extensions, exactly: names with their criticality, then their values.
    std::vector<std::string> ext;
    bool in = false;
    for (const std::string& l : lines(t)) {
        if (l.find("X509v3 extensions:") != std::string::npos) {
            in = true;
            continue;
        }
        if (in && l.find("Signature Algorithm") != std::string::npos)
            break;
        if (in)
            ext.push_back(std::string(trimSpace(l)));
    }
    EXPECT_EQ(ext, (std::vector<std::string>{
                       "X509v3 Key Usage: critical", "Digital Signature, Key Encipherment",
                       "X509v3 Extended Key Usage:", "TLS Web Server Authentication",
                       "X509v3 Subject Alternative Name:",
                       "DNS:localhost, IP Address:10.0.0.5, IP Address:127.0.0.1"}));

    ProcessResult serial =
        runProcess("/usr/bin/openssl", {"x509", "-in", crt, "-noout", "-serial"});
    std::string hex = std::string(trimSpace(serial.out)).substr(7);  // "serial="
    EXPECT_LE(hex.size(), 32u) << hex;
    EXPECT_NE(hex.find_first_not_of('0'), std::string::npos);

    ProcessResult dates = runProcess(
        "/usr/bin/openssl",
        {"x509", "-in", crt, "-noout", "-startdate", "-enddate", "-dateopt", "iso_8601"});
    ASSERT_EQ(dates.status, 0) << dates.err;
    auto parse = [](const std::string& line) {
        std::tm tm{};
        strptime(line.substr(line.find('=') + 1).c_str(), "%Y-%m-%d %H:%M:%S", &tm);
        return static_cast<std::int64_t>(timegm(&tm));
    };
    std::vector<std::string> dl = lines(dates.out);
    ASSERT_EQ(dl.size(), 2u);
    std::int64_t nb = parse(dl[0]), na = parse(dl[1]);
    EXPECT_NEAR(static_cast<double>(nb), static_cast<double>(before - 3600), 5);
    EXPECT_EQ(na - nb, 365LL * 86400 + 3600);

    // The key is SEC 1 and belongs to the certificate.
    EXPECT_TRUE(readFile(key).starts_with("-----BEGIN EC PRIVATE KEY-----\n"));
    ProcessResult pub1 = runProcess("/usr/bin/openssl", {"x509", "-in", crt, "-noout", "-pubkey"});
    ProcessResult pub2 = runProcess("/usr/bin/openssl", {"ec", "-in", key, "-pubout"});
    EXPECT_EQ(pub2.status, 0) << pub2.err;
    EXPECT_EQ(pub1.out, pub2.out);
    // No temporary files are left.
    int files = 0;
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir.path() + "/conf"))
        ++files;
    EXPECT_EQ(files, 2);
}

TEST(Certificate, KeyFileIsOwnerOnlyFromItsCreation) {
    TempDir dir;
    std::string folder = dir.path() + "/conf";
    std::filesystem::create_directories(folder);
    int in = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(in, 0);
    ::inotify_add_watch(in, folder.c_str(), IN_CREATE);
    mode_t old = ::umask(0);  // a wide umask cannot widen the key file
    std::atomic<bool> stop{false};
    std::vector<mode_t> seen;
    std::thread watcher([&] {
        char buf[4096] __attribute__((aligned(8)));
        while (!stop) {
            ssize_t n = ::read(in, buf, sizeof buf);
            if (n <= 0) {
                std::this_thread::yield();
                continue;
            }
            for (char* p = buf; p < buf + n;) {
                auto* ev = reinterpret_cast<inotify_event*>(p);
                std::string name = ev->len ? ev->name : "";
                struct stat st {};
                if (name.find("key") != std::string::npos &&
                    ::stat((folder + "/" + name).c_str(), &st) == 0)
                    seen.push_back(st.st_mode & 0777);
                p += sizeof(inotify_event) + ev->len;
            }
        }
    });
    Result<std::string> saved = saveWebsocketCertificate("CERT\n", "KEY\n", folder);
    std::this_thread::sleep_for(100ms);
    stop = true;
    watcher.join();
    ::umask(old);
    ::close(in);
    ASSERT_TRUE(saved) << saved.error().message;
    for (mode_t m : seen)
        EXPECT_EQ(m, 0600u);
    EXPECT_EQ(modeOf(folder + "/websocket.key"), 0600u);
    EXPECT_EQ(modeOf(folder + "/websocket.crt"), 0644u);
    EXPECT_EQ(readFile(folder + "/websocket.key"), "KEY\n");
}

TEST(Certificate, TwoListenersShareOneCertificateWrittenOnce) {
    TempDir dir;
    LogCapture log;
    std::vector<std::string> ips = {"127.0.0.1"};
    CertificateStore::Options o = storeIn(dir.path());
    o.ips = [&ips] { return ips; };
    CertificateStore store(o);
    NetContext net(2);
    Result<Listener> a = Listener::open(net, "127.0.0.1", 0),
                     b = Listener::open(net, "127.0.0.1", 0);
    ASSERT_TRUE(a && b);
    Result<Listener> sa = secureListener(*a, store);
    ASSERT_TRUE(sa) << sa.error().message;
    ino_t first = inodeOf(dir.path() + "/websocket.crt");
    auto c1 = store.get();
    Result<Listener> sb = secureListener(*b, store);
    ASSERT_TRUE(sb);
    EXPECT_TRUE(sa->secure() && sb->secure());
    EXPECT_EQ(store.made(), 1);
    EXPECT_EQ(inodeOf(dir.path() + "/websocket.crt"), first);
    EXPECT_EQ(store.get()->get(), c1->get());
    EXPECT_EQ(count(log.messages(), "self-signed certificate "), 1);
    EXPECT_EQ(count(log.messages(), "self-signed certificate " + dir.path() + "/websocket.crt"), 1);

    // New addresses: a new certificate replaces the files; the line is not logged again.
    ips = {"127.0.0.1", "192.168.1.20"};
    auto c2 = store.get();
    ASSERT_TRUE(c2);
    EXPECT_NE(c2->get(), c1->get());
    EXPECT_EQ(store.made(), 2);
    EXPECT_NE(inodeOf(dir.path() + "/websocket.crt"), first);
    EXPECT_EQ(count(log.messages(), "self-signed certificate "), 1);
    sa->close();
    sb->close();
}

class SecureSite : public ::testing::Test {
  protected:
    TempDir conf;
    CertificateStore store{storeIn(conf.path())};
    Panel panel;
    std::unique_ptr<WebSite> site;

    void SetUp() override {
        auto cert = store.get();
        ASSERT_TRUE(cert) << cert.error().message;
        auto ctx = makeTlsContext(**cert);
        ASSERT_TRUE(ctx) << ctx.error().message;
        WebServerOptions o;
        o.headerTimeout = 500ms;
        site = std::make_unique<WebSite>(panel.root, "index.html", o, *ctx);
    }
    std::string crt() const { return conf.path() + "/websocket.crt"; }
    std::string https(const std::string& path = "/") const {
        return "https://127.0.0.1:" + std::to_string(site->port) + path;
    }
};

TEST_F(SecureSite, CurlVerifiesTheCertificate) {
    Response r = curl({"--cacert", crt(), https("/?hostip=127.0.0.1:8010&fileid=x")});
    EXPECT_EQ(r.status, 200);
    EXPECT_NE(r.body.find(std::string(ampersandFixScript)), std::string::npos);
    EXPECT_EQ(*site->clients, 1);
    // localhost is named too.
    r = curl({"--cacert", crt(), "--resolve",
              "localhost:" + std::to_string(site->port) + ":127.0.0.1",
              "https://localhost:" + std::to_string(site->port) + "/style.css"});
    EXPECT_EQ(r.body, "body{color:red}");
    // Keep-alive and a large file through TLS.
    std::string big(700000, 'q');
    panel.write("big.txt", big);
    TlsClient c(site->port, crt());
    ASSERT_TRUE(c.ok());
    c.send(
        "GET /big.txt HTTP/1.1\r\nHost: x\r\n\r\nGET /style.css HTTP/1.1\r\nConnection: "
        "close\r\n\r\n");
    std::vector<Response> rs = parseResponses(c.readAll());
    ASSERT_EQ(rs.size(), 2u);
    EXPECT_TRUE(rs[0].body == big);
    EXPECT_EQ(rs[1].body, "body{color:red}");
}

TEST_F(SecureSite, ProtocolVersionsAndNoAlpn) {
    std::string addr = "127.0.0.1:" + std::to_string(site->port);
    ProcessResult v11 = runProcess(
        "/usr/bin/openssl",
        {"s_client", "-connect", addr, "-tls1_1", "-cipher", "DEFAULT:@SECLEVEL=0", "-brief"});
    EXPECT_NE(v11.status, 0);
    EXPECT_EQ((v11.out + v11.err).find("Protocol version: TLSv1.1"), std::string::npos);
    for (std::string v : {"1_2", "1_3"}) {
        ProcessResult p = runProcess("/usr/bin/openssl", {"s_client", "-connect", addr, "-tls" + v,
                                                          "-brief", "-alpn", "h2,http/1.1"});
        std::string all = p.out + p.err;
        std::string want =
            "Protocol version: TLSv" + std::string(1, v[0]) + "." + std::string(1, v[2]);
        EXPECT_NE(all.find(want), std::string::npos) << all;
        EXPECT_EQ(all.find("ALPN protocol"), std::string::npos) << all;
    }
}

TEST_F(SecureSite, SilentOrPlainClientsOnlyLoseTheirOwnConnection) {
    RawClient silent(site->port);
    bool closed = false;
    auto t0 = std::chrono::steady_clock::now();
    silent.readAll(5s, &closed);
    EXPECT_TRUE(closed);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);

    Response plain = rawRequest(site->port, "GET", "/style.css");
    EXPECT_EQ(plain.status, 0);
    EXPECT_EQ(curl({"--cacert", crt(), https("/style.css")}).body, "body{color:red}");
}

TEST(SecureCommands, TlsWebSocketAndLineCommandsGetTheirReplies) {
    TempDir conf;
    CertificateStore store(storeIn(conf.path()));
    NetContext net(2);
    Result<Listener> plain = Listener::open(net, "127.0.0.1", 0);
    ASSERT_TRUE(plain);
    Result<Listener> ln = secureListener(*plain, store);
    ASSERT_TRUE(ln) << ln.error().message;
    std::atomic<int> notes{0};
    serveListener(
        *ln,
        [](std::string_view cmd) -> Result<std::string> {
            return "OK " + std::string(trimSpace(cmd)) + " pressed";
        },
        [&] { ++notes; });

    {
        TlsClient c(ln->port(), conf.path() + "/websocket.crt");
        ASSERT_TRUE(c.ok());
        std::string frame = "\x81\x87";
        const unsigned char mask[4] = {1, 2, 3, 4};
        frame.append(reinterpret_cast<const char*>(mask), 4);
        std::string payload = "macro:1";
        for (std::size_t i = 0; i < payload.size(); ++i)
            frame += static_cast<char>(payload[i] ^ mask[i % 4]);
        c.send(
            "GET / HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n" +
            frame);
        std::string got = c.readAll();
        EXPECT_TRUE(got.starts_with("HTTP/1.1 101 Switching Protocols\r\n")) << got;
        EXPECT_NE(got.find("Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"),
                  std::string::npos);
        std::string reply = "OK macro:1 pressed";
        EXPECT_TRUE(got.ends_with(std::string("\x81") + static_cast<char>(reply.size()) + reply))
            << got;
        EXPECT_EQ(notes, 1);
    }
    {
        TlsClient c(ln->port(), conf.path() + "/websocket.crt");
        ASSERT_TRUE(c.ok());
        c.send("macro:2\r\n");
        EXPECT_EQ(c.readAll(), "OK macro:2 pressed\n");
    }
    ln->close();
}

TEST(SecureCommands, UnwritableFolderStillServesTls) {
    TempDir dir;
    dir.write("file", "not a folder");
    LogCapture log;
    CertificateStore store(storeIn(dir.path() + "/file/conf"));
    NetContext net(2);
    Result<Listener> plain = Listener::open(net, "127.0.0.1", 0);
    ASSERT_TRUE(plain);
    Result<Listener> ln = secureListener(*plain, store);
    ASSERT_TRUE(ln) << ln.error().message;
    Panel panel;
    Result<WebServer> started = WebServer::start(*ln, websiteHandler(panel.root, "index.html", {}));
    ASSERT_TRUE(started) << started.error().message;
    WebServer srv = *started;
    Response r = curl({"-k", "https://127.0.0.1:" + std::to_string(srv.port()) + "/style.css"});
    EXPECT_EQ(r.body, "body{color:red}");
    EXPECT_EQ(count(log.messages(), "could not save websocket certificate: mkdir " + dir.path() +
                                        "/file: not a directory"),
              1);
    EXPECT_EQ(count(log.messages(), "self-signed certificate"), 0);
    srv.shutdown(500ms);
}

}  // namespace
}  // namespace zolt::testing
