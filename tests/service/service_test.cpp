/*
 * Runs a Service end to end against a real database, once on SQLite and once on PostgreSQL, and
 * checks statuses, JSON bodies, headers, log lines and what is left on disk. SetUp gives a test
 * its own data folder and database, and make builds or rebuilds the Service over the same Store,
 * which is how tests change limits and imitate a restart. Requests go through call, which turns
 * the answer into a Reply; post, registerUser, upload and list are layers over it. Time is the
 * number in clock_, moved by hand, so expiries and throttles need no sleeping. Tests about threads
 * or locks use handleAsync and must wait for their callbacks, since these write to the test's
 * locals. Two plain tests cover picture headers and client addresses without a service.
 */
#include "service/service.h"

#include <gtest/gtest.h>
#include <soci/soci.h>
#include <soci/sqlite3/soci-sqlite3.h>
#include <sodium.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <set>

#include "../bundle/zip_builder.h"
#include "core/format.h"
#include "core/strings.h"
#include "log_capture.h"
#include "postgres_server.h"
#include "process.h"
#include "service/client_address.h"
#include "service/codec.h"
#include "service/intake.h"
#include "service/store.h"
#include "web/http_text.h"

namespace zolt::service {
namespace {

namespace json = boost::json;
using testing::file;
using testing::ZipEntry;

// A macro file that passes the panel check. The "broken macros" case further down leaves out the
// fileid and is refused for exactly that.
const std::string goodMacros =
    R"({"fileid":{"value":"abc"},"macro1":{"value":"a","description":"tap a"}})";

// The entries of a panel zip that the service accepts. The order is relied on: namedZip and the
// test of the conf's owner overwrite element 1, the conf file, so a new entry must not be put
// before it.
std::vector<ZipEntry> panelEntries(bool thumbnail = true) {
    std::vector<ZipEntry> e = {
        file("site/index.html", "<html></html>"),
        file(
            "site/site.conf",
            R"({"htmlname":"index.html","panelname":"Deck","gamename":"Racer","gameversion":"2","ssl":"enabled"})"),
        file("site/macros.json", goodMacros)};
    // These bytes are no real PNG: headerSize finds no size in them, as the "fake png" case shows.
    // The upload is still accepted, and the picture is served back byte for byte as image/png.
    if (thumbnail)
        e.push_back(file("site/thumbnail.png", "\x89PNG fake picture"));
    // Stored, not compressed, so that the zip spans several parts.
    ZipEntry filler = file("site/filler.bin", std::string(5000, 'f'));
    // With 5000 bytes stored as they are, the zip is longer than 5000 bytes, so parts of 1000
    // bytes make at least six of them.
    filler.store = true;
    e.push_back(filler);
    return e;
}

// Builds a zip in a temporary folder and reads it back into memory. Equal entries have to give
// equal bytes, because one test builds the same zip a second time and compares it with a download.
std::string zipBytes(const std::vector<ZipEntry>& entries) {
    testing::TempDir tmp;
    std::string path = tmp.path() + "/p.zip";
    testing::writeZip(path, entries);
    return testing::detail::readAll(path);
}

// An answer flattened for assertions, with the body in memory whether it came from memory or from
// a file. The lookups below return marker strings instead of throwing, so a wrong answer shows up
// as a failed comparison with a readable message.
struct Reply {
    int status = 0;
    // Null when the body is not JSON, as for a zip or a picture.
    json::value json;
    std::string body;
    // Looks a header up by its exact spelling. A header that was not sent gives an empty string,
    // and the catalog test uses that to check that a plain list carries no total.
    std::string header(std::string_view name) const {
        return headers.contains(std::string(name)) ? headers.at(std::string(name)) : "";
    }
    std::map<std::string, std::string> headers;
    // The explanation in a refusal. The marker stands for a missing or non-string member, and call
    // compares with it to insist that refusals explain themselves.
    std::string detail() const {
        if (json.is_object() && json.as_object().contains("detail") &&
            json.as_object().at("detail").is_string())
            return std::string(json.as_object().at("detail").get_string());
        return "<no detail>";
    }
    // A string member of the JSON body. The marker covers a body that is no object, a missing key
    // and a value of another type, so comparing with it also serves to check that a key is absent.
    std::string text(std::string_view key) const {
        if (!json.is_object() || !json.as_object().contains(key) ||
            !json.as_object().at(key).is_string())
            return "<missing>";
        return std::string(json.as_object().at(key).get_string());
    }
};

// One service on a fresh database of the test's backend, with a clock the test moves.
class ServiceTest : public ::testing::TestWithParam<std::string> {
  protected:
    // Opens the database named by the test parameter and builds a service with default settings.
    // Without a PostgreSQL server the test is skipped here, and googletest then does not run the
    // test body, which would otherwise use a null service_.
    void SetUp() override {
        std::string url;
        if (GetParam() == "postgresql") {
            std::string why;
            auto* pg = testing::PostgresServer::shared(&why);
            if (!pg)
                GTEST_SKIP() << why;
            // The server is shared between tests, so isolation comes from a new database for this
            // test, not from a new server.
            url = pg->newDatabase();
            ASSERT_FALSE(url.empty());
        } else {
            url = "sqlite:" + data_.path() + "/service.db";
        }
        auto store = Store::open(url, 4);
        ASSERT_TRUE(store) << store.error().message;
        store_ = *store;
        make({});
    }

    // Replaces the service by one with this configuration while the store, the data folder and the
    // clock stay. To the new service this is a restart: accounts, panels and unfinished uploads
    // are still there, while whatever the old one held in memory is gone.
    void make(ServiceConfig cfg) {
        // The old service has to be gone before the new one starts on the same folder and
        // database. Assigning the new pointer alone would build the second service while the first
        // still lived.
        service_.reset();
        cfg.dataDir = data_.path();
        // An empty list cannot be asked for, since it becomes Mod. Tests that want no reserved
        // name they care about pass another one, such as nobody.
        if (cfg.moderators.empty())
            cfg.moderators = {"Mod"};
        // The lowest cost libsodium permits. The tests hash many passwords, and a production cost
        // would make the run slow without checking more.
        cfg.hashCost = {crypto_pwhash_OPSLIMIT_MIN, crypto_pwhash_MEMLIMIT_MIN};
        // Reads the member at each call, so a change to clock_ counts from the next request on,
        // without rebuilding the service.
        cfg.now = [this] { return clock_; };
        service_ = std::make_unique<Service>(std::move(cfg), store_);
    }

    // Sends one request and waits for its answer. It also checks rules that hold for the requests
    // made through it: no 5xx status, and a detail text with every refusal. Tests that provoke a
    // 503 on purpose therefore call handle directly.
    Reply call(std::string method, std::string target, std::string body = {},
               std::string peer = "127.0.0.1") {
        WebReply r = service_->handle(
            {std::move(method), std::move(target), std::move(body), std::move(peer)});
        Reply out;
        out.status = r.status;
        // The map holds one value per name, so a header sent twice would keep its last value.
        for (auto& [k, v] : r.headers)
            out.headers[k] = v;
        // The body may be an open file instead of memory. pread takes an explicit offset and
        // leaves the descriptor's own position alone, and the comparison of lengths catches a file
        // shorter than the length announced.
        if (r.file) {
            std::string bytes(r.bodyLength(), '\0');
            EXPECT_EQ(::pread(r.file.get(), bytes.data(), bytes.size(), 0),
                      static_cast<ssize_t>(bytes.size()));
            out.body = bytes;
        } else {
            out.body = r.memory;
        }
        // A parse error is ignored on purpose: zips and pictures pass through here too, and for
        // them json simply stays null.
        json::error_code ec;
        out.json = json::parse(out.body, ec);
        // Whatever the request, the service never answers 5xx and every refusal explains
        // itself.
        EXPECT_LT(out.status, 500) << target << " " << out.body;
        if (out.status >= 400) {
            EXPECT_NE(out.detail(), "<no detail>") << target << " " << out.body;
        }
        return out;
    }
    // Prepends the API prefix, so tests write the path from /auth or /panels on. The body is sent
    // as serialized JSON.
    Reply post(std::string path, const json::object& body, std::string peer = "127.0.0.1") {
        return call("POST", "/qzapis" + path, json::serialize(body), std::move(peer));
    }
    // Registers with an address built from the name, so that accounts do not share one by
    // accident. upload and list sign in with the default password, so accounts used with them must
    // keep it.
    Reply registerUser(const std::string& name, const std::string& pw = "password1") {
        return post("/auth/register",
                    {{"username", name}, {"password", pw}, {"email", name + "@example.org"}});
    }

    // Uploads a zip in parts of `size` bytes; returns the last reply.
    Reply upload(const std::string& user, const std::string& zip, std::size_t size = 1000,
                 std::string filename = "my panel.zip") {
        // Rounds up, and sends one empty part for an empty zip, because an upload needs at least
        // one. For example 5300 bytes in parts of 1000 give (5300 + 999) / 1000 = 6 parts, the
        // last with 300 bytes.
        std::size_t parts = zip.empty() ? 1 : (zip.size() + size - 1) / size;
        // Empty for part 0, which asks the service to open a new upload. The id in that answer is
        // then sent with the later parts.
        std::string id;
        Reply r;
        for (std::size_t i = 0; i < parts; ++i) {
            r = post("/panels/upload/part",
                     {{"username", user},
                      {"password", "password1"},
                      {"filename", filename},
                      {"upload_id", id},
                      {"part", i},
                      {"parts", parts},
                      {"data", base64Encode(zip.substr(std::min(zip.size(), i * size), size))}});
            // Stops at the first refusal, so that callers get the refusal itself and not the
            // follow-up error of a later part.
            if (r.status != 200)
                return r;
            if (i == 0)
                id = r.text("upload_id");
        }
        return r;
    }
    // The live view is fetched without signing in, the other views by a signed-in request with the
    // default password. A body that is no array gives an empty list, after the status check has
    // already reported the failure.
    json::array list(const std::string& view, const std::string& user = "alice") {
        Reply r = view == "live"
                      ? call("GET", "/qzapis/panels")
                      : post("/panels/list",
                             {{"view", view}, {"username", user}, {"password", "password1"}});
        EXPECT_EQ(r.status, 200) << r.body;
        return r.json.is_array() ? r.json.as_array() : json::array{};
    }

