#include "panels/catalog.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "auth/auth.h"
#include "peer_test.h"

namespace zolt {
namespace {

using testing::PeerTest;
using testing::routes;

class Catalog : public PeerTest {};

TEST_F(Catalog, LiveIsAnAnonymousGetAndTheOtherViewsPostTheCredentials) {
    peer->play(routes(R"({"GET /panels": {"json": []}, "POST /panels/list": {"json": []}})"));
    // Credentials are handed in here too; the live view has to leave them out, hence the GET and
    // the empty body below.
    ASSERT_TRUE(listPanels("live", "ana", "pw"));
    auto reqs = peer->requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0]["method"].as_string(), "GET");
    EXPECT_EQ(reqs[0]["path"].as_string(), "/panels");
    EXPECT_EQ(reqs[0]["body"].as_string(), "");

    for (std::string_view view : {"all", "reviewing", "personal"}) {
        // Playing new routes must also start a new request log, because one request is expected
        // for each view.
        peer->play(routes(R"({"POST /panels/list": {"json": []}})"));
        // The space in "p w" shows that the password is sent as typed.
        ASSERT_TRUE(listPanels(view, "ana", "p w"));
        reqs = peer->requests();
        ASSERT_EQ(reqs.size(), 1u);
        EXPECT_EQ(reqs[0]["path"].as_string(), "/panels/list");
        EXPECT_EQ(reqs[0]["headers"].as_object()["content-type"].as_string(), "application/json");
        // fmt turns a doubled brace into a single one, so for the view "all" the text begins with
        // {"view": "all".
        EXPECT_EQ(
            body(reqs[0]),
            routes(fmt::format(R"({{"view": "{}", "username": "ana", "password": "p w"}})", view)));
    }
}

// Five elements go in and two come out: a blank zip name, a null zip name and a null element are
// skipped without failing the list.
TEST(PanelList, ReadsItemsTrimsZipAndStatusAndDropsBlankZips) {
    auto items = decodePanelList(R"([
        {"zip_filename": " a.zip ", "username": " ana ", "panelname": "P", "gamename": "G",
         "gameversion": "1", "status": " Reviewing ", "approvals": 3, "rejects": -1, "x": {}},
        {"zip_filename": "  ", "status": "reviewing"},
        {"zip_filename": null},
        null,
        {"zip_filename": "b.zip", "approvals": 9223372036854775807}])");
    ASSERT_TRUE(items) << items.error().message;
    ASSERT_EQ(items->size(), 2u);
    // Zip name and status lose their outer spaces, but the user name keeps them at this stage. The
    // unknown key "x" is ignored, and a negative count is taken as it is.
    EXPECT_EQ((*items)[0], (panelListItem{"a.zip", " ana ", "P", "G", "1", "Reviewing", 3, -1}));
    EXPECT_EQ((*items)[1].ZipFilename, "b.zip");
    // 9223372036854775807 is the largest 64-bit signed value; one more is among the refused inputs
    // below.
    EXPECT_EQ((*items)[1].Approvals, INT64_MAX);

    // A JSON null stands for an empty list, whereas an empty text is an error.
    auto none = decodePanelList("null");
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());

    // One bad element refuses the whole list. Counts must be written as integers: 1e3 is refused
    // although its value is whole, and so is 1.5. The last input is an array that was never
    // closed.
    for (std::string_view bad :
         {R"([{"zip_filename": "a.zip", "approvals": "3"}])", R"([{"zip_filename": 1}])",
          R"([{"zip_filename": "a", "rejects": 1.5}])",
          R"([{"zip_filename": "a", "rejects": 1e3}])",
          R"([{"zip_filename": "a", "approvals": 9223372036854775808}])", R"([5])",
          R"({"zip_filename": "a.zip"})", "", "[{\"zip_filename\": \"a.zip\""}) {
        auto list = decodePanelList(bad);
        ASSERT_FALSE(list) << bad;
        EXPECT_EQ(list.error().message, "panel list was not understood") << bad;
    }
}

