/*
 * Runs votePanel against the scripted peer and checks the request it sends, the result it returns
 * and the error text for each kind of refusal. Each test scripts replies with play() first, then
 * votes, then compares.
 */
#include "panels/vote.h"

#include <gtest/gtest.h>

#include "peer_test.h"

namespace zolt {
namespace {

using testing::PeerTest;
using testing::routes;

// Adds nothing to the fixture but a suite name of its own.
class Vote : public PeerTest {};

TEST_F(Vote, SendsTheVoteAndReturnsTheResultAsItCame) {
    // The space in the panel name must reach the path as %20. The three replies are used in order,
    // one per vote; a result of only spaces is passed on, while an empty one is an error in the
    // next test.
    peer->play(routes(R"({"POST /panels/a%20b.zip/vote": [
        {"json": {"result": "promoted"}}, {"json": {"result": "Deleted"}},
        {"json": {"result": "   "}}]})"));
    for (std::string_view want : {"promoted", "Deleted", "   "}) {
        auto result = votePanel("a b.zip", "approve", "ana", "pw");
        ASSERT_TRUE(result) << result.error().message;
        EXPECT_EQ(*result, want);
    }
    auto reqs = peer->requests();
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_EQ(reqs[0]["headers"].as_object()["content-type"].as_string(), "application/json");
    EXPECT_EQ(body(reqs[0]), routes(R"({"username": "ana", "password": "pw", "vote": "approve"})"));
}

TEST_F(Vote, RefusalsAndOddReplies) {
    // A string detail becomes the message; a missing body or a detail of another type falls back
    // to the status line.
    struct Case {
        const char* reply;
        std::string_view want;
    } cases[] = {
        {R"({"json": {"result": ""}})", "panel service returned an unexpected reply"},
        {R"({"json": {"status": "ok"}})", "panel service returned an unexpected reply"},
        {R"({"json": {"result": true}})", "panel service returned an unexpected reply"},
        {R"({"body": "ok"})", "panel service returned an unexpected reply"},
        {R"({"status": 403, "json": {"detail": "Only moderators can elevate panels."}})",
         "Only moderators can elevate panels."},
        {R"({"status": 403, "body": ""})", "account service returned 403 Forbidden"},
        {R"({"status": 400, "json": {"detail": ["vote"]}})",
         "account service returned 400 Bad Request"},
    };
    for (const auto& c : cases) {
        peer->play(routes(std::string(R"({"POST /panels/p.zip/vote": )") + c.reply + "}"));
        auto result = votePanel("p.zip", "elevate", "ana", "pw");
        ASSERT_FALSE(result) << c.reply;
        EXPECT_EQ(result.error().message, c.want) << c.reply;
    }
}

}  // namespace
}  // namespace zolt
