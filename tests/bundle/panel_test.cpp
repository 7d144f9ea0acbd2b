#include "bundle/panel.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "bundle/zip.h"
#include "log_capture.h"
#include "posix_compat.h"
#include "process.h"
#include "zip_builder.h"

namespace zolt {
namespace {

namespace fs = std::filesystem;
using testing::file;
using testing::folder;
using testing::LogCapture;
using testing::TempDir;
using testing::ZipEntry;

const std::string goodMacros =
    R"({"fileid":{"value":"abc"},"macro1":{"value":"a","description":"tap a"}})";

// A file that cannot be opened yields an empty string, so the caller's comparison fails without an
// exception.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// A working panel: start page, conf and one macro file in the root folder "site".
std::vector<ZipEntry> panel(const std::string& conf = R"({"htmlname":"index.html"})") {
    // The default conf has no macroname, so macros.json is found as the single .json file in the
    // root folder. Adding a second one beside it breaks the panel unless the conf names the file.
    return {file("site/index.html", "<html></html>"), file("site/panel.conf", conf),
            file("site/macros.json", goodMacros)};
}

// Points the system's temporary folder at a folder of the test's own, so that what loadZip
// leaves behind can be checked exactly.
class PanelTest : public ::testing::Test {
  protected:
    // Must stay first: the two paths below are built from it during construction. The zip lies
    // beside tmp and not inside it, so it never counts as a leftover.
    TempDir work;
    std::string tmp = work.path() + "/tmp";
    std::string zipPath = work.path() + "/panel.zip";

    void SetUp() override {
        fs::create_directory(tmp);
        ::setenv("TMPDIR", tmp.c_str(), 1);
    }
    // The variable belongs to the whole process, and the folder it names goes away with this
    // fixture, so later tests must not inherit it.
    void TearDown() override { ::unsetenv("TMPDIR"); }

