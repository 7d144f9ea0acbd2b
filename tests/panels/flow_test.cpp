// Whole flows of the client against the real reference service on 127.0.0.1: accounts, an
// upload in parts, review votes, the live catalog and a download that opens as a panel.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#include <fmt/format.h>

#include "../bundle/zip_builder.h"
#include "agent_process.h"
#include "auth/auth.h"
#include "auth/service_config.h"
#include "bundle/source.h"
#include "bundle/zip.h"
#include "panels/catalog.h"
#include "panels/download.h"
#include "panels/upload.h"
#include "panels/vote.h"
#include "process.h"

namespace zolt {
namespace {

namespace fs = std::filesystem;

std::string slurp(const std::string& path) {
    return testing::detail::readAll(path);
}

// One service process and one client configuration serve the whole suite, so accounts and panels
// made by one test are still there in the next. That is why each test uses account names and zip
// names of its own; a reused name would be refused as taken.
class ServiceFlow : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        data = new testing::TempDir();
        // Port 0 lets the system pick a free port, which is then read back from the log. The
        // registration option is 0 because the tests here register some twenty accounts from one
        // address in quick succession.
        service = new testing::AgentProcess(
            ZOLT_SERVICE_BINARY,
            {"--data", data->path() + "/service", "--listen", "127.0.0.1:0", "--moderators",
             "modone,modtwo", "--registrations-per-hour", "0"},
            {});
        // The log line ends in "/qzapis", so waiting for that text rather than for "listening on"
        // means the port is already complete when the line is read. The rest of the line, path
        // included, becomes the base URL.
        ASSERT_TRUE(service->waitFor("/qzapis", std::chrono::seconds(60))) << service->err();
        std::string url = "https://" + service->lineAfter("listening on https://");
        serviceConfig cfg;
        cfg.BaseURL = url;
        // The service writes its own certificate into its data folder, and the client has to be
        // told to trust it or the HTTPS requests fail.
        cfg.CAFile = data->path() + "/service/service.crt";
        // The same two names as in --moderators above, so that client and service agree on who is
        // a moderator.
        cfg.Moderators = {"modone", "modtwo"};
        setServiceConfig(cfg);
    }
    static void TearDownTestSuite() {
        // The configuration is shared by the whole process, so it is put back to its defaults
        // here. The service goes before the folder that holds its files.
        setServiceConfig({});
        delete service;
        delete data;
    }

    // A new account; its name and password.
    static std::pair<std::string, std::string> account(std::string_view name) {
        // The password follows from the name: "owner1" gets "owner1-secret-pw".
        std::string pw = fmt::format("{}-secret-pw", name);
        // The prefix alone decides, so an ordinary test account must not have a name that begins
        // with "mod".
        if (name.starts_with("mod")) {
            // A moderator's name is reserved: only the operator's add-account makes it.
            std::string file = data->path() + "/password";
            // The temporary stream closes at the end of this statement, so the password is on disk
            // before the other process reads it.
            std::ofstream(file) << pw << "\n";
            auto r = testing::runProcess(
                ZOLT_SERVICE_BINARY, {"add-account", "--data", data->path() + "/service", "--name",
                                      std::string(name), "--password-file", file});
            EXPECT_EQ(r.status, 0) << r.err;
            return {std::string(name), pw};
        }
        // EXPECT is used here because ASSERT needs a function that returns nothing; a failed
        // registration is recorded and the test goes on.
        auto made =
            registerAccount(name, pw, "First", "Last", fmt::format("{}@example.org", name), "555");
        EXPECT_TRUE(made) << made.error().message;
        return {std::string(name), pw};
    }

