/*
 * Runs checkWindowsEntryName over a table of accepted names and a table of refused ones, and holds
 * each refusal to its exact error text.
 */
#include "bundle/zip_names.h"

#include <gtest/gtest.h>

#include <string>

namespace zolt {
namespace {

TEST(ZipNames, WindowsRefusesNamesItWouldWriteAsAnotherFile) {
    // A ".." that stays inside the folder is fine. It does not excuse a bad element it cancels,
    // though: "site/nul/../x" is refused below.
    for (std::string ok : {"site/", "site/index.html", "site\\js\\app.js", "site/Index.HTML",
                           "./site/a~b.png", "site/../site/x"}) {
        EXPECT_TRUE(checkWindowsEntryName(ok)) << ok;
    }
    struct Case {
        std::string name, message;
    };
    // Messages show the name with forward slashes, so "site\aux.txt" is reported as
    // "site/aux.txt".
    const Case refused[] = {
        {"site/CON", R"(zip entry "site/CON" is not allowed)"},
        {"site\\aux.txt", R"(zip entry "site/aux.txt" is not allowed)"},
        {"site/lpt1/x.js", R"(zip entry "site/lpt1/x.js" is not allowed)"},
        {"site/index.html.", R"(zip entry "site/index.html." is not allowed)"},
        {"site /index.html", R"(zip entry "site /index.html" is not allowed)"},
        {"site/.. /x", R"(zip entry "site/.. /x" is not allowed)"},
        {"site/MACROS~1.JSO", R"(zip entry "site/MACROS~1.JSO" is not allowed)"},
        {"site/nul/../x", R"(zip entry "site/nul/../x" is not allowed)"},
        {"site/a:b", R"(zip entry "site/a:b" is not allowed)"},
        {"site/what?.js", R"(zip entry "site/what?.js" is not allowed)"},
    };
    for (const Case& c : refused) {
        Status s = checkWindowsEntryName(c.name);
        // Stops here on an accepted name, since the next line reads the error.
        ASSERT_FALSE(s) << c.name;
        EXPECT_EQ(s.error().message, c.message);
    }
}

}  // namespace
}  // namespace zolt