    // Files in the SQLite backend's upload spool folder.
    int spooled() {
        // On PostgreSQL the folder does not exist: opening it sets ec, the loop does not run and
        // the count is 0. Checks that expect 0 therefore need no test of the backend, while checks
        // for other counts do.
        std::error_code ec;
        int n = 0;
        for (auto it =
                 std::filesystem::directory_iterator(data_.path() + "/service.db-uploads", ec);
             !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
            ++n;
        return n;
    }

    // Declared first and so destroyed last: the store and the service, which work inside this
    // folder, are gone before it is.
    testing::TempDir data_;
    std::shared_ptr<Store> store_;
    // Declared after store_, so it is destroyed before the test lets go of the store it uses.
    std::unique_ptr<Service> service_;
    // The present moment in seconds, as the service sees it. A fixed start keeps the waiting times
    // in the expected messages the same from run to run.
    std::int64_t clock_ = 1'800'000'000;
};

// Signing in works with any case of the name, but the answer gives the spelling used at
// registration: ALICE signs in and Alice comes back.
TEST_P(ServiceTest, RegisterSignInAndProfile) {
    EXPECT_EQ(registerUser("Alice").text("username"), "Alice");
    // Names are unique without regard to case.
    Reply dup = registerUser("alice");
    EXPECT_EQ(dup.status, 409);
    EXPECT_EQ(dup.detail(), "that user name is already taken");

    Reply in = post("/auth/login", {{"username", "ALICE"}, {"password", "password1"}});
    EXPECT_EQ(in.status, 200);
    EXPECT_EQ(in.text("username"), "Alice");
    // A wrong password and an unknown name must give the same text. If they differed, the answer
    // would tell whether an account exists.
    Reply wrong = post("/auth/login", {{"username", "alice"}, {"password", "password2"}});
    EXPECT_EQ(wrong.status, 401);
    EXPECT_EQ(wrong.detail(), "wrong user name or password");
    EXPECT_EQ(post("/auth/login", {{"username", "nobody"}, {"password", "password1"}}).detail(),
              "wrong user name or password");

    Reply up = post("/auth/profile/update", {{"username", "alice"},
                                             {"password", "password1"},
                                             {"first_name", "Al"},
                                             {"last_name", "Ice"},
                                             {"email", "al@example.org"},
                                             {"mobile", "+1 555"},
                                             {"preferred_org_code", "ABC"},
                                             {"preferred_org_name", "Alphabet Club"}});
    EXPECT_EQ(up.status, 200) << up.body;
    Reply prof = post("/auth/profile", {{"username", "alice"}, {"password", "password1"}});
    EXPECT_EQ(prof.text("username"), "Alice");
    EXPECT_EQ(prof.text("first_name"), "Al");
    EXPECT_EQ(prof.text("preferred_org_code"), "ABC");
    EXPECT_EQ(prof.text("preferred_org_name"), "Alphabet Club");
    EXPECT_EQ(prof.text("email"), "al@example.org");

    // Each case breaks one rule and keeps the rest valid, so the detail has to name that rule:
    // "al" has 2 characters where 3 are needed, and "short" has 5 where 8 are needed.
    struct Case {
        json::object body;
        std::string detail;
    } cases[] = {
        {{{"username", "al"}, {"password", "password1"}},
         "user name must be 3 to 32 characters long"},
        {{{"username", "a b c"}, {"password", "password1"}},
         "user name may contain only letters, digits, \".\", \"_\" and \"-\""},
        {{{"username", "-abc"}, {"password", "password1"}},
         "user name must start with a letter or a digit"},
        {{{"username", "bobby"}, {"password", "short"}},
         "password must be at least 8 characters long"},
        {{{"username", "bobby"}, {"password", "password1"}, {"email", "no-at-sign"}},
         "email is not a valid address"},
        {{{"username", "bobby"}, {"password", "password1"}, {"mobile", "1\n2"}},
         "mobile must not contain control characters"},
        {{{"username", "bobby"}}, "\"password\" is missing"},
        {{{"username", 7}, {"password", "password1"}}, "\"username\" must be a string"},
    };
    for (const Case& c : cases) {
        Reply r = post("/auth/register", c.body);
        EXPECT_EQ(r.status, 400) << json::serialize(c.body);
        EXPECT_EQ(r.detail(), c.detail);
    }
    // ABCD has four characters, one more than a code may have. The three-letter ABC was accepted
    // above.
    Reply org =
        post("/auth/profile/update",
             {{"username", "alice"}, {"password", "password1"}, {"preferred_org_code", "ABCD"}});
    EXPECT_EQ(org.status, 400);
    EXPECT_EQ(org.detail(), "organisation code must be 3 letters or digits");
}

// Moderators' names are reserved for the operator, whatever their case.
TEST_P(ServiceTest, ModeratorNamesAreTheOperatorsToGive) {
    // The reserved name is Mod, from the defaults in make, and three spellings of it are refused.
    // The comparison is of whole names: "moderate" begins with it and still registers at the end
    // of this test.
    for (std::string name : {"Mod", "mod", "MOD"}) {
        Reply r = registerUser(name);
        EXPECT_EQ(r.status, 409) << name;
        EXPECT_EQ(r.detail(), "that user name is reserved") << name;
    }
    // addAccount is the way past the reservation. The refused cases below show that it still
    // applies the rules for names, passwords and addresses and still rejects a name already taken
    // in another case.
    ASSERT_TRUE(addAccount(*service_, "Mod", "password1", "mod@example.org"));
    EXPECT_EQ(post("/auth/login", {{"username", "mod"}, {"password", "password1"}}).status, 200);
    struct Case {
        std::string name, password, email, detail;
    } refused[] = {
        {"MOD", "password1", "", "that user name is already taken"},
        {"x", "password1", "", "user name must be 3 to 32 characters long"},
        {"other", "short", "", "password must be at least 8 characters long"},
        {"other", "password1", "nope", "email is not a valid address"},
    };
    for (const Case& c : refused) {
        auto st = addAccount(*service_, c.name, c.password, c.email);
        ASSERT_FALSE(st) << c.name;
        EXPECT_EQ(st.error().message, c.detail);
    }
    // Other names register as before.
    EXPECT_EQ(registerUser("moderate").status, 200);
}

// Follows reset codes through their life: issue, single use, the limit on wrong attempts and
// expiry. The answers do not contain the code, so the test reads it from the log.
TEST_P(ServiceTest, ResetCodes) {
    registerUser("carol");
    // Goes through the captured messages in order and keeps the last match, so the newest code
    // wins. It returns an empty string when none was logged.
    auto codeFrom = [](const testing::LogCapture& log) {
        std::string code;
        std::regex re("reset code for carol: ([0-9]+)");
        for (const std::string& m : log.messages()) {
            std::smatch sm;
            if (std::regex_search(m, sm, re))
                code = sm[1];
        }
        return code;
    };
    auto reset = [&](const std::string& code, const std::string& pw) {
        return post("/auth/reset", {{"username", "carol"}, {"code", code}, {"password", pw}});
    };
    testing::LogCapture log;
    Reply known = post("/auth/forgot", {{"username", "carol"}});
    Reply unknown = post("/auth/forgot", {{"username", "nobody-here"}});
    EXPECT_EQ(known.status, 200);
    // The reply never tells whether the account exists.
    EXPECT_EQ(known.body, unknown.body);
    // Codes have eight digits. Stopping here keeps the later steps from running with an empty
    // code.
    std::string first = codeFrom(log);
    ASSERT_EQ(first.size(), 8u);

    // A new request replaces the old code.
    post("/auth/forgot", {{"username", "carol"}});
    std::string second = codeFrom(log);
    // The check runs just when the two codes differ. They can be equal: the next test shows that a
    // request 59 seconds after the last logs no new code, and here the clock has not moved at all.
    if (second != first) {
        EXPECT_EQ(reset(first, "newpassword1").detail(), "the reset code is wrong or has expired");
    }
    Reply ok = reset(second, "newpassword1");
    EXPECT_EQ(ok.status, 200) << ok.body;
    EXPECT_EQ(ok.text("username"), "carol");
    // Single use; the old password is gone, the new one works.
    EXPECT_EQ(reset(second, "newpassword2").status, 400);
    EXPECT_EQ(post("/auth/login", {{"username", "carol"}, {"password", "password1"}}).status, 401);
    EXPECT_EQ(post("/auth/login", {{"username", "carol"}, {"password", "newpassword1"}}).status,
              200);

    // Five wrong attempts kill a code.
    log.clear();
    post("/auth/forgot", {{"username", "carol"}});
    std::string third = codeFrom(log);
    // The guess must be wrong for certain. Should the real code be 00000000, the other constant is
    // sent instead.
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(reset(third == "00000000" ? "11111111" : "00000000", "newpassword3").status, 400);
    EXPECT_EQ(reset(third, "newpassword3").detail(), "the reset code is wrong or has expired");

    // A code lives 15 minutes.
    log.clear();
    clock_ += 3600;  // past the throttle's wait, too
    post("/auth/forgot", {{"username", "carol"}});
    std::string fourth = codeFrom(log);
    // 901 seconds, one more than the code's 15 minutes, while the account and its code are
    // otherwise untouched.
    clock_ += 15 * 60 + 1;
    EXPECT_EQ(reset(fourth, "newpassword4").status, 400);
    EXPECT_EQ(reset("", "newpassword4").status, 400);
}

// A stranger's request soon after the owner's keeps the owner's code, and the answer never
// waits for the account's lookup or write, so its time tells nothing either.
TEST_P(ServiceTest, ResetRequestsKeepAFreshCodeAndAnswerBeforeTheirWrite) {
    // Three requests at 0, 59 and 61 seconds: the first issues a code, the second keeps it because
    // it is less than a minute old, and the third issues another. The answer is 200 each time, so
    // it does not show which of these happened.
    registerUser("ivan");
    testing::LogCapture log;
    // Collects the codes logged for this account in order, so the number of entries is the number
    // of codes issued.
    auto codes = [&] {
        std::vector<std::string> out;
        std::regex re("reset code for ivan: ([0-9]+)");
        for (const std::string& m : log.messages()) {
            std::smatch sm;
            if (std::regex_search(m, sm, re))
                out.push_back(sm[1]);
        }
        return out;
    };
    EXPECT_EQ(post("/auth/forgot", {{"username", "ivan"}}).status, 200);
    clock_ += 59;
    EXPECT_EQ(post("/auth/forgot", {{"username", "ivan"}}).status, 200);
    ASSERT_EQ(codes().size(), 1u);
    clock_ += 2;
    EXPECT_EQ(post("/auth/forgot", {{"username", "ivan"}}).status, 200);
    ASSERT_EQ(codes().size(), 2u);
    // Issuing the second code ends the first. Random digits may by chance come out the same twice,
    // and then the first code still works, hence the expected status depends on the comparison.
    EXPECT_EQ(post("/auth/reset",
                   {{"username", "ivan"}, {"code", codes()[0]}, {"password", "newpassword1"}})
                  .status,
              codes()[0] == codes()[1] ? 200 : 400);

    if (GetParam() != "sqlite")
        return;
    // With the database locked, both answers still arrive, alike.
    std::mutex mu;
    std::condition_variable cv;
    std::vector<WebReply> replies;
    // A second connection to the same file, outside the store. BEGIN IMMEDIATE takes SQLite's
    // write lock at once, and the service cannot write until the COMMIT below.
    soci::session other(soci::sqlite3, "db=" + data_.path() + "/service.db");
    other << "BEGIN IMMEDIATE";
    for (std::string name : {"ivan", "nobody-at-all"})
        service_->handleAsync({"POST", "/qzapis/auth/forgot",
                               json::serialize(json::object{{"username", name}}), "10.2.2.2"},
                              [&](WebReply r) {
                                  std::lock_guard lock(mu);
                                  replies.push_back(std::move(r));
                                  cv.notify_all();
                              });
    {
        // The wait ends with the lock still held by the other connection, so neither answer can
        // have depended on a write. Waiting for both also matters because the callbacks refer to
        // locals of this test.
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return replies.size() == 2; });
        EXPECT_EQ(replies[0].status, 200);
        EXPECT_EQ(replies[0].memory, replies[1].memory);
    }
    other << "COMMIT";
}

// The sign-in dialog asks for "user name or email": a reset may name the account by an
// address that exactly one account has.
TEST_P(ServiceTest, AResetMayNameTheAccountByItsEmail) {
    // frank has an address of his own, while gina and hank share one that differs just in its
    // first letter's case. Addresses are compared without regard to case, so the last two count as
    // the same.
    registerUser("frank");
    post("/auth/register",
         {{"username", "gina"}, {"password", "password1"}, {"email", "shared@example.org"}});
    post("/auth/register",
         {{"username", "hank"}, {"password", "password1"}, {"email", "Shared@example.org"}});
    testing::LogCapture log;
    auto codesFor = [&](const std::string& who) {
        std::vector<std::string> codes;
        std::regex re("reset code for " + who + ": ([0-9]+)");
        for (const std::string& m : log.messages()) {
            std::smatch sm;
            if (std::regex_search(m, sm, re))
                codes.push_back(sm[1]);
        }
        return codes;
    };
    // The surrounding spaces and the capitals are ignored when the address is looked up, as typed
    // input often has them.
    EXPECT_EQ(post("/auth/forgot", {{"username", " FRANK@example.org "}}).status, 200);
    auto codes = codesFor("frank");
    ASSERT_EQ(codes.size(), 1u);
    // The second step may name the account by its address as well. The answer then gives the
    // account's name, which is what the client needs for signing in afterwards.
    Reply ok =
        post("/auth/reset",
             {{"username", "frank@example.org"}, {"code", codes[0]}, {"password", "newpassword1"}});
    EXPECT_EQ(ok.status, 200) << ok.body;
    EXPECT_EQ(ok.text("username"), "frank");
    EXPECT_EQ(post("/auth/login", {{"username", "frank"}, {"password", "newpassword1"}}).status,
              200);

    // An address two accounts share names neither.
    EXPECT_EQ(post("/auth/forgot", {{"username", "shared@example.org"}}).status, 200);
    EXPECT_TRUE(codesFor("gina").empty());
    EXPECT_TRUE(codesFor("hank").empty());
}

TEST_P(ServiceTest, FailedSignInsAreThrottledPerAccountAndAddress) {
    // Walks through the delays for one account: five failures are free, the sixth sets a wait of 1
    // second, and the next failure after that wait sets one of 2 seconds.
    registerUser("dave");
    auto login = [&](const std::string& pw, const std::string& peer = "10.0.0.1") {
        return post("/auth/login", {{"username", "dave"}, {"password", pw}}, peer);
    };
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(login("badpassword").status, 401);
    EXPECT_EQ(login("badpassword").status, 401);  // the sixth failure starts the delays
    // The password is right and the answer is still 429: during the wait attempts are turned away
    // unchecked, so a guess learns nothing from being correct.
    Reply held = login("password1");
    EXPECT_EQ(held.status, 429);
    EXPECT_EQ(held.detail(), "too many failed sign-ins; try again in 1 seconds");
    // Held for every address, since the account is the one under attack.
    EXPECT_EQ(login("password1", "10.9.9.9").status, 429);
    clock_ += 1;
    EXPECT_EQ(login("badpassword").status, 401);
    EXPECT_EQ(login("password1").status, 429);  // now two seconds
    clock_ += 2;
    EXPECT_EQ(login("password1").status, 200);
    // A success clears the account's count.
    EXPECT_EQ(login("badpassword").status, 401);
    EXPECT_EQ(login("password1").status, 200);

    // One address failing on many accounts is held too.
    for (int i = 0; i < 21; ++i)
        post("/auth/login", {{"username", "ghost" + std::to_string(i)}, {"password", "x"}},
             "10.6.6.6");
    EXPECT_EQ(login("password1", "10.6.6.6").status, 429);
    // The account itself is not held, as the same sign-in from an address without failures shows.
    // The hold belongs to 10.6.6.6.
    EXPECT_EQ(login("password1", "10.7.7.7").status, 200);
}

// Guesses sent all at once: each is counted before its password or code is checked, so no
// more than the free ones and the one that starts the delays get checked.
TEST_P(ServiceTest, ParallelGuessesGetNoMoreChecksThanSequentialOnes) {
    // A failure counted after the check would let a burst through, since many guesses would be
    // checked before the first result was recorded. The test therefore sends 60 at once and counts
    // how many got as far as a check.
    registerUser("erin");
    // Gives the account an open code, so that the reset guesses are compared with a real one.
    post("/auth/forgot", {{"username", "erin"}});
    struct Case {
        std::string path, body;
        int checked;  // the status of a guess that was checked
    } cases[] = {
        {"/qzapis/auth/login", R"({"username":"erin","password":"wrongpassword"})", 401},
        {"/qzapis/auth/reset",
         R"({"username":"erin","code":"not-a-code","password":"newpassword1"})", 400},
    };
    for (const Case& c : cases) {
        clock_ += 2 * 3600;  // the last case's counts are forgotten
        std::mutex mu;
        std::condition_variable cv;
        std::map<int, int> statuses;
        const int guesses = 60;
        for (int i = 0; i < guesses; ++i)
            service_->handleAsync({"POST", c.path, c.body, "10.1.1.1"}, [&](WebReply r) {
                // The count and the notification happen under the lock. Otherwise the waiting
                // thread could see the last count, leave the loop body and destroy cv before
                // notify_all had run on it.
                std::lock_guard lock(mu);
                ++statuses[r.status];
                cv.notify_all();
            });
        std::unique_lock lock(mu);
        // Adds up the answers of every status, because how they divide is just what is tested
        // below. No callback may still be pending when the locals go out of scope.
        cv.wait(lock, [&] {
            int n = 0;
            for (auto& [k, v] : statuses)
                n += v;
            return n == guesses;
        });
        // Five free guesses and the one that starts the delays make 6 checked, and the other 54
        // are refused with 429. The numbers are the same as for guesses sent one after another.
        EXPECT_EQ(statuses[c.checked], 6) << c.path;
        EXPECT_EQ(statuses[429], guesses - 6) << c.path;
    }
    // A held-back attempt is answered at once, on the caller's thread, without a worker.
    std::optional<WebReply> held;
    service_->handleAsync(
        {"POST", "/qzapis/auth/login", R"({"username":"erin","password":"x"})", "10.1.1.1"},
        [&](WebReply r) { held = std::move(r); });
    // The callback has to have run before handleAsync returned. Reading held without a lock is
    // sound for that reason alone.
    ASSERT_TRUE(held);
    EXPECT_EQ(held->status, 429);
    // A right password after the burst waits like any other attempt.
    EXPECT_EQ(
        post("/auth/login", {{"username", "erin"}, {"password", "password1"}}, "10.1.1.2").status,
        429);
}

// The allowance is a budget that refills steadily, not a counter reset on the hour: with 3 per
// hour one request comes back every 3600 / 3 = 1200 seconds, with 2 per hour every 1800.
TEST_P(ServiceTest, RegistrationsAndResetRequestsAreLimitedPerAddress) {
    ServiceConfig cfg;
    cfg.registrationsPerHour = 3;
    cfg.resetsPerHour = 2;
    make(cfg);
    // This registration uses one of the address's three, which is why the burst in the "register"
    // case below is 2.
    ASSERT_EQ(registerUser("known").status, 200);  // the first of 127.0.0.1's three
    struct Case {
        std::string what;
        int burst;
        std::function<Reply(int, const std::string&)> send;
        std::string detail, wait;
    } cases[] = {
        {"register", 2,
         [&](int i, const std::string& peer) {
             // Builds a name from the last digit of the address and the index, for example user10
             // and user11 for the burst and user720 for the other address. The names differ, so a
             // refusal cannot come from a name already taken.
             return post(
                 "/auth/register",
                 {{"username", fmt::format("user{}{}", peer.back(), i)}, {"password", "password1"}},
                 peer);
         },
         "too many registrations from this address; try again in 1200 seconds", "1200"},
        {"forgot", 2,
         [&](int i, const std::string& peer) {
             // Known and unknown accounts count alike.
             return post("/auth/forgot", {{"username", i % 2 ? "known" : "nobody"}}, peer);
         },
         "too many password reset requests from this address; try again in 1800 seconds", "1800"},
    };
    const std::int64_t start = clock_;
    for (const Case& c : cases) {
        // Puts the clock back, so both cases are measured from the same moment. The two allowances
        // are counted apart: the registrations of the first case do not reduce the reset requests
        // of the second.
        clock_ = start;
        // Malformed requests are refused before they count.
        for (int i = 0; i < 5; ++i)
            EXPECT_EQ(post("/auth/" + c.what, {{"username", 5}}).status, 400) << c.what;
        for (int i = 0; i < c.burst; ++i)
            EXPECT_EQ(c.send(i, "127.0.0.1").status, 200) << c.what << " " << i;
        // One request beyond the burst at the same second. The detail and the Retry-After header
        // have to agree on the wait.
        Reply over = c.send(10, "127.0.0.1");
        EXPECT_EQ(over.status, 429) << c.what;
        EXPECT_EQ(over.detail(), c.detail);
        EXPECT_EQ(over.header("Retry-After"), c.wait);
        // Another address has its own allowance; the first earns one back in time.
        EXPECT_EQ(c.send(20, "192.0.2.7").status, 200) << c.what;
        // One second short of the wait the request is still refused, and at the full wait exactly
        // one is let through. The one after it is refused again, so waiting gives back a single
        // request and not the whole burst.
        clock_ += std::stoll(c.wait) - 1;
        EXPECT_EQ(c.send(30, "127.0.0.1").status, 429) << c.what;
        clock_ += 1;
        EXPECT_EQ(c.send(31, "127.0.0.1").status, 200) << c.what;
        EXPECT_EQ(c.send(32, "127.0.0.1").status, 429) << c.what;
    }
}

TEST_P(ServiceTest, InstancesOnOneDatabaseShareTheThrottlesAndLimits) {
    ServiceConfig cfg;
    cfg.registrationsPerHour = 3;
    cfg.sharedLimits = true;  // PostgreSQL shares them anyway
    make(cfg);
    ServiceConfig other;
    // make holds a single service, so the second is built by hand. It needs the same clock, hash
    // cost and limits as the first, and it shares the store, which is how the two can know of each
    // other's counts.
    other.dataDir = data_.path();
    other.moderators = {"mod"};
    other.hashCost = {crypto_pwhash_OPSLIMIT_MIN, crypto_pwhash_MEMLIMIT_MIN};
    other.now = [this] { return clock_; };
    other.registrationsPerHour = 3;
    other.sharedLimits = true;
    Service second(other, store_);
    // Requests alternate between the instances, as a round-robin balancer sends them.
    int n = 0;
    // Even calls go to the first service and odd ones to the second. For the second just the
    // status is copied into the Reply, so callers here must not look at its body.
    auto send = [&](const std::string& path, const json::object& body, const std::string& peer) {
        if (n++ % 2 == 0)
            return post(path, body, peer);
        WebReply r = second.handle({"POST", "/qzapis" + path, json::serialize(body), peer});
        Reply out;
        out.status = r.status;
        return out;
    };
    // The calls go to first, second, first, and the fourth registration goes to the second. That
    // service has seen just one itself, so its refusal proves that the count is shared.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(
            send("/auth/register",
                 {{"username", fmt::format("user{}", i)}, {"password", "password1"}}, "10.0.0.1")
                .status,
            200);
    EXPECT_EQ(send("/auth/register", {{"username", "user9"}, {"password", "password1"}}, "10.0.0.1")
                  .status,
              429);
    // Three failures land on each service, too few for a delay if counted separately. Together
    // they are the six that start the wait of one second, and both services then refuse the right
    // password, even from another address.
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(
            send("/auth/login", {{"username", "user0"}, {"password", "wrongpass"}}, "10.0.0.2")
                .status,
            401);
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(
            send("/auth/login", {{"username", "user0"}, {"password", "password1"}}, "10.0.0.3")
                .status,
            429);
    clock_ += 1;
    EXPECT_EQ(
        send("/auth/login", {{"username", "user0"}, {"password", "password1"}}, "10.0.0.3").status,
        200);
    // The success on one instance cleared the count for both.
    for (int i = 0; i < 5; ++i)
        send("/auth/login", {{"username", "user0"}, {"password", "wrongpass"}}, "10.0.0.2");
    EXPECT_EQ(
        send("/auth/login", {{"username", "user0"}, {"password", "password1"}}, "10.0.0.3").status,
        200);
}

