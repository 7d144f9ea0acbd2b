// The service binary as operators run it, over real HTTPS on 127.0.0.1.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include <fmt/format.h>
#include <soci/soci.h>

#include "agent_process.h"
#include "core/format.h"
#include "https_client.h"
#include "postgres_server.h"
#include "process.h"
#include "service/codec.h"
#include "service/store.h"

namespace zolt::service {
namespace {

namespace json = boost::json;
using testing::fetch;
using testing::HttpReply;

const std::string binary = ZOLT_SERVICE_BINARY;
const std::string demoZip = std::string(ZOLT_BINARY_DIR) + "/demo-panel.zip";

// A file that cannot be opened reads as an empty string, so tests check the size or content of
// what they load before relying on it.
std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// One running service; its base URL is read from its log.
class Running {
  public:
    // Starts the service and blocks until its log says where it listens, for up to 60 seconds. A
    // failed start does not throw: the base URL stays empty and up() returns false, so each test
    // asserts up() first and prints the log.
    Running(const std::string& data, std::vector<std::string> extra = {}) : data_(data) {
        std::vector<std::string> args = {"--data",      data,           "--listen",
                                         "127.0.0.1:0", "--moderators", "Mod"};
        args.insert(args.end(), extra.begin(), extra.end());
        // The scheme is worked out from the arguments, because the log marker, the base URL and
        // the certificate all depend on it.
        plain_ = std::find(args.begin(), args.end(), "--plain-http") != args.end();
        proc_ = std::make_unique<testing::AgentProcess>(binary, args, std::vector<std::string>{});
        std::string marker = plain_ ? "listening on http://" : "listening on https://";
        if (proc_->waitFor(marker, std::chrono::seconds(60))) {
            std::string where = proc_->lineAfter(marker);  // "127.0.0.1:PORT/qzapis"
            base_ = (plain_ ? "http://" : "https://") + where.substr(0, where.find('/'));
        }
    }
    bool up() const { return !base_.empty(); }
    const std::string& base() const { return base_; }
    // Over HTTPS this is the certificate the service keeps in its data folder; over plain HTTP
    // there is nothing to check.
    std::string ca() const { return plain_ ? "" : data_ + "/service.crt"; }
    testing::AgentProcess& proc() { return *proc_; }

    HttpReply get(const std::string& path) { return fetch({"GET", base_ + path, "", ca()}); }
    HttpReply post(const std::string& path, const json::object& body) {
        return fetch({"POST", base_ + path, json::serialize(body), ca()});
    }

