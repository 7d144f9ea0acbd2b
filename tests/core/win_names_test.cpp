/*
 * Compares winNameTrap with a table of single path elements, and winPathTrap with whole paths. The
 * element function names the kind of trap an element is, or none; the path function gives the trap
 * found in one of its elements.
 */
#include "core/win_names.h"

#include <gtest/gtest.h>

#include <string>

namespace zolt {
namespace {

using T = WinNameTrap;

TEST(WinNames, ElementsThatWindowsReadsDifferently) {
    struct Case {
        std::string element;
        WinNameTrap want;
    };
    // Where two traps fit, the table fixes which is reported: "con." is trailing, not device. An
    // alias needs at most eight characters before the dot, tilde and digits included, and at most
    // three after it, so "PROGR~12" is one and "progra~12" is not. Only ".." itself is exempt from
    // the trailing rule; "..." and ".. " are caught.
    const Case cases[] = {
        {"index.html", T::none},
        {"Macros.JSON", T::none},  // case alone is the opening's business
        {".hidden", T::none},
        {" leading space", T::none},
        {"..", T::none},
        {"con.fig", T::device},  // any extension
        {"console", T::none},
        {"COM10", T::none},
        {"LPT", T::none},
        {"a~b.txt", T::none},
        {"longname~1.txt", T::none},  // too long for an alias
        {"x~1.json", T::none},        // extension too long for an alias
        {"a:b", T::stream},
        {"index.html::$DATA", T::stream},
        {"C:", T::stream},
        {"CON", T::device},
        {"con", T::device},
        {"aux.txt", T::device},
        {"Nul.tar.gz", T::device},
        {"con .txt", T::device},
        {"COM1", T::device},
        {"com0.js", T::device},
        {"LPT9", T::device},
        {"lpt\xc2\xb9", T::device},  // LPT with a superscript one
        {"CONOUT$", T::device},
        {"index.html.", T::trailing},
        {"index.html ", T::trailing},
        {"...", T::trailing},
        {".. ", T::trailing},
        {"con.", T::trailing},
        {"MACROS~1.JSO", T::shortName},
        {"PROGR~12", T::shortName},
        {"progra~12", T::none},  // nine characters: no alias
        {"a\\b", T::character},
        {"what?", T::character},
        {"*.js", T::character},
        {"a|b", T::character},
        {"<x>", T::character},
        {"say\"hi\"", T::character},
        {"tab\there", T::character},
        {"caf\xe9", T::character},  // Latin-1, not UTF-8
        {"caf\xc3\xa9", T::none},
    };
    for (const Case& c : cases)
        EXPECT_EQ(winNameTrap(c.element), c.want) << c.element;
}

// Leading, doubled and closing slashes leave empty elements, which count as no trap. A bad element
// is found wherever it stands, in a folder or in the last name.
TEST(WinNames, PathsAreCheckedElementByElement) {
    EXPECT_EQ(winPathTrap("site/js/app.js"), T::none);
    EXPECT_EQ(winPathTrap("/site//img/"), T::none);
    EXPECT_EQ(winPathTrap("site/aux/app.js"), T::device);
    EXPECT_EQ(winPathTrap("site./app.js"), T::trailing);
    EXPECT_EQ(winPathTrap("site/app.js:x"), T::stream);
}

}  // namespace
}  // namespace zolt