TEST_P(ServiceTest, VerifiedCredentialsAreCachedUntilThePasswordChanges) {
    // Clients send the password with each request, and hashing it each time would be costly by
    // design. The test counts runs of the hash function: twenty requests with the right password
    // add exactly one.
    registerUser("erin");
    std::uint64_t before = service_->passwords().runs();
    for (int i = 0; i < 20; ++i)
        ASSERT_EQ(post("/auth/profile", {{"username", "erin"}, {"password", "password1"}}).status,
                  200);
    // The first of the twenty pays for the hash and the other nineteen are answered from the
    // cache.
    EXPECT_EQ(service_->passwords().runs() - before, 1u);
    // A wrong password is never served from the cache.
    EXPECT_EQ(post("/auth/profile", {{"username", "erin"}, {"password", "password2"}}).status, 401);

    testing::LogCapture log;
    post("/auth/forgot", {{"username", "erin"}});
    std::string code;
    // The prefix "reset code for erin: " has 21 characters, so the rest of the message from there
    // on is the code.
    for (auto& m : log.messages())
        if (m.starts_with("reset code for erin: "))
            code = m.substr(21);
    ASSERT_EQ(post("/auth/reset", {{"username", "erin"}, {"code", code}, {"password", "password9"}})
                  .status,
              200);
    // The old password was in the cache and must stop working the moment it is changed. A cached
    // entry that outlived the reset would still let it in.
    EXPECT_EQ(post("/auth/profile", {{"username", "erin"}, {"password", "password1"}}).status, 401);
    EXPECT_EQ(post("/auth/profile", {{"username", "erin"}, {"password", "password9"}}).status, 200);
}

TEST_P(ServiceTest, BadInputGetsADetailedRefusal) {
    // frank exists so that requests with his password get past the sign-in and reach the check
    // that the case is about.
    registerUser("frank");
    // The cases also pin the order of checks. A vote of "maybe" on an unknown panel gives 400 and
    // "approve" gives 404, so the value is checked before the panel is looked up. Of the two
    // base64 cases, "abc" lacks its padding and "YW-_" uses the URL alphabet. The large "parts"
    // value is 2^64 - 1, beyond a signed 64-bit integer.
    struct Case {
        std::string method, target, body;
        int status;
        std::string detail;
    } cases[] = {
        {"POST", "/qzapis/auth/login", "{", 400, "request body is not valid JSON"},
        {"POST", "/qzapis/auth/login", "", 400, "request body is not valid JSON"},
        {"POST", "/qzapis/auth/login", "[1,2]", 400, "request body must be a JSON object"},
        {"POST", "/qzapis/auth/login", R"({"username":"frank","password":["x"]})", 400,
         "\"password\" must be a string"},
        {"POST", "/qzapis/auth/login", R"({"username":"frank\u0000","password":"x"})", 400,
         "\"username\" must not contain NUL characters"},
        {"POST", "/qzapis/auth/login", "{\"username\":\"\xff\"}", 400,
         "request body is not valid JSON"},
        {"POST", "/qzapis/auth/login", std::string(20000, ' '), 413, "request body is too large"},
        {"GET", "/qzapis/auth/login", "", 405, "method not allowed"},
        {"DELETE", "/qzapis/panels", "", 405, "method not allowed"},
        {"GET", "/qzapis/nothing/here", "", 404, "not found"},
        {"GET", "/elsewhere", "", 404, "not found"},
        {"GET", "/qzapisx", "", 404, "not found"},
        {"GET", "/qzapis/panels/%zz/conf", "", 400, "the path is not properly escaped"},
        {"GET", "/qzapis/panels/%4/conf", "", 400, "the path is not properly escaped"},
        {"GET", "/qzapis/panels/none.zip/conf", "", 404, "no such panel"},
        {"POST", "/qzapis/panels/list",
         R"({"username":"frank","password":"password1","view":"mine"})", 400,
         "view must be live, all, reviewing or personal"},
        {"POST", "/qzapis/panels/list", R"({"username":"frank","password":"password1","view":1})",
         400, "\"view\" must be a string"},
        {"POST", "/qzapis/panels/x.zip/vote",
         R"({"username":"frank","password":"password1","vote":"maybe"})", 400,
         "\"vote\" must be approve, reject, elevate or delete"},
        {"POST", "/qzapis/panels/x.zip/vote",
         R"({"username":"frank","password":"password1","vote":"approve"})", 404, "no such panel"},
        {"POST", "/qzapis/panels/upload/part",
         R"({"username":"frank","password":"password1","filename":"a.zip","upload_id":"","part":1.5,"parts":2,"data":""})",
         400, "\"part\" must be an integer"},
        {"POST", "/qzapis/panels/upload/part",
         R"({"username":"frank","password":"password1","filename":"a.zip","upload_id":"","part":0,"parts":18446744073709551615,"data":""})",
         400, "\"parts\" is out of range"},
        {"POST", "/qzapis/panels/upload/part",
         R"({"username":"frank","password":"password1","filename":"a.zip","upload_id":"","part":0,"parts":1,"data":"abc"})",
         400, "\"data\" is not standard base64"},
        {"POST", "/qzapis/panels/upload/part",
         R"({"username":"frank","password":"password1","filename":"a.zip","upload_id":"","part":0,"parts":1,"data":"YW-_"})",
         400, "\"data\" is not standard base64"},
        {"POST", "/qzapis/panels/upload/part",
         R"({"username":"frank","password":"password1","filename":"../a.zip","upload_id":"","part":0,"parts":1,"data":""})",
         400, "\"filename\" must not contain a folder"},
        {"POST", "/qzapis/panels/upload/part",
         R"({"username":"frank","password":"password1","filename":"a.tar","upload_id":"","part":0,"parts":1,"data":""})",
         400, "\"filename\" must end in .zip"},
        {"POST", "/qzapis/panels/upload/part",
         R"({"username":"frank","password":"password1","filename":"a.zip","upload_id":"","part":1,"parts":2,"data":""})",
         400, "\"upload_id\" is missing; only part 0 opens an upload"},
        {"POST", "/qzapis/panels/upload/part",
         R"({"username":"frank","password":"password1","filename":"a.zip","upload_id":"","part":2,"parts":2,"data":""})",
         400, "\"part\" must be from 0 to \"parts\" - 1"},
        {"POST", "/qzapis/panels/upload/part",
         R"({"username":"frank","password":"password1","filename":"a.zip","upload_id":"short","part":1,"parts":2,"data":""})",
         404, "no such upload, or it has expired"},
        {"POST", "/qzapis/panels/upload/part",
         R"({"username":"frank","password":"password1","filename":"a.zip","upload_id":"","part":0,"parts":0,"data":""})",
         400, "\"parts\" must be from 1 to 10000000"},
    };
    for (const Case& c : cases) {
        Reply r = call(c.method, c.target, c.body);
        // Prints at most 80 characters of the body, because one case sends 20000 blanks.
        EXPECT_EQ(r.status, c.status) << c.method << " " << c.target << " " << c.body.substr(0, 80);
        EXPECT_EQ(r.detail(), c.detail) << c.target << " " << c.body.substr(0, 80);
    }
}

TEST_P(ServiceTest, UploadInPartsThenCatalogViews) {
    registerUser("alice");
    registerUser("bob");
    std::string zip = zipBytes(panelEntries());
    // The steps below cut out parts 1 and 2 by hand, so the zip has to reach into a third part.
    ASSERT_GT(zip.size(), 2000u);

    // Part order, matching members and the owner of the upload are enforced.
    auto part = [&](const std::string& user, const std::string& id, std::int64_t i, std::int64_t n,
                    const std::string& name, const std::string& data) {
        // Sends one part with each field under the caller's control, which the upload helper does
        // not allow. It is used for wrong orders, wrong members and a wrong owner.
        return post("/panels/upload/part", {{"username", user},
                                            {"password", "password1"},
                                            {"filename", name},
                                            {"upload_id", id},
                                            {"part", i},
                                            {"parts", n},
                                            {"data", base64Encode(data)}});
    };
    std::size_t size = 1000;
    std::int64_t n = static_cast<std::int64_t>((zip.size() + size - 1) / size);
    Reply first = part("alice", "", 0, n, "deck.zip", zip.substr(0, size));
    ASSERT_EQ(first.status, 200) << first.body;
    std::string id = first.text("upload_id");
    EXPECT_EQ(id.size(), 32u);
    // These four refusals must leave the upload as it was. The loop below goes on with part 1
    // under the same id, and fails if one of them had advanced or ended it.
    EXPECT_EQ(part("alice", id, 2, n, "deck.zip", zip.substr(2 * size, size)).detail(),
              "expected part 1 of the upload, not part 2");
    EXPECT_EQ(part("alice", id, 1, n + 1, "deck.zip", zip.substr(size, size)).status, 400);
    EXPECT_EQ(part("alice", id, 1, n, "other.zip", zip.substr(size, size)).detail(),
              "\"parts\" and \"filename\" must be those of the upload's first part");
    EXPECT_EQ(part("bob", id, 1, n, "deck.zip", zip.substr(size, size)).detail(),
              "no such upload, or it has expired");
    Reply last;
    for (std::int64_t i = 1; i < n; ++i) {
        last = part("alice", id, i, n, "deck.zip", zip.substr(i * size, size));
        ASSERT_EQ(last.status, 200) << last.body;
        // Parts before the last are acknowledged without a file name. The panel gets its name when
        // the zip is complete and has been checked.
        if (i + 1 < n) {
            EXPECT_EQ(last.text("fileid"), "<missing>");
        }
    }
    EXPECT_EQ(last.text("fileid"), "deck.zip");
    EXPECT_EQ(last.text("status"), "reviewing");
    // The same file name again gets a name of its own.
    EXPECT_EQ(upload("alice", zip, 4000, "deck.zip").text("fileid"), "deck-2.zip");
    // Characters that are not kept in a panel's name become dashes. In "Bob's Deck!" these are the
    // apostrophe, the blank and the exclamation mark, which gives "Bob-s-Deck-".
    EXPECT_EQ(upload("bob", zip, 100000, "Bob's Deck!.zip").text("fileid"), "Bob-s-Deck-.zip");

    EXPECT_TRUE(list("live").empty());
    json::array all = list("all");
    // Two panels of alice and one of bob, in the order of upload. They are in the "all" view but
    // not in the live one, since nobody has voted yet.
    ASSERT_EQ(all.size(), 3u);
    const json::object& item = all[0].as_object();
    EXPECT_EQ(item.at("zip_filename"), "deck.zip");
    EXPECT_EQ(item.at("username"), "alice");
    EXPECT_EQ(item.at("panelname"), "Deck");
    EXPECT_EQ(item.at("gamename"), "Racer");
    EXPECT_EQ(item.at("gameversion"), "2");
    EXPECT_EQ(item.at("status"), "reviewing");
    EXPECT_EQ(item.at("approvals"), 0);
    EXPECT_EQ(item.at("rejects"), 0);
    EXPECT_EQ(list("reviewing").size(), 3u);
    EXPECT_EQ(list("personal", "bob").size(), 1u);
    EXPECT_EQ(list("personal", "alice").size(), 2u);

    Reply conf = call("GET", "/qzapis/panels/deck.zip/conf");
    EXPECT_EQ(conf.status, 200);
    EXPECT_EQ(conf.text("ssl"), "enabled");
    EXPECT_EQ(conf.text("htmlname"), "index.html");
    // Asks for "Deck.zip" although the panel is stored as "deck.zip": panel names are found
    // without regard to case.
    Reply thumb = call("GET", "/qzapis/panels/Deck.zip/thumbnail");
    EXPECT_EQ(thumb.status, 200);
    EXPECT_EQ(thumb.body, "\x89PNG fake picture");
    EXPECT_EQ(thumb.header("Content-Type"), "image/png");
    Reply down = call("GET", "/qzapis/panels/Bob-s-Deck-.zip/download");
    EXPECT_EQ(down.status, 200);
    EXPECT_EQ(down.header("Content-Type"), "application/zip");
    EXPECT_EQ(down.body, zip);
    // From the instance's download cache the second time, byte for byte.
    EXPECT_EQ(call("GET", "/qzapis/panels/Bob-s-Deck-.zip/download").body, zip);

    // A zip without a picture is a complete panel. Just its thumbnail address answers 404, with a
    // text that tells this apart from an unknown panel.
    std::string bare = zipBytes(panelEntries(false));
    EXPECT_EQ(upload("bob", bare, 100000, "bare.zip").status, 200);
    Reply none = call("GET", "/qzapis/panels/bare.zip/thumbnail");
    EXPECT_EQ(none.status, 404);
    EXPECT_EQ(none.detail(), "this panel has no thumbnail");
}

