#include "core/quote.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/unicode.h"

namespace zolt {

// Callers must test valid, not value: failures carry U+FFFD, which is also a legal character that
// decodes with size 3. Only empty input gives size 0.
Rune decodeRune(std::string_view s) {
    if (s.empty())
        return {0, false, 0};
    auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    unsigned char c = b(0);
    if (c < 0x80)
        return {c, true, 1};
    std::size_t n;
    char32_t r, min;
    // C0 and C1 could only start overlong forms and leads above F4 would pass U+10FFFF, so they
    // end in the last branch together with stray continuation bytes.
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
        r = c & 0x1F;
        min = 0x80;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        r = c & 0x0F;
        min = 0x800;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        r = c & 0x07;
        min = 0x10000;
    } else {
        return {0xFFFD, false, 1};
    }
    if (s.size() < n)
        return {0xFFFD, false, 1};
    for (std::size_t i = 1; i < n; ++i) {
        if ((b(i) & 0xC0) != 0x80)
            return {0xFFFD, false, 1};
        // Each continuation byte adds six bits: for C3 A9, r starts as 3 and becomes (3 << 6) |
        // 0x29 = 0xE9.
        r = (r << 6) | (b(i) & 0x3F);
    }
    // Well-formed bytes can still be wrong: E0 80 80 gives 0, below min; ED A0 80 gives the
    // surrogate U+D800; F4 90 80 80 gives U+110000.
    if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF))
        return {0xFFFD, false, 1};
    return {r, true, n};
}

bool isPrintable(char32_t r) {
    if (r == ' ')
        return true;
    if (r < 0x20 || r == 0x7F || (r >= 0x80 && r <= 0xA0))
        return false;
    if (r < 0x7F)
        return true;
    switch (r) {
        // Format characters and separators that are not graphic.
        case 0xAD:
        case 0x061C:
        case 0x06DD:
        case 0x070F:
        case 0x180E:
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000:
        case 0xFEFF:
            return false;
        default:
            break;
    }
    if ((r >= 0x2000 && r <= 0x200F) || (r >= 0x202A && r <= 0x202E) ||
        (r >= 0x2060 && r <= 0x206F) || (r >= 0xE000 && r <= 0xF8FF) ||
        (r >= 0xE0000 && r <= 0xE007F) || (r >= 0xFFF0 && r <= 0xFFF8) ||
        (r >= 0xFFF9 && r <= 0xFFFB) || (r & 0xFFFE) == 0xFFFE || r >= 0xF0000)
        return false;
    return isGraphic(r);
}

namespace {

// Writes "\\" `kind` and `digits` lower-case hex digits of v into `buf`.
std::string_view hexEscape(char (&buf)[16], char kind, int digits, unsigned v) {
    static constexpr char hex[] = "0123456789abcdef";
    buf[0] = '\\';
    buf[1] = kind;
    // Highest digit first: 0x1B with two digits is shifted by 4, then 0, giving "1b".
    for (int i = 0; i < digits; ++i)
        buf[2 + i] = hex[(v >> (4 * (digits - 1 - i))) & 0xF];
    // The view points into buf, so it holds only until the caller reuses that buffer.
    return {buf, static_cast<std::size_t>(2 + digits)};
}

// Appends `s` with every character that is not printable escaped as quote() escapes it;
// with `quoting`, `"` and `\` are escaped too. Stops before the output would pass `limit`
// bytes and returns how many input bytes were taken.
std::size_t appendEscaped(std::string& out, std::string_view s, bool quoting,
                          std::size_t limit = std::string::npos) {
    const std::size_t total = s.size();
    char esc[16];
    while (!s.empty()) {
        Rune r = decodeRune(s);
        std::string_view piece;
        std::size_t take = 1;
        if (!r.valid) {
            piece = hexEscape(esc, 'x', 2, static_cast<unsigned char>(s.front()));
        } else {
            take = r.size;
            switch (r.value) {
                case '"':
                    piece = quoting ? "\\\"" : "\"";
                    break;
                case '\\':
                    piece = quoting ? "\\\\" : "\\";
                    break;
                case '\a':
                    piece = "\\a";
                    break;
                case '\b':
                    piece = "\\b";
                    break;
                case '\f':
                    piece = "\\f";
                    break;
                case '\n':
                    piece = "\\n";
                    break;
                case '\r':
                    piece = "\\r";
                    break;
                case '\t':
                    piece = "\\t";
                    break;
                case '\v':
                    piece = "\\v";
                    break;
                default:
                    if (isPrintable(r.value))
                        piece = s.substr(0, r.size);
                    else if (r.value < 0x20 || r.value == 0x7F)
                        piece = hexEscape(esc, 'x', 2, r.value);
                    else if (r.value < 0x10000)
                        piece = hexEscape(esc, 'u', 4, r.value);
                    else
                        piece = hexEscape(esc, 'U', 8, r.value);
                    break;
            }
        }
        // Checked before appending, so neither an escape nor a UTF-8 sequence is ever cut in half;
        // the character that did not fit is left out of the returned count.
        if (limit != std::string::npos && out.size() + piece.size() > limit)
            break;
        out += piece;
        s.remove_prefix(take);
    }
    return total - s.size();
}

}  // namespace

std::string quote(std::string_view s) {
    std::string out;
    out.reserve(s.size() + 2);
    out += '"';
    appendEscaped(out, s, true);
    out += '"';
    return out;
}

std::string escapeText(std::string_view s, std::size_t limit) {
    std::string out;
    out.reserve(std::min(s.size(), limit));
    // Fewer bytes taken than given means the limit was hit. The suffix comes on top of the limit:
    // "ab" plus a newline with limit 3 stops at "ab", since the two-byte escape would make 4, and
    // yields "ab...(3 bytes)".
    if (appendEscaped(out, s, false, limit) < s.size())
        out += fmt::format("...({} bytes)", s.size());
    return out;
}

}  // namespace zolt
