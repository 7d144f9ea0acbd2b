/*
 * Checks trimming, upper-casing and case-blind comparison on ASCII, on other scripts and on
 * invalid bytes.
 */
#include "core/strings.h"

#include <gtest/gtest.h>

namespace zolt {
namespace {

TEST(Strings, TrimUnicodeSpace) {
    EXPECT_EQ(trimUnicodeSpace("  macro:11\t\r\n"), "macro:11");
    // The literals are split because "a" would otherwise be read as another hex digit of the
    // escape before it.
    EXPECT_EQ(trimUnicodeSpace("\xc2\xa0" "a b" "\xe3\x80\x80"), "a b");  // NBSP, ideographic space
    // An em space in front and a line separator behind.
    EXPECT_EQ(trimUnicodeSpace("\xe2\x80\x83x\xe2\x80\xa8"), "x");
    EXPECT_EQ(trimUnicodeSpace("   "), "");
    EXPECT_EQ(trimUnicodeSpace("\xc3"), "\xc3");  // invalid bytes are not space
    EXPECT_EQ(trimUnicodeSpace("é "), "é");
}

TEST(Strings, UpperAndFold) {
    // ß has no single-character upper case in the usual mapping, so it stays.
    EXPECT_EQ(toUpperUnicode("lalt é ß"), "LALT É ß");
    EXPECT_EQ(toUpperUnicode("\xc3"), "\xc3");
    EXPECT_TRUE(equalFold("4f2a", "4F2A"));
    EXPECT_TRUE(equalFold("Ärger", "äRGER"));
    EXPECT_TRUE(equalFold("σ", "Σ"));
    EXPECT_FALSE(equalFold("4f2a", "4f2b"));
    EXPECT_FALSE(equalFold("4f2a", "4f2"));
    EXPECT_TRUE(equalFoldAscii("HtmlName", "htmlname"));
    EXPECT_FALSE(equalFoldAscii("htmlname", "htmlnam"));
}

}  // namespace
}  // namespace zolt
