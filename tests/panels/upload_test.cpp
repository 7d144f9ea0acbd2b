/*
 * Checks how a zip is cut into base64 JSON parts that each stay within the body limit, and how
 * those parts travel to a scripted peer. The UploadPlan tests call the sizing, splitting and
 * encoding functions directly, with no network. The Upload tests write a file to a temporary
 * directory, script the peer's replies with play(), run uploadPanelZip and then read back what the
 * peer received. play() has to come before the upload whose replies it scripts, and requests()
 * after it.
 */
#include "panels/upload.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <fmt/format.h>

#include "log_capture.h"
#include "peer_test.h"
#include "process.h"

namespace zolt {
namespace {

using testing::PeerTest;
using testing::routes;

// EVP_DecodeBlock counts the bytes that padding stands for, so they are trimmed here: "QQ==" gives
// n = 3, pad = 2 and one byte. Rejected input gives a marker text that shows up in the caller's
// comparison.
std::string unbase64(std::string_view in) {
    // The extra 3 bytes keep the buffer non-empty for empty input, which ends with n = 0 and an
    // empty string.
    std::string out(in.size() / 4 * 3 + 3, '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(in.data()),
                            static_cast<int>(in.size()));
    if (n < 0)
        return "<not base64>";
    std::size_t pad = in.ends_with("==") ? 2 : in.ends_with("=") ? 1 : 0;
    out.resize(static_cast<std::size_t>(n) - pad);
    return out;
}

// 131 is odd, so i * 131 runs through all 256 byte values before repeating, and i / 251 shifts the
// run so that it does not simply repeat every 256 bytes. Parts that were swapped, repeated or lost
// would therefore change the joined result.
std::string pattern(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>((i * 131 + i / 251) & 0xff);
    return s;
}

// The empty stub is 119 bytes, which leaves 7,381. Base64 spends 4 characters on 3 bytes, so that
// is 1,845 whole groups, or 5,535 bytes.
TEST(UploadPlan, PartSizeFillsTheRoomTheStubLeaves) {
    // {"username":"","password":"","filename":"","upload_id":"a*32","part":1,"parts":1,"data":""}
    EXPECT_EQ(panelChunkSize("", "", "", 1), 5535u);
    EXPECT_EQ(panelChunkSize("", "", "", 9), 5535u);
    // From 10 parts on, both numbers take two digits and the stub grows to 121: 1,844 groups, or
    // 5,532 bytes. At 100 parts it is 123, and rounding down gives 5,532 again.
    EXPECT_EQ(panelChunkSize("", "", "", 10), (7500u - 121) / 4 * 3);
    EXPECT_EQ(panelChunkSize("", "", "", 100), (7500u - 123) / 4 * 3);
    // Escaping counts: a quote in the password takes two bytes of the body.
    EXPECT_EQ(panelChunkSize("", "\"", "", 1), (7500u - 121) / 4 * 3);
    // 7,500 - L below 4: no room.
    std::string name(7500 - 119 - 3, 'n');
    // The 7,378-letter name makes the stub 7,497 bytes and leaves 3, less than one base64 group.
    // One letter fewer leaves 4, which is one group.
    EXPECT_EQ(panelChunkSize(name, "", "", 1), 0u);
    EXPECT_EQ(panelChunkSize(name.substr(1), "", "", 1), 3u);
}

TEST(UploadPlan, PartsCoverTheFileExactly) {
    // The three names add 10 bytes to the stub: (7,500 - 129) / 4 = 1,842 groups, so a part holds
    // 5,526 bytes. The cases sit on the edges: an empty file still makes one part, and one byte
    // over a full part makes a second.
    std::size_t size = panelChunkSize("ana", "pw", "p.zip", 1);
    struct Case {
        std::size_t bytes, parts, lastPart;
    } cases[] = {
        {0, 1, 0},
        {1, 1, 1},
        {size, 1, size},
        {size + 1, 2, 1},
    };
    for (const auto& c : cases) {
        std::string file = pattern(c.bytes);
        auto parts = panelUploadParts(file, "ana", "pw", "p.zip");
        ASSERT_TRUE(parts) << c.bytes;
        ASSERT_EQ(parts->size(), c.parts) << c.bytes;
        std::string joined;
        for (std::size_t j = 0; j < parts->size(); ++j) {
            const auto& p = (*parts)[j];
            EXPECT_EQ(p.Part, static_cast<std::int64_t>(j));
            EXPECT_EQ(p.Parts, static_cast<std::int64_t>(c.parts));
            // Planning leaves the id blank because the service only hands it out in a reply.
            EXPECT_EQ(p.UploadID, "");
            EXPECT_EQ(p.Filename, "p.zip");
            joined += unbase64(p.Data);
        }
        EXPECT_EQ(unbase64(parts->back().Data).size(), c.lastPart);
        EXPECT_EQ(joined, file);
    }

    // 10 to 99 parts: sized with two-digit numbers in the stub, and every body fits.
    std::size_t two = panelChunkSize("ana", "pw", "p.zip", 10);
    // 20 full parts and a tail of 7 bytes make 21.
    std::string file = pattern(two * 20 + 7);
    auto parts = panelUploadParts(file, "ana", "pw", "p.zip");
    ASSERT_TRUE(parts);
    ASSERT_EQ(parts->size(), 21u);
    EXPECT_EQ(unbase64((*parts)[0].Data).size(), two);
    for (auto p : *parts) {
        // The stub reserves 32 characters for the id, so the real body size shows only with one
        // filled in.
        p.UploadID = std::string(32, 'u');
        EXPECT_LE(encodeUploadPart(p).size(), maxUploadPartBody);
    }

    // This stub alone is 7,526 bytes, past the limit, so planning must fail instead of making
    // parts that carry nothing.
    auto tooLong = panelUploadParts("abc", std::string(7400, 'n'), "pw", "p.zip");
    ASSERT_FALSE(tooLong);
    EXPECT_EQ(tooLong.error().message, "upload part is too large to send");
}

TEST(UploadPlan, PartBodyMembersInOrder) {
    panelUploadPart p{"ana", "p\"w", "p.zip", "id", 0, 1, "QUJD"};
    // Compared as text, since comparing parsed objects would not show the member order.
    EXPECT_EQ(encodeUploadPart(p),
              R"({"username":"ana","password":"p\"w","filename":"p.zip","upload_id":"id",)"
              R"("part":0,"parts":1,"data":"QUJD"})");
}

class Upload : public PeerTest {
  protected:
    // The base SetUp must run too: it points the client at the peer.
    void SetUp() override {
        PeerTest::SetUp();
        dir = std::make_unique<testing::TempDir>();
    }
    std::string zip(std::string_view name, const std::string& bytes) {
        return dir->write(std::string(name), bytes);
    }
    std::unique_ptr<testing::TempDir> dir;
};

TEST_F(Upload, SendsEveryPartInOrderWithTheUploadIdAndReportsProgress) {
    std::string id(32, 'U');
    // Doubled braces are fmt's escape for single ones. The second reply has an empty upload_id,
    // which must not replace the id from the first; the third part below still has to carry that
    // one.
    peer->play(routes(fmt::format(R"({{"POST /panels/upload/part": [
        {{"json": {{"upload_id": "{}", "status": "receiving"}}}},
        {{"json": {{"upload_id": "", "status": "receiving"}}}},
        {{"json": {{"fileid": " stored-1.zip ", "status": "reviewing"}}}}]}})",
                                  id)));
    std::size_t size = panelChunkSize("ana", "pw", "my panel.zip", 3);
    std::string bytes = pattern(size * 2 + 10);
    std::string path = zip("my panel.zip", bytes);
    std::vector<std::pair<std::int64_t, std::int64_t>> seen;
    testing::LogCapture log;
    auto fileid = uploadPanelZip(path, "ana", "pw",
                                 [&](std::int64_t d, std::int64_t t) { seen.emplace_back(d, t); });
    ASSERT_TRUE(fileid) << fileid.error().message;
    // The spaces around the file id are kept, not trimmed.
    EXPECT_EQ(*fileid, " stored-1.zip ");
    // Three parts give four progress calls, from 0 done to 3 done.
    EXPECT_EQ(seen,
              (std::vector<std::pair<std::int64_t, std::int64_t>>{{0, 3}, {1, 3}, {2, 3}, {3, 3}}));
    EXPECT_EQ(log.messages(), std::vector<std::string>{"uploading my panel.zip in 3 parts"});

    auto reqs = peer->requests();
    ASSERT_EQ(reqs.size(), 3u);
    std::string joined;
    for (std::size_t j = 0; j < reqs.size(); ++j) {
        EXPECT_EQ(reqs[j]["path"].as_string(), "/panels/upload/part");
        EXPECT_LE(reqs[j]["body"].as_string().size(), maxUploadPartBody);
        auto b = body(reqs[j]);
        EXPECT_EQ(b["username"].as_string(), "ana");
        EXPECT_EQ(b["password"].as_string(), "pw");
        EXPECT_EQ(b["filename"].as_string(), "my panel.zip");
        EXPECT_EQ(b["upload_id"].as_string(), j == 0 ? "" : id);
        EXPECT_EQ(b["part"].as_int64(), static_cast<std::int64_t>(j));
        EXPECT_EQ(b["parts"].as_int64(), 3);
        joined += unbase64(b["data"].as_string());
    }
    EXPECT_EQ(joined, bytes);
    // One client for the whole upload: every part on one connection.
    EXPECT_EQ(reqs[0]["port"], reqs[2]["port"]);
}