TEST_F(Catalog, ListRefusals) {
    // The reply is the peer's answer as JSON text, and want is the whole message the caller must
    // get.
    struct Case {
        const char* reply;
        std::string_view want;
    } cases[] = {
        {R"({"status": 404, "json": {"detail": "Not Found"}})",
         "the panel service is still listing the live zips only"},
        {R"({"status": 401, "json": {"detail": "Sign in first."}})", "Sign in first."},
        {R"({"status": 500, "body": ""})", "account service returned 500 Internal Server Error"},
        {R"({"status": 200, "json": {"panels": []}})", "panel list was not understood"},
    };
    for (const auto& c : cases) {
        // The reply is spliced in as the value of the route, so it must be a complete JSON object;
        // the final brace closes the table.
        peer->play(routes(std::string(R"({"POST /panels/list": )") + c.reply + "}"));
        auto cards = loadPanelCatalogFor("all", "ana", "pw");
        ASSERT_FALSE(cards) << c.reply;
        EXPECT_EQ(cards.error().message, c.want) << c.reply;
    }
    // The live list has no such special case: its 404 is an ordinary refusal.
    peer->play(routes(R"({})"));
    // No route is set, so the peer answers 404 by itself.
    auto live = loadPanelCatalogFor("live", "", "");
    ASSERT_FALSE(live);
    EXPECT_EQ(live.error().message, "account service returned 404 Not Found");
}

// Each field is taken from the conf if it holds something after trimming, otherwise from the list
// item.
TEST_F(Catalog, ACardTakesTheConfOverTheListAndKeepsTheThumbnailBytes) {
    peer->play(routes(R"({
        "GET /panels/my%20p%2Fanel.zip/conf": {"json": {"GameName": " Conf game ",
            "gameversion": "", "panelname": "  ", "username": "bob", "ssl": " ENABLED "}},
        "GET /panels/my%20p%2Fanel.zip/thumbnail": {"body": "\u0089PNG-bytes"},
        "GET /panels/plain.zip/conf": {"json": {"gamename": " ", "ssl": "enabled-ish"}},
        "GET /panels/plain.zip/thumbnail": {"status": 404, "json": {"detail": "no thumbnail"}},
        "GET /panels/broken.zip/conf": {"json": {"gamename": 5, "ssl": "enabled"}}})"));
    // The space and the slash in the zip name have to arrive as %20 and %2F, or the name would
    // split into two path segments and miss the routes above.
    panelListItem item{"my p/anel.zip", " ana ", " Panel ", " List game ", " 2 ", " live ", 1, 2};
    panelCard card = loadPanelCard(item);
    EXPECT_EQ(card, (panelCard{"my p/anel.zip", "Conf game", "2", "Panel", "bob", "live", 1, 2,
                               true, "\xc2\x89PNG-bytes"}));

    panelCard plain = loadPanelCard({"plain.zip", "", "", " ", "", "", 0, 0});
    // With no game name in the conf or the list, the card shows the zip name. The refused
    // thumbnail just leaves Thumb empty.
    EXPECT_EQ(plain.Game, "plain.zip");
    EXPECT_FALSE(plain.SSL);
    EXPECT_EQ(plain.Thumb, "");

    // A conf that does not read leaves the card to the list, silently; no conf at all too.
    panelCard broken = loadPanelCard({"broken.zip", "", "", "G", "", "", 0, 0});
    // The number in gamename spoils the whole conf, so its "ssl": "enabled" does not count either.
    EXPECT_EQ(broken.Game, "G");
    EXPECT_FALSE(broken.SSL);
    panelCard missing = loadPanelCard({"missing.zip", "", "", "", "", "", 0, 0});
    EXPECT_EQ(missing.Game, "missing.zip");
}

