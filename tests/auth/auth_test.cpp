#include "auth/auth.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <boost/json.hpp>

#include <atomic>
#include <thread>

#include "auth/http.h"
#include "auth/service_config.h"
#include "process.h"
#include "service_peer.h"

namespace zolt {
namespace {

using testing::ServicePeer;

// Parsing throws on malformed text and as_object() throws on any other JSON kind, so a typo in a
// script ends the test with an exception instead of playing a wrong reply.
boost::json::object routes(std::string_view json) {
    return boost::json::parse(json).as_object();
}

// Because the peer outlives a single test, the request counts asserted below (one, two, none) rely
// on play() starting an empty record.
class AccountCalls : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { peer = new ServicePeer(); }
    static void TearDownTestSuite() {
        delete peer;
        peer = nullptr;
    }
    // Settings are built anew for every test, since some tests replace them. CAFile is needed
    // because the peer's certificate does not verify without it, as the transport test shows.
    void SetUp() override {
        serviceConfig cfg;
        cfg.BaseURL = peer->baseURL();
        cfg.CAFile = peer->certificate();
        setServiceConfig(cfg);
    }
    // Puts the built-in settings back, so that later tests do not inherit the peer's address or a
    // shortened time-out.
    void TearDown() override { setServiceConfig({}); }

    // Looks at the most recent request only, so a test with several calls must check after each
    // one. With nothing recorded it yields an empty object, which then fails the comparison
    // instead of calling back() on an empty list.
    static boost::json::object lastBody() {
        auto reqs = peer->requests();
        if (reqs.empty())
            return {};
        return boost::json::parse(reqs.back()["body"].as_string()).as_object();
    }

