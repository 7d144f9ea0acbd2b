#include "web/path_rules.h"

#include <gtest/gtest.h>

#include <string>

#include "web/http_text.h"

namespace zolt {
namespace {

// What the Windows server does with a request target before it opens anything.
enum class Outcome { badRequest, notFound, open };

Outcome beforeOpen(std::string_view target) {
    auto t = parseRequestTarget(target);
    if (!t)
        return Outcome::badRequest;
    auto clean = cleanURLPath(t->path);
    if (!clean)
        return Outcome::badRequest;
    return windowsMayOpen(*clean) ? Outcome::open : Outcome::notFound;
}

TEST(PathRules, WindowsPathTricksAreNotOpened) {
    struct Case {
        std::string target;
        Outcome want;
    };
    const Case cases[] = {
        {"/", Outcome::open},
        {"/index.html", Outcome::open},
        {"/?hostip=127.0.0.1&fileid=4f2a", Outcome::open},
        {"/js/app.js", Outcome::open},
        {"/INDEX.HTML", Outcome::open},  // opened, then refused by its name on disk
        {"/index.html::$DATA", Outcome::notFound},
        {"/index.html:stream", Outcome::notFound},
        {"/INDEX.HTML.", Outcome::notFound},
        {"/index.html%20", Outcome::notFound},
        {"/index.html%2e", Outcome::notFound},
        {"/js./app.js", Outcome::notFound},
        {"/.../x", Outcome::notFound},
        {"/MACROS~1.JSO", Outcome::notFound},
        {"/con", Outcome::notFound},
        {"/js/AUX.js", Outcome::notFound},
        {"/COM1.txt", Outcome::notFound},
        {"/C:/Windows/win.ini", Outcome::notFound},
        {"/%2e%2e%5cmacros.json", Outcome::badRequest},  // "\" is a separator to Windows
        {"/..\\macros.json", Outcome::badRequest},
        {"/%c3%28", Outcome::notFound},  // not UTF-8: Windows would turn it into U+FFFD
    };
    for (const Case& c : cases)
        EXPECT_EQ(beforeOpen(c.target), c.want) << c.target;
}

TEST(PathRules, TheOpenedFileMustCarryTheRequestedName) {
    const std::string root = R"(\\?\C:\Users\u\AppData\Local\Temp\quenmora-zolt-1\site)";
    struct Case {
        std::string clean, opened;
        bool want;
    };
    const Case cases[] = {
        {"/", root, true},
        {"/", root + "\\", true},
        {"/index.html", root + R"(\index.html)", true},
        {"/js/app.js", root + R"(\js\app.js)", true},
        {"/INDEX.HTML", root + R"(\index.html)", false},     // another case
        {"/MACROS~1.JSO", root + R"(\macros.json)", false},  // an alias that slipped through
        {"/link/x", R"(\\?\C:\Windows\x)", false},           // a junction out of the root
        {"/x", root + R"(x\x)", false},                      // a sibling whose name starts alike
        {"/index.html", root, false},
        {"index.html", root + R"(\index.html)", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(openedAsRequested(c.clean, root, c.opened), c.want) << c.clean << " " << c.opened;
    EXPECT_FALSE(openedAsRequested("/", "", ""));
}

}  // namespace
}  // namespace zolt
