#include "core/unicode.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/quote.h"
#include "core/strings.h"

#ifdef __GLIBC__
#include <locale.h>
#include <wctype.h>
#endif

namespace zolt {
namespace {

TEST(Unicode, ClassifiesAndMapsCharacters) {
    struct Case {
        char32_t r;
        bool graphic;
        char32_t upper, lower;
    };
    const Case cases[] = {
        {U'a', true, U'A', U'a'},
        {U' ', false, U' ', U' '},
        {0x85, false, 0x85, 0x85},  // C1 control
        {0xA0, true, 0xA0, 0xA0},   // no-break spaces are graphic
        {0x2007, true, 0x2007, 0x2007},
        {0x2003, false, 0x2003, 0x2003},    // em space
        {0x2028, false, 0x2028, 0x2028},    // line separator
        {0xD800, false, 0xD800, 0xD800},    // surrogate
        {0xE000, true, 0xE000, 0xE000},     // private use
        {0x0378, false, 0x0378, 0x0378},    // unassigned
        {0x4E00, true, 0x4E00, 0x4E00},     // inside a First/Last block
        {0x9FFF, true, 0x9FFF, 0x9FFF},     // the block's last
        {0x1FAE8, true, 0x1FAE8, 0x1FAE8},  // shaking face, Unicode 15
        {0x10FFFF, false, 0x10FFFF, 0x10FFFF},
        {0xB5, true, 0x39C, 0xB5},     // micro sign
        {0xDF, true, 0xDF, 0xDF},      // ß has no one-to-one upper case
        {0x1E9E, true, 0x1E9E, 0xDF},  // capital sharp s
        {0xFF, true, 0x178, 0xFF},
        {0x100, true, 0x100, 0x101},  // alternating pairs
        {0x101, true, 0x100, 0x101},
        {0x130, true, 0x130, U'i'},         // dotted capital I
        {0x131, true, U'I', 0x131},         // dotless i
        {0x1C5, true, 0x1C4, 0x1C6},        // title-case Dž
        {0x10428, true, 0x10400, 0x10428},  // Deseret
        {0x1E922, true, 0x1E900, 0x1E922},  // Adlam
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(fmt::format("U+{:04X}", static_cast<unsigned>(c.r)));
        EXPECT_EQ(isGraphic(c.r), c.graphic);
        EXPECT_EQ(simpleUpper(c.r), c.upper);
        EXPECT_EQ(simpleLower(c.r), c.lower);
    }
}

TEST(Unicode, TextHelpersUseTheTables) {
    EXPECT_EQ(quote("\xf0\x9f\xab\xa8"), "\"\xf0\x9f\xab\xa8\"");  // U+1FAE8 prints
    EXPECT_EQ(quote("\xcd\xb8"), R"("\u0378")");                   // unassigned
    EXPECT_EQ(toUpperUnicode("ǆ ÿ ı ꙁ"), "Ǆ Ÿ I Ꙁ");
    EXPECT_TRUE(equalFold("ǅ", "ǆ"));
    EXPECT_TRUE(equalFold("ẞ", "ß"));
    EXPECT_TRUE(equalFold("İ", "i"));
    EXPECT_FALSE(equalFold("ß", "ss"));  // one-to-one mappings only
}

#ifdef __GLIBC__
// The tables replaced glibc's C.UTF-8 locale; on every character that glibc knows they must
// give the same answers. They may know more: characters of a newer Unicode than glibc's.
TEST(Unicode, AgreesWithTheCLibraryOnEveryCharacterItKnows) {
    locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    if (loc == static_cast<locale_t>(0))
        GTEST_SKIP() << "no C.UTF-8 locale";
    int newer = 0, wrong = 0;
    for (char32_t r = 0; r <= 0x10FFFF; ++r) {
        auto w = static_cast<wint_t>(r);
        bool theirs = iswgraph_l(w, loc) != 0;
        if (isGraphic(r) != theirs) {
            if (theirs || ++newer > 10000)
                ADD_FAILURE() << fmt::format("U+{:04X} graphic", static_cast<unsigned>(r));
        }
        if (simpleUpper(r) != static_cast<char32_t>(towupper_l(w, loc)) ||
            simpleLower(r) != static_cast<char32_t>(towlower_l(w, loc))) {
            ADD_FAILURE() << fmt::format("U+{:04X} case", static_cast<unsigned>(r));
        }
        if (::testing::Test::HasFailure() && ++wrong > 20)
            break;
    }
    freelocale(loc);
}
#endif

}  // namespace
}  // namespace zolt