    // Static because the suite hooks run without a fixture instance, while each test gets a new
    // one.
    static ServicePeer* peer;
};
ServicePeer* AccountCalls::peer = nullptr;

TEST(EscapePathSegment, KeepsTheSegmentAlphabetAndEscapesEveryOtherByte) {
    // Escaping works on bytes, not characters: the two bytes C3 A9 of one accented letter become
    // %C3%A9. The NUL case passes its length explicitly, since a view made from the bare literal
    // would end before the first byte.
    struct Case {
        std::string_view in, out;
    } cases[] = {
        {"Panel-1_a.b~c.zip", "Panel-1_a.b~c.zip"},
        {"$&+:=@", "$&+:=@"},
        {"my panel.zip", "my%20panel.zip"},
        {"a/b;c,d?e#f%g", "a%2Fb%3Bc%2Cd%3Fe%23f%25g"},
        {"\xc3\xa9t\xc3\xa9", "%C3%A9t%C3%A9"},
        {std::string_view("\0\x7f", 2), "%00%7F"},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(escapePathSegment(c.in), c.out) << c.in;
}

TEST(AuthDetail, UsesOnlyANonBlankStringDetail) {
    // The blank check only decides whether the detail is used; it does not trim it, so "  spaced
    // " comes back with its spaces. Every other shape, including an array, a truncated object and
    // an empty body, falls back to the given status line.
    struct Case {
        std::string_view body, want;
    } cases[] = {
        {R"({"detail":"wrong password"})", "wrong password"},
        {R"({"detail":"  spaced  "})", "  spaced  "},
        {R"({"detail":[{"msg":"field required","loc":["body","username"]}]})",
         "account service returned 422 Unprocessable Entity"},
        {R"({"detail":"   "})", "account service returned 422 Unprocessable Entity"},
        {R"({"detail":""})", "account service returned 422 Unprocessable Entity"},
        {R"({"detail":null})", "account service returned 422 Unprocessable Entity"},
        {R"({"detail":42})", "account service returned 422 Unprocessable Entity"},
        {R"({"message":"no detail"})", "account service returned 422 Unprocessable Entity"},
        {R"(["detail"])", "account service returned 422 Unprocessable Entity"},
        {"", "account service returned 422 Unprocessable Entity"},
        {"<html>bad gateway</html>", "account service returned 422 Unprocessable Entity"},
        {R"({"detail":"cut)", "account service returned 422 Unprocessable Entity"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(authDetail(c.body, "422 Unprocessable Entity"), c.want) << c.body;
}

TEST_F(AccountCalls, SignInSendsTheCredentialsAndKeepsTheNameAsItCame) {
    peer->play(routes(R"({"POST /auth/login": {"json": {"username": "  Ana  ", "token": 1}}})"));
    // The password has spaces at both ends and a quote inside, so trimming or missing JSON
    // escaping would show up in the recorded body.
    auto name = signIn("ana", " p\"w ");
    ASSERT_TRUE(name) << name.error().message;
    // The name comes from the reply, not from the argument "ana", and the unknown "token" member
    // does no harm.
    EXPECT_EQ(*name, "  Ana  ");
    auto reqs = peer->requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0]["method"].as_string(), "POST");
    EXPECT_EQ(reqs[0]["path"].as_string(), "/auth/login");
    EXPECT_EQ(reqs[0]["headers"].as_object()["content-type"].as_string(), "application/json");
    auto body = lastBody();
    // Object equality ignores member order but not extra or missing members, so this also proves
    // that nothing else was sent.
    EXPECT_EQ(body, routes(R"({"username": "ana", "password": " p\"w "})"));
}

TEST_F(AccountCalls, EveryAuthCallGoesToItsPathWithItsMembers) {
    peer->play(routes(R"({"POST /auth/register": {"json": {"username": "ana"}},
                          "POST /auth/reset": {"json": {"username": "ana"}}})"));
    ASSERT_TRUE(registerAccount("ana", "secret", "Ana", "Lima", "a@x.org", "123"));
    EXPECT_EQ(lastBody(), routes(R"({"username": "ana", "password": "secret", "first_name": "Ana",
                                    "last_name": "Lima", "email": "a@x.org", "mobile": "123"})"));
    ASSERT_TRUE(resetPassword("ana", "K3Y", "new secret"));
    EXPECT_EQ(lastBody(),
              routes(R"({"username": "ana", "code": "K3Y", "password": "new secret"})"));
}

TEST_F(AccountCalls, RepliesThatAreNotASessionAreUnexpected) {
    // A usable session needs an object with a "username" that is a string and not blank. The 204
    // is no refusal, yet it has no body to read a name from, so it ends in the same message as the
    // others.
    const char* replies[] = {
        R"({"json": {"username": "   "}})",
        R"({"json": {}})",
        R"({"json": null})",
        R"({"json": {"username": 7}})",
        R"({"json": ["ana"]})",
        R"({"body": "not json"})",
        R"({"status": 204})",
    };
    for (const char* r : replies) {
        // Each reply is pasted into the script as it stands and so must itself be valid JSON; text
        // that is not JSON has to be wrapped in "body".
        peer->play(routes(std::string(R"({"POST /auth/login": )") + r + "}"));
        auto name = signIn("ana", "pw");
        ASSERT_FALSE(name) << r;
        EXPECT_EQ(name.error().message, "account service returned an unexpected reply") << r;
    }
}

TEST_F(AccountCalls, RefusalsBecomeTheDetailOrTheStatusLine) {
    // The reason phrase is taken from the reply, as "503 Gone Fishing" shows, not looked up by
    // code. A 302 is reported like the other refusals.
    struct Case {
        const char* reply;
        std::string_view want;
    } cases[] = {
        {R"({"status": 401, "json": {"detail": "Wrong user name or password."}})",
         "Wrong user name or password."},
        {R"({"status": 422, "json": {"detail": [{"msg": "field required"}]}})",
         "account service returned 422 Unprocessable Entity"},
        {R"({"status": 400, "json": {"detail": "  "}})",
         "account service returned 400 Bad Request"},
        {R"({"status": 500, "body": ""})", "account service returned 500 Internal Server Error"},
        {R"({"status": 503, "reason": "Gone Fishing", "body": "<html>"})",
         "account service returned 503 Gone Fishing"},
        {R"({"status": 302, "body": ""})", "account service returned 302 Found"},
    };
    for (const auto& c : cases) {
        peer->play(routes(std::string(R"({"POST /auth/login": )") + c.reply + "}"));
        auto name = signIn("ana", "pw");
        ASSERT_FALSE(name) << c.reply;
        EXPECT_EQ(name.error().message, c.want) << c.reply;
    }
}

TEST_F(AccountCalls, RepliesAreCutAt64KiBWithoutAnError) {
    // A session padded to exactly the limit still reads; one byte more is cut and breaks it.
    peer->play(routes(R"({"POST /auth/login": [
        {"prefix": "{\"username\": \"ana\", \"pad\": \"", "suffix": "\"}", "padTo": 65536},
        {"prefix": "{\"username\": \"ana\", \"pad\": \"", "suffix": "\"}", "padTo": 65537}]})"));
    // Replies in an array are used up in order: this call gets the 65536-byte body, the next one
    // the 65537-byte body.
    auto whole = signIn("ana", "pw");
    ASSERT_TRUE(whole) << whole.error().message;
    EXPECT_EQ(*whole, "ana");
    // The cut drops byte 65537, which is the closing brace. The JSON is then incomplete, so the
    // caller sees an unexpected reply and no word about size.
    auto cut = signIn("ana", "pw");
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error().message, "account service returned an unexpected reply");

    // A refusal's detail beyond the limit is lost with the cut.
    peer->play(routes(R"({"POST /auth/login": {"status": 400, "generate": 200000}})"));
    // With 200000 generated bytes the cut leaves JSON that cannot be parsed, so the message falls
    // back to the status line.
    auto refused = signIn("ana", "pw");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "account service returned 400 Bad Request");
}

