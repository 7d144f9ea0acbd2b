// The address-repair script in a real browser: headless Chromium opens the start page with
// the queries a tablet link can arrive with.

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "web_fixture.h"

namespace zolt::testing {
namespace {

// Keeps empty fields, so the column positions hold: "a\t\tb" gives three fields, and an empty line
// gives one empty field.
std::vector<std::string> split(const std::string& line, char sep) {
    std::vector<std::string> out;
    std::string cur;
    for (char c : line) {
        if (c == sep) {
            out.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    out.push_back(cur);
    return out;
}

TEST(Browser, AddressBarLosesEscapedAmpersandsWithoutAReload) {
    // A missing browser skips the test, while a missing node or playwright-core below fails it.
    if (!std::filesystem::exists("/usr/bin/chromium"))
        GTEST_SKIP() << "chromium is not installed";
    ASSERT_TRUE(std::filesystem::exists("/usr/bin/node")) << "node is needed for the browser test";
    const std::string dir = ZOLT_BROWSER_DIR;
    ASSERT_TRUE(std::filesystem::exists(dir + "/../node_modules/playwright-core"))
        << "tests/node_modules is missing: run scripts/install-deps";

    Panel panel;
    // The panel's own first script records the query it sees.
    panel.write(
        "index.html",
        "<!doctype html><html><head><title>panel</title>"
        "<script>window.seenSearch = location.search;</script></head><body>buttons</body></html>");
    WebSite site(panel.root, "index.html");

    // `wantQuery` is what the address must end with, fragment included. `wantSeen` is what the
    // panel's own script must have recorded, which requires the repair to happen before that
    // script runs.
    struct Case {
        std::string query, wantQuery, wantSeen;
    };
    // In order: an escaped separator, a stray "amp;" right after the question mark, a clean query
    // that must stay as it is, and a doubly escaped separator with a fragment. location.search
    // leaves the fragment out, so "#top" is missing from the last `wantSeen`.
    const Case cases[] = {
        {"?hostip=127.0.0.1:8010&amp;fileid=abc", "?hostip=127.0.0.1:8010&fileid=abc",
         "?hostip=127.0.0.1:8010&fileid=abc"},
        {"?amp;hostip=127.0.0.1:8010&fileid=abc", "?hostip=127.0.0.1:8010&fileid=abc",
         "?hostip=127.0.0.1:8010&fileid=abc"},
        {"?hostip=127.0.0.1:8010&fileid=abc", "?hostip=127.0.0.1:8010&fileid=abc",
         "?hostip=127.0.0.1:8010&fileid=abc"},
        {"?hostip=127.0.0.1:8010&amp;amp;fileid=abc#top", "?hostip=127.0.0.1:8010&fileid=abc#top",
         "?hostip=127.0.0.1:8010&fileid=abc"},
    };
    std::vector<std::string> args = {dir + "/address_bar.cjs",
                                     "http://127.0.0.1:" + std::to_string(site.port)};
    // One node run takes all the queries, and its output rows are matched to the cases by
    // position.
    for (const Case& c : cases)
        args.push_back(c.query);
    ProcessResult node = runProcess("/usr/bin/node", args, {}, std::chrono::minutes(2));
    ASSERT_EQ(node.status, 0) << node.err;

    std::istringstream out(node.out);
    std::vector<std::vector<std::string>> rows;
    for (std::string line; std::getline(out, line);)
        rows.push_back(split(line, '\t'));
    // Has to stop the test on a mismatch, because the loop below indexes `cases` by row number.
    ASSERT_EQ(rows.size(), std::size(cases)) << node.out;
    const std::string base = "http://127.0.0.1:" + std::to_string(site.port) + "/";
    for (std::size_t i = 0; i < rows.size(); ++i) {
        // The first field is not compared; the second is checked as a full address and the third
        // as a bare query.
        ASSERT_EQ(rows[i].size(), 3u) << node.out;
        EXPECT_EQ(rows[i][1], base + cases[i].wantQuery) << cases[i].query;
        EXPECT_EQ(rows[i][2], cases[i].wantSeen) << cases[i].query;
    }
    // One request of "/" per page opened: the address was repaired in place, not reloaded.
    EXPECT_EQ(*site.clients, static_cast<int>(std::size(cases)));
}

}  // namespace
}  // namespace zolt::testing