TEST_P(ServiceTest, UploadsAreCheckedLimitedAndExpire) {
    registerUser("alice");
    // The detail is compared as a prefix, because some refusals go on with text from the zip
    // reader.
    struct Case {
        std::string name;
        std::string zip;
        std::string detail;
    } cases[] = {
        {"not a zip", "just some text", "panel zip was refused: "},
        {"no conf", zipBytes({file("site/index.html", "x"), file("site/macros.json", goodMacros)}),
         "panel zip was refused: expected one .conf file in site, found 0"},
        {"two roots", zipBytes({file("a/x.conf", "{}"), file("b/y.conf", "{}")}),
         "panel zip was refused: zip must contain a single root folder, found 2 folders and 0 "
         "files"},
        {"escaping entry", zipBytes({file("site/../../evil.txt", "x")}),
         "panel zip was refused: zip entry"},
        {"broken macros",
         zipBytes({file("site/index.html", "x"),
                   file("site/a.conf", R"({"htmlname":"index.html"})"),
                   file("site/macros.json", R"({"macro1":{"value":"a"}})")}),
         "panel zip was refused: macro file has no fileid"},
    };
    for (const Case& c : cases) {
        // In one part, and in several (whose chunks may be stored before the check ends).
        for (std::size_t size : {std::size_t{100000}, std::size_t{60}}) {
            // At 60 bytes a part the zips need several parts, while the 14 bytes of plain text fit
            // into one at either size. The result must be the same both ways, as the check looks
            // at the zip as a whole.
            Reply r = upload("alice", c.zip, size, "bad.zip");
            EXPECT_EQ(r.status, 422) << c.name << " " << size;
            EXPECT_TRUE(r.detail().starts_with(c.detail)) << c.name << ": " << r.detail();
        }
    }
    // No bytes at all are still sent as one empty part. The refusal comes from the zip check, not
    // from the rules for parts.
    EXPECT_EQ(upload("alice", "", 1000, "empty.zip").status, 422);
    EXPECT_TRUE(list("all").empty());
    // Starts at -1, so a query that filled in nothing cannot pass for an empty table.
    long long chunks = -1;
    ASSERT_TRUE(store_->transact(
        [&](soci::session& s) { s << "SELECT COUNT(*) FROM panel_chunks", soci::into(chunks); }));
    EXPECT_EQ(chunks, 0);  // a refused zip leaves nothing stored

    // An unfinished upload expires an hour after its last part.
    std::string zip = zipBytes(panelEntries());
    Reply first = post("/panels/upload/part", {{"username", "alice"},
                                               {"password", "password1"},
                                               {"filename", "slow.zip"},
                                               {"upload_id", ""},
                                               {"part", 0},
                                               {"parts", 2},
                                               {"data", base64Encode(zip.substr(0, 1000))}});
    ASSERT_EQ(first.status, 200);
    // One second more than the hour an unfinished upload may rest. The second part is otherwise
    // correct, so the refusal can come from the expiry alone.
    clock_ += 3601;
    Reply late = post("/panels/upload/part", {{"username", "alice"},
                                              {"password", "password1"},
                                              {"filename", "slow.zip"},
                                              {"upload_id", first.text("upload_id")},
                                              {"part", 1},
                                              {"parts", 2},
                                              {"data", base64Encode(zip.substr(1000))}});
    EXPECT_EQ(late.status, 404);
    EXPECT_EQ(late.detail(), "no such upload, or it has expired");

    // A starting service removes spool files that no upload names and no part touched for
    // an hour, and keeps fresh ones (a part may be on its way in another process).
    const std::string spool = data_.path() + "/service.db-uploads/";
    // Two stray files whose names are 32 characters long, like an upload id. One is dated back two
    // hours and must go at the next start; the other is fresh and must stay.
    if (GetParam() == "sqlite") {
        std::ofstream(spool + std::string(32, 'a')) << "left behind";
        std::ofstream(spool + std::string(32, 'b')) << "on its way";
        std::filesystem::last_write_time(
            spool + std::string(32, 'a'),
            std::filesystem::file_time_type::clock::now() - std::chrono::hours(2));
    }
    // The size limit holds across parts.
    ServiceConfig small;
    // With parts of 1000 bytes the first fits and the second would make 2000, more than 1500. The
    // refusal thus comes in the middle of the upload, before the whole zip has arrived.
    small.maxZip = 1500;
    make(small);
    if (GetParam() == "sqlite") {
        // The one file left is the fresh stray. This also shows that the file of the expired
        // upload "slow.zip" was removed. The stray is then deleted by hand, so that the last check
        // of this test counts just the uploads below.
        EXPECT_EQ(spooled(), 1);
        std::filesystem::remove(spool + std::string(32, 'b'));
    }
    Reply big = upload("alice", zip, 1000, "big.zip");
    EXPECT_EQ(big.status, 413);
    EXPECT_EQ(big.detail(), "panel zip is larger than 1500 bytes");
    EXPECT_EQ(upload("alice", zip, 100000, "big.zip").status, 413);

    // Refused, expired and oversized uploads leave no part behind.
    EXPECT_EQ(spooled(), 0);
}

// Four bytes, highest first, as PNG stores its numbers. 5600 is 0x15E0 and becomes 00 00 15 E0.
std::string be32(std::uint32_t v) {
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
            static_cast<char>(v)};
}
// The low 16 bits with the lower byte first, as GIF and BMP store them. 300 is 0x012C and becomes
// 2C 01. Higher bits are dropped, which bmpHeader uses to take a number apart.
std::string le16(std::uint32_t v) {
    return {static_cast<char>(v), static_cast<char>(v >> 8)};
}
// The first bytes of a picture of this size in each format a reader recognises by content.
std::string pngHeader(std::uint32_t w, std::uint32_t h) {
    // The lengths are given because the literals contain zero bytes, at which a plain C string
    // would end. The width begins at byte 16 and the height at byte 20, so the "cut png" case,
    // with its first 20 bytes, has a width but no height.
    return std::string("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR", 16) + be32(w) + be32(h) +
           std::string("\x08\x06\0\0\0", 5);
}
std::string gifHeader(std::uint32_t w, std::uint32_t h) {
    return "GIF89a" + le16(w) + le16(h) + std::string("\0\0\0", 3);
}
std::string jpegHeader(std::uint32_t w, std::uint32_t h) {
    // SOI, an APP0 segment, then a baseline frame header.
    std::string app0 = std::string("\xFF\xE0\0\x10JFIF\0\x01\x01\0\0\x01\0\x01\0\0", 18);
    // A frame header gives the height before the width, unlike the other formats here. It begins
    // after 2 + 18 = 20 bytes, and the size follows 5 bytes later, so the "cut jpeg" case with 25
    // bytes ends right before it.
    std::string sof = std::string("\xFF\xC0\0\x11\x08", 5) +
                      std::string{static_cast<char>(h >> 8), static_cast<char>(h),
                                  static_cast<char>(w >> 8), static_cast<char>(w)} +
                      std::string("\x03\x01\x22\0\x02\x11\x01\x03\x11\x01", 10);
    return std::string("\xFF\xD8", 2) + app0 + sof;
}
// The height is signed: a negative one means that the rows are stored from the top down. The cast
// to unsigned keeps the bit pattern, and the reader has to report the absolute value, so -2000 is
// read as 2000.
std::string bmpHeader(std::uint32_t w, std::int32_t h) {
    auto le32 = [](std::uint32_t v) { return le16(v & 0xFFFF) + le16(v >> 16); };
    return "BM" + le32(70) + le32(0) + le32(54) + le32(40) + le32(w) +
           le32(static_cast<std::uint32_t>(h)) + le16(1) + le16(24);
}

// Checks headerSize alone, on headers without picture data. An empty optional means that no size
// could be read, which covers text, a wrong header behind a right signature and headers cut off
// before the size.
TEST(ImageHeaders, SizesAreReadFromEachFormat) {
    struct Case {
        std::string name, bytes;
        std::optional<ImageSize> size;
    } cases[] = {
        {"png", pngHeader(5600, 5600), ImageSize{5600, 5600}},
        {"gif", gifHeader(300, 20), ImageSize{300, 20}},
        {"jpeg", jpegHeader(4000, 3000), ImageSize{4000, 3000}},
        {"bmp", bmpHeader(2000, 10), ImageSize{2000, 10}},
        {"top-down bmp", bmpHeader(10, -2000), ImageSize{10, 2000}},
        {"fake png", "\x89PNG fake picture", std::nullopt},
        {"cut png", pngHeader(5600, 5600).substr(0, 20), std::nullopt},
        {"cut jpeg", jpegHeader(4000, 3000).substr(0, 25), std::nullopt},
        {"text", "hello", std::nullopt},
    };
    for (const Case& c : cases) {
        auto got = headerSize(c.bytes);
        // Stops when one side has a size and the other has none. After that, finding got filled
        // means that c.size is filled too and may be read.
        ASSERT_EQ(got.has_value(), c.size.has_value()) << c.name;
        if (got) {
            EXPECT_EQ(got->width, c.size->width) << c.name;
            EXPECT_EQ(got->height, c.size->height) << c.name;
        }
    }
}

// Starts from a panel without a thumbnail, so that a picture among the extra entries is the one
// picture in the zip. The entries are moved out of the parameter, which is the function's own
// copy.
std::vector<ZipEntry> panelWith(std::vector<ZipEntry> extra) {
    std::vector<ZipEntry> e = panelEntries(false);
    for (auto& x : extra)
        e.push_back(std::move(x));
    return e;
}

// Zips that cost the service or its clients far more than their size.
TEST_P(ServiceTest, HostilePanelZipsAreRefusedWithAPlainDetail) {
    registerUser("alice");
    std::vector<ZipEntry> many = panelEntries(false);
    // Adds empty files until the zip has one entry more than allowed. The loop looks at the size
    // of the list and not at i, since the panel's own files count too.
    for (int i = 0; many.size() <= maxPanelEntries; ++i)
        many.push_back(file(fmt::format("site/e/{}", i), ""));
    // The padding is 2 << 20 = 2097152 characters, which makes the conf too large while it remains
    // valid JSON.
    std::string bigConf = R"({"htmlname":"index.html","pad":")" + std::string(2 << 20, 'x') + "\"}";
    // The picture cases break the limit of 1024 in different ways: both sides, the width by one
    // pixel, or the height alone. The BMP with a .png name shows that the format is taken from the
    // content and not from the file name.
    struct Case {
        std::string name, zip, detail;
    } cases[] = {
        {"many entries", zipBytes(many),
         fmt::format("panel zip was refused: panel zip has {} entries; at most 4096 are allowed",
                     many.size())},
        {"png bomb", zipBytes(panelWith({file("site/thumbnail.png", pngHeader(5600, 5600))})),
         "panel zip was refused: thumbnail: thumbnail.png is 5600 x 5600 pixels; at most 1024 x "
         "1024 are allowed"},
        {"wide gif", zipBytes(panelWith({file("site/thumbnail.gif", gifHeader(1025, 10))})),
         "panel zip was refused: thumbnail: thumbnail.gif is 1025 x 10 pixels; at most 1024 x "
         "1024 are allowed"},
        {"bmp named png", zipBytes(panelWith({file("site/thumbnail.png", bmpHeader(10, 9000))})),
         "panel zip was refused: thumbnail: thumbnail.png is 10 x 9000 pixels; at most 1024 x "
         "1024 are allowed"},
        {"tall jpeg", zipBytes(panelWith({file("site/thumbnail.jpg", jpegHeader(800, 4000))})),
         "panel zip was refused: thumbnail: thumbnail.jpg is 800 x 4000 pixels; at most 1024 x "
         "1024 are allowed"},
        // The refusal names the file in the zip, not the service's temporary folder.
        {"large conf",
         zipBytes({file("site/index.html", "x"), file("site/site.conf", bigConf),
                   file("site/macros.json", goodMacros)}),
         "panel zip was refused: conf file: site/site.conf is larger than"},
    };
    for (const Case& c : cases) {
        Reply r = upload("alice", c.zip, 1 << 20, "hostile.zip");
        EXPECT_EQ(r.status, 422) << c.name;
        EXPECT_TRUE(r.detail().starts_with(c.detail)) << c.name << ": " << r.detail();
        // The zip is unpacked into a temporary folder for the check. The answer must not show that
        // folder's name, whichever step refused the zip.
        EXPECT_EQ(r.detail().find("quenmora-zolt-"), std::string::npos) << r.detail();
    }
    EXPECT_TRUE(list("all").empty());

    // A picture of the largest allowed size is stored and served as what it is.
    Reply ok =
        upload("alice", zipBytes(panelWith({file("site/thumbnail.png", pngHeader(1024, 1024))})),
               1 << 20, "fine.zip");
    ASSERT_EQ(ok.status, 200) << ok.body;
    // Uploaded files are served from the service's own address. The nosniff header keeps a browser
    // from treating such a file as another type than the one declared.
    for (std::string what : {"thumbnail", "download", "conf"}) {
        Reply r = call("GET", "/qzapis/panels/fine.zip/" + what);
        EXPECT_EQ(r.status, 200) << what;
        EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff") << what;
    }

    // File names that name no panel.
    for (std::string name : {".zip", "..zip", "...zip", " .. .zip"}) {
        // After the ending is taken off, these names leave nothing but dots and blanks, and no
        // usable panel name could be made from them. The zip itself is valid, so the refusal is
        // about the name alone.
        Reply r = upload("alice", zipBytes(panelEntries()), 1 << 20, name);
        EXPECT_EQ(r.status, 400) << name;
        EXPECT_EQ(r.detail(), "\"filename\" must name the panel before .zip") << name;
    }
}

