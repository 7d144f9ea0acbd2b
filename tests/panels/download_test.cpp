/*
 * Checks that a panel zip is streamed into a new private file in the temporary folder, and that a
 * failed download leaves nothing behind. The fixture points TMPDIR at an empty folder before each
 * test, the peer plays a reply that is whole, refused, too large, cut off or stalled, and the test
 * then looks at the returned path or at the message and the folder. A successful download hands
 * its file to the caller, so tests that go on to check for an empty folder remove that file first.
 */
#include "panels/download.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "peer_test.h"
#include "process.h"

namespace zolt {
namespace {

using testing::PeerTest;
using testing::routes;

namespace fs = std::filesystem;

// Downloads land in a temporary folder of the test's own, so "no file left" can be seen.
class Download : public PeerTest {
  protected:
    void SetUp() override {
        PeerTest::SetUp();
        // The folder is made after the base class is set up, so files the base might create do not
        // show up in leftovers(). The variable is set before the test body starts its threads, as
        // changing the environment while another thread reads it is a data race.
        tmp = std::make_unique<testing::TempDir>();
        ::setenv("TMPDIR", tmp->path().c_str(), 1);
    }
    void TearDown() override {
        ::unsetenv("TMPDIR");
        PeerTest::TearDown();
    }
    // Names what lies directly in the folder. The order of a directory listing is unspecified, so
    // the tests ask whether it is empty.
    std::vector<std::string> leftovers() const {
        std::vector<std::string> out;
        for (auto& e : fs::directory_iterator(tmp->path()))
            out.push_back(e.path().filename().string());
        return out;
    }
    // Reads the file as raw bytes; a file that cannot be opened gives an empty string, just like
    // an empty one.
    static std::string slurp(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    // Made in SetUp and destroyed with the fixture object, which is after TearDown has stopped
    // pointing TMPDIR at it.
    std::unique_ptr<testing::TempDir> tmp;
};

TEST_F(Download, StreamsTheZipIntoANewOwnerOnlyFile) {
    peer->play(routes(R"({"GET /panels/a%20b%2Fc.zip/download": {"body": "PK\u0003\u0004zip"}})"));
    // Two at the same time get two files.
    Result<std::string> first, second;
    {
        // Each thread writes its own result, and both are joined when the block ends, so the
        // results can be read after it without a lock.
        std::jthread a([&] { first = downloadPanelZip("a b/c.zip"); });
        std::jthread b([&] { second = downloadPanelZip("a b/c.zip"); });
    }
    ASSERT_TRUE(first) << first.error().message;
    ASSERT_TRUE(second) << second.error().message;
    EXPECT_NE(*first, *second);
    for (const auto& path : {*first, *second}) {
        fs::path p(path);
        EXPECT_EQ(p.parent_path(), fs::path(tmp->path()));
        std::string name = p.filename().string();
        EXPECT_TRUE(name.starts_with("quenmora-panel-") && name.ends_with(".zip")) << name;
        // The escape \x04 ends before the z, which is not a hex digit, so these are seven bytes:
        // P, K, 3, 4 and "zip".
        EXPECT_EQ(slurp(path), "PK\x03\x04zip");
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        // The mask drops the file type bits and keeps the permissions; 0600 is read and write for
        // the owner and nothing for others.
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
    auto reqs = peer->requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0]["method"].as_string(), "GET");
    EXPECT_EQ(reqs[0]["path"].as_string(), "/panels/a%20b%2Fc.zip/download");
    // Downloads are anonymous, so no credentials may go along.
    EXPECT_FALSE(reqs[0]["headers"].as_object().contains("authorization"));

