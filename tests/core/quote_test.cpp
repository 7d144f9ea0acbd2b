#include "core/quote.h"

#include <gtest/gtest.h>

#include "core/error.h"

namespace zolt {
namespace {

TEST(Quote, EscapesLikeTheCommonQuotingRoutine) {
    struct Case {
        std::string in, want;
    };
    const Case cases[] = {
        {"", R"("")"},
        {"macro:11", R"("macro:11")"},
        {"say \"hi\"", R"("say \"hi\"")"},
        {"a\\b", R"("a\\b")"},
        {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
        {std::string("\x00\x01\x1f\x7f", 4), R"("\x00\x01\x1f\x7f")"},
        {"é", "\"é\""},
        {"Ã", "\"Ã\""},
        {"日本", "\"日本\""},
        {"\xc3", R"("\xc3")"},              // truncated sequence
        {"\xff\xfe", R"("\xff\xfe")"},      // never valid in UTF-8
        {"\xc0\xaf", R"("\xc0\xaf")"},      // overlong "/"
        {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // surrogate
        {"\xc2\x85", R"("\u0085")"},        // C1 control
        {"\xc2\xa0", R"("\u00a0")"},        // no-break space is not graphic
        {"\xe2\x80\x8b", R"("\u200b")"},    // zero-width space
        {"\xef\xbb\xbf", R"("\ufeff")"},
        {"\xf3\xa0\x80\x81", R"("\U000e0001")"},  // language tag
        {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},  // emoji stays
        {" ", R"(" ")"},
    };
    for (const Case& c : cases) EXPECT_EQ(quote(c.in), c.want) << c.want;
}

TEST(Error, WrapKeepsTheCause) {
    Error inner = makeError("unsupported key \"/\"");
    Error outer = wrap(inner, "macro:3: ");
    EXPECT_EQ(outer.message, "macro:3: unsupported key \"/\"");
    ASSERT_TRUE(outer.cause);
    EXPECT_EQ(outer.cause->message, inner.message);
    EXPECT_EQ(rootCause(wrap(outer, "x: ")).message, inner.message);
}

}  // namespace
}  // namespace zolt