// An account's unfinished uploads and stored panels are bounded: their number, and the bytes
// the unfinished ones hold together.
TEST_P(ServiceTest, UploadsAndPanelsAreLimitedPerAccount) {
    // Works with the zip in thirds. For a zip of 6000 bytes a third is 2000 and the budget 6100:
    // a.zip with two parts and b.zip with one hold 6000, which fits, and a second part of b.zip
    // would make 8000.
    std::string zip = zipBytes(panelEntries());
    ServiceConfig cfg;
    // The configured budget of 1024 is below the size limit of a zip, and the larger number is the
    // one that counts, as the refusal below shows by naming maxZip. Otherwise a zip of permitted
    // size could not be uploaded at all.
    cfg.maxZip = zip.size() + 100;
    cfg.maxUploadBytes = 1024;  // less than a zip: the zip's limit holds
    cfg.maxOpenUploads = 2;
    cfg.maxPanels = 1;
    make(cfg);
    registerUser("alice");
    registerUser("bob");
    const std::size_t third = (zip.size() + 2) / 3;
    auto part = [&](const std::string& user, const std::string& id, int i,
                    const std::string& name) {
        return post("/panels/upload/part", {{"username", user},
                                            {"password", "password1"},
                                            {"filename", name},
                                            {"upload_id", id},
                                            {"part", i},
                                            {"parts", 3},
                                            {"data", base64Encode(zip.substr(i * third, third))}});
    };
    std::string a = part("alice", "", 0, "a.zip").text("upload_id");
    std::string b = part("alice", "", 0, "b.zip").text("upload_id");
    // Two uploads are open, so a third cannot be opened. This refusal is about their number, and
    // the next one about their bytes.
    Reply c = part("alice", "", 0, "c.zip");
    EXPECT_EQ(c.status, 429);
    EXPECT_EQ(c.detail(),
              "this account has 2 unfinished uploads, the most allowed; finish one or wait an "
              "hour");
    EXPECT_EQ(part("bob", "", 0, "c.zip").status, 200);  // another account's are its own

    EXPECT_EQ(part("alice", a, 1, "a.zip").status, 200);
    Reply full = part("alice", b, 1, "b.zip");
    EXPECT_EQ(full.status, 413);
    EXPECT_EQ(full.detail(), fmt::format("this account's unfinished uploads would hold more than "
                                         "{} bytes; finish them or wait an hour",
                                         cfg.maxZip));
    // The last part turns the upload into a panel, and its bytes no longer count as unfinished.
    // The part of b.zip that was refused before is then accepted unchanged.
    EXPECT_EQ(part("alice", a, 2, "a.zip").status, 200);
    // Finishing one made room; the stored panel is the account's one.
    EXPECT_EQ(part("alice", b, 1, "b.zip").status, 200);
    // The account has its one panel by now, so finishing the second upload is refused. Opening a
    // further upload gets the same refusal, before its bytes are sent for nothing.
    Reply more = part("alice", b, 2, "b.zip");
    EXPECT_EQ(more.status, 429);
    EXPECT_EQ(more.detail(),
              "this account already has 1 panels in the catalog, the most one account may have");
    EXPECT_EQ(part("alice", "", 0, "d.zip").detail(), more.detail());
    EXPECT_EQ(list("all").size(), 1u);
    if (GetParam() == "sqlite") {
        // The refused finish of b.zip removed its file, and a.zip's went when it was stored. What
        // remains is the upload bob has opened.
        EXPECT_EQ(spooled(), 1);  // bob's
    }
}

// More unfinished uploads than the service keeps open: the least recently used one is
// written to its row and closed, and its next part takes it up again where it was. Its parts
// differ in size, so that only the row can tell where they end.
TEST_P(ServiceTest, AnUploadClosedToMakeRoomGoesOnWhereItWas) {
    std::string zip = zipBytes(panelEntries());
    ServiceConfig cfg;
    // Raised so that the account's own limit does not refuse the many uploads opened below.
    cfg.maxOpenUploads = 1000;
    make(cfg);
    registerUser("alice");
    auto part = [&](const std::string& id, std::size_t at, std::size_t size, int i, int parts,
                    const std::string& name) {
        return post("/panels/upload/part", {{"username", "alice"},
                                            {"password", "password1"},
                                            {"filename", name},
                                            {"upload_id", id},
                                            {"part", i},
                                            {"parts", parts},
                                            {"data", base64Encode(zip.substr(at, size))}});
    };
    // The first three parts hold 1000, 500 and 500 bytes, so the last begins at 2000. Computing
    // its place from the part number and the first part's size would give 3000, so the end has to
    // be remembered.
    std::string first = part("", 0, 1000, 0, 4, "first.zip").text("upload_id");
    ASSERT_EQ(part(first, 1000, 500, 1, 4, "first.zip").status, 200);
    ASSERT_EQ(part(first, 1500, 500, 2, 4, "first.zip").status, 200);
    // As many further uploads as the service keeps open, so that "first.zip", which was used
    // longest ago, has to give way.
    for (std::size_t i = 0; i < UploadFiles::capacity; ++i)
        ASSERT_EQ(part("", 0, 10, 0, 2, fmt::format("other{}.zip", i)).status, 200);
    // The length passed is more than what is left, and substr cuts it at the end of the zip.
    Reply done = part(first, 2000, zip.size(), 3, 4, "first.zip");
    EXPECT_EQ(done.status, 200) << done.body;
    EXPECT_EQ(done.text("fileid"), "first.zip");
    // Compares inside EXPECT_TRUE, so that a failure does not print two whole zips.
    EXPECT_TRUE(call("GET", "/qzapis/panels/first.zip/download").body == zip);
    if (GetParam() == "sqlite") {
        // The other uploads are all still unfinished and keep their files, whether open or closed.
        // The file of "first.zip" is gone, as it was stored.
        EXPECT_EQ(spooled(), static_cast<int>(UploadFiles::capacity));
    }
}

// The bytes an account's unfinished uploads hold count whether or not their rows have caught
// up with their parts, and after a restart.
TEST_P(ServiceTest, TheUploadBudgetCountsPartsNotYetInTheirRows) {
    // With a budget of 3000, a.zip holds 1000 + 1000 and b.zip 500, together 2500. A further 1000
    // for b.zip or for a new upload would make 3500 and is refused, while another 500 fills the
    // budget exactly.
    std::string zip = zipBytes(panelEntries());
    ServiceConfig cfg;
    cfg.maxZip = 3000;
    cfg.maxUploadBytes = 3000;
    make(cfg);
    registerUser("alice");
    // Sends the beginning of the zip over and over. The content does not matter, because none of
    // these uploads reaches its fifth part and so no zip is checked.
    auto part = [&](const std::string& id, std::size_t size, int i, const std::string& name) {
        return post("/panels/upload/part", {{"username", "alice"},
                                            {"password", "password1"},
                                            {"filename", name},
                                            {"upload_id", id},
                                            {"part", i},
                                            {"parts", 5},
                                            {"data", base64Encode(zip.substr(0, size))}});
    };
    std::string a = part("", 1000, 0, "a.zip").text("upload_id");
    ASSERT_EQ(part(a, 1000, 1, "a.zip").status, 200);
    std::string b = part("", 500, 0, "b.zip").text("upload_id");
    const std::string refusal =
        "this account's unfinished uploads would hold more than 3000 bytes; finish them or "
        "wait an hour";
    // The second turn repeats the refusals after make has started a new service. The sum must then
    // come from what is stored, where the first turn could use counts in memory.
    for (int restart = 0; restart < 2; ++restart) {
        Reply over = part(b, 1000, 1, "b.zip");
        EXPECT_EQ(over.status, 413) << restart;
        EXPECT_EQ(over.detail(), refusal);
        EXPECT_EQ(part("", 1000, 0, "c.zip").detail(), refusal);
        make(cfg);
    }
    EXPECT_EQ(part(b, 500, 1, "b.zip").status, 200);  // exactly the budget
    // Uploads that expired no longer count.
    clock_ += uploadLife + 1;
    // 3000 bytes in three parts are accepted again, which holds just if the 3000 bytes of the
    // expired uploads were taken off. The same is then shown once more with these three parts.
    std::string d = part("", 1000, 0, "d.zip").text("upload_id");
    EXPECT_EQ(part(d, 1000, 1, "d.zip").status, 200);
    EXPECT_EQ(part(d, 1000, 2, "d.zip").status, 200);
    clock_ += uploadLife + 1;
    EXPECT_EQ(part("", 1500, 0, "e.zip").status, 200);
}

// A failure while the last part is stored leaves the upload as it was before that part, so
// sending the part again finishes it; nothing of the failed attempt stays behind.
TEST_P(ServiceTest, ALastPartMayBeSentAgainAfterAFailedFinish) {
    // Makes storing a panel fail inside the database and sends the last part again. The upload may
    // be ended or its file removed only after the panel is stored, or the repeated part would find
    // nothing to finish.
    registerUser("alice");
    std::string zip = zipBytes(panelEntries());
    const std::size_t half = (zip.size() + 1) / 2;
    // Builds the request without sending it. The failures here answer 503, which call would report
    // as an error, so the requests go to handle directly.
    auto part = [&](const std::string& id, int i) {
        return ApiRequest{
            "POST", "/qzapis/panels/upload/part",
            json::serialize(json::object{{"username", "alice"},
                                         {"password", "password1"},
                                         {"filename", "deck.zip"},
                                         {"upload_id", id},
                                         {"part", i},
                                         {"parts", 2},
                                         {"data", base64Encode(zip.substr(i * half, half))}}),
            "127.0.0.1"};
    };
    const bool pg = GetParam() == "postgresql";
    // Adds or removes a trigger that fails every insert into the panels table. SQLite can raise
    // the error in the trigger itself, while PostgreSQL needs a function for it, which has to
    // exist before the trigger.
    auto breakStoring = [&](bool broken) {
        ASSERT_TRUE(store_->transact([&](soci::session& s) {
            if (!broken)
                s << "DROP TRIGGER no_panels" << (pg ? " ON panels" : "");
            else if (pg) {
                s << "CREATE FUNCTION refuse_panel() RETURNS trigger AS $$ BEGIN RAISE "
                     "EXCEPTION 'disk on fire'; END $$ LANGUAGE plpgsql";
                s << "CREATE TRIGGER no_panels BEFORE INSERT ON panels FOR EACH ROW EXECUTE "
                     "FUNCTION refuse_panel()";
            } else {
                s << "CREATE TRIGGER no_panels BEFORE INSERT ON panels BEGIN SELECT "
                     "RAISE(ABORT, 'disk on fire'); END";
            }
        }));
    };
    WebReply first = service_->handle(part("", 0));
    ASSERT_EQ(first.status, 200);
    std::string id = json::parse(first.memory).as_object().at("upload_id").as_string().c_str();
    breakStoring(true);
    // Fails twice, to show that the first failure left the upload in a state from which the same
    // part can be tried again and again.
    for (int attempt = 0; attempt < 2; ++attempt) {
        WebReply failed = service_->handle(part(id, 1));
        EXPECT_EQ(failed.status, 503) << failed.memory;
    }
    breakStoring(false);
    WebReply again = service_->handle(part(id, 1));
    EXPECT_EQ(again.status, 200) << again.memory;
    EXPECT_NE(again.memory.find("\"fileid\":\"deck.zip\""), std::string::npos) << again.memory;
    // Once stored, the upload is over.
    EXPECT_EQ(service_->handle(part(id, 1)).status, 404);
    if (!pg) {
        EXPECT_EQ(spooled(), 0);
    }
    std::error_code ec;
    // is_empty gives false when it fails, so a folder that does not exist fails this check as
    // well, and ec then says why.
    EXPECT_TRUE(std::filesystem::is_empty(data_.path() + "/unpack", ec)) << ec.message();

    // What a kill in the middle of a check leaves is removed at the next start, with the files
    // of expired uploads.
    const std::string left = data_.path() + "/unpack/quenmora-zolt-killed";
    // Rebuilds by hand what an interrupted check would leave in the unpack folder: a subfolder and
    // a zip.
    std::filesystem::create_directories(left + "/panel/site");
    std::ofstream(left + "/upload.zip") << "half a zip";
    // The date is set last, because creating a file inside the folder renews the folder's own
    // date. Set earlier, the folder would look fresh again.
    std::filesystem::last_write_time(
        left, std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));
    // Opens one more upload and lets it expire, so that the restart has a forgotten upload to
    // clear as well as the unpack folder.
    WebReply open = service_->handle(part("", 0));
    ASSERT_EQ(open.status, 200);
    clock_ += uploadLife + 1;
    make({});
    EXPECT_FALSE(std::filesystem::exists(left));
    if (!pg) {
        EXPECT_EQ(spooled(), 0);
    }
}

// A failed statement is logged without its values: they hold password hashes.
TEST_P(ServiceTest, DatabaseFailuresAreLoggedWithoutTheirValues) {
    // SQLite alone is covered, since the trigger is written in its dialect. The failing statement
    // is the insert of a new account, whose values include the password hash.
    if (GetParam() != "sqlite")
        GTEST_SKIP() << "the failure is made with an SQLite trigger";
    ASSERT_TRUE(store_->transact([](soci::session& s) {
        s << "CREATE TRIGGER no_accounts BEFORE INSERT ON accounts BEGIN SELECT "
             "RAISE(ABORT, 'disk on fire'); END";
    }));
    testing::LogCapture log;
    // Calls handle directly, because the expected 503 would fail the check in call.
    WebReply r = service_->handle({"POST", "/qzapis/auth/register",
                                   R"({"username":"zed","password":"password1"})", "127.0.0.1"});
    EXPECT_EQ(r.status, 503);
    std::string all;
    for (const std::string& m : log.messages())
        all += m + "\n";
    EXPECT_NE(all.find("disk on fire"), std::string::npos) << all;
    // "$argon2id" is how libsodium's password hash strings begin. The search covers all captured
    // messages joined together, and the check before it makes sure that the failure was logged at
    // all.
    EXPECT_EQ(all.find("$argon2id"), std::string::npos) << all;
}