TEST_F(AccountCalls, ResetMessageMustNotBeBlank) {
    peer->play(
        routes(R"({"POST /auth/forgot": {"json": {"message": " A code is on its way. "}}})"));
    auto msg = requestPasswordReset("ana");
    ASSERT_TRUE(msg) << msg.error().message;
    EXPECT_EQ(*msg, " A code is on its way. ");
    EXPECT_EQ(lastBody(), routes(R"({"username": "ana"})"));
    // The raw string hands backslash and t to the JSON parser, which turns them into a tab; blank
    // therefore means more than spaces. The last reply has no "message" at all.
    for (const char* r : {R"({"json": {"message": ""}})", R"({"json": {"message": " \t"}})",
                          R"({"json": {"detail": "x"}})"}) {
        peer->play(routes(std::string(R"({"POST /auth/forgot": )") + r + "}"));
        auto m = requestPasswordReset("ana");
        ASSERT_FALSE(m) << r;
        EXPECT_EQ(m.error().message, "account service returned an unexpected reply") << r;
    }
}

TEST_F(AccountCalls, ProfileUpdateNeverSendsTheProfilesOwnName) {
    peer->play(routes(R"({"POST /auth/profile/update": {"json": {
        "username": "ana", "first_name": "Ana", "last_name": "Lima", "email": "a@x.org",
        "mobile": "1", "preferred_org_code": "QZA", "preferred_org_name": "Org", "extra": [1]}}})"));
    // The first member differs from the account name on purpose: the body checked below must carry
    // "ana" from the first argument, and "someone-else" must appear nowhere.
    accountProfile p{"someone-else", "Ana", "Lima", "a@x.org", "1", "QZA", "Org"};
    auto out = updateProfile("ana", "pw", p);
    ASSERT_TRUE(out.status) << out.status.error().message;
    EXPECT_EQ(out.profile, (accountProfile{"ana", "Ana", "Lima", "a@x.org", "1", "QZA", "Org"}));
    EXPECT_EQ(lastBody(), routes(R"({"username": "ana", "password": "pw", "first_name": "Ana",
                                    "last_name": "Lima", "email": "a@x.org", "mobile": "1",
                                    "preferred_org_code": "QZA", "preferred_org_name": "Org"})"));
}