TEST_F(Catalog, CardsLoadFourAtATimeAndStayInListOrder) {
    // Twelve makes three full groups of four, so no conf request is left waiting for partners.
    constexpr int n = 12;
    boost::json::array list;
    for (int i = 0; i < n; ++i)
        list.push_back(boost::json::object{{"zip_filename", fmt::format("p{}.zip", i)},
                                           {"status", "reviewing"}});
    // The peer answers conf requests four at a time, so four must be in flight together; the
    // gate's bound shows in the log's order: a card's thumbnail request is logged before its
    // reply leaves, and only after that reply may a fifth card start.
    peer->play(routes(fmt::format(R"({{"POST /panels/list": {{"json": {}}},
        "GET /panels/*/conf": {{"holdUntil": 4, "json": {{"gamename": "G"}}}},
        "GET /panels/*/thumbnail": {{"body": "T"}}}})",
                                  boost::json::serialize(list))));
    auto cards = loadPanelCatalogFor("all", "ana", "pw");
    ASSERT_TRUE(cards) << cards.error().message;
    ASSERT_EQ(cards->size(), static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
        EXPECT_EQ((*cards)[i].Zip, fmt::format("p{}.zip", i));
        EXPECT_EQ((*cards)[i].Game, "G");
        EXPECT_EQ((*cards)[i].Thumb, "T");
    }
    auto reqs = peer->requests();
    // One list request, then a conf and a thumbnail request for each card: 1 + 12 + 12 = 25.
    ASSERT_EQ(reqs.size(), 1u + 2 * n);
    int confs = 0, thumbs = 0;
    // Entry 0 is the list request, so the cards' requests start at 1.
    for (std::size_t i = 1; i < reqs.size(); ++i) {
        std::string_view path = reqs[i]["path"].as_string();
        if (path.ends_with("/thumbnail")) {
            ++thumbs;
            continue;
        }
        ++confs;
        if (i <= 4) {
            EXPECT_EQ(thumbs, 0) << "the first four cards did not load together";
        }
        // The difference counts cards whose conf was asked for and whose thumbnail was not yet.
        // Five confs and one thumbnail give 4, which passes; five confs and no thumbnail would
        // mean a fifth card started too early.
        EXPECT_LE(confs - thumbs, 4) << "more than four cards loading at request " << i;
    }
}

TEST_F(Catalog, ViewsFilterWhatTheServiceSends) {
    // The peer sends the same three items whatever view is asked for, so the differences below
    // come from the client's own filter.
    peer->play(routes(R"({"POST /panels/list": {"json": [
        {"zip_filename": "a.zip", "username": "Ana", "status": "REVIEWING"},
        {"zip_filename": "b.zip", "username": "bob", "status": "live"},
        {"zip_filename": "c.zip", "username": " ana ", "status": "reviewing"}]}})"));
    // Status is compared without regard to case, and the user's name plays no part in this view.
    auto reviewing = loadPanelCatalogFor("reviewing", "bob", "pw");
    ASSERT_TRUE(reviewing);
    ASSERT_EQ(reviewing->size(), 2u);
    EXPECT_EQ((*reviewing)[0].Zip, "a.zip");
    EXPECT_EQ((*reviewing)[1].Zip, "c.zip");

    // "ANA" matches both "Ana" and " ana ", since case and outer spaces are ignored; the card then
    // carries the trimmed name.
    auto personal = loadPanelCatalogFor("personal", "ANA", "pw");
    ASSERT_TRUE(personal);
    ASSERT_EQ(personal->size(), 2u);
    EXPECT_EQ((*personal)[1].Author, "ana");

    // An empty user name must not act as a wildcard: it matches none of the three authors.
    auto nobody = loadPanelCatalogFor("personal", "", "");
    ASSERT_TRUE(nobody);
    EXPECT_TRUE(nobody->empty());

    auto all = loadPanelCatalogFor("all", "", "");
    ASSERT_TRUE(all);
    EXPECT_EQ(all->size(), 3u);

    peer->play(routes(R"({"GET /panels": {"json": null}})"));
    auto empty = loadPanelCatalogFor("live", "", "");
    ASSERT_TRUE(empty) << empty.error().message;
    EXPECT_TRUE(empty->empty());
}

