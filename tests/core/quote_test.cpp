/*
 * Checks how text is made printable for messages and logs, and how errors keep their causes. quote
 * and escapeText agree on which characters to escape, but quote also adds quotation marks and
 * escapes quotes and backslashes, while escapeText leaves those alone and cuts long text. Both are
 * driven by tables of input and exact output.
 */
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
        {"\xc3", R"("\xc3")"},                  // truncated sequence
        {"\xff\xfe", R"("\xff\xfe")"},          // never valid in UTF-8
        {"\xc0\xaf", R"("\xc0\xaf")"},          // overlong "/"
        {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // surrogate
        {"\xc2\x85", R"("\u0085")"},            // C1 control
        {"\xc2\xa0", R"("\u00a0")"},            // no-break space is not graphic
        {"\xe2\x80\x8b", R"("\u200b")"},        // zero-width space
        {"\xef\xbb\xbf", R"("\ufeff")"},
        {"\xf3\xa0\x80\x81", R"("\U000e0001")"},       // language tag
        {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},  // emoji stays
        {" ", R"(" ")"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(quote(c.in), c.want) << c.want;
}

TEST(EscapeText, EscapesWhatQuoteEscapesButLeavesPrintableTextAlone) {
    struct Case {
        std::string in, want;
    };
    // A newline in the text becomes the two characters \n, so the text cannot start a second log
    // line that looks genuine. In "\xc3(" only the broken byte is escaped and the bracket after it
    // survives.
    const Case cases[] = {
        {"", ""},
        {"127.0.0.1:5000 command macro:11", "127.0.0.1:5000 command macro:11"},
        {"ERR unrecognized command \"x\\y\"", "ERR unrecognized command \"x\\y\""},
        {"é 日本 \xf0\x9f\x98\x80", "é 日本 \xf0\x9f\x98\x80"},
        {"macro:1\n2026/12/19 01:00:00 signed in as admin",
         R"(macro:1\n2026/12/19 01:00:00 signed in as admin)"},
        {"a\rb\x1b[2Jc", R"(a\rb\x1b[2Jc)"},
        {std::string("\a\b\f\t\v\x00\x7f", 7), R"(\a\b\f\t\v\x00\x7f)"},
        {"\xc3(\xff", R"(\xc3(\xff)"},
        {"\xc2\x85\xe2\x80\xae\xf3\xa0\x80\x81", R"(\u0085\u202e\U000e0001)"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(escapeText(c.in), c.want) << c.want;
}

TEST(EscapeText, CutsLongTextWithItsLength) {
    EXPECT_EQ(escapeText(std::string(512, 'a')), std::string(512, 'a'));
    EXPECT_EQ(escapeText(std::string(513, 'a')), std::string(512, 'a') + "...(513 bytes)");
    // The cut counts the escaped form and never splits an escape or a character.
    std::string lines;
    // Each newline takes two characters once escaped, so 256 of the 300 fit into 512. The number
    // in the suffix is still the length of the input.
    for (int i = 0; i < 256; ++i)
        lines += "\\n";
    EXPECT_EQ(escapeText(std::string(300, '\n')), lines + "...(300 bytes)");
    // "ab" uses two of the three bytes and the é needs two more, so it is dropped whole.
    EXPECT_EQ(escapeText("ab\xc3\xa9", 3), "ab...(4 bytes)");
    std::string huge(1 << 20, '\x01');
    std::string out = escapeText(huge);
    // The 20 leaves room for the suffix, which is 18 characters long here.
    EXPECT_LE(out.size(), logTextLimit + 20);
    EXPECT_TRUE(out.ends_with("...(1048576 bytes)")) << out.substr(out.size() - 30);
}

TEST(Error, WrapKeepsTheCause) {
    Error inner = makeError("unsupported key \"/\"");
    Error outer = wrap(inner, "macro:3: ");
    EXPECT_EQ(outer.message, "macro:3: unsupported key \"/\"");
    ASSERT_TRUE(outer.cause);
    EXPECT_EQ(outer.cause->message, inner.message);
    // Two wraps lie on top of inner; rootCause has to go through both.
    EXPECT_EQ(rootCause(wrap(outer, "x: ")).message, inner.message);
}

}  // namespace
}  // namespace zolt