    // A panel zip built from the demo panel, with a thumbnail and enough noise for several
    // parts.
    static std::string panelZip(const std::string& name, std::string_view game,
                                std::string fileName = {}) {
        std::string src = std::string(ZOLT_SOURCE_DIR) + "/examples/demo-panel/";
        std::string root = name + "/";
        // Seeding from the length of the name makes the noise the same on each run, so a failure
        // can be repeated.
        std::mt19937 rng(static_cast<unsigned>(name.size()));
        std::string noise(20000, '\0');
        for (auto& c : noise)
            c = static_cast<char>(rng());
        std::vector<testing::ZipEntry> entries{
            testing::folder(root),
            testing::file(root + name + ".conf",
                          fmt::format(R"({{"htmlname": "index.html", "macroname": "macros.json",
                                          "ssl": "Enabled", "panelname": "Flow panel",
                                          "gamename": "{}", "gameversion": "2.1"}})",
                                      game)),
            testing::file(root + "index.html", slurp(src + "index.html")),
            testing::file(root + "macros.json", slurp(src + "macros.json")),
            testing::file(root + "style.css", slurp(src + "style.css")),
            testing::file(root + "js/quenmora-zolt.js", slurp(src + "js/quenmora-zolt.js")),
            testing::file(root + "thumbnail.png", "\x89PNG\r\n\x1a\n-thumbnail-" + name),
        };
        testing::ZipEntry n = testing::file(root + "noise.bin", noise);
        // Stored without compression, the noise adds its full 20000 bytes to the zip, which is
        // what makes the upload need several parts.
        n.store = true;
        entries.push_back(n);
        // A separate file name changes what the zip is called on disk, while the folder inside
        // keeps `name`: "flow live #1;?.zip" still holds "flow-live/".
        std::string path = data->path() + "/" + (fileName.empty() ? name + ".zip" : fileName);
        testing::writeZip(path, entries);
        return path;
    }

    // Returns the name under which the service stored the panel, which the catalog, votes and
    // downloads then use. A failed upload gives an empty string, so callers assert that it is not
    // empty. `parts` receives the total last reported to the progress callback, or 0 if there was
    // no report.
    static std::string upload(const std::string& zip,
                              const std::pair<std::string, std::string>& who,
                              std::int64_t* parts = nullptr) {
        std::int64_t total = 0;
        auto id = uploadPanelZip(zip, who.first, who.second,
                                 [&](std::int64_t, std::int64_t t) { total = t; });
        EXPECT_TRUE(id) << id.error().message;
        if (parts)
            *parts = total;
        return id.value_or("");
    }

    // The result points into `cards`, so it is valid as long as that vector is neither changed nor
    // replaced; nullptr means the panel is not listed.
    static const panelCard* find(const std::vector<panelCard>& cards, std::string_view zip) {
        for (const auto& c : cards)
            if (c.Zip == zip)
                return &c;
        return nullptr;
    }

    static std::string resetCodeFor(std::string_view name) {
        std::string marker = fmt::format("reset code for {}: ", name);
        EXPECT_TRUE(service->waitFor(marker)) << service->err();
        std::string log = service->err();
        // The last match is taken, so that a later request for the same name wins over an earlier
        // code. The code runs from the end of the marker to the end of its line.
        auto at = log.rfind(marker);
        at += marker.size();
        return log.substr(at, log.find('\n', at) - at);
    }

    static inline testing::TempDir* data = nullptr;
    static inline testing::AgentProcess* service = nullptr;
};