TEST_F(AccountCalls, ProfileCallsHandBackWhatWasReadWithTheError) {
    // Three replies for three calls: a blank name, a missing name together with a number as
    // "mobile", and a null "email". The first two are errors that still hand back the first name;
    // the null simply reads as an empty string.
    peer->play(routes(R"({"POST /auth/profile": [
        {"json": {"username": " ", "first_name": "Ana"}},
        {"json": {"first_name": "Ana", "mobile": 5}},
        {"json": {"username": "ana", "email": null}}]})"));
    auto blank = fetchProfile("ana", "pw");
    ASSERT_FALSE(blank.status);
    EXPECT_EQ(blank.status.error().message, "account service returned an unexpected reply");
    EXPECT_EQ(blank.profile.FirstName, "Ana");
    auto typed = fetchProfile("ana", "pw");
    ASSERT_FALSE(typed.status);
    EXPECT_EQ(typed.status.error().message, "account service returned an unexpected reply");
    EXPECT_EQ(typed.profile.FirstName, "Ana");
    auto ok = fetchProfile("ana", "pw");
    ASSERT_TRUE(ok.status);
    EXPECT_EQ(ok.profile.Username, "ana");
    EXPECT_EQ(ok.profile.Email, "");
    EXPECT_EQ(lastBody(), routes(R"({"username": "ana", "password": "pw"})"));
}

TEST_F(AccountCalls, TransportFailuresSayWhichServiceCouldNotBeReachedAndWhy) {
    // Nothing listens: the connection is refused.
    serviceConfig cfg;
    cfg.BaseURL = "https://127.0.0.1:1/qzapis";
    setServiceConfig(cfg);
    auto refused = signIn("ana", "pw");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message,
              "account service: cannot reach https://127.0.0.1:1/qzapis: the connection was "
              "refused (is the service running?)");

    // The peer's own certificate is not trusted without the extra authority.
    cfg.BaseURL = peer->baseURL();
    setServiceConfig(cfg);
    peer->play(routes(R"({"POST /auth/login": {"json": {"username": "ana"}}})"));
    auto untrusted = signIn("ana", "pw");
    ASSERT_FALSE(untrusted);
    EXPECT_TRUE(untrusted.error().message.starts_with(
        "account service: cannot reach " + peer->baseURL() + ": SSL certificate problem"))
        << untrusted.error().message;
    EXPECT_TRUE(peer->requests().empty()) << "the password reached an unverified peer";

    // A service that never answers runs into the time-out.
    cfg.CAFile = peer->certificate();
    cfg.timeoutOverride = std::chrono::milliseconds(300);
    setServiceConfig(cfg);
    peer->play(routes(R"({"POST /auth/login": {"hang": true}})"));
    auto silent = signIn("ana", "pw");
    ASSERT_FALSE(silent);
    EXPECT_EQ(silent.error().message, "account service: cannot reach " + peer->baseURL() +
                                          ": no answer, timed out after 300 ms");
}

// A call waiting for a service that never answers gives up once its scope's flag is set (the
// window has gone), long before its own time-out; a call begun under a set flag sends nothing.
TEST_F(AccountCalls, ACancelledCallGivesUpWithoutWaitingForItsTimeOut) {
    peer->play(routes(R"({"POST /auth/login": {"hang": true}})"));
    auto flag = std::make_shared<std::atomic<bool>>(false);
    std::jthread closer([flag] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        flag->store(true);
    });
    auto before = std::chrono::steady_clock::now();
    Result<std::string> name = fail("not called");
    {
        cancelScope scope(flag);
        EXPECT_EQ(currentCallCancel(), flag);
        name = signIn("ana", "pw");
    }
    EXPECT_EQ(currentCallCancel(), nullptr);
    ASSERT_FALSE(name);
    EXPECT_EQ(name.error().message, "account service: cancelled");
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(15))
        << "the call waited for its 20 s time-out";

    std::size_t sent = peer->requests().size();
    cancelScope scope(flag);
    auto again = signIn("ana", "pw");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message, "account service: cancelled");
    EXPECT_EQ(peer->requests().size(), sent);
}

TEST_F(AccountCalls, AReplyThatBreaksOffIsAReadFailure) {
    // The body has 19 bytes but the peer breaks off early. Unlike the cut at the size limit this
    // is an error, with a prefix of its own instead of "account service: ".
    peer->play(
        routes(R"({"POST /auth/login": {"body": "{\"username\": \"ana\"}", "dropAfter": 5}})"));
    auto name = signIn("ana", "pw");
    ASSERT_FALSE(name);
    EXPECT_TRUE(name.error().message.starts_with("reading the reply: ")) << name.error().message;
}