    // Writes to the same path each time, replacing the zip of the previous call, so a test can
    // open many panels in a loop.
    Result<macroSource> open(const std::vector<ZipEntry>& entries) {
        testing::writeZip(zipPath, entries);
        return loadZip(zipPath);
    }
    bool tmpIsEmpty() const { return fs::is_empty(tmp); }
};

TEST_F(PanelTest, OpensAPanel) {
    LogCapture log;
    auto src = open(panel());
    ASSERT_TRUE(src) << src.error().message;
    ASSERT_TRUE(src->app);
    EXPECT_EQ(src->app->FileID, "abc");
    EXPECT_EQ(src->app->Macros.size(), 1u);
    EXPECT_EQ(fs::path(src->tmpDir).parent_path(), fs::path(tmp));
    EXPECT_TRUE(fs::path(src->tmpDir).filename().string().starts_with("quenmora-zolt-"));
    EXPECT_EQ(fs::path(src->webRoot), fs::path(src->tmpDir) / "site");
    EXPECT_EQ(src->webIndex, "index.html");
    EXPECT_EQ(src->app->Path, src->webRoot + "/macros.json");
    EXPECT_FALSE(src->ssl);
    EXPECT_EQ(log.messages(), std::vector<std::string>{"panel has no quenmora-zolt.js"});
    removeTempDir(src->tmpDir);
    EXPECT_TRUE(tmpIsEmpty());
}

struct FailCase {
    std::string label;
    std::vector<ZipEntry> entries;
    std::string err;
};

TEST_F(PanelTest, EveryFailureLeavesNoFolderBehind) {
    // Takes the base list by value, so adding entries changes a copy and each case starts from a
    // fresh panel.
    auto with = [](std::vector<ZipEntry> base, std::vector<ZipEntry> more) {
        base.insert(base.end(), more.begin(), more.end());
        return base;
    };
    auto conf = [](const std::string& json) { return panel(json); };
    LogCapture quiet;
    // The cases append the count they expect, 0 or 2, to this common beginning.
    const std::string noConf = "expected one .conf file in site, found ";
    // Conf and macro files count when they are regular files directly in the root folder, whatever
    // the case of their extension: x.conf as a folder and sub/deep.conf give 0, while panel.conf
    // with B.CONF gives 2. The code page case reports a zero-based offset: 37 bytes precede the
    // lone \xe9. Names are trimmed before use, no-break spaces included, and messages quote them
    // in escaped form, so one backslash shows as two. The name ".." has no separator and passes
    // the first check, then fails because it is not a file.
    const FailCase cases[] = {
        {"escaping entry", with(panel(), {file("site/../../evil", "x")}),
         R"(zip entry "site/../../evil" escapes the destination)"},
        {"two roots", with(panel(), {file("other/x", "x")}),
         "zip must contain a single root folder, found 2 folders and 0 files"},
        {"no conf",
         {file("site/index.html", "i"), file("site/macros.json", goodMacros), folder("site/x.conf"),
          file("site/sub/deep.conf", "{}")},
         noConf + "0"},
        {"two confs", with(panel(), {file("site/B.CONF", "{}")}), noConf + "2"},
        {"conf not JSON", conf("{htmlname: index.html}"), "conf file: syntax error"},
        {"conf saved in a legacy code page",
         conf("{\"htmlname\":\"index.html\",\"title\":\"caf\xe9\"}"),
         "conf file: not valid UTF-8 at byte 37"},
        {"conf not an object", conf(R"(["index.html"])"),
         "conf file: cannot read a JSON array as the conf object"},
        {"ssl a boolean", conf(R"({"htmlname":"index.html","ssl":true})"),
         R"(conf file: member "ssl" is a boolean, not a string)"},
        {"htmlname a number", conf(R"({"HTMLNAME":5})"),
         R"(conf file: member "HTMLNAME" is a number, not a string)"},
        {"htmlname absent", conf(R"({"macroname":"macros.json"})"), "conf file has no htmlname"},
        {"htmlname blank", conf(R"({"htmlname":" \t\u00a0"})"), "conf file has no htmlname"},
        {"htmlname null", conf(R"({"htmlname":null})"), "conf file has no htmlname"},
        {"htmlname in a folder",
         with(conf(R"({"htmlname":"pages/index.html"})"), {file("site/pages/index.html", "i")}),
         R"(htmlname "pages/index.html" is not a file in the website folder)"},
        {"htmlname with a backslash", conf(R"({"htmlname":"..\\index.html"})"),
         R"(htmlname "..\\index.html" is not a file in the website folder)"},
        {"macroname blanks", conf(R"({"htmlname":"index.html","macroname":"   "})"),
         R"(macroname "" is not a file in the website folder)"},
        {"start page missing", conf(R"({"htmlname":" start.html "})"),
         R"(htmlname "start.html" was not found in the website folder)"},
        {"start page a folder", with(conf(R"({"htmlname":"pages"})"), {folder("site/pages")}),
         R"(htmlname "pages" was not found in the website folder)"},
        {"start page ..", conf(R"({"htmlname":".."})"),
         R"(htmlname ".." was not found in the website folder)"},
        {"named macro file missing", conf(R"({"htmlname":"index.html","macroname":"other.json"})"),
         R"(macroname "other.json" was not found in the website folder)"},
        {"two json files", with(panel(), {file("site/manifest.JSON", "{}")}),
         "expected one macro .json file in site, found 2"},
        {"no json file",
         {file("site/index.html", "i"), file("site/panel.conf", R"({"htmlname":"index.html"})"),
          file("site/js/macros.json", goodMacros)},
         "expected one macro .json file in site, found 0"},
        {"macro file invalid",
         {file("site/index.html", "i"), file("site/panel.conf", R"({"htmlname":"index.html"})"),
          file("site/macros.json", R"({"macro1":{"value":"a"}})")},
         "macro file has no fileid"},
    };
    // All cases share one temporary folder, so a leftover shows up at the case that made it. The
    // assertion on src ends the test at an unexpected success, where there would be no error to
    // read.
    for (const FailCase& c : cases) {
        auto src = open(c.entries);
        ASSERT_FALSE(src) << c.label;
        EXPECT_EQ(src.error().message, c.err) << c.label;
        EXPECT_TRUE(tmpIsEmpty()) << c.label;
    }

    // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
    // file before loadZip reads it.
    std::ofstream(zipPath) << "not a zip";
    auto src = loadZip(zipPath);
    ASSERT_FALSE(src);
    EXPECT_EQ(src.error().message, "zip file: not a zip archive");
    EXPECT_TRUE(tmpIsEmpty());
}

// A macroname picks its file even when manifest.json lies beside it. An empty or absent one falls
// back to the single .json file, so those cases add no extra file. Empty differs from blanks here:
// "" counts as not given, while "   " is rejected in the failure table above.
TEST_F(PanelTest, NamedMacroFileOrTheOnlyJson) {
    struct Case {
        std::string macroname;  // the conf member's JSON, or empty for none
        bool extraJson;
    };
    LogCapture quiet;
    for (const Case& c :
         {Case{R"("macroname":"macros.json")", true}, Case{R"("MacroName":" macros.json ")", true},
          Case{R"("macroname":"")", false}, Case{"", false}}) {
        // The comma is added together with the member, so an empty macroname gives
        // {"htmlname":"index.html"} and not a trailing comma, which would be a syntax error.
        std::string confJson =
            R"({"htmlname":"index.html")" + (c.macroname.empty() ? "" : "," + c.macroname) + "}";
        auto entries = panel(confJson);
        if (c.extraJson)
            entries.push_back(file("site/manifest.json", "{}"));
        auto src = open(entries);
        ASSERT_TRUE(src) << confJson << ": " << src.error().message;
        EXPECT_EQ(src->app->Path, src->webRoot + "/macros.json") << confJson;
        // Each round leaves its own folder, and the final emptiness check covers them all.
        removeTempDir(src->tmpDir);
    }
    EXPECT_TRUE(tmpIsEmpty());
}

// ssl is on for the single word "enabled", after trimming and in any letter case; "true" and "yes"
// leave it off. Member names ignore case as well. A member the reader does not know may hold any
// JSON type, as the array in the last case shows, whereas a boolean for ssl itself is an error.
TEST(ReadPanelConf, SslAndMemberNames) {
    struct Case {
        std::string json;
        bool ssl;
    };
    const Case cases[] = {
        {R"({"htmlname":"i.html","ssl":" Enabled "})", true},
        {R"({"htmlname":"i.html","SSL":"ENABLED"})", true},
        {R"({"htmlname":"i.html","ssl":"\tenabled\n"})", true},
        {R"({"htmlname":"i.html","ssl":"true"})", false},
        {R"({"htmlname":"i.html","ssl":"yes"})", false},
        {R"({"htmlname":"i.html","ssl":"enabled!"})", false},
        {R"({"htmlname":"i.html","ssl":""})", false},
        {R"({"htmlname":"i.html","ssl":null})", false},
        {R"({"htmlname":"i.html"})", false},
        {R"({"htmlname":"i.html","ssl":"enabled","other":[1,true]})", true},
    };
    for (const Case& c : cases) {
        // A new folder per round keeps the earlier conf out, since two conf files in one folder
        // are refused.
        TempDir root;
        root.write("PANEL.CONF", c.json);
        auto conf = readPanelConf(root.path());
        ASSERT_TRUE(conf) << c.json << ": " << conf.error().message;
        EXPECT_EQ(conf->ssl, c.ssl) << c.json;
        EXPECT_EQ(conf->htmlName, "i.html");
    }
    TempDir root;
    root.write("a.conf", R"({"HtmlName":" page.html ","MACRONAME":" m.json"})");
    auto conf = readPanelConf(root.path());
    ASSERT_TRUE(conf) << conf.error().message;
    EXPECT_EQ(conf->htmlName, " page.html ");  // as written; trimmed where it is used
    EXPECT_EQ(conf->macroName, " m.json");
}

TEST(RewriteSocketScheme, ReplacesOnlyTheSchemeAfterTheConstructor) {
    struct Case {
        std::string in, scheme, out;
        bool matched;
    };
    const Case cases[] = {
        {R"(s = new WebSocket("ws://" + host + ":8010/");)", "wss://",
         R"(s = new WebSocket("wss://" + host + ":8010/");)", true},
        {"x=NEW\tWEBSOCKET(\n'WSS://h:1/p')", "ws://", "x=NEW\tWEBSOCKET(\n'ws://h:1/p')", true},
        {R"(new WebSocket("ws://a"); new  WebSocket( "wss://b");)", "wss://",
         R"(new WebSocket("wss://a"); new  WebSocket( "wss://b");)", true},
        {R"(new WebSocket("wss://a"))", "wss://", R"(new WebSocket("wss://a"))", true},
        {"new WebSocket(url)", "wss://", "new WebSocket(url)", false},
        {R"(newWebSocket("ws://a"))", "wss://", R"(newWebSocket("ws://a"))", false},
        {"new WebSocket(\v\"ws://a\")", "wss://", "new WebSocket(\v\"ws://a\")", false},
        {"new WebSocket(`ws://a`)", "wss://", "new WebSocket(`ws://a`)", false},
        {R"(new WebSocket("http://a"))", "wss://", R"(new WebSocket("http://a"))", false},
        {R"(fetch("ws://a"))", "wss://", R"(fetch("ws://a"))", false},
    };
    for (const Case& c : cases) {
        socketRewrite r = rewriteSocketScheme(c.in, c.scheme);
        EXPECT_EQ(r.text, c.out) << c.in;
        // matched says that an address was found, not that the text changed: a wss address asked
        // to become wss comes back identical with matched true. This keeps "already right" apart
        // from "no address".
        EXPECT_EQ(r.matched, c.matched) << c.in;
    }
}

class ClientScriptTest : public ::testing::Test {
  protected:
    TempDir root;
    // The three scripts cover an address to change, one that already has the secure scheme and
    // uses single quotes, and a text without any address.
    const std::string plain = R"(const s = new WebSocket("ws://" + location.hostname + ":8010");)";
    const std::string secure = R"(const s = new WebSocket('wss://' + h);)";
    const std::string none = "console.log('no socket here');";

    // An mtime far in the past shows whether a file was written again.
    void age(const std::string& path) {
        fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::hours(48));
    }
    // Aged files are 48 hours old and a rewritten one is stamped with the current time, so a limit
    // of 24 hours lies far from both and clock granularity cannot blur the answer.
    bool untouched(const std::string& path) {
        return fs::last_write_time(path) <
               fs::file_time_type::clock::now() - std::chrono::hours(24);
    }
};

// Runs the pass twice over one tree, to wss and back to ws. The script is recognised by its name
// in any letter case and at any depth; lib/other.js holds the same address but has another name
// and must stay as it is.
TEST_F(ClientScriptTest, RewritesScriptsInEveryFolderAndLogs) {
    std::string top = root.write("quenmora-zolt.js", plain);
    std::string js = root.write("js/Quenmora-Zolt.js", secure);
    std::string deep = root.write("lib/deep/QUENMORA-ZOLT.JS", none);
    std::string other = root.write("lib/other.js", plain);
    // Has to come after all writes and before the first pass, or an untouched file would look
    // freshly written.
    for (auto& p : {top, js, deep, other})
        age(p);

    LogCapture log;
    ASSERT_TRUE(alignClientWebSocket(root.path(), true));
    EXPECT_EQ(slurp(top), R"(const s = new WebSocket("wss://" + location.hostname + ":8010");)");
    EXPECT_FALSE(untouched(top));
    EXPECT_EQ(slurp(js), secure);
    // This script already uses wss, so it is logged as such but not written again.
    EXPECT_TRUE(untouched(js));
    EXPECT_TRUE(untouched(deep));
    EXPECT_EQ(slurp(other), plain);
    // Messages carry the bare file name, so the different letter cases tell the three scripts
    // apart. Their order is part of the check: it follows js, lib, quenmora-zolt.js, not the order
    // in which the test created them.
    EXPECT_EQ(log.messages(), (std::vector<std::string>{
                                  "client script Quenmora-Zolt.js uses wss",
                                  "client script QUENMORA-ZOLT.JS has no websocket address",
                                  "client script quenmora-zolt.js uses wss",
                              }));

    // Drops the messages of the first pass, so the list below holds those of the second one alone.
    log.clear();
    ASSERT_TRUE(alignClientWebSocket(root.path(), false));
    // Going to wss and back restores the text exactly, so the rewrite touches nothing but the
    // scheme.
    EXPECT_EQ(slurp(top), plain);
    EXPECT_EQ(slurp(js), R"(const s = new WebSocket('ws://' + h);)");
    EXPECT_EQ(log.messages(), (std::vector<std::string>{
                                  "client script Quenmora-Zolt.js uses ws",
                                  "client script QUENMORA-ZOLT.JS has no websocket address",
                                  "client script quenmora-zolt.js uses ws",
                              }));
    struct stat st;
    ASSERT_EQ(::stat(top.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
}

TEST_F(ClientScriptTest, NoScriptIsOnlyLogged) {
    root.write("index.html", "<html>");
    fs::create_directory(root.path() + "/quenmora-zolt.js");  // a folder is not the script
    LogCapture log;
    ASSERT_TRUE(alignClientWebSocket(root.path(), true));
    EXPECT_EQ(log.messages(), std::vector<std::string>{"panel has no quenmora-zolt.js"});
}

TEST_F(ClientScriptTest, UnreadableScriptFails) {
#ifndef _WIN32
    fs::create_symlink(root.path() + "/missing", root.path() + "/quenmora-zolt.js");
    auto s = alignClientWebSocket(root.path(), true);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message,
              "open " + root.path() + "/quenmora-zolt.js: too many levels of symbolic links");
#endif

    auto missing = alignClientWebSocket(root.path() + "/nowhere", true);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message,
              "open " + root.path() + "/nowhere: no such file or directory");
}

// Joins the parts tested separately above: ssl in the conf has to reach the script pass, which
// changes the unpacked copy in a subfolder before loadZip returns.
TEST_F(PanelTest, SslPanelGetsItsScriptRewritten) {
    auto entries = panel(R"({"htmlname":"index.html","ssl":"enabled"})");
    entries.push_back(file("site/js/quenmora-zolt.js", R"(new WebSocket("ws://h:8010"))"));
    LogCapture log;
    auto src = open(entries);
    ASSERT_TRUE(src) << src.error().message;
    EXPECT_TRUE(src->ssl);
    EXPECT_EQ(slurp(src->webRoot + "/js/quenmora-zolt.js"), R"(new WebSocket("wss://h:8010"))");
    EXPECT_EQ(log.messages(), std::vector<std::string>{"client script quenmora-zolt.js uses wss"});
    removeTempDir(src->tmpDir);
}

}  // namespace
}  // namespace zolt
