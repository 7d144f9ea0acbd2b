// The bundled demo panel, as built into demo-panel.zip: it opens as a panel, its macros are
// valid, its buttons and its macro file agree, every button's command is answered, and the
// TLS switch of its conf reaches the client script.

#include <gtest/gtest.h>
#include <zip.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "bundle/panel.h"
#include "bundle/source.h"
#include "bundle/zip.h"
#include "log_capture.h"
#include "macros/macros.h"
#include "parse/parser.h"
#include "process.h"

namespace zolt {
namespace {

namespace fs = std::filesystem;
using testing::LogCapture;
using testing::TempDir;

const std::string zipPath = DEMO_PANEL_ZIP;
const std::string scriptPath = "js/quenmora-zolt.js";

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

void spit(const fs::path& p, const std::string& text) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
}

bool contains(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// One button of the start page, as a panel author writes it.
struct Button {
    std::string kind;  // "macro" or "run"
    std::int64_t number = 0;
    std::string name;  // the text of its class="name" element
    std::string html;  // the whole element, for messages
};

// Reads every <button> of the page with its data-macro / data-run number and its name.
// A button with neither or both attributes, or a number that is not decimal, is a fault.
std::vector<Button> buttonsOf(const std::string& page) {
    static const std::regex element(R"(<button\b([^>]*)>([\s\S]*?)</button>)", std::regex::icase);
    static const std::regex entry(R"re(\bdata-(macro|run)\s*=\s*"([^"]*)")re");
    static const std::regex name(R"re(class="name"[^>]*>([^<]*)<)re");
    std::vector<Button> out;
    for (std::sregex_iterator it(page.begin(), page.end(), element), end; it != end; ++it) {
        Button b;
        b.html = it->str();
        std::string attrs = (*it)[1];
        std::vector<std::smatch> found;
        for (std::sregex_iterator a(attrs.begin(), attrs.end(), entry); a != end; ++a)
            found.push_back(*a);
        EXPECT_EQ(found.size(), 1u)
            << "a button needs exactly one data-macro or data-run: " << b.html;
        if (found.size() != 1)
            continue;
        b.kind = found[0][1];
        std::string digits = found[0][2];
        EXPECT_TRUE(std::regex_match(digits, std::regex("[0-9]+"))) << b.html;
        b.number = std::stoll("0" + digits);
        std::smatch n;
        std::string body = (*it)[2];
        if (std::regex_search(body, n, name))
            b.name = n[1];
        out.push_back(b);
    }
    return out;
}

// What the client script sends for a button on a page opened with fileid=<fileID>.
std::string commandFor(const Button& b, const std::string& fileID) {
    return "fileid:" + fileID + "_" + b.kind + ":" + std::to_string(b.number);
}

// Opens the built zip once per test; the unpacked copy is removed afterwards.
class DemoPanel : public ::testing::Test {
  protected:
    macroSource src;
    LogCapture log;

    void SetUp() override {
        auto opened = loadZip(zipPath);
        ASSERT_TRUE(opened) << zipPath << ": " << opened.error().message;
        src = std::move(*opened);
    }
    void TearDown() override {
        if (!src.tmpDir.empty())
            removeTempDir(src.tmpDir);
    }
    std::string page() const { return slurp(fs::path(src.webRoot) / src.webIndex); }
};

TEST_F(DemoPanel, OpensAsAPanelWithItsMacroFile) {
    ASSERT_TRUE(src.app);
    EXPECT_EQ(fs::path(src.webRoot).filename(), "demo-panel");
    EXPECT_EQ(src.webIndex, "index.html");
    EXPECT_EQ(fs::path(src.app->Path).filename(), "macros.json");
    EXPECT_EQ(src.app->FileID, "demo");
    EXPECT_EQ(src.app->Macros.size(), 14u);
    EXPECT_EQ(src.app->Runs.size(), 1u);
    EXPECT_FALSE(src.ssl);
    // The script was found and already speaks plain ws://, so it was left as it is.
    EXPECT_TRUE(contains(log.messages(), "client script quenmora-zolt.js uses ws"));
    EXPECT_NE(slurp(fs::path(src.webRoot) / scriptPath).find("new WebSocket(\"ws://"),
              std::string::npos);
}

TEST_F(DemoPanel, EveryMacroParses) {
    ASSERT_TRUE(src.app);
    for (const auto& [n, m] : src.app->Macros) {
        auto steps = Parse(m.Value, src.app->Hold, src.app->Delay);
        EXPECT_TRUE(steps) << "macro" << n << " " << m.Value << ": " << steps.error().message;
        EXPECT_FALSE(m.Description.empty()) << "macro" << n << " has no description";
    }
    for (const auto& [n, r] : src.app->Runs)
        EXPECT_FALSE(r.Description.empty()) << "run" << n;
}

TEST_F(DemoPanel, ButtonsAndEntriesMatchOneToOne) {
    ASSERT_TRUE(src.app);
    auto buttons = buttonsOf(page());
    std::set<std::pair<std::string, std::int64_t>> onPage;
    for (const Button& b : buttons) {
        EXPECT_TRUE(onPage.emplace(b.kind, b.number).second)
            << "two buttons for " << b.kind << ":" << b.number;
        const auto& entries = b.kind == "run" ? src.app->Runs : src.app->Macros;
        auto e = entries.find(b.number);
        if (e == entries.end()) {
            ADD_FAILURE() << "button for a missing entry: " << b.html;
            continue;
        }
        // The button says what the reply will say.
        EXPECT_EQ(b.name, e->second.Description) << b.html;
    }
    for (const auto& [n, m] : src.app->Macros)
        EXPECT_TRUE(onPage.contains({"macro", n})) << "macro" << n << " has no button";
    for (const auto& [n, r] : src.app->Runs)
        EXPECT_TRUE(onPage.contains({"run", n})) << "run" << n << " has no button";
}

TEST_F(DemoPanel, PageReferencesOnlyWhatTheZipHolds) {
    std::string html = page();
    // The agent puts its address-repair script right after the first "<head": that must be
    // the head tag itself, ahead of any <header>.
    std::smatch head;
    ASSERT_TRUE(std::regex_search(html, head, std::regex("<head", std::regex::icase)));
    EXPECT_EQ(html.substr(head.position(), 6), "<head>");

    static const std::regex local(R"re(\b(?:src|href)="([^"#:]+)")re");
    std::set<std::string> files;
    for (std::sregex_iterator it(html.begin(), html.end(), local), end; it != end; ++it)
        files.insert((*it)[1]);
    EXPECT_TRUE(files.contains(scriptPath));
    EXPECT_TRUE(files.contains("style.css"));
    for (const std::string& f : files)
        EXPECT_TRUE(fs::is_regular_file(fs::path(src.webRoot) / f)) << f << " is not in the zip";

    static const std::regex use(R"re(<use href="#([^"]+)")re");
    static const std::regex symbol(R"re(<symbol id="([^"]+)")re");
    std::set<std::string> symbols;
    for (std::sregex_iterator it(html.begin(), html.end(), symbol), end; it != end; ++it)
        symbols.insert((*it)[1]);
    std::size_t icons = 0;
    for (std::sregex_iterator it(html.begin(), html.end(), use), end; it != end; ++it, ++icons)
        EXPECT_TRUE(symbols.contains((*it)[1])) << "no icon #" << (*it)[1];
    EXPECT_GT(icons, buttonsOf(html).size());  // every button has an icon, and the logo
}

TEST(DemoPanelDispatch, EveryButtonIsAnsweredOK) {
    LogCapture log;
    auto opened = openMacroSource("", zipPath, /*dry=*/true);
    ASSERT_TRUE(opened) << opened.error().message;
    macroSource src = std::move(*opened);
    auto buttons = buttonsOf(slurp(fs::path(src.webRoot) / src.webIndex));
    ASSERT_FALSE(buttons.empty());
    for (const Button& b : buttons) {
        std::string command = commandFor(b, src.app->FileID);
        auto reply = src.app->Dispatch(command);
        if (!reply) {
            ADD_FAILURE() << command << ": ERR " << reply.error().message;
            continue;
        }
        EXPECT_EQ(*reply, "OK " + b.kind + ":" + std::to_string(b.number) + " " + b.name);
    }
    // Dry-run: the run entry was printed, not started.
    EXPECT_TRUE(contains(log.messages(), "dry-run: command is printed, not started"));
    removeTempDir(src.tmpDir);
}

// The zip is packed the same way every time: one root folder, sorted entries, one fixed
// time, and nothing of the source folder that is not part of the website.
TEST(DemoPanelZip, IsPackedDeterministically) {
    int err = 0;
    zip_t* z = zip_open(zipPath.c_str(), ZIP_RDONLY, &err);
    ASSERT_NE(z, nullptr) << "cannot open " << zipPath;
    std::vector<std::string> names;
    std::set<time_t> times;
    for (zip_int64_t i = 0, n = zip_get_num_entries(z, 0); i < n; ++i) {
        zip_stat_t st;
        ASSERT_EQ(zip_stat_index(z, i, 0, &st), 0);
        names.push_back(st.name);
        times.insert(st.mtime);
    }
    zip_close(z);
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
    EXPECT_EQ(times.size(), 1u);
    for (const std::string& n : names) {
        EXPECT_TRUE(n.starts_with("demo-panel/")) << n;
        EXPECT_FALSE(n.ends_with("/")) << "folder entry " << n;
        EXPECT_EQ(n.find("README"), std::string::npos) << n;
    }
    for (const char* expected :
         {"demo-panel/demo-panel.conf", "demo-panel/index.html", "demo-panel/js/quenmora-zolt.js",
          "demo-panel/macros.json", "demo-panel/style.css"})
        EXPECT_TRUE(std::find(names.begin(), names.end(), expected) != names.end()) << expected;

    // Packed again now, from a fresh staging copy, it comes out byte for byte the same as the
    // zip the build made earlier.
    TempDir work;
    std::string again = work.path() + "/again.zip";
    auto packed = testing::runProcess(
        ZOLT_CMAKE, {"-DPANEL_DIR=" DEMO_PANEL_DIR, "-DSTAGE_DIR=" + work.path() + "/stage",
                     "-DOUTPUT=" + again, "-DZIP=" ZOLT_ZIP_PROGRAM, "-DTOUCH=" ZOLT_TOUCH_PROGRAM,
                     "-P", PACK_PANEL_SCRIPT});
    ASSERT_EQ(packed.status, 0) << packed.err;
    EXPECT_TRUE(slurp(again) == slurp(zipPath)) << "two packings of the demo panel differ";
}

// Switching the conf's "ssl" to "enabled" and repacking makes the unpacked client script
// open wss:// instead of ws://, and changes nothing else in it.
TEST_F(DemoPanel, TlsSwitchRewritesTheClientSocket) {
    TempDir work;
    fs::path copy = fs::path(work.path()) / "demo-panel";
    fs::copy(src.webRoot, copy, fs::copy_options::recursive);
    std::string conf = slurp(copy / "demo-panel.conf");
    std::string off = R"("ssl": "disabled")";
    auto at = conf.find(off);
    ASSERT_NE(at, std::string::npos) << conf;
    conf.replace(at, off.size(), R"("ssl": "enabled")");
    spit(copy / "demo-panel.conf", conf);
    std::string tlsZip = work.path() + "/demo-panel-tls.zip";
    auto packed = testing::runProcess(
        "/bin/sh", {"-c", "cd \"$1\" && zip -q -r \"$2\" demo-panel", "sh", work.path(), tlsZip});
    ASSERT_EQ(packed.status, 0) << packed.err;

    log.clear();
    auto opened = loadZip(tlsZip);
    ASSERT_TRUE(opened) << opened.error().message;
    macroSource tls = std::move(*opened);
    EXPECT_TRUE(tls.ssl);
    EXPECT_TRUE(contains(log.messages(), "client script quenmora-zolt.js uses wss"));
    std::string before = slurp(copy / scriptPath);
    std::string after = slurp(fs::path(tls.webRoot) / scriptPath);
    removeTempDir(tls.tmpDir);

    std::string plain = "new WebSocket(\"ws://", secure = "new WebSocket(\"wss://";
    EXPECT_EQ(after.find(plain), std::string::npos);
    auto pos = before.find(plain);
    ASSERT_NE(pos, std::string::npos);
    before.replace(pos, plain.size(), secure);
    EXPECT_EQ(after, before);
}

}  // namespace
}  // namespace zolt