    // An empty zip still gets its file: the bundle loader reports what is wrong with it.
    peer->play(routes(R"({"GET /panels/empty.zip/download": {"body": ""}})"));
    auto empty = downloadPanelZip("empty.zip");
    ASSERT_TRUE(empty) << empty.error().message;
    EXPECT_EQ(slurp(*empty), "");
}

TEST_F(Download, RefusalsLeaveNoFile) {
    // The peer's reply as JSON, and the exact message expected. Without a readable "detail" the
    // message falls back to the status line. In the last case 8 bytes are {"detail, which is no
    // longer valid JSON, so "gone" is not found.
    struct Case {
        const char* reply;
        std::string_view want;
    } cases[] = {
        {R"({"status": 404, "json": {"detail": "No such panel."}})", "No such panel."},
        {R"({"status": 404, "body": ""})", "account service returned 404 Not Found"},
        {R"({"status": 403, "generate": 100000})", "account service returned 403 Forbidden"},
        // A refusal that breaks off is read as far as it came.
        {R"({"status": 410, "body": "{\"detail\": \"gone\"}", "dropAfter": 8})",
         "account service returned 410 Gone"},
    };
    for (const auto& c : cases) {
        peer->play(routes(std::string(R"({"GET /panels/x.zip/download": )") + c.reply + "}"));
        auto path = downloadPanelZip("x.zip");
        ASSERT_FALSE(path) << c.reply;
        EXPECT_EQ(path.error().message, c.want) << c.reply;
    }
    // Checked once after the loop: a file left by one of the refusals would still be here.
    EXPECT_TRUE(leftovers().empty());
}

// The two replies are used in turn, 1000 bytes for the first request and 1001 for the second, both
// against a limit of 1000.
TEST_F(Download, TheSizeLimitIsInclusive) {
    peer->play(
        routes(R"({"GET /panels/x.zip/download": [{"generate": 1000}, {"generate": 1001}]})"));
    auto exact = downloadPanelZipWithLimit("x.zip", 1000);
    ASSERT_TRUE(exact) << exact.error().message;
    EXPECT_EQ(fs::file_size(*exact), 1000u);
    // The good download is removed so that the last check sees just what the refused one leaves.
    fs::remove(*exact);
    auto over = downloadPanelZipWithLimit("x.zip", 1000);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().message, "panel zip is too large");
    EXPECT_TRUE(leftovers().empty());
}

TEST_F(Download, TwoGibibytesAndOneByteAreTooLarge) {
    // Streamed from a generated body; the client stops one byte past the limit.
    peer->play(routes(R"({"GET /panels/big.zip/download": {"generate": 2147483649}})"));
    auto path = downloadPanelZip("big.zip");
    ASSERT_FALSE(path);
    EXPECT_EQ(path.error().message, "panel zip is too large");
    EXPECT_TRUE(leftovers().empty());
}

TEST_F(Download, ATransferThatBreaksOffOrStallsLeavesNoFile) {
    // 70000 of 300000 bytes arrive, so the download breaks in the middle of the body and a partly
    // written file has to be cleaned up.
    peer->play(
        routes(R"({"GET /panels/x.zip/download": {"generate": 300000, "dropAfter": 70000}})"));
    auto dropped = downloadPanelZip("x.zip");
    ASSERT_FALSE(dropped);
    // This prefix belongs to a failure in the body; one before the reply's head starts with "panel
    // service: ", as in the last case of this test.
    EXPECT_TRUE(dropped.error().message.starts_with("reading the reply: "))
        << dropped.error().message;
    EXPECT_TRUE(leftovers().empty());

    // A transfer that stalls runs into the time-out; the part already written goes. (On a very
    // slow machine the time-out may strike before the reply's head: no file either way.)
    serviceConfig cfg = config();
    // The short time-out keeps the test quick. It is set on a copy of the current configuration so
    // that the other settings, the peer's address among them, stay.
    cfg.timeoutOverride = std::chrono::milliseconds(1500);
    setServiceConfig(cfg);
    peer->play(
        routes(R"({"GET /panels/x.zip/download": {"generate": 300000, "stallAfter": 70000}})"));
    auto stalled = downloadPanelZip("x.zip");
    ASSERT_FALSE(stalled);
    EXPECT_NE(stalled.error().message.find("timed out"), std::string::npos)
        << stalled.error().message;
    EXPECT_TRUE(leftovers().empty());

    // The shortened time-out still applies here, and with no reply at all it strikes while the
    // client waits for the head.
    peer->play(routes(R"({"GET /panels/x.zip/download": {"hang": true}})"));
    auto silent = downloadPanelZip("x.zip");
    ASSERT_FALSE(silent);
    EXPECT_TRUE(silent.error().message.starts_with("panel service: ") &&
                silent.error().message.find("timed out") != std::string::npos)
        << silent.error().message;
    EXPECT_TRUE(leftovers().empty());
}

TEST_F(Download, AFolderThatTakesNoFilesGivesTheFileSystemsMessage) {
    ::setenv("TMPDIR", "/nonexistent/quenmora-zolt-test", 1);
    peer->play(routes(R"({"GET /panels/x.zip/download": {"body": "PK"}})"));
    auto path = downloadPanelZip("x.zip");
    ASSERT_FALSE(path);
    // The message is searched for the system's text, in lower case, so other words may stand
    // around it.
    EXPECT_NE(path.error().message.find("no such file or directory"), std::string::npos)
        << path.error().message;
}

}  // namespace
}  // namespace zolt