TEST_F(Catalog, RepliesAreReadOnlyUpToTheirCaps) {
    // At its cap a reply is whole; one byte more and a conf or thumbnail is dropped, a list
    // is cut and not understood.
    for (std::uint64_t extra : {0, 1}) {
        peer->play(routes(fmt::format(
            R"({{"GET /panels/a.zip/conf": {{"prefix": "{{\"gamename\": \"Big\"", "suffix": "}}",
                                            "padTo": {}}},
                "GET /panels/a.zip/thumbnail": {{"generate": {}}},
                "GET /panels": {{"prefix": "[{{\"zip_filename\": \"a.zip\"}}", "suffix": "]",
                                 "padTo": {}}}}})",
            catalogConfLimit + extra, catalogThumbLimit + extra, catalogListLimit + extra)));
        panelCard card = loadPanelCard({"a.zip", "", "", "List", "", "", 0, 0});
        EXPECT_EQ(card.Game, extra ? "List" : "Big");
        EXPECT_EQ(card.Thumb.size(), extra ? 0 : catalogThumbLimit);
        auto items = listPanels("live", "", "");
        if (extra) {
            ASSERT_FALSE(items);
            EXPECT_EQ(items.error().message, "panel list was not understood");
        } else {
            ASSERT_TRUE(items) << items.error().message;
            EXPECT_EQ(items->size(), 1u);
        }
    }
}

TEST_F(Catalog, TheServiceSaysWhoModeratesWhenTheSettingsNameNobody) {
    serviceConfig cfg = config();
    cfg.Moderators = {"listed"};  // the built-in names, not named by the settings
    setServiceConfig(cfg);
    struct Case {
        const char *name, *reply;
        bool moderator;
    } cases[] = {
        {"listed", R"({"username": "Listed", "moderator": false})", false},
        {"unlisted", R"({"username": "unlisted", "moderator": true})", true},
        // A service that does not say leaves it to the built-in names.
        {"LISTED2", R"({"username": "listed2"})", false},
    };
    for (const Case& c : cases) {
        peer->play(routes(fmt::format(R"({{"POST /auth/login": {{"json": {}}}}})", c.reply)));
        EXPECT_EQ(panelModeratorAsking(c.name, "pw"), c.moderator) << c.name;
        EXPECT_EQ(peer->requests().size(), 1u) << c.name;
        // Asked once: the answer stands for later windows.
        EXPECT_EQ(panelModeratorAsking(c.name, "pw"), c.moderator) << c.name;
        EXPECT_EQ(panelModerator(std::string(" ") + c.name), c.moderator) << c.name;
    }
    EXPECT_EQ(peer->requests().size(), 2u);  // listed2: asked again, the service never said

    // Names in the settings decide alone, without a request.
    cfg.Moderators = {"unlisted2"};
    cfg.ModeratorsNamed = true;
    setServiceConfig(cfg);
    noteModerator("other", true);
    peer->play(routes(R"({"POST /auth/login": {"json": {"username": "x", "moderator": true}}})"));
    EXPECT_TRUE(panelModeratorAsking("unlisted2", "pw"));
    EXPECT_FALSE(panelModeratorAsking("other", "pw"));
    EXPECT_TRUE(peer->requests().empty());
}

TEST(CatalogRules, SSLAndModerators) {
    // Outer white space, tabs included, and case do not matter, but the whole remaining word must
    // be "enabled".
    for (std::string_view on : {"enabled", "ENABLED", " Enabled\t"})
        EXPECT_TRUE(panelSSLEnabled(on)) << on;
    for (std::string_view off : {"", "disabled", "enabled!", "en abled", "true"})
        EXPECT_FALSE(panelSSLEnabled(off)) << off;

    serviceConfig cfg;
    cfg.Moderators = {"alice", "bob"};
    setServiceConfig(cfg);
    EXPECT_TRUE(panelModerator(" Alice "));
    EXPECT_TRUE(panelModerator("BOB"));
    EXPECT_FALSE(panelModerator("carol"));
    EXPECT_FALSE(panelModerator(""));
    // Two moderators' names in one string match neither of them.
    EXPECT_FALSE(panelModerator("alice bob"));
    // The defaults go back in so that later tests do not see these two moderators. The next line
    // takes the first default moderator and so needs that list not to be empty.
    setServiceConfig({});
    EXPECT_TRUE(panelModerator(serviceConfig{}.Moderators.front()));
}

}  // namespace
}  // namespace zolt