// Follows one account through its life. The steps build on each other: the reset replaces the
// first password, and the profile calls then need the second.
TEST_F(ServiceFlow, AccountFromRegistrationToProfile) {
    auto made =
        registerAccount("Flora", "first-password", "Flora", "Lind", "flora@example.org", "123");
    ASSERT_TRUE(made) << made.error().message;
    EXPECT_EQ(*made, "Flora");
    // Differs from the first name in case alone and is refused, so names are unique regardless of
    // case, while the spelling first registered is the one reported back.
    auto again = registerAccount("flora", "first-password", "", "", "", "");
    ASSERT_FALSE(again);
    // The generic prefix would mean that the client had found no explanation in the reply; the
    // user should see the service's own reason.
    EXPECT_FALSE(again.error().message.starts_with("account service returned"))
        << "no detail: " << again.error().message;

    auto in = signIn("flora", "first-password");
    ASSERT_TRUE(in) << in.error().message;
    auto wrong = signIn("Flora", "not-the-password");
    ASSERT_FALSE(wrong);
    EXPECT_FALSE(wrong.error().message.starts_with("account service")) << wrong.error().message;

    auto message = requestPasswordReset("Flora");
    ASSERT_TRUE(message) << message.error().message;
    EXPECT_FALSE(message->empty());
    std::string code = resetCodeFor("Flora");
    ASSERT_FALSE(code.empty());
    // The wrong code goes first on purpose: the real one must still work after a failed attempt.
    auto badCode = resetPassword("Flora", code + "x", "second-password");
    ASSERT_FALSE(badCode);
    auto reset = resetPassword("Flora", code, "second-password");
    ASSERT_TRUE(reset) << reset.error().message;
    EXPECT_EQ(*reset, "Flora");
    EXPECT_FALSE(signIn("Flora", "first-password"));
    ASSERT_TRUE(signIn("Flora", "second-password"));
    // A code works once.
    EXPECT_FALSE(resetPassword("Flora", code, "third-password"));

    auto profile = fetchProfile("Flora", "second-password");
    ASSERT_TRUE(profile.status) << profile.status.error().message;
    EXPECT_EQ(profile.profile.Email, "flora@example.org");
    accountProfile edited = profile.profile;
    // The user name is no editable field. The reply below must still say "Flora", while the other
    // edits are taken over.
    edited.Username = "someone-else";
    edited.Mobile = "987";
    edited.PreferredOrgCode = "QZA";
    edited.PreferredOrgName = "Quenmora Zolt Association";
    auto updated = updateProfile("Flora", "second-password", edited);
    ASSERT_TRUE(updated.status) << updated.status.error().message;
    EXPECT_EQ(updated.profile.Username, "Flora");
    EXPECT_EQ(updated.profile.Mobile, "987");
    EXPECT_EQ(updated.profile.PreferredOrgCode, "QZA");
    // Read again from the service, to show that the changes were stored and not just echoed in the
    // reply to the update.
    auto reread = fetchProfile("Flora", "second-password");
    ASSERT_TRUE(reread.status);
    EXPECT_EQ(reread.profile, updated.profile);
    auto refused = fetchProfile("Flora", "first-password");
    EXPECT_FALSE(refused.status);
}

TEST_F(ServiceFlow, UploadReviewGoLiveAndDownload) {
    auto owner = account("owner1");
    std::vector<std::pair<std::string, std::string>> voters;
    // Five voters, because the fifth approval is the one that promotes a panel.
    for (int i = 0; i < 5; ++i)
        voters.push_back(account(fmt::format("approver{}", i)));

    std::int64_t parts = 0;
    // A file name that needs escaping in every path that names the stored panel.
    std::string local = panelZip("flow-live", "Flow game", "flow live #1;?.zip");
    std::string zip = upload(local, owner, &parts);
    ASSERT_FALSE(zip.empty());
    EXPECT_GT(parts, 2);

    auto reviewing = loadPanelCatalogFor("reviewing", voters[0].first, voters[0].second);
    ASSERT_TRUE(reviewing) << reviewing.error().message;
    const panelCard* card = find(*reviewing, zip);
    ASSERT_NE(card, nullptr);
    EXPECT_EQ(card->Game, "Flow game");
    EXPECT_EQ(card->Panel, "Flow panel");
    EXPECT_EQ(card->Version, "2.1");
    EXPECT_TRUE(card->SSL);
    EXPECT_EQ(card->Author, "owner1");
    // The thumbnail must arrive byte for byte as panelZip wrote it, including the bytes that are
    // not text.
    EXPECT_EQ(card->Thumb, "\x89PNG\r\n\x1a\n-thumbnail-flow-live");

    auto personal = loadPanelCatalogFor("personal", owner.first, owner.second);
    ASSERT_TRUE(personal) << personal.error().message;
    EXPECT_NE(find(*personal, zip), nullptr);
    auto othersPersonal = loadPanelCatalogFor("personal", voters[0].first, voters[0].second);
    ASSERT_TRUE(othersPersonal);
    EXPECT_EQ(find(*othersPersonal, zip), nullptr);
    // The live list is asked for with an empty name and password: it needs no account.
    auto live = loadPanelCatalogFor("live", "", "");
    ASSERT_TRUE(live) << live.error().message;
    EXPECT_EQ(find(*live, zip), nullptr);

    auto own = votePanel(zip, "approve", owner.first, owner.second);
    EXPECT_FALSE(own) << "voted on its own panel";
    for (int i = 0; i < 5; ++i) {
        auto result = votePanel(zip, "approve", voters[i].first, voters[i].second);
        ASSERT_TRUE(result) << result.error().message;
        // Compares two truth values, so it checks both directions: votes 0 to 3 must not promote
        // the panel, and vote 4 must.
        EXPECT_EQ(*result == "promoted", i == 4) << *result;
    }

    live = loadPanelCatalogFor("live", "", "");
    ASSERT_TRUE(live) << live.error().message;
    // Looked up again because the new list has replaced the old one, and the earlier card belongs
    // to the reviewing list with its older count.
    card = find(*live, zip);
    ASSERT_NE(card, nullptr);
    EXPECT_EQ(card->Approvals, 5);

    auto path = downloadPanelZip(zip);
    ASSERT_TRUE(path) << path.error().message;
    EXPECT_EQ(slurp(*path), slurp(local));
    auto source = openMacroSource("", *path, true);
    // Removed before the check, so that the download does not stay behind when opening fails. The
    // opened panel lives in its own temporary folder, which is removed after the last use.
    fs::remove(*path);
    ASSERT_TRUE(source) << source.error().message;
    EXPECT_TRUE(source->ssl);
    EXPECT_TRUE(source->app);
    removeTempDir(source->tmpDir);

    auto missing = downloadPanelZip("no-such-panel.zip");
    ASSERT_FALSE(missing);
}

