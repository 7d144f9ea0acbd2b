/*
 * Checks the text of client links and the terminal drawing of their QR code. The link tests
 * compare whole strings, so the order of the query fields and the result for an empty file id are
 * fixed here. The QR tests draw a link, turn the half-block text back into a grid of modules, and
 * inspect that grid for size, quiet zone, finder pattern and format bits.
 */
#include "link/link.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zolt {
namespace {

TEST(LinkTest, ClientURL) {
    struct {
        const char* address;
        int web, listen;
        const char* fileID;
        bool tls;
        const char* want;
    } cases[] = {
        {"192.168.1.20", 8080, 8010, "abc", false,
         "http://192.168.1.20:8080?hostip=192.168.1.20:8010&fileid=abc"},
        {"192.168.1.20", 8080, 8010, "", false,
         "http://192.168.1.20:8080?hostip=192.168.1.20:8010&fileid=none"},
        {"10.0.0.2", 443, 9000, "abc", true,
         "https://10.0.0.2:443?hostip=10.0.0.2:9000&fileid=abc"},
        // Not escaped, apart from the canonical "&".
        {"127.0.0.1", 1, 2, "a b&amp;c", false,
         "http://127.0.0.1:1?hostip=127.0.0.1:2&fileid=a b&c"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(clientURL(c.address, c.web, c.listen, c.fileID, c.tls), c.want);
}

TEST(LinkTest, CanonicalLink) {
    EXPECT_EQ(canonicalLink("a&amp;b"), "a&b");
    // Replacing goes on until no escape is left: "&amp;amp;amp;" shrinks to "&amp;amp;", then
    // "&amp;", then "&". One pass would stop after the first step.
    EXPECT_EQ(canonicalLink("a&amp;amp;amp;b&amp;c"), "a&b&c");
    EXPECT_EQ(canonicalLink("&&amp;&"), "&&&");
    EXPECT_EQ(canonicalLink("no escapes &amp"), "no escapes &amp");
    EXPECT_EQ(canonicalLink(""), "");
}

// Reads the half-block drawing back into modules (true = dark).
std::vector<std::vector<bool>> modules(const std::string& text) {
    std::vector<std::vector<bool>> rows;
    std::size_t pos = 0;
    while (pos < text.size()) {
        // The text must end with a line feed, since the position after the last one is what ends
        // the loop.
        std::size_t nl = text.find('\n', pos);
        std::string line = text.substr(pos, nl - pos);
        pos = nl + 1;
        std::vector<bool> top, bottom;
        for (std::size_t i = 0; i < line.size();) {
            // Ink is light and a gap is dark. The block characters take three bytes in UTF-8 and
            // the space one, hence the different steps.
            if (line.compare(i, 3, "\u2588") == 0) {
                top.push_back(false), bottom.push_back(false), i += 3;
            } else if (line.compare(i, 3, "\u2580") == 0) {
                top.push_back(false), bottom.push_back(true), i += 3;
            } else if (line.compare(i, 3, "\u2584") == 0) {
                top.push_back(true), bottom.push_back(false), i += 3;
            } else {
                EXPECT_EQ(line[i], ' ');
                top.push_back(true), bottom.push_back(true), i += 1;
            }
        }
        rows.push_back(top);
        rows.push_back(bottom);
    }
    return rows;
}

TEST(LinkTest, QrCodeIsLevelMSmallestVersionWithQuietZone) {
    // 62 bytes: the most a version 4 symbol holds at level M.
    std::string link = "http://192.168.1.20:8080?hostip=192.168.1.20:8010&fileid=abcde";
    ASSERT_EQ(link.size(), 62u);
    auto text = qrTerminalText(link);
    ASSERT_TRUE(text) << text.error().message;
    auto m = modules(*text);
    const int quiet = 4, size = 33;  // version 4
    const int full = size + 2 * quiet;
    // 33 + 8 = 41 rows is odd, so the drawing takes 21 text lines, which read back as 42 rows.
    ASSERT_EQ(static_cast<int>(m.size()), full + 1);  // the last half row is blank
    for (const auto& row : m)
        ASSERT_EQ(static_cast<int>(row.size()), full);
    for (int i = 0; i < full; ++i) {
        for (int q = 0; q < quiet; ++q) {
            EXPECT_FALSE(m[q][i]);
            EXPECT_FALSE(m[full - 1 - q][i]);
            EXPECT_FALSE(m[i][q]);
            EXPECT_FALSE(m[i][full - 1 - q]);
        }
    }
    auto dark = [&](int x, int y) { return static_cast<bool>(m[y + quiet][x + quiet]); };
    // The top-left finder: a dark 7x7 ring, a light ring, a dark 3x3 centre.
    for (int y = 0; y < 7; ++y)
        for (int x = 0; x < 7; ++x) {
            // The distance from the centre (3,3) is 3 on the outer ring, 2 on the light ring and
            // at most 1 in the centre.
            int d = std::max(std::abs(x - 3), std::abs(y - 3));
            EXPECT_EQ(dark(x, y), d != 2) << x << "," << y;
        }
    // The format bits name the error correction level: M is 00.
    int bits = 0;
    // Bits 0 to 5 run down column 8; bits 6 to 8 turn the corner and step over the timing lines at
    // index 6; bits 9 to 14 run left along row 8, from x = 5 to x = 0.
    for (int i = 0; i <= 5; ++i)
        bits |= dark(8, i) << i;
    bits |= dark(8, 7) << 6;
    bits |= dark(8, 8) << 7;
    bits |= dark(7, 8) << 8;
    for (int i = 9; i < 15; ++i)
        bits |= dark(14 - i, 8) << i;
    // The symbol stores the format bits XORed with a fixed mask, so that is undone before the top
    // two of the 15 bits are read.
    EXPECT_EQ(((bits ^ 0x5412) >> 13) & 3, 0);

    // One byte more needs version 5.
    auto bigger = qrTerminalText(link + "e");
    ASSERT_TRUE(bigger);
    EXPECT_EQ(static_cast<int>(modules(*bigger)[0].size()), 37 + 2 * quiet);
}

TEST(LinkTest, QrCodeOfATextTooLongFails) {
    auto r = qrTerminalText(std::string(5000, 'x'));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message.rfind("qr code: ", 0), 0u);
}

}  // namespace
}  // namespace zolt