  private:
    std::string data_;
    bool plain_ = false;
    std::unique_ptr<testing::AgentProcess> proc_;
    std::string base_;
};

// Anything but a JSON object with a string under `key` gives "<missing>", so a comparison fails
// with a readable value instead of an exception from the parser.
std::string text(const HttpReply& r, std::string_view key) {
    json::error_code ec;
    json::value v = json::parse(r.body, ec);
    if (ec || !v.is_object() || !v.as_object().contains(key) || !v.as_object().at(key).is_string())
        return "<missing>";
    return std::string(v.as_object().at(key).get_string());
}

// The accounts share one default password, which lets a test sign in again with nothing but the
// user name.
json::object creds(const std::string& user, const std::string& pw = "password1") {
    return {{"username", user}, {"password", pw}};
}

// Uploads `zip` in parts of `size` bytes, each part sent to the next of `services` in turn.
HttpReply upload(std::vector<Running*> services, const std::string& user, const std::string& zip,
                 std::size_t size, const std::string& filename) {
    // Rounds up, so that a shorter last part is counted: 2000 bytes in parts of 700 make (2000 +
    // 699) / 700 = 3 parts.
    std::size_t parts = (zip.size() + size - 1) / size;
    std::string id;
    HttpReply r;
    for (std::size_t i = 0; i < parts; ++i) {
        json::object body = creds(user);
        body["filename"] = filename;
        // Empty in part 0, which opens the upload. The reply to that part brings the id that the
        // later parts must carry.
        body["upload_id"] = id;
        body["part"] = i;
        body["parts"] = parts;
        body["data"] = base64Encode(zip.substr(i * size, size));
        // With two services the even parts go to the first and the odd ones to the second, so the
        // upload succeeds only if they share its state.
        r = services[i % services.size()]->post("/qzapis/panels/upload/part", body);
        // The first refusal ends the upload and is handed back, so the caller can show its body.
        // After a complete upload the last reply is returned, which names the stored panel.
        if (r.status != 200)
            return r;
        if (i == 0)
            id = text(r, "upload_id");
    }
    return r;
}

// The inner block runs the service once and stops it; the code after it starts a second one on the
// same folder and compares what was kept.
TEST(ServiceProcess, ServesHttpsWithItsOwnCertificateAndStopsOnSigterm) {
    testing::TempDir tmp;
    std::string data = tmp.path() + "/data";
    std::string certificate;
    {
        Running svc(data);
        ASSERT_TRUE(svc.up()) << svc.proc().err();
        // The service creates this folder itself and must open it to its owner alone, since the
        // database and the private key of the certificate are kept by it.
        EXPECT_EQ(std::filesystem::status(data).permissions() & std::filesystem::perms::all,
                  std::filesystem::perms::owner_all);
        certificate = readAll(data + "/service.crt");
        EXPECT_NE(certificate.find("BEGIN CERTIFICATE"), std::string::npos);

        HttpReply health = svc.get("/qzapis/health");
        EXPECT_EQ(health.status, 200) << health.error;
        EXPECT_EQ(text(health, "status"), "ok");

        HttpReply reg = svc.post("/qzapis/auth/register", creds("alice", "Secret-Pass-123"));
        EXPECT_EQ(reg.status, 200) << reg.body << reg.error;
        EXPECT_EQ(
            text(svc.post("/qzapis/auth/login", creds("alice", "Secret-Pass-123")), "username"),
            "alice");
        HttpReply wrong = svc.post("/qzapis/auth/login", creds("alice", "Wrong-Pass-456"));
        EXPECT_EQ(wrong.status, 401);
        EXPECT_EQ(text(wrong, "detail"), "wrong user name or password");
        // Without a mail server configured, the reset code turns up in the service's log, which is
        // where the next line looks for it.
        EXPECT_EQ(svc.post("/qzapis/auth/forgot", {{"username", "alice"}}).status, 200);
        ASSERT_TRUE(svc.proc().waitFor("reset code for alice: "));

        // TLS 1.2 at least; an old client cannot connect.
        HttpReply old = fetch(
            {"GET", svc.base() + "/qzapis/health", "", svc.ca(), CURL_SSLVERSION_MAX_TLSv1_1});
        EXPECT_FALSE(old.error.empty());
        // Without the service's certificate the client refuses the connection.
        HttpReply untrusted = fetch({"GET", svc.base() + "/qzapis/health", "", "/dev/null"});
        EXPECT_FALSE(untrusted.error.empty());

        // Bodies over a route's limit are refused, far over it by the server itself.
        HttpReply big = fetch({"POST", svc.base() + "/qzapis/auth/login",
                               "{\"username\":\"" + std::string(40000, 'a') + "\"}", svc.ca()});
        EXPECT_EQ(big.status, 413);
        EXPECT_EQ(text(big, "detail"), "request body is too large");
        HttpReply huge =
            fetch({"POST", svc.base() + "/qzapis/auth/login", std::string(200000, ' '), svc.ca()});
        EXPECT_EQ(huge.status, 413);

        svc.proc().signal(SIGTERM);
        // A requested stop counts as success, hence status 0. The log is read after the process
        // has ended, so its last lines are in it.
        EXPECT_EQ(svc.proc().wait(std::chrono::seconds(30)), 0);
        std::string log = svc.proc().err();
        EXPECT_NE(log.find("stopped"), std::string::npos);
        // The access log names requests, never their secrets.
        EXPECT_NE(log.find("POST \"/qzapis/auth/login\" 401"), std::string::npos) << log;
        // The two passwords are long and unlike anything else in the log, so finding either one
        // would mean that a request body had been written there.
        EXPECT_EQ(log.find("Secret-Pass-123"), std::string::npos);
        EXPECT_EQ(log.find("Wrong-Pass-456"), std::string::npos);
    }
    // A restart keeps its accounts, its schema and its certificate.
    Running again(data);
    ASSERT_TRUE(again.up()) << again.proc().err();
    // Clients that were given the certificate must still be able to connect after a restart, so it
    // must not be made anew.
    EXPECT_EQ(readAll(data + "/service.crt"), certificate);
    EXPECT_EQ(again.post("/qzapis/auth/login", creds("alice", "Secret-Pass-123")).status, 200);
}

TEST(ServiceProcess, OptionsAndPlainHttpOnLoopback) {
    // The help goes to standard output with status 0, and has to mention each of these options and
    // commands.
    auto help = testing::runProcess(binary, {"-h"});
    EXPECT_EQ(help.status, 0);
    for (std::string opt : {"--data", "--listen", "--database", "--cert", "--key", "--plain-http",
                            "--moderators", "--smtp", "--max-zip", "add-panel", "add-account"})
        EXPECT_NE(help.out.find(opt), std::string::npos) << opt;

    testing::TempDir tmp;
    auto refused = testing::runProcess(
        binary, {"--data", tmp.path() + "/d", "--listen", "0.0.0.0:0", "--plain-http"});
    // Status 2 stands for a command line that cannot be accepted, as opposed to status 1 for a
    // command that was understood but failed, as with a refused zip below.
    EXPECT_EQ(refused.status, 2);
    EXPECT_NE(refused.err.find("--plain-http is only allowed on a loopback address"),
              std::string::npos);
    EXPECT_EQ(testing::runProcess(binary, {"--bogus"}).status, 2);
    // A certificate without its key is refused as well.
    EXPECT_EQ(testing::runProcess(binary, {"--cert", "x.pem"}).status, 2);

    Running plain(tmp.path() + "/p", {"--plain-http"});
    ASSERT_TRUE(plain.up()) << plain.proc().err();
    EXPECT_TRUE(plain.base().starts_with("http://127.0.0.1:"));
    EXPECT_EQ(plain.get("/qzapis/health").status, 200);
}

// The operator's commands run as separate processes on the data folder of a running service, and
// the service must show their results without a restart.
TEST(ServiceProcess, AddPanelStoresACheckedZipThatDownloadsWhole) {
    testing::TempDir tmp;
    std::string data = tmp.path() + "/data";
    Running svc(data);
    ASSERT_TRUE(svc.up()) << svc.proc().err();
    // Registered as "Keeper", while the commands below say "keeper": owners are found regardless
    // of case, and the list shows the registered spelling.
    ASSERT_EQ(svc.post("/qzapis/auth/register", creds("Keeper")).status, 200);

    // With --live the panel skips the review and appears in the public list at once.
    auto add = testing::runProcess(
        binary, {"add-panel", "--data", data, "--owner", "keeper", "--live", demoZip});
    ASSERT_EQ(add.status, 0) << add.err;
    EXPECT_NE(add.err.find("panel demo-panel.zip stored for keeper (live)"), std::string::npos)
        << add.err;
    auto bad = testing::runProcess(binary, {"add-panel", "--data", data, "--owner", "keeper",
                                            tmp.write("bad.zip", "not a zip")});
    EXPECT_EQ(bad.status, 1);
    EXPECT_NE(bad.err.find("panel zip was refused: "), std::string::npos);
    // A moderator's account comes from the operator; its password from a file, never an
    // argument.
    EXPECT_EQ(svc.post("/qzapis/auth/register", creds("mod")).status, 409);
    // The line end after the password is not part of it: the sign-in below succeeds without one.
    std::string pwFile = tmp.write("pw", "Mod-Secret-1\n");
    auto mod = testing::runProcess(
        binary, {"add-account", "--data", data, "--name", "Mod", "--password-file", pwFile});
    ASSERT_EQ(mod.status, 0) << mod.err;
    EXPECT_NE(mod.err.find("account Mod registered"), std::string::npos) << mod.err;
    EXPECT_EQ(svc.post("/qzapis/auth/login", creds("mod", "Mod-Secret-1")).status, 200);
    // The name is taken even though its case differs, and the existing account is left alone.
    auto again = testing::runProcess(
        binary, {"add-account", "--data", data, "--name", "mod", "--password-file", pwFile});
    EXPECT_EQ(again.status, 1);
    EXPECT_NE(again.err.find("account mod was not made: that user name is already taken"),
              std::string::npos)
        << again.err;
    // Leaving out the password file is an error in the command line, not a failed registration.
    EXPECT_EQ(testing::runProcess(binary, {"add-account", "--data", data, "--name", "x"}).status,
              2);

    auto noOwner =
        testing::runProcess(binary, {"add-panel", "--data", data, "--owner", "ghost", demoZip});
    EXPECT_EQ(noOwner.status, 1);
    EXPECT_NE(noOwner.err.find("no account named ghost"), std::string::npos);

    HttpReply live = svc.get("/qzapis/panels");
    ASSERT_EQ(live.status, 200);
    json::value list = json::parse(live.body);
    // Exactly one panel: the refused zip must not have left an entry behind.
    ASSERT_EQ(list.as_array().size(), 1u);
    EXPECT_EQ(list.as_array()[0].as_object().at("zip_filename"), "demo-panel.zip");
    EXPECT_EQ(list.as_array()[0].as_object().at("username"), "Keeper");

    std::string expected = readAll(demoZip);
    for (int i = 0; i < 2; ++i) {  // built from the database, then from the cache
        HttpReply down = svc.get("/qzapis/panels/demo-panel.zip/download");
        EXPECT_EQ(down.status, 200);
        EXPECT_EQ(down.headers["content-type"], "application/zip");
        EXPECT_EQ(down.headers["content-length"], std::to_string(expected.size()));
        // Compared inside EXPECT_TRUE, so that a mismatch does not print two whole zips into the
        // test output.
        EXPECT_TRUE(down.body == expected);
    }
    // The demo panel's own picture, from its root folder.
    HttpReply thumb = svc.get("/qzapis/panels/demo-panel.zip/thumbnail");
    EXPECT_EQ(thumb.status, 200);
    EXPECT_EQ(thumb.headers["content-type"], "image/png");
    EXPECT_TRUE(thumb.body == readAll(ZOLT_SOURCE_DIR "/examples/demo-panel/thumbnail.png"));
    HttpReply conf = svc.get("/qzapis/panels/demo-panel.zip/conf");
    EXPECT_EQ(conf.status, 200);
    EXPECT_NE(conf.body.find("htmlname"), std::string::npos);
}

// A plain TCP connection to 127.0.0.1 that sends what it is given.
class Raw {
  public:
    // A failed connection leaves the descriptor at -1. ok() then returns false, send() does
    // nothing and the destructor has nothing to close.
    explicit Raw(int port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~Raw() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    bool ok() const { return fd_ >= 0; }
    void send(std::string_view d) {
        while (fd_ >= 0 && !d.empty()) {
            // One call may take just part of the data, so the loop goes on with the rest.
            // MSG_NOSIGNAL turns a connection closed by the service into an error instead of a
            // signal that would end the test program.
            ssize_t n = ::send(fd_, d.data(), d.size(), MSG_NOSIGNAL);
            // An error ends the sending quietly: the service may refuse a request before its body
            // is complete, and its answer is then read with take().
            if (n <= 0)
                return;
            d.remove_prefix(static_cast<std::size_t>(n));
        }
    }
    // What has arrived within `ms`, without waiting for the end.
    std::string take(int ms) {
        std::string out;
        pollfd p{fd_, POLLIN, 0};
        while (::poll(&p, 1, ms) > 0) {
            char buf[4096];
            ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n <= 0)
                break;
            out.append(buf, static_cast<std::size_t>(n));
            // The wait applies to the first bytes alone; after them the loop collects what is
            // already there and stops. take(0) therefore never waits.
            ms = 0;
        }
        return out;
    }