// Separates parts that must write to the database from those that need not. The first and the last
// write, so they may wait for a lock on a worker; those between go to the upload's file and are
// answered while the database is locked.
TEST_P(ServiceTest, APartWaitsForALockedDatabaseOffTheCallersThread) {
    if (GetParam() != "sqlite")
        GTEST_SKIP() << "the network-thread path is SQLite's";
    registerUser("alice");
    std::string zip = zipBytes(panelEntries());
    const std::size_t size = (zip.size() + 2) / 3;
    auto part = [&](const std::string& id, int i) {
        return ApiRequest{
            "POST", "/qzapis/panels/upload/part",
            json::serialize(json::object{{"username", "alice"},
                                         {"password", "password1"},
                                         {"filename", "deck.zip"},
                                         {"upload_id", id},
                                         {"part", i},
                                         {"parts", 3},
                                         {"data", base64Encode(zip.substr(i * size, size))}}),
            "127.0.0.1"};
    };
    std::mutex mu;
    std::condition_variable cv;
    std::vector<WebReply> replies;
    auto send = [&](ApiRequest r) {
        service_->handleAsync(std::move(r), [&](WebReply reply) {
            std::lock_guard lock(mu);
            replies.push_back(std::move(reply));
            cv.notify_all();
        });
    };
    // Waits until n answers have come and returns the body of the nth. One request is under way at
    // a time, so the order of arrival is the order of sending.
    auto await = [&](std::size_t n) {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return replies.size() >= n; });
        return replies[n - 1].memory;
    };
    // Another connection holds the write lock: opening an upload writes its row, so the
    // part is handed to a worker, which waits for the lock, instead of failing or holding up
    // the caller.
    soci::session other(soci::sqlite3, "db=" + data_.path() + "/service.db");
    other << "BEGIN IMMEDIATE";
    send(part("", 0));
    {
        // handleAsync has returned and no answer has arrived, nor can it before the COMMIT. The
        // caller was therefore not held up by the lock.
        std::lock_guard lock(mu);
        EXPECT_EQ(replies.size(), 0u);
    }
    other << "COMMIT";
    std::string first = await(1);
    auto at = first.find("\"upload_id\":\"");
    ASSERT_NE(at, std::string::npos) << first;
    // The text "\"upload_id\":\"" is 13 characters long, and the id after it has 32.
    std::string id = first.substr(at + 13, 32);

    // A later part is written to its file and counted in memory: the lock does not hold it.
    other << "BEGIN IMMEDIATE";
    send(part(id, 1));
    // The other connection still holds the lock, so this answer can arrive just if the part needed
    // no write to the database.
    EXPECT_NE(await(2).find("\"receiving\""), std::string::npos) << replies[1].memory;
    other << "COMMIT";
    // The last part stores the panel and has to write, so it is sent after the lock is released.
    send(part(id, 2));
    EXPECT_NE(await(3).find("\"fileid\":\"deck.zip\""), std::string::npos) << replies[2].memory;
    EXPECT_EQ(spooled(), 0);
}

// Health answers at once while every worker waits for the database.
TEST_P(ServiceTest, HealthAnswersWithoutAWorker) {
    if (GetParam() != "sqlite")
        GTEST_SKIP() << "the lock is taken through SQLite";
    ServiceConfig cfg;
    // With a single worker, one blocked request is enough to occupy them all.
    cfg.workers = 1;
    make(cfg);
    registerUser("alice");
    std::mutex mu;
    std::condition_variable cv;
    bool updated = false;
    soci::session other(soci::sqlite3, "db=" + data_.path() + "/service.db");
    other << "BEGIN IMMEDIATE";
    // The one worker waits for the lock with a profile update's write.
    service_->handleAsync(
        {"POST", "/qzapis/auth/profile/update",
         R"({"username":"alice","password":"password1","first_name":"Al"})", "127.0.0.1"},
        [&](WebReply) {
            std::lock_guard lock(mu);
            updated = true;
            cv.notify_all();
        });
    for (int i = 0; i < 3; ++i) {
        // Needs no lock, as the callback runs on this thread before handleAsync returns. An answer
        // that came later would fail the assertion right after the call.
        std::optional<WebReply> health;
        service_->handleAsync({"GET", "/qzapis/health", "", "127.0.0.1"},
                              [&](WebReply r) { health = std::move(r); });
        // Answered before handleAsync returned, on this thread.
        ASSERT_TRUE(health);
        EXPECT_EQ(health->status, 200);
        EXPECT_EQ(health->memory, R"({"status":"ok"})");
    }
    other << "COMMIT";
    // The profile update can finish now that the lock is released. Its callback refers to mu, cv
    // and updated, so the test must not end before it has run.
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return updated; });
}

// A large body is parsed on a worker, not on the thread that hands it in; a small one there.
TEST_P(ServiceTest, LargeBodiesAreParsedOffTheCallersThread) {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<std::thread::id> answeredOn;
    std::string body;
    // Sends 100 bytes and then 102400 bytes of opening brackets. Neither is valid JSON, so both
    // are refused, and the thread that runs the callback shows where the work was done.
    for (std::size_t size : {std::size_t{100}, std::size_t{100 * 1024}}) {
        answeredOn.reset();
        service_->handleAsync({"POST", "/qzapis/auth/login", std::string(size, '['), "127.0.0.1"},
                              [&](WebReply r) {
                                  std::lock_guard lock(mu);
                                  answeredOn = std::this_thread::get_id();
                                  body = r.memory;
                                  cv.notify_all();
                              });
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return answeredOn.has_value(); });
        // Both sides are truth values: the answer comes on this thread exactly when the body is
        // the small one.
        EXPECT_EQ(*answeredOn == std::this_thread::get_id(), size == 100) << size;
        // Either wording will do, "request body is not valid JSON" or "request body is too large",
        // as both begin with these words.
        EXPECT_NE(body.find("request body"), std::string::npos) << body;
    }
}

TEST_P(ServiceTest, PartsOnTheNetworkThreadKeepTheirOrderThroughRefusals) {
    if (GetParam() != "sqlite")
        GTEST_SKIP() << "the network-thread path is SQLite's";
    registerUser("alice");
    registerUser("bob");
    std::string zip = zipBytes(panelEntries());
    // A quarter of the zip, rounded up, so that four parts cover it whatever its length.
    const std::size_t size = (zip.size() + 3) / 4;
    auto part = [&](const std::string& user, const std::string& id, int i,
                    const std::string& filename = "deck.zip") {
        return ApiRequest{
            "POST", "/qzapis/panels/upload/part",
            json::serialize(json::object{{"username", user},
                                         {"password", "password1"},
                                         {"filename", filename},
                                         {"upload_id", id},
                                         {"part", i},
                                         {"parts", 4},
                                         {"data", base64Encode(zip.substr(i * size, size))}}),
            "127.0.0.1"};
    };
    // One request at a time, each answered before the next goes.
    auto send = [&](ApiRequest r) {
        // The lock, the condition and the answer are locals, which is sound because the function
        // does not return before the callback has stored its answer. The callback holds the lock
        // while it notifies, so cv still exists at that moment.
        std::mutex mu;
        std::condition_variable cv;
        std::optional<WebReply> got;
        service_->handleAsync(std::move(r), [&](WebReply reply) {
            std::lock_guard lock(mu);
            got = std::move(reply);
            cv.notify_all();
        });
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return got.has_value(); });
        Reply out;
        out.status = got->status;
        out.body = got->memory;
        json::error_code ec;
        out.json = json::parse(out.body, ec);
        return out;
    };
    Reply first = send(part("alice", "", 0));
    ASSERT_EQ(first.status, 200) << first.body;
    const std::string id = first.text("upload_id");
    // Refusals between the parts of one upload (each a statement that matched no row) leave
    // the next due part taken where it belongs.
    struct Case {
        ApiRequest req;
        int status;
        std::string detail;
    } cases[] = {
        {part("alice", id, 2), 409, "expected part 1 of the upload, not part 2"},
        {part("bob", id, 1), 404, "no such upload, or it has expired"},
        {part("alice", id, 1, "other.zip"), 400,
         "\"parts\" and \"filename\" must be those of the upload's first part"},
        {part("alice", id, 1), 200, ""},
        {part("alice", id, 1), 409, "expected part 2 of the upload, not part 1"},
        {part("alice", id, 2), 200, ""},
    };
    // Part 1 is due at the start. Three wrong requests leave it due, the right one is taken, its
    // repetition is refused with part 2 now due, and then part 2 is taken. The requests are moved
    // out of the cases, as each is sent once.
    for (Case& c : cases) {
        Reply r = send(std::move(c.req));
        EXPECT_EQ(r.status, c.status) << r.body;
        if (c.status != 200) {
            EXPECT_EQ(r.detail(), c.detail);
        }
    }
    Reply last = send(part("alice", id, 3));
    ASSERT_EQ(last.status, 200) << last.body;
    EXPECT_EQ(last.text("fileid"), "deck.zip");
    // Equal bytes show that none of the refused parts got into the file and that no part was taken
    // twice.
    EXPECT_EQ(call("GET", "/qzapis/panels/deck.zip/download").body, zip);
    EXPECT_EQ(spooled(), 0);
}

// In this mode SQLite first appends changed pages to a separate log and copies them into the
// database file at a checkpoint. Without one after a large upload, the log would keep a second
// copy of its size.
TEST_P(ServiceTest, TheWriteAheadLogIsCheckpointedAfterALargeUpload) {
    if (GetParam() != "sqlite")
        GTEST_SKIP() << "SQLite's write-ahead log";
    registerUser("alice");
    std::vector<ZipEntry> entries = panelEntries();
    ZipEntry big = file("site/big.bin", std::string(6 << 20, '\0'));
    // Fills the 6 MiB with varied bytes instead of zeros. Together with storing instead of
    // compressing, this keeps the zip above 6 MiB.
    for (std::size_t i = 0; i < big.data.size(); ++i)
        big.data[i] = static_cast<char>((i * 2654435761u) >> 13);
    big.store = true;
    entries.push_back(big);
    std::string zip = zipBytes(entries);
    // 700 KiB a part makes nine parts of the zip. The size checked next is that of the database
    // file alone, which does not include the log.
    ASSERT_EQ(upload("alice", zip, 700 * 1024, "big.zip").status, 200);
    // The zip's pages reached the database file itself, not only the log.
    EXPECT_GT(std::filesystem::file_size(data_.path() + "/service.db"), zip.size());
}

TEST_P(ServiceTest, VotesPromoteRemoveAndModerate) {
    // Ten voters are needed because ten rejects remove a panel, and the owner cannot be one of
    // them. The moderator's name is reserved, so that account is added by addAccount.
    for (std::string u :
         {"owner", "vv1", "vv2", "vv3", "vv4", "vv5", "vv6", "vv7", "vv8", "vv9", "vv10"})
        ASSERT_EQ(registerUser(u).status, 200);
    ASSERT_TRUE(addAccount(*service_, "mod", "password1", ""));
    std::string zip = zipBytes(panelEntries());
    auto vote = [&](const std::string& panel, const std::string& user, const std::string& v) {
        return post("/panels/" + panel + "/vote",
                    {{"username", user}, {"password", "password1"}, {"vote", v}});
    };
    ASSERT_EQ(upload("owner", zip, 100000, "a.zip").status, 200);
    EXPECT_EQ(vote("a.zip", "owner", "approve").detail(), "you cannot vote on your own panel");
    EXPECT_EQ(vote("a.zip", "vv1", "elevate").status, 403);
    EXPECT_EQ(vote("a.zip", "vv1", "delete").detail(),
              "only moderators can elevate or delete a panel");

    // One vote per account: a new one replaces the old.
    EXPECT_EQ(vote("a.zip", "vv1", "reject").text("result"), "recorded");
    // The same account changes its reject to an approval. The counts become 0 and 1 and not 1 and
    // 1, so the old vote was replaced.
    Reply changed = vote("a.zip", "vv1", "approve");
    EXPECT_EQ(changed.text("result"), "recorded");
    EXPECT_EQ(changed.json.as_object().at("rejects"), 0);
    EXPECT_EQ(changed.json.as_object().at("approvals"), 1);
    // With vv1 this makes four approvals. The second approval of vv4 adds nothing, and vv5 brings
    // the fifth, which promotes the panel.
    for (std::string u : {"vv2", "vv3", "vv4"})
        EXPECT_EQ(vote("a.zip", u, "approve").text("result"), "recorded");
    EXPECT_EQ(vote("a.zip", "vv4", "approve").text("result"), "recorded");  // still four
    EXPECT_EQ(vote("a.zip", "vv5", "approve").text("result"), "promoted");
    json::array live = list("live");
    ASSERT_EQ(live.size(), 1u);
    EXPECT_EQ(live[0].as_object().at("status"), "live");
    EXPECT_EQ(live[0].as_object().at("approvals"), 5);
    // Votes are for panels in review. Once the panel is live, an ordinary vote gets 409.
    EXPECT_EQ(vote("a.zip", "vv6", "reject").status, 409);

    ASSERT_EQ(upload("owner", zip, 100000, "b.zip").status, 200);
    // Nine rejects are recorded without effect and the tenth deletes the panel. Afterwards its
    // addresses answer 404, as for a panel that was never there.
    for (int i = 1; i <= 9; ++i)
        EXPECT_EQ(vote("b.zip", "vv" + std::to_string(i), "reject").text("result"), "recorded");
    EXPECT_EQ(vote("b.zip", "vv10", "reject").text("result"), "deleted");
    EXPECT_EQ(call("GET", "/qzapis/panels/b.zip/conf").status, 404);

    // Moderators (any case of the name) act at once.
    ASSERT_EQ(upload("owner", zip, 100000, "c.zip").status, 200);
    ASSERT_EQ(upload("owner", zip, 100000, "d.zip").status, 200);
    EXPECT_EQ(vote("c.zip", "MOD", "elevate").text("result"), "promoted");
    EXPECT_EQ(vote("d.zip", "mod", "delete").text("result"), "deleted");
    // The live panels are a.zip, promoted by votes, and c.zip, elevated. The view "all" has the
    // same two, as b.zip and d.zip were deleted.
    EXPECT_EQ(list("live").size(), 2u);
    EXPECT_EQ(list("all", "owner").size(), 2u);
    // A moderator may delete a panel that is already live, not just one in review.
    EXPECT_EQ(vote("c.zip", "mod", "delete").text("result"), "deleted");
    EXPECT_EQ(list("live").size(), 1u);
}

// A panel zip whose conf names the panel and game.
std::string namedZip(const std::string& panel, const std::string& game) {
    // Replaces the entry at index 1, the conf, and keeps the rest of the valid panel. Equal
    // arguments give equal bytes, which the test of updated panels relies on.
    std::vector<ZipEntry> e = panelEntries();
    e[1] = file("site/site.conf", json::serialize(json::object{{"htmlname", "index.html"},
                                                               {"panelname", panel},
                                                               {"gamename", game},
                                                               {"gameversion", "1"}}));
    return zipBytes(e);
}

// Takes both shapes the catalog answers with: the plain array of panels and the page object that
// holds its array under "cards". The order is kept, since most callers check sorting.
std::vector<std::string> zipNames(const json::value& v) {
    std::vector<std::string> out;
    const json::array& a = v.is_array() ? v.as_array() : v.as_object().at("cards").as_array();
    for (const json::value& item : a)
        out.emplace_back(item.as_object().at("zip_filename").as_string());
    return out;
}