TEST_F(AccountCalls, CallsShareOneConnection) {
    peer->play(routes(R"({"POST /auth/login": {"json": {"username": "ana"}}})"));
    for (int i = 0; i < 2; ++i) {
        auto name = signIn("ana", "pw");
        ASSERT_TRUE(name) << name.error().message;
    }
    auto reqs = peer->requests();
    ASSERT_EQ(reqs.size(), 2u);
    // The same recorded port on both requests is the sign that the second call reused the
    // connection of the first.
    EXPECT_EQ(reqs[0]["port"], reqs[1]["port"]);
}

TEST(ServiceConfig, FileThenEnvironmentOverTheDefaults) {
    testing::TempDir home;
    auto none = [](std::string_view) { return std::string(); };
    auto defaults = loadServiceConfig(home.path(), none);
    ASSERT_TRUE(defaults) << defaults.error().message;
    EXPECT_EQ(defaults->BaseURL, "https://127.0.0.1:8443/qzapis");
    EXPECT_EQ(defaults->Moderators.size(), 2u);
    EXPECT_FALSE(defaults->ModeratorsNamed);  // the service's answer decides
    EXPECT_EQ(defaults->CAFile, "");

    home.write("Quenmora-ZOLT/service.json",
               R"({"base_url": "https://panels.example.org/qzapis/", "ca_file": "/etc/ca.pem",
                   "moderators": [" Alice ", "BOB", ""], "other": 1})");
    auto file = loadServiceConfig(home.path(), none);
    ASSERT_TRUE(file) << file.error().message;
    EXPECT_EQ(file->BaseURL, "https://panels.example.org/qzapis");
    EXPECT_EQ(file->CAFile, "/etc/ca.pem");
    EXPECT_EQ(file->Moderators, (std::vector<std::string>{"alice", "bob"}));
    EXPECT_TRUE(file->ModeratorsNamed);

    auto env = [](std::string_view name) -> std::string {
        if (name == "QUENMORA_ZOLT_SERVICE_URL")
            return "http://127.0.0.1:9000/qzapis";
        if (name == "QUENMORA_ZOLT_MODERATORS")
            return "Carol, dave";
        return "";
    };
    auto both = loadServiceConfig(home.path(), env);
    ASSERT_TRUE(both) << both.error().message;
    EXPECT_EQ(both->BaseURL, "http://127.0.0.1:9000/qzapis");
    EXPECT_EQ(both->CAFile, "/etc/ca.pem");
    EXPECT_EQ(both->Moderators, (std::vector<std::string>{"carol", "dave"}));
    EXPECT_TRUE(both->ModeratorsNamed);
    home.write("Quenmora-ZOLT/service.json", "{}");
    EXPECT_TRUE(loadServiceConfig(home.path(), env)->ModeratorsNamed);

    // A file that is not understood is an error that names it; the built-in values stay.
    std::string path = home.write("Quenmora-ZOLT/service.json", R"({"base_url": 8443})");
    setServiceConfig({});
    auto broken = setupServiceConfig(home.path());
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().message,
              "service settings \"" + path + "\": \"base_url\" is not a string");
    EXPECT_EQ(serviceBaseURL(), "https://127.0.0.1:8443/qzapis");
}

TEST(ServiceConfig, RefusesWhatIsNotAUsableServiceURL) {
    // Plain http is refused for a named host, yet accepted below for the loopback address [::1]. A
    // query is refused even with https.
    for (std::string_view bad : {"http://panels.example.org/qzapis", "ftp://127.0.0.1/qzapis",
                                 "https://h/qzapis?x=1", "not a url", ""})
        EXPECT_FALSE(checkServiceBaseURL(bad)) << bad;
    // value_or turns a refusal into an empty string, so a failure shows as a mismatch instead of
    // an access to a missing value.
    EXPECT_EQ(checkServiceBaseURL("http://[::1]:8080/qzapis").value_or(""),
              "http://[::1]:8080/qzapis");
    // Covers a wrong type for each of two members, a top level that is not an object, and JSON
    // that breaks off.
    for (std::string_view bad : {R"({"base_url": 5})", R"({"moderators": "a,b"})", "[]", "{"})
        EXPECT_FALSE(decodeServiceConfig(bad)) << bad;
}

}  // namespace
}  // namespace zolt