  private:
    int fd_ = -1;
};

int portOf(const std::string& base) {
    return std::stoi(base.substr(base.rfind(':') + 1));
}

// Floods without an account, bounded: idle connections beyond the handshake
// gate, and bodies held almost whole. Everyone else is still served, and the held bodies
// beyond the service's budget are refused.
TEST(ServiceProcess, FloodsWithoutAnAccountLeaveOthersServed) {
    testing::TempDir tmp;
    Running svc(tmp.path() + "/data");
    ASSERT_TRUE(svc.up()) << svc.proc().err();
    {
        // The connections stay open as long as this vector lives, so the health request below has
        // to get through beside all 600 of them. They close at the end of the block.
        std::vector<std::unique_ptr<Raw>> idle;
        for (int i = 0; i < 600; ++i) {
            idle.push_back(std::make_unique<Raw>(portOf(svc.base())));
            ASSERT_TRUE(idle.back()->ok()) << i;
        }
        HttpReply health = svc.get("/qzapis/health");
        EXPECT_EQ(health.status, 200) << health.error;
    }

    // Plain HTTP, because Raw writes its requests by hand and knows no TLS.
    Running plain(tmp.path() + "/plain", {"--plain-http"});
    ASSERT_TRUE(plain.up()) << plain.proc().err();
    const std::size_t part = 1024 * 1024;
    const int holders = 24;  // 24 MiB announced from one address; its share is 16 MiB
    std::vector<std::unique_ptr<Raw>> held;
    for (int i = 0; i < holders; ++i) {
        held.push_back(std::make_unique<Raw>(portOf(plain.base())));
        // The header announces 1 MiB, but one byte less is sent. The request never becomes
        // complete, so the service has to either keep the body in memory or refuse it.
        held.back()->send(fmt::format("POST /qzapis/panels/upload/part HTTP/1.1\r\nHost: x\r\n"
                                      "Content-Length: {}\r\n\r\n",
                                      part) +
                          std::string(part - 1, ' '));
    }
    int refused = 0;
    // Remembers which connections have had their refusal, so that each is counted once.
    std::vector<bool> answered(held.size());
    // Waits until 24 - 16 = 8 refusals have come in, or gives up after 200 rounds of 50 ms, about
    // ten seconds.
    for (int round = 0; round < 200 && refused < holders - 16; ++round) {
        for (std::size_t i = 0; i < held.size(); ++i)
            if (!answered[i] && held[i]->take(0).starts_with("HTTP/1.1 503")) {
                answered[i] = true;
                ++refused;
            }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_GE(refused, holders - 16);
    // Some bodies must still be held. If all 24 were refused, the service would be turning away
    // uploads that fit its budget.
    EXPECT_LT(refused, holders);
    HttpReply health = plain.get("/qzapis/health");
    EXPECT_EQ(health.status, 200) << health.error;
}

TEST(ServiceProcess, TwoInstancesShareOnePostgresqlDatabase) {
    std::string why;
    auto* pg = testing::PostgresServer::shared(&why);
    if (!pg)
        GTEST_SKIP() << why;
    std::string url = pg->newDatabase();
    ASSERT_FALSE(url.empty());
    testing::TempDir tmp;
    // Each instance has a data folder of its own, so what one knows of the other's work can come
    // only through the database.
    Running a(tmp.path() + "/a", {"--database", url});
    Running b(tmp.path() + "/b", {"--database", url});
    ASSERT_TRUE(a.up()) << a.proc().err();
    ASSERT_TRUE(b.up()) << b.proc().err();

    ASSERT_EQ(a.post("/qzapis/auth/register", creds("uploader")).status, 200);
    EXPECT_EQ(b.post("/qzapis/auth/login", creds("uploader")).status, 200);
    std::string zip = readAll(demoZip);
    // More than 3000 bytes in parts of 700 make at least five parts, so both instances receive
    // several.
    ASSERT_GT(zip.size(), 3000u);
    HttpReply done = upload({&a, &b}, "uploader", zip, 700, "shared.zip");
    ASSERT_EQ(done.status, 200) << done.body << a.proc().err() << b.proc().err();
    EXPECT_EQ(text(done, "fileid"), "shared.zip");

    // Five approvals, alternating between the instances, make it live on both.
    for (int i = 0; i < 5; ++i) {
        // Votes 0, 2 and 4 go to b, votes 1 and 3 to a. Neither instance sees five approvals
        // itself, so the promotion depends on the shared count.
        Running& svc = i % 2 ? a : b;
        std::string user = "voter" + std::to_string(i);
        ASSERT_EQ(svc.post("/qzapis/auth/register", creds(user)).status, 200);
        json::object vote = creds(user);
        vote["vote"] = "approve";
        EXPECT_EQ(text(svc.post("/qzapis/panels/shared.zip/vote", vote), "result"),
                  i == 4 ? "promoted" : "recorded");
    }
    for (Running* svc : {&a, &b}) {
        EXPECT_NE(svc->get("/qzapis/panels").body.find("\"shared.zip\""), std::string::npos);
        EXPECT_TRUE(svc->get("/qzapis/panels/shared.zip/download").body == zip);
    }
}

// A kill of the service between the parts of an upload on SQLite: the restarted service goes
// on from what the upload's file holds, or, where the file cannot tell where its parts end,
// from what its row says, and names the part it expects. Nothing is left behind.
TEST(ServiceProcess, AnUploadGoesOnAfterAKillOfTheService) {
    testing::TempDir tmp;
    const std::string data = tmp.path() + "/data";
    const std::string zip = readAll(demoZip);
    ASSERT_GT(zip.size(), 8000u);
    // Sends `size` bytes of the zip from offset `at` as part `i`. Offset and number are given
    // separately, so that a test can send parts of different sizes or skip one.
    auto part = [&](Running& svc, const std::string& id, std::size_t at, std::size_t size, int i,
                    int parts, const std::string& name) {
        json::object body = creds("uploader");
        body["filename"] = name;
        body["upload_id"] = id;
        body["part"] = i;
        body["parts"] = parts;
        body["data"] = base64Encode(zip.substr(at, size));
        return svc.post("/qzapis/panels/upload/part", body);
    };
    // Each unfinished upload has a file here, named by its id, to which its parts are appended.
    const std::string spool = data + "/service.db-uploads/";
    // Both counts round up to include a shorter last part: 8001 bytes make 9 parts of 1000, or 201
    // parts of 40.
    const int parts = static_cast<int>((zip.size() + 999) / 1000);
    const int smallParts = static_cast<int>((zip.size() + 39) / 40);
    // Parts of 1000 bytes; of 1000, then 500 bytes; and many of 40 bytes.
    std::string even, uneven, many;
    long long unevenRow = 0;  // the part its row expects
    {
        Running svc(data, {"--plain-http"});
        ASSERT_TRUE(svc.up()) << svc.proc().err();
        ASSERT_EQ(svc.post("/qzapis/auth/register", creds("uploader")).status, 200);
        even = text(part(svc, "", 0, 1000, 0, parts, "even.zip"), "upload_id");
        for (int i = 1; i < 4; ++i)
            ASSERT_EQ(part(svc, even, i * 1000, 1000, i, parts, "even.zip").status, 200);
        // This upload is never finished; the 100 parts it announces just keep it open. Part i
        // starts at 500 + i * 500, so part 1 starts at 1000, right after the larger first part,
        // and part 3 ends at 2500.
        uneven = text(part(svc, "", 0, 1000, 0, 100, "uneven.zip"), "upload_id");
        for (int i = 1; i < 4; ++i)
            ASSERT_EQ(part(svc, uneven, 500 + i * 500, 500, i, 100, "uneven.zip").status, 200);
        many = text(part(svc, "", 0, 40, 0, smallParts, "many.zip"), "upload_id");
        // Together with part 0 this makes 300 parts, enough to pass the point where the row is
        // brought up to date after 256 of them.
        for (int i = 1; i < 300; ++i)
            ASSERT_EQ(part(svc, many, i * 40, 40, i, smallParts, "many.zip").status, 200);
        // SIGKILL gives the service no chance to write anything more. The wait makes sure that it
        // is gone before its database is opened here.
        svc.proc().signal(SIGKILL);
        svc.proc().wait();
    }
    {
        // The row of an upload follows its parts now and then (every 256 parts, or 5 s), not
        // only when it opens and ends.
        auto store = Store::open("sqlite:" + data + "/service.db", 1);
        ASSERT_TRUE(store) << store.error().message;
        long long next = 0;
        // Reads which part each of the two uploads expects next according to the database, before
        // a restarted service can change the rows.
        ASSERT_TRUE((*store)->transact([&](soci::session& s) {
            s << "SELECT next_part FROM uploads WHERE id = :i", soci::into(next), soci::use(many);
            s << "SELECT next_part FROM uploads WHERE id = :i", soci::into(unevenRow),
                soci::use(uneven);
        }));
        // (A slow machine may also have had one written by the clock, later.)
        EXPECT_GE(next, 257);
        EXPECT_LE(next, 300);
    }
    // Four parts of 1000 bytes, and one of 1000 followed by three of 500.
    ASSERT_EQ(std::filesystem::file_size(spool + even), 4000u);
    ASSERT_EQ(std::filesystem::file_size(spool + uneven), 2500u);
    // As a kill in the middle of writing a part leaves it: a part cut short.
    std::ofstream(spool + even, std::ios::app) << std::string(300, 'x');

    Running svc(data, {"--plain-http"});
    ASSERT_TRUE(svc.up()) << svc.proc().err();
    // Sent out of turn to learn what the service expects. The file now holds 4300 bytes, which is
    // four whole parts and a torn one, so the answer must be part 4.
    HttpReply skipped = part(svc, even, 5000, 1000, 5, parts, "even.zip");
    EXPECT_EQ(skipped.status, 409);
    EXPECT_EQ(text(skipped, "detail"), "expected part 4 of the upload, not part 5");
    HttpReply done;
    // Goes on from the part the service asked for. The download below equals the original zip, so
    // the 300 torn bytes were dropped and not built into the panel.
    for (int i = 4; i < parts; ++i) {
        done = part(svc, even, i * 1000, 1000, i, parts, "even.zip");
        ASSERT_EQ(done.status, 200) << done.body;
    }
    EXPECT_EQ(text(done, "fileid"), "even.zip");
    HttpReply down = svc.get("/qzapis/panels/even.zip/download");
    EXPECT_EQ(down.status, 200);
    EXPECT_TRUE(down.body == zip);

    // Parts of different sizes: the row was written when the sizes changed (and not since,
    // unless a slow machine took 5 s for three parts), so the upload goes on from where the
    // row says, and says so.
    EXPECT_GE(unevenRow, 1);
    // If the row had already reached part 4, it would agree with the file and there would be
    // nothing to take back.
    if (unevenRow < 4) {
        HttpReply lost = part(svc, uneven, 2500, 500, 4, 100, "uneven.zip");
        EXPECT_EQ(lost.status, 409);
        EXPECT_EQ(text(lost, "detail"),
                  fmt::format("expected part {} of the upload, not part 4", unevenRow));
        // The length that fits the row: one part of 1000 bytes and the rest 500 each. A row that
        // expects part 2 means 1000 + 500 = 1500 bytes, and the file must have been cut back to
        // that.
        const auto held = static_cast<std::uintmax_t>(1000 + (unevenRow - 1) * 500);
        EXPECT_EQ(std::filesystem::file_size(spool + uneven), held);
        // The part named in the refusal is accepted when it is sent from the matching offset, and
        // it makes the file 500 bytes longer.
        EXPECT_EQ(part(svc, uneven, static_cast<std::size_t>(held), 500,
                       static_cast<int>(unevenRow), 100, "uneven.zip")
                      .status,
                  200);
        EXPECT_EQ(std::filesystem::file_size(spool + uneven), held + 500);
    }
    // The row may still say 257, but with parts of equal size the file shows that 300 of them
    // arrived, so part 300 is accepted at once.
    for (int i = 300; i < smallParts; ++i) {
        done = part(svc, many, i * 40, 40, i, smallParts, "many.zip");
        ASSERT_EQ(done.status, 200) << i << " " << done.body;
    }
    EXPECT_TRUE(svc.get("/qzapis/panels/many.zip/download").body == zip);
    std::error_code ec;
    // Finished uploads leave no file behind. The uneven one is still open, so it is not looked at.
    EXPECT_FALSE(std::filesystem::exists(spool + even, ec));
    EXPECT_FALSE(std::filesystem::exists(spool + many, ec));
}

// A port on 127.0.0.1 that was free a moment ago.
int freePort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = 0;
    // Binding to port 0 makes the system choose a free port, and getsockname tells which one. The
    // socket is closed again so that another program can use the port. If either call fails, the
    // result is 0.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    ::close(fd);
    return port;
}

// Debian's nginx in front of `backends`, round robin, on 127.0.0.1.
class Balancer {
  public:
    // Writes a configuration into `dir` and runs nginx on it. The port has to be known beforehand,
    // because it is part of the configuration. The backends are given as host and port without a
    // scheme.
    Balancer(const std::string& dir, const std::vector<std::string>& backends) {
        std::filesystem::create_directories(dir);
        port_ = freePort();
        std::string upstream;
        // After one failed request nginx leaves a backend alone for 30 seconds, so that most
        // requests avoid an instance that has been killed.
        for (const std::string& b : backends)
            upstream += "    server " + b + " max_fails=1 fail_timeout=30s;\n";
        // Staying in the foreground keeps nginx the process that the destructor signals. The pid
        // file, the error log and the folders for temporary data are all placed in `dir`, because
        // the usual ones may not be writable. Started as root, nginx would switch its workers to
        // another user, who might not get into `dir`, hence the "user" line. The forwarded header
        // tells the instances the client's address.
        std::string conf = std::string(::geteuid() == 0 ? "user root;\n" : "") +
                           "worker_processes 1;\n"
                           "daemon off;\n"
                           "pid " +
                           dir +
                           "/nginx.pid;\n"
                           "error_log " +
                           dir +
                           "/error.log;\n"
                           "events { worker_connections 256; }\n"
                           "http {\n"
                           "  access_log off;\n"
                           "  client_body_temp_path " +
                           dir +
                           "/body;\n"
                           "  proxy_temp_path " +
                           dir +
                           "/proxy;\n"
                           "  fastcgi_temp_path " +
                           dir +
                           "/fastcgi;\n"
                           "  uwsgi_temp_path " +
                           dir +
                           "/uwsgi;\n"
                           "  scgi_temp_path " +
                           dir +
                           "/scgi;\n"
                           "  client_max_body_size 4m;\n"
                           "  upstream services {\n" +
                           upstream +
                           "  }\n"
                           "  server {\n"
                           "    listen 127.0.0.1:" +
                           std::to_string(port_) +
                           ";\n"
                           "    location / {\n"
                           "      proxy_pass http://services;\n"
                           "      proxy_set_header X-Forwarded-For $proxy_add_x_forwarded_for;\n"
                           "    }\n"
                           "  }\n"
                           "}\n";
        std::ofstream(dir + "/nginx.conf") << conf;
        proc_ = std::make_unique<testing::AgentProcess>(
            "/usr/sbin/nginx",
            std::vector<std::string>{"-p", dir, "-e", dir + "/error.log", "-c",
                                     dir + "/nginx.conf"},
            std::vector<std::string>{});
        // Up once it answers (nginx logs nothing when it starts well).
        for (int i = 0; i < 600 && !up(); ++i) {
            // No use waiting once nginx has ended, for instance because the port was taken in the
            // meantime.
            if (proc_->exited())
                break;
            // Any HTTP status will do, even an error from nginx itself; 0 means that there was no
            // answer at all. The loop allows 600 tries 50 ms apart, about half a minute.
            if (fetch({"GET", base() + "/qzapis/panels", "", ""}).status != 0)
                up_ = true;
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    ~Balancer() {
        // Waits for the end, so that nginx no longer writes into its folder when the test removes
        // it. The test declares its balancer after the temporary folder, so the balancer goes
        // first.
        if (proc_)
            proc_->signal(SIGTERM), proc_->wait();
    }
    bool up() const { return up_; }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
    HttpReply get(const std::string& path) { return fetch({"GET", base() + path, "", ""}); }
    HttpReply post(const std::string& path, const json::object& body) {
        return fetch({"POST", base() + path, json::serialize(body), ""});
    }
    // A request that a dying backend may have dropped unanswered (502), sent again: each
    // of the requests sent this way is safe to repeat.
    HttpReply postAgain(const std::string& path, const json::object& body) {
        HttpReply r;
        for (int i = 0; i < 5; ++i) {
            r = post(path, body);
            // 502 and 504 come from the balancer, and 0 means no answer. Any other status is an
            // instance's own reply, a refusal included, and is returned at once. After five tries
            // the last reply is returned as it is.
            if (r.status != 502 && r.status != 504 && r.status != 0)
                break;
        }
        return r;
    }

  private:
    int port_ = 0;
    bool up_ = false;
    std::unique_ptr<testing::AgentProcess> proc_;
};

// Counts occurrences of `what`, going on behind each one, which equals the number of lines when a
// line holds the text once. `what` must not be empty, or the search would never move on.
int countLines(const std::string& log, const std::string& what) {
    int n = 0;
    for (std::size_t at = 0; (at = log.find(what, at)) != std::string::npos; at += what.size())
        ++n;
    return n;
}

TEST(ServiceProcess, TwoInstancesBehindABalancerKeepOneCatalogAndOneBudget) {
    std::string why;
    auto* pg = testing::PostgresServer::shared(&why);
    if (!pg)
        GTEST_SKIP() << why;
    if (!std::filesystem::exists("/usr/sbin/nginx"))
        GTEST_SKIP() << "nginx is not installed";
    std::string url = pg->newDatabase();
    ASSERT_FALSE(url.empty());
    testing::TempDir tmp;
    std::vector<std::string> shared = {"--database",
                                       url,
                                       "--plain-http",
                                       "--trusted-proxy",
                                       "127.0.0.1",
                                       "--registrations-per-hour",
                                       "40"};
    auto a = std::make_unique<Running>(tmp.path() + "/a", shared);
    auto b = std::make_unique<Running>(tmp.path() + "/b", shared);
    ASSERT_TRUE(a->up()) << a->proc().err();
    ASSERT_TRUE(b->up()) << b->proc().err();
    auto hostPort = [](const Running& r) { return r.base().substr(std::string("http://").size()); };
    Balancer lb(tmp.path() + "/lb", {hostPort(*a), hostPort(*b)});
    ASSERT_TRUE(lb.up());

    // Accounts, and an upload whose parts alternate between the instances.
    for (std::string u :
         {"uploader", "voter0", "voter1", "voter2", "voter3", "voter4", "voter5", "target"})
        ASSERT_EQ(lb.post("/qzapis/auth/register", creds(u)).status, 200) << u;
    std::string zip = readAll(demoZip);
    // Counted before the upload, so that the comparison after it depends on this upload's requests
    // alone.
    int partsBefore = countLines(a->proc().err(), "upload/part");
    int partsBeforeB = countLines(b->proc().err(), "upload/part");
    std::size_t size = 700;
    std::size_t parts = (zip.size() + size - 1) / size;
    std::string id;
    HttpReply done;
    for (std::size_t i = 0; i < parts; ++i) {
        json::object body = creds("uploader");
        body["filename"] = "balanced.zip";
        body["upload_id"] = id;
        body["part"] = i;
        body["parts"] = parts;
        body["data"] = base64Encode(zip.substr(i * size, size));
        done = lb.post("/qzapis/panels/upload/part", body);
        ASSERT_EQ(done.status, 200) << done.body;
        if (i == 0)
            id = text(done, "upload_id");
    }
    EXPECT_EQ(text(done, "fileid"), "balanced.zip");
    // Both logs must have grown. Otherwise the upload would have gone through one instance and
    // shown nothing about sharing.
    EXPECT_GT(countLines(a->proc().err(), "upload/part"), partsBefore);
    EXPECT_GT(countLines(b->proc().err(), "upload/part"), partsBeforeB);

    // Six voters at once on both instances: exactly one vote promotes it, with five approvals.
    std::vector<std::thread> voters;
    // Sized before the threads start: each thread writes its own element and the vector never
    // grows, so no lock is needed.
    std::vector<std::string> results(6);
    for (int i = 0; i < 6; ++i)
        voters.emplace_back([&, i] {
            json::object vote = creds("voter" + std::to_string(i));
            vote["vote"] = "approve";
            results[i] = text(lb.post("/qzapis/panels/balanced.zip/vote", vote), "result");
        });
    for (auto& t : voters)
        t.join();
    // One "promoted" and four "recorded" make five votes. The sixth comes when the panel is
    // already live and may give neither answer; what it does get is left open.
    EXPECT_EQ(std::count(results.begin(), results.end(), "promoted"), 1);
    EXPECT_EQ(std::count(results.begin(), results.end(), "recorded"), 4);
    HttpReply found = lb.get("/qzapis/panels?q=" + std::string("uploader"));
    EXPECT_EQ(found.headers["x-total-count"], "1") << found.body;
    json::value live = json::parse(found.body);
    ASSERT_EQ(live.as_array().size(), 1u);
    // Exactly five, so the late sixth vote was not added to the count.
    EXPECT_EQ(live.as_array()[0].as_object().at("approvals"), 5);
    EXPECT_EQ(lb.get("/qzapis/panels?q=nobodyelse").headers["x-total-count"], "0");

    // Failed sign-ins through both instances count against one account, in one row of the
    // shared database, and past the free ones they hold it. How long a hold lasts is a clock's
    // matter (a second after the sixth, doubling with each further failure), so the hold is
    // checked with wrong passwords until one is held, however slow this machine is.
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(lb.post("/qzapis/auth/login", creds("target", "wrongpass")).status, 401);
    std::string db = url.substr(url.find("@/") + 2);  // postgresql://zolt@/NAME?host=DIR
    db = db.substr(0, db.find('?'));
    // Reads the counter straight from the database. The options make psql print the bare value, so
    // the whole output is the number and a line end.
    auto counted = testing::runProcess(
        "/usr/bin/psql", {"-h", pg->socketDir(), "-U", "zolt", "-d", db, "-tAc",
                          "SELECT failures FROM limit_counts WHERE kind = 'signin-account' AND "
                          "key = 'target'"});
    // All six failures are in one row. Instances that counted for themselves would each know of
    // just a part of them.
    EXPECT_EQ(counted.out, "6\n") << counted.err;
    bool held = false;
    for (int i = 0; i < 30 && !held; ++i)
        held = lb.post("/qzapis/auth/login", creds("target", "wrongpass")).status == 429;
    EXPECT_TRUE(held);

    // One instance dies in the middle of a stream of registrations and reports; every one
    // that was answered is kept.
    std::vector<std::string> acknowledged;
    for (int i = 0; i < 30; ++i) {
        // The first twelve registrations find both instances alive; from here on a has to do the
        // work alone.
        if (i == 12)
            b->proc().signal(SIGKILL);
        std::string user = fmt::format("late{}", i);
        HttpReply r = lb.postAgain("/qzapis/auth/register", creds(user));
        // Counts just the names whose registration was confirmed, since those are the ones that
        // must not be lost.
        if (r.status == 200)
            acknowledged.push_back(user);
    }
    // Two may be missing: if the dying instance stored an account but its answer was lost, the
    // repeated request finds the name taken and does not get a 200.
    EXPECT_GE(acknowledged.size(), 28u);
    json::object report = creds("voter0");
    report["reason"] = "test";
    EXPECT_EQ(text(lb.postAgain("/qzapis/panels/balanced.zip/report", report), "result"),
              "recorded");
    // Some of these accounts were confirmed by the instance that is now dead, so the other one
    // must find them in the database.
    for (const std::string& user : acknowledged)
        EXPECT_EQ(lb.postAgain("/qzapis/auth/login", creds(user)).status, 200) << user;
    // The killed instance had received some of the parts, yet the remaining one must be able to
    // deliver the whole zip.
    EXPECT_TRUE(lb.get("/qzapis/panels/balanced.zip/download").body == zip);
    json::value cards = json::parse(lb.get("/qzapis/panels/cards?q=uploader").body);
    // The card view has to agree with the plain list above: one panel by this uploader.
    EXPECT_EQ(cards.as_object().at("total"), 1);
}

}  // namespace
}  // namespace zolt::service