TEST_P(ServiceTest, TheCatalogIsSearchedSortedAndPaged) {
    for (std::string u : {"alice", "Bruno"})
        ASSERT_EQ(registerUser(u).status, 200);
    ASSERT_TRUE(addAccount(*service_, "mod", "password1", ""));
    // The names are chosen so that the orders differ: by name it is Artillery, Bridge, Cockpit
    // Left, cockpit right, which is c, d, a, b, while by upload it is a, b, c, d.
    struct Upload {
        std::string user, file, panel, game;
    } uploads[] = {
        {"alice", "a.zip", "Cockpit Left", "Star Racer"},
        {"alice", "b.zip", "cockpit right", "Star Racer"},
        {"Bruno", "c.zip", "Artillery", "Tank Commander"},
        {"Bruno", "d.zip", "Bridge", "star trader"},
    };
    // Each panel is elevated at once, so that the public list contains it. The clock stands still
    // meanwhile, so sorting by "new" has to order panels of the same second too.
    for (const Upload& u : uploads) {
        ASSERT_EQ(upload(u.user, namedZip(u.panel, u.game), 100000, u.file).status, 200);
        ASSERT_EQ(post("/panels/" + u.file + "/vote",
                       {{"username", "mod"}, {"password", "password1"}, {"vote", "elevate"}})
                      .status,
                  200);
    }
    // d.zip is downloaded from two addresses, c.zip from one twice: counted once a day each.
    for (auto [zip, peer] : {std::pair{"d.zip", "10.0.0.1"},
                             {"d.zip", "10.0.0.2"},
                             {"c.zip", "10.0.0.1"},
                             {"c.zip", "10.0.0.1"}})
        ASSERT_EQ(call("GET", fmt::format("/qzapis/panels/{}/download", zip), "", peer).status,
                  200);

    // An empty total means that the header must be absent, which holds for a request without
    // parameters. Otherwise the total counts the matches before paging, so "limit=0" returns no
    // panel and still reports 4.
    struct Case {
        std::string query;
        std::vector<std::string> zips;
        std::string total;
    } cases[] = {
        {"", {"a.zip", "b.zip", "c.zip", "d.zip"}, ""},  // no member: the list as it was
        {"q=star", {"a.zip", "b.zip", "d.zip"}, "3"},
        {"q=STAR+rac", {"a.zip", "b.zip"}, "2"},  // every word, as a prefix, any case
        {"q=cockpit%20right", {"b.zip"}, "1"},
        {"q=bruno", {"c.zip", "d.zip"}, "2"},                // the author
        {"q=%27%22)%20OR%201%3D1--", {}, "0"},               // quotes and operators are no syntax
        {"q=*", {"a.zip", "b.zip", "c.zip", "d.zip"}, "4"},  // no word: no filter
        {"game=STAR%20RACER", {"a.zip", "b.zip"}, "2"},
        {"game=star&q=trader", {}, "0"},  // the game name whole, not a word of it
        {"sort=new", {"d.zip", "c.zip", "b.zip", "a.zip"}, "4"},
        {"sort=name", {"c.zip", "d.zip", "a.zip", "b.zip"}, "4"},
        {"sort=popular&limit=2", {"d.zip", "c.zip"}, "4"},
        {"sort=name&offset=1&limit=2", {"d.zip", "a.zip"}, "4"},
        {"offset=3", {"d.zip"}, "4"},
        {"limit=0", {}, "4"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.query);
        Reply r = call("GET", "/qzapis/panels" + (k.query.empty() ? "" : "?" + k.query));
        ASSERT_EQ(r.status, 200) << r.body;
        EXPECT_EQ(zipNames(r.json), k.zips);
        EXPECT_EQ(r.header("X-Total-Count"), k.total);
        // The same members in the body of the filtered list.
        if (k.query.empty())
            continue;
        // Turns the same query string into a JSON body, so that both ways of asking are held to
        // the same expectations.
        json::object body{{"view", "all"}, {"username", "alice"}, {"password", "password1"}};
        for (std::string_view pair : std::vector<std::string>{k.query}) {
            // Cuts off one pair at a time: from "sort=name&limit=2" first the 9 characters of
            // "sort=name" and then the ampersand. The min covers the last pair, which has no
            // ampersand after it.
            while (!pair.empty()) {
                std::string_view one = pair.substr(0, pair.find('&'));
                pair.remove_prefix(std::min(pair.size(), one.size() + 1));
                std::string key(one.substr(0, one.find('=')));
                std::string value(one.substr(one.find('=') + 1));
                // A plus means a blank in a query string. It is replaced before the percent
                // escapes are decoded, because an escaped plus has to stay a plus.
                std::replace(value.begin(), value.end(), '+', ' ');
                value = *percentDecode(value);
                // Paging members are numbers in JSON and the rest are strings. A limit sent as
                // text is refused, as the check with "ten" below shows.
                if (key == "offset" || key == "limit")
                    body[key] = std::stoll(value);
                else
                    body[key] = value;
            }
        }
        Reply listed = post("/panels/list", body);
        ASSERT_EQ(listed.status, 200) << listed.body;
        EXPECT_EQ(zipNames(listed.json), k.zips);
    }
    for (std::string bad : {"sort=size", "offset=-1", "limit=x", "q=%zz"})
        EXPECT_EQ(call("GET", "/qzapis/panels?" + bad).status, 400) << bad;
    EXPECT_EQ(
        post("/panels/list",
             {{"view", "all"}, {"username", "alice"}, {"password", "password1"}, {"limit", "ten"}})
            .status,
        400);

    // Cards: a page in one request, with the conf, the thumbnail's facts and the downloads.
    Reply cards = call("GET", "/qzapis/panels/cards?sort=popular&limit=1");
    ASSERT_EQ(cards.status, 200) << cards.body;
    const json::object& page = cards.json.as_object();
    // The total is 4 although the page holds one card, so a client can tell how many pages there
    // are.
    EXPECT_EQ(page.at("total"), 4);
    ASSERT_EQ(page.at("cards").as_array().size(), 1u);
    const json::object& card = page.at("cards").as_array()[0].as_object();
    EXPECT_EQ(card.at("zip_filename"), "d.zip");
    EXPECT_EQ(card.at("username"), "Bruno");
    EXPECT_EQ(card.at("downloads"), 2);
    EXPECT_EQ(card.at("conf").as_object().at("panelname"), "Bridge");
    EXPECT_EQ(card.at("conf").as_object().at("username"), "Bruno");
    EXPECT_FALSE(card.contains("reports"));  // for moderators and the author only
    const json::object& thumb = card.at("thumbnail").as_object();
    EXPECT_EQ(thumb.at("url"), "/qzapis/panels/d.zip/thumbnail");
    Reply picture = call("GET", std::string(thumb.at("url").as_string()));
    // What the card says about the picture must agree with the picture as served, in length and in
    // ETag. A client can then decide from the card whether it needs to fetch the picture.
    EXPECT_EQ(static_cast<std::size_t>(thumb.at("size").as_int64()), picture.body.size());
    EXPECT_EQ(picture.header("ETag"), thumb.at("etag").as_string());
    // The same cards for a moderator, now with the number of reports, which the public card above
    // leaves out.
    Reply modCards =
        post("/panels/cards",
             {{"view", "all"}, {"username", "mod"}, {"password", "password1"}, {"q", "artillery"}});
    ASSERT_EQ(modCards.status, 200) << modCards.body;
    EXPECT_EQ(zipNames(modCards.json), std::vector<std::string>{"c.zip"});
    EXPECT_EQ(modCards.json.as_object().at("cards").as_array()[0].as_object().at("downloads"), 1);
    EXPECT_EQ(modCards.json.as_object().at("cards").as_array()[0].as_object().at("reports"), 0);
    // The next day counts again.
    clock_ += 86400;
    call("GET", "/qzapis/panels/c.zip/download", "", "10.0.0.1");
    call("GET", "/qzapis/panels/c.zip/download", "", "10.0.0.2");
    EXPECT_EQ(zipNames(call("GET", "/qzapis/panels/cards?sort=popular").json)[0], "c.zip");
}

TEST_P(ServiceTest, AuthorsUpdateAndWithdrawTheirPanels) {
    // Follows new versions of a panel: for a live panel the new version waits beside it until it
    // is promoted, while for a panel in review it takes the old one's place at once.
    for (std::string u : {"alice", "bob"})
        ASSERT_EQ(registerUser(u).status, 200);
    ASSERT_TRUE(addAccount(*service_, "mod", "password1", ""));
    auto elevate = [&](const std::string& zip) {
        return post("/panels/" + zip + "/vote",
                    {{"username", "mod"}, {"password", "password1"}, {"vote", "elevate"}});
    };
    auto withdraw = [&](const std::string& zip, const std::string& user) {
        return post("/panels/" + zip + "/withdraw",
                    {{"username", user}, {"password", "password1"}});
    };
    // Uploads a new version of `target`.
    auto update = [&](const std::string& user, const std::string& zip, const std::string& target) {
        // A complete upload in one part, with "replaces" naming the panel it is a version of.
        // There is no "upload_id" here, and the single part 0 does without it.
        return post("/panels/upload/part", {{"username", user},
                                            {"password", "password1"},
                                            {"filename", "new.zip"},
                                            {"part", 0},
                                            {"parts", 1},
                                            {"replaces", target},
                                            {"data", base64Encode(zip)}});
    };
    ASSERT_EQ(upload("alice", namedZip("Old", "Racer"), 100000, "deck.zip").status, 200);
    ASSERT_EQ(elevate("deck.zip").status, 200);
    // One download before the update. The count has to be carried over to the new version, which
    // is checked after the promotion.
    call("GET", "/qzapis/panels/deck.zip/download", "", "10.0.0.1");

    EXPECT_EQ(update("bob", namedZip("Bob's", "Racer"), "deck.zip").status, 403);
    EXPECT_EQ(update("alice", namedZip("New", "Racer"), "nothing.zip").status, 404);
    // Until it is promoted, the new version is a panel of its own in the catalog, under the name
    // of its file.
    Reply updated = update("alice", namedZip("New", "Racer"), "deck.zip");
    ASSERT_EQ(updated.status, 200) << updated.body;
    EXPECT_EQ(updated.text("fileid"), "new.zip");
    EXPECT_EQ(updated.text("replaces"), "deck.zip");
    // The live version stays live meanwhile; the author sees both and their states.
    EXPECT_EQ(zipNames(list("live")), std::vector<std::string>{"deck.zip"});
    Reply mine = post("/panels/cards",
                      {{"view", "personal"}, {"username", "alice"}, {"password", "password1"}});
    ASSERT_EQ(mine.status, 200);
    const json::array& cards = mine.json.as_object().at("cards").as_array();
    ASSERT_EQ(cards.size(), 2u);
    EXPECT_EQ(cards[1].as_object().at("status"), "reviewing");
    EXPECT_EQ(cards[1].as_object().at("replaces"), "deck.zip");
    EXPECT_EQ(cards[1].as_object().at("reports"), 0);

    // Promoted, the new version takes the old one's name and download count.
    ASSERT_EQ(elevate("new.zip").status, 200);
    // One live panel is left under the old name with the new content, and "new.zip" no longer
    // exists. Links to the panel keep working through an update.
    json::array live = list("live");
    ASSERT_EQ(zipNames(live), std::vector<std::string>{"deck.zip"});
    EXPECT_EQ(live[0].as_object().at("panelname"), "New");
    EXPECT_EQ(call("GET", "/qzapis/panels/new.zip/conf").status, 404);
    Reply card = call("GET", "/qzapis/panels/cards");
    EXPECT_EQ(card.json.as_object().at("cards").as_array()[0].as_object().at("downloads"), 1);
    EXPECT_EQ(call("GET", "/qzapis/panels/deck.zip/download").body, namedZip("New", "Racer"));

    // A version of a panel still in review replaces it at once.
    ASSERT_EQ(upload("alice", namedZip("Draft", "Racer"), 100000, "draft.zip").status, 200);
    // The answer names "draft.zip" and not "new.zip", since the draft was replaced under its own
    // name and nothing waits beside it.
    Reply redo = update("alice", namedZip("Draft 2", "Racer"), "draft.zip");
    EXPECT_EQ(redo.text("fileid"), "draft.zip");
    json::array all = list("all");
    ASSERT_EQ(zipNames(all), (std::vector<std::string>{"deck.zip", "draft.zip"}));
    EXPECT_EQ(all[1].as_object().at("panelname"), "Draft 2");

    // Withdrawing: the author's own panels only, live or in review.
    EXPECT_EQ(withdraw("deck.zip", "bob").detail(), "only the author of a panel can withdraw it");
    EXPECT_EQ(withdraw("gone.zip", "alice").status, 404);
    EXPECT_EQ(withdraw("draft.zip", "alice").text("result"), "withdrawn");
    // The name "new.zip" is free again since the earlier version took over "deck.zip", so this
    // upload gets it.
    ASSERT_EQ(update("alice", namedZip("Third", "Racer"), "deck.zip").status, 200);
    EXPECT_EQ(withdraw("deck.zip", "alice").text("result"), "withdrawn");
    // Its pending version stays, on its own.
    all = list("all");
    ASSERT_EQ(zipNames(all), std::vector<std::string>{"new.zip"});
    // The panel that this version was meant to replace has been withdrawn. On promotion it
    // therefore goes live under its own name.
    ASSERT_EQ(elevate("new.zip").status, 200);
    EXPECT_EQ(zipNames(list("live")), std::vector<std::string>{"new.zip"});
}