TEST_F(Upload, AnEmptyZipIsOnePartWithEmptyData) {
    // The only part is both first and last, so one reply carries the upload id and the file id.
    peer->play(
        routes(R"({"POST /panels/upload/part": {"json": {"upload_id": "u1", "fileid": "f1"}}})"));
    auto fileid = uploadPanelZip(zip("e.zip", ""), "ana", "pw", nullptr);
    ASSERT_TRUE(fileid) << fileid.error().message;
    EXPECT_EQ(*fileid, "f1");
    auto reqs = peer->requests();
    ASSERT_EQ(reqs.size(), 1u);
    auto b = body(reqs[0]);
    EXPECT_EQ(b["part"].as_int64(), 0);
    EXPECT_EQ(b["parts"].as_int64(), 1);
    EXPECT_EQ(b["data"].as_string(), "");
}

TEST_F(Upload, StopsAtTheFirstFailure) {
    // Two full parts and one byte make three parts, so a failure on the first or second leaves
    // something unsent.
    std::size_t size = panelChunkSize("ana", "pw", "p.zip", 3);
    std::string path = zip("p.zip", pattern(size * 2 + 1));
    struct Case {
        const char* replies;
        // How many requests the peer must have seen, which proves that nothing followed the
        // failure. In the 40-character id case the first part goes out with no id; the second
        // would be 7,505 bytes, so it is refused before sending and the count stays 1.
        std::size_t sent;
        std::string_view want;
    } cases[] = {
        {R"([{"json": {"status": "ok"}}])", 1, "panel service did not accept the upload"},
        {R"([{"json": {"upload_id": "u"}}, {"status": 403, "json": {"detail": "blocked"}}])", 2,
         "upload was blocked before it reached the panel service"},
        {R"([{"json": {"upload_id": "u"}}, {"status": 409, "json": {"detail": "Parts must come in order."}}])",
         2, "Parts must come in order."},
        {R"([{"json": {"upload_id": "u"}}, {"body": "<html>"}])", 2,
         "panel service returned an unexpected reply"},
        {R"([{"json": {"upload_id": "u"}}, {"json": {"upload_id": 7}}])", 2,
         "panel service returned an unexpected reply"},
        {R"([{"json": {"upload_id": "u"}}, {"json": {}}, {"json": {"fileid": "  "}}])", 3,
         "panel service returned an unexpected reply"},
        // An id longer than the 32-letter placeholder pushes a full part past the limit.
        {R"([{"json": {"upload_id": "0123456789012345678901234567890123456789"}}])", 1,
         "upload part is too large to send"},
    };
    for (const auto& c : cases) {
        peer->play(routes(std::string(R"({"POST /panels/upload/part": )") + c.replies + "}"));
        auto fileid = uploadPanelZip(path, "ana", "pw", nullptr);
        ASSERT_FALSE(fileid) << c.replies;
        EXPECT_EQ(fileid.error().message, c.want) << c.replies;
        EXPECT_EQ(peer->requests().size(), c.sent) << c.replies;
    }

    auto missing = uploadPanelZip(dir->path() + "/missing.zip", "ana", "pw", nullptr);
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().message.find("no such file or directory"), std::string::npos);

    // With no routes scripted, the empty request list shows that the size error comes before any
    // traffic.
    peer->play(routes(R"({})"));
    auto tooLong = uploadPanelZip(path, std::string(7400, 'n'), "pw", nullptr);
    ASSERT_FALSE(tooLong);
    EXPECT_EQ(tooLong.error().message, "upload part is too large to send");
    EXPECT_TRUE(peer->requests().empty());
}

TEST_F(Upload, APartThatGetsNoAnswerTimesOut) {
    // Starts from config() so that the address and certificate of the peer stay in place and only
    // the timeout changes.
    serviceConfig cfg = config();
    cfg.timeoutOverride = std::chrono::milliseconds(300);
    setServiceConfig(cfg);
    peer->play(routes(R"({"POST /panels/upload/part": {"hang": true}})"));
    auto fileid = uploadPanelZip(zip("p.zip", "PK"), "ana", "pw", nullptr);
    ASSERT_FALSE(fileid);
    EXPECT_TRUE(fileid.error().message.starts_with("panel service: ") &&
                fileid.error().message.find("timed out") != std::string::npos)
        << fileid.error().message;
}

}  // namespace
}  // namespace zolt