TEST_F(ServiceFlow, TenRejectsDelete) {
    auto owner = account("owner2");
    std::string zip = upload(panelZip("flow-reject", "Reject game"), owner);
    ASSERT_FALSE(zip.empty());
    std::string last;
    for (int i = 0; i < 10; ++i) {
        // A new account for each vote, so that ten different users reject the panel.
        auto who = account(fmt::format("rejecter{}", i));
        auto result = votePanel(zip, "reject", who.first, who.second);
        ASSERT_TRUE(result) << result.error().message;
        last = *result;
        if (i < 9) {
            EXPECT_NE(last, "deleted");
        }
    }
    EXPECT_EQ(last, "deleted");
    // Looked for under "all", so the panel must be gone altogether and not merely moved to another
    // list.
    auto all = loadPanelCatalogFor("all", owner.first, owner.second);
    ASSERT_TRUE(all) << all.error().message;
    EXPECT_EQ(find(*all, zip), nullptr);
}

TEST_F(ServiceFlow, ModeratorsElevateAndDeleteOthersGet403) {
    auto owner = account("owner3");
    auto plain = account("plainuser");
    auto mod = account("modone");
    // The capitals differ from the configured "modone": the check ignores case.
    EXPECT_TRUE(panelModerator("ModOne"));
    EXPECT_FALSE(panelModerator(plain.first));

    std::string up = upload(panelZip("flow-elevate", "Elevate game"), owner);
    std::string down = upload(panelZip("flow-delete", "Delete game"), owner);
    ASSERT_FALSE(up.empty());
    ASSERT_FALSE(down.empty());

    // Both refused votes go to the panel that is elevated afterwards, which also shows that a
    // refused "delete" leaves the panel in place.
    for (std::string_view vote : {"elevate", "delete"}) {
        auto refused = votePanel(up, vote, plain.first, plain.second);
        ASSERT_FALSE(refused) << vote;
        EXPECT_EQ(refused.error().message, "only moderators can elevate or delete a panel");
    }

    // A single moderator's vote takes effect at once, without the five approvals or ten rejections
    // that ordinary users need.
    auto elevated = votePanel(up, "elevate", mod.first, mod.second);
    ASSERT_TRUE(elevated) << elevated.error().message;
    EXPECT_EQ(*elevated, "promoted");
    auto deleted = votePanel(down, "delete", mod.first, mod.second);
    ASSERT_TRUE(deleted) << deleted.error().message;
    EXPECT_EQ(*deleted, "deleted");

    auto live = loadPanelCatalogFor("live", "", "");
    ASSERT_TRUE(live);
    EXPECT_NE(find(*live, up), nullptr);
    auto reviewing = loadPanelCatalogFor("reviewing", mod.first, mod.second);
    ASSERT_TRUE(reviewing);
    EXPECT_EQ(find(*reviewing, up), nullptr);
    EXPECT_EQ(find(*reviewing, down), nullptr);
}

}  // namespace
}  // namespace zolt