TEST_P(ServiceTest, ReportsSendALivePanelBackToReview) {
    ServiceConfig cfg;
    // Three different accounts have to report a panel before it leaves the live list. Three
    // reporters are registered below to reach exactly that.
    cfg.reportsToReview = 3;
    make(cfg);
    for (std::string u : {"alice", "rep1", "rep2", "rep3"})
        ASSERT_EQ(registerUser(u).status, 200);
    ASSERT_TRUE(addAccount(*service_, "mod", "password1", ""));
    auto report = [&](const std::string& user, const std::string& reason) {
        return post("/panels/deck.zip/report",
                    {{"username", user}, {"password", "password1"}, {"reason", reason}});
    };
    ASSERT_EQ(upload("alice", namedZip("Deck", "Racer"), 100000, "deck.zip").status, 200);
    // The panel has not been promoted yet, and reports are for live panels. The same report is
    // accepted after the vote below.
    EXPECT_EQ(report("rep1", "broken").detail(), "only live panels can be reported");
    ASSERT_EQ(post("/panels/deck.zip/vote",
                   {{"username", "mod"}, {"password", "password1"}, {"vote", "elevate"}})
                  .status,
              200);
    // An author cannot report the own panel, a reason of blanks counts as none, and 501 characters
    // are too long. None of these refusals counts, as the first accepted report below is followed
    // by a count of 1.
    EXPECT_EQ(report("alice", "mine").status, 403);
    EXPECT_EQ(report("rep1", "   ").status, 400);
    EXPECT_EQ(report("rep1", std::string(501, 'x')).status, 400);
    EXPECT_EQ(post("/panels/deck.zip/report",
                   {{"username", "rep1"}, {"password", "wrong"}, {"reason", "x"}})
                  .status,
              401);
    EXPECT_EQ(report("rep1", "broken").text("result"), "recorded");
    // One account counts once, its newest reason.
    EXPECT_EQ(report("rep1", "broken button").json.as_object().at("reports"), 1);
    EXPECT_EQ(report("rep2", "rude words").json.as_object().at("reports"), 2);
    EXPECT_EQ(
        post("/panels/deck.zip/reports", {{"username", "rep1"}, {"password", "password1"}}).status,
        403);
    // Just a moderator may read the reasons, and the ordinary account above gets 403. There are
    // two entries for three reports, as the second from rep1 replaced the first.
    Reply seen = post("/panels/deck.zip/reports", {{"username", "mod"}, {"password", "password1"}});
    ASSERT_EQ(seen.status, 200);
    EXPECT_EQ(seen.json.as_object().at("reports"), 2);
    const json::array& reasons = seen.json.as_object().at("reasons").as_array();
    ASSERT_EQ(reasons.size(), 2u);
    EXPECT_EQ(reasons[0].as_object().at("username"), "rep1");
    EXPECT_EQ(reasons[0].as_object().at("reason"), "broken button");

    // The third account reaches the limit, and this answer says "reviewing" instead of "recorded".
    // The panel leaves the live list at once but is not deleted.
    EXPECT_EQ(report("rep3", "spam").text("result"), "reviewing");
    EXPECT_TRUE(list("live").empty());
    EXPECT_EQ(list("reviewing").size(), 1u);
    Reply cards = post("/panels/cards",
                       {{"view", "reviewing"}, {"username", "mod"}, {"password", "password1"}});
    // The three reports stay attached while the panel is in review, so that moderators can see why
    // it is there.
    EXPECT_EQ(cards.json.as_object().at("cards").as_array()[0].as_object().at("reports"), 3);
    // Promoted again, it starts with no reports.
    ASSERT_EQ(post("/panels/deck.zip/vote",
                   {{"username", "mod"}, {"password", "password1"}, {"vote", "elevate"}})
                  .status,
              200);
    // Without a fresh start at the promotion, a single new report would be enough to send the
    // panel back.
    seen = post("/panels/deck.zip/reports", {{"username", "mod"}, {"password", "password1"}});
    EXPECT_EQ(seen.json.as_object().at("reports"), 0);
}

TEST(ClientAddress, ForwardedForIsBelievedFromTrustedProxiesOnly) {
    const std::vector<std::string> trusted = {"127.0.0.1", "10.0.0.9"};
    struct Case {
        std::string peer, forwarded, client;
    } cases[] = {
        {"127.0.0.1", "", "127.0.0.1"},
        {"127.0.0.1", "203.0.113.5", "203.0.113.5"},
        {"::ffff:127.0.0.1", " 203.0.113.5 ", "203.0.113.5"},
        {"192.0.2.1", "203.0.113.5", "192.0.2.1"},  // anybody may send the field
        // The rightmost address no trusted proxy sent; what the client wrote before it is not.
        {"127.0.0.1", "1.1.1.1, 203.0.113.5, 10.0.0.9", "203.0.113.5"},
        {"127.0.0.1", "10.0.0.9", "10.0.0.9"},
        {"127.0.0.1", "203.0.113.5, nonsense", "127.0.0.1"},
        {"127.0.0.1", "2001:db8::1", "2001:db8::1"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(clientAddress(c.peer, c.forwarded, trusted), c.client)
            << c.peer << " " << c.forwarded;
}

TEST_P(ServiceTest, ConcurrentRequestsKeepTheRules) {
    // Requests through the worker and hashing threads, many at once: one registration of a
    // name wins, and every vote counts exactly once.
    auto async = [&](std::vector<ApiRequest> reqs) {
        // Sends all requests without waiting in between and returns when the last is answered.
        // Answers are recorded as they arrive, so their order says nothing about the requests.
        // Moving the requests out leaves reqs.size() unchanged, which the wait depends on.
        std::mutex mu;
        std::condition_variable cv;
        std::vector<int> statuses;
        std::vector<std::string> bodies;
        for (ApiRequest& r : reqs)
            service_->handleAsync(std::move(r), [&](WebReply reply) {
                std::lock_guard lock(mu);
                statuses.push_back(reply.status);
                bodies.push_back(reply.memory);
                cv.notify_all();
            });
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return statuses.size() == reqs.size(); });
        return std::pair{statuses, bodies};
    };
    auto request = [](std::string path, json::object body, std::string peer = "127.0.0.1") {
        return ApiRequest{"POST", "/qzapis" + path, json::serialize(body), std::move(peer)};
    };
    // Twelve equal registrations at once. One gets the name, and the other eleven get 409 and not
    // a server error, although they may all have found the name free at first.
    std::vector<ApiRequest> same(
        12, request("/auth/register", {{"username", "racer"}, {"password", "password1"}}));
    auto [regs, regBodies] = async(same);
    EXPECT_EQ(std::count(regs.begin(), regs.end(), 200), 1);
    EXPECT_EQ(std::count(regs.begin(), regs.end(), 409), 11);

    std::vector<ApiRequest> voters;
    // Each voter registers from an address of its own, so the limit on registrations per address
    // does not come into play.
    for (int i = 0; i < 14; ++i)
        voters.push_back(
            request("/auth/register",
                    {{"username", "voter" + std::to_string(i)}, {"password", "password1"}},
                    "10.0.0." + std::to_string(i)));
    auto [made, madeBodies] = async(voters);
    ASSERT_EQ(std::count(made.begin(), made.end(), 200), 14);
    ASSERT_EQ(upload("racer", zipBytes(panelEntries()), 100000, "hot.zip").status, 200);
    std::vector<ApiRequest> votes;
    // Four approvals are one short of promotion and ten rejects are exactly enough for removal.
    // The outcome is the same in whatever order the votes arrive.
    for (int i = 0; i < 14; ++i)
        votes.push_back(request("/panels/hot.zip/vote", {{"username", "voter" + std::to_string(i)},
                                                         {"password", "password1"},
                                                         {"vote", i < 4 ? "approve" : "reject"}}));
    auto [voted, results] = async(votes);
    // Four approvals leave it in review; the tenth reject, whenever it comes, removes it, and
    // votes that arrive later find no panel.
    int deleted = 0, gone = 0;
    // Approvals that arrive after the tenth reject find no panel. So at most four answers are of
    // that kind, and with the recorded votes they have to add up to 14, with exactly one answer
    // reporting the deletion.
    for (const std::string& b : results) {
        deleted += b.find("\"deleted\"") != std::string::npos;
        gone += b.find("no such panel") != std::string::npos;
    }
    EXPECT_EQ(deleted, 1);
    EXPECT_EQ(std::count(voted.begin(), voted.end(), 200) + gone, 14);
    EXPECT_EQ(call("GET", "/qzapis/panels/hot.zip/conf").status, 404);
}

TEST_P(ServiceTest, ALargeLiveListIsServedWholeFromItsCache) {
    registerUser("owner");
    std::string zip = zipBytes(panelEntries());
    // Checks one zip and stores it 600 times straight through the store, in a single transaction.
    // Sending 600 uploads would be slow and would run into the limits per account.
    auto facts = checkPanelZip(zip, 1 << 30);
    ASSERT_TRUE(facts) << facts.error().message;
    ASSERT_TRUE(store_->transact([&](soci::session& s) {
        for (int i = 0; i < 600; ++i)
            storePanel(s, *facts, zip, 1, "bulk" + std::to_string(i) + ".zip", true, clock_);
    }));
    Reply first = call("GET", "/qzapis/panels");
    ASSERT_GT(first.body.size(), 64u * 1024);  // large enough to be kept in a file
    // The second request must give the same bytes as the first. The array is then counted and its
    // last element looked at, so a body cut short would be noticed.
    Reply again = call("GET", "/qzapis/panels");
    EXPECT_EQ(again.body, first.body);
    ASSERT_TRUE(again.json.is_array());
    EXPECT_EQ(again.json.as_array().size(), 600u);
    EXPECT_EQ(again.json.as_array()[599].as_object().at("zip_filename"), "bulk599.zip");
}

TEST_P(ServiceTest, TheConfNamesItsOwnerWhateverTheUploaderWrote) {
    ASSERT_EQ(registerUser("owner").status, 200);
    // A copied conf names its first author, in two spellings: neither reaches the catalog.
    std::vector<ZipEntry> entries = panelEntries();
    // Overwrites the conf at index 1 with one that has the author's name under two spellings, as a
    // copied panel would.
    entries[1] = file(
        "site/site.conf",
        R"({"htmlname":"index.html","username":"quenmora","UserName":"other","gamename":"Racer","ssl":"enabled"})");
    ASSERT_EQ(upload("owner", zipBytes(entries), 100000, "copied.zip").status, 200);
    Reply conf = call("GET", "/qzapis/panels/copied.zip/conf");
    ASSERT_EQ(conf.status, 200);
    ASSERT_TRUE(conf.json.is_object()) << conf.body;
    const json::object& o = conf.json.as_object();
    // Counts the members whose key is "username" in whatever case. One must be left, or readers of
    // the conf that differ in how they treat case would see different owners.
    int names = 0;
    for (const auto& m : o)
        names += equalFoldAscii(m.key(), "username");
    EXPECT_EQ(names, 1) << conf.body;
    EXPECT_EQ(conf.text("username"), "owner");
    EXPECT_EQ(conf.text("gamename"), "Racer");
    EXPECT_EQ(conf.text("ssl"), "enabled");
    EXPECT_EQ(list("personal", "owner").size(), 1u);

    // Tests confForOwner directly. The name is added at the end when it is missing and replaces a
    // value of another type, while text that is no JSON object comes back unchanged.
    struct Case {
        std::string conf, want;
    } cases[] = {
        {R"({"a":1})", R"({"a":1,"username":"owner"})"},
        {R"({"username":7})", R"({"username":"owner"})"},
        {"[1,2]", "[1,2]"},
        {"not json", "not json"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(confForOwner(c.conf, "owner"), c.want) << c.conf;
}

TEST_P(ServiceTest, TheSignInReplySaysWhetherTheAccountModerates) {
    ServiceConfig others;
    others.moderators = {"nobody"};
    // With the default configuration the name "MOD" could not be registered. The service is
    // rebuilt with the defaults after the registrations.
    make(others);  // a moderator's name may be reserved at registration
    Reply made = registerUser("plain");
    EXPECT_EQ(made.json.as_object().at("moderator"), false);
    ASSERT_EQ(registerUser("MOD").status, 200);
    make({});
    // The account "MOD" was made while it was no moderator and is one after the restart. The
    // answer thus follows the present configuration and not something saved with the account.
    for (auto [name, moderator] : {std::pair{"plain", false}, std::pair{"mod", true}}) {
        Reply in = post("/auth/login", {{"username", name}, {"password", "password1"}});
        ASSERT_EQ(in.status, 200) << in.body;
        EXPECT_EQ(in.json.as_object().at("moderator"), moderator) << name;
    }
}

TEST_P(ServiceTest, TheDownloadCacheFollowsThePanels) {
    ServiceConfig others;
    others.moderators = {"nobody"};
    make(others);  // a moderator's name may be reserved at registration
    for (std::string u : {"owner", "mod"})
        ASSERT_EQ(registerUser(u).status, 200);
    // The accounts are registered under a configuration that does not reserve "mod", and this
    // restart makes that account a moderator who may delete panels.
    make({});
    std::string zip = zipBytes(panelEntries());
    // The second zip lacks the thumbnail, so its bytes differ from the first and it needs a cached
    // file of its own.
    std::vector<ZipEntry> other = panelEntries(false);
    std::string zip2 = zipBytes(other);
    // a.zip and b.zip hold the same bytes and share one cached file.
    for (auto [name, bytes] : {std::pair{"a.zip", &zip}, {"b.zip", &zip}, {"c.zip", &zip2}})
        ASSERT_EQ(upload("owner", *bytes, 100000, name).status, 200);
    std::string dir = data_.path() + "/cache";
    // The file names now in the cache folder. A folder that does not exist gives an empty set.
    auto cached = [&] {
        std::set<std::string> names;
        std::error_code ec;
        for (auto it = std::filesystem::directory_iterator(dir, ec);
             !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
            names.insert(it->path().filename().string());
        return names;
    };
    // Downloading is what fills the cache. The three panels have just two different contents, so
    // two files are expected afterwards.
    for (std::string name : {"a.zip", "b.zip", "c.zip"})
        ASSERT_EQ(call("GET", "/qzapis/panels/" + name + "/download").body.size(),
                  name == "c.zip" ? zip2.size() : zip.size());
    ASSERT_EQ(cached().size(), 2u);
    // A cached file is named by the SHA-256 of its content. That is why equal zips share a file,
    // and why a changed panel cannot be answered from an old one.
    std::string shared = fmt::format("{}.zip", sha256Hex(zip));
    ASSERT_TRUE(cached().contains(shared));

    auto remove = [&](const std::string& name) {
        return post("/panels/" + name + "/vote",
                    {{"username", "mod"}, {"password", "password1"}, {"vote", "delete"}})
            .text("result");
    };
    EXPECT_EQ(remove("a.zip"), "deleted");
    // The file may go only when the last panel with this content is deleted. Removing it with the
    // first would take it away from b.zip.
    EXPECT_TRUE(cached().contains(shared));  // b.zip still names it
    EXPECT_EQ(remove("b.zip"), "deleted");
    EXPECT_EQ(cached(), std::set<std::string>{fmt::format("{}.zip", sha256Hex(zip2))});
    EXPECT_EQ(call("GET", "/qzapis/panels/c.zip/download").body, zip2);

    // At start, files no panel names (and those of interrupted writes) go; others stay.
    std::string stale = std::string(64, 'a') + ".zip";
    // Three strays: one named like a cached zip that belongs to no panel, one like a write that
    // was interrupted, and a file of another kind. The first two must be gone after the restart,
    // and the last must stay.
    for (std::string name : {stale, "." + std::string(64, 'b') + ".tmp", std::string("notes.txt")})
        std::ofstream(dir + "/" + name) << "x";
    make({});
    EXPECT_EQ(cached(),
              (std::set<std::string>{fmt::format("{}.zip", sha256Hex(zip2)), "notes.txt"}));
    // The clearing at start left the file that is still in use, or the zip was fetched again from
    // the database. Either way the download is unchanged.
    EXPECT_EQ(call("GET", "/qzapis/panels/c.zip/download").body, zip2);
}

// Runs each ServiceTest once per backend, with the backend as part of the test's name. The same
// strings are what SetUp and the tests compare GetParam with, so a change here has to be made
// there too.
INSTANTIATE_TEST_SUITE_P(Backends, ServiceTest, ::testing::Values("sqlite", "postgresql"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace zolt::service
