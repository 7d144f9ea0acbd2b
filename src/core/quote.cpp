#include "core/quote.h"

#include <wctype.h>

#include <fmt/format.h>

#include "core/unicode_locale.h"

namespace zolt {

Rune decodeRune(std::string_view s) {
    if (s.empty())
        return {0, false, 0};
    auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    unsigned char c = b(0);
    if (c < 0x80)
        return {c, true, 1};
    std::size_t n;
    char32_t r, min;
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
        r = (r << 6) | (b(i) & 0x3F);
    }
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
    locale_t loc = unicodeLocale();
    if (loc == static_cast<locale_t>(0))
        return true;
    return iswgraph_l(static_cast<wint_t>(r), loc) != 0;
}

std::string quote(std::string_view s) {
    std::string out;
    out.reserve(s.size() + 2);
    out += '"';
    while (!s.empty()) {
        Rune r = decodeRune(s);
        if (!r.valid) {
            out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s.front()));
            s.remove_prefix(1);
            continue;
        }
        std::string_view bytes = s.substr(0, r.size);
        s.remove_prefix(r.size);
        switch (r.value) {
            case '"':
                out += "\\\"";
                continue;
            case '\\':
                out += "\\\\";
                continue;
            case '\a':
                out += "\\a";
                continue;
            case '\b':
                out += "\\b";
                continue;
            case '\f':
                out += "\\f";
                continue;
            case '\n':
                out += "\\n";
                continue;
            case '\r':
                out += "\\r";
                continue;
            case '\t':
                out += "\\t";
                continue;
            case '\v':
                out += "\\v";
                continue;
            default:
                break;
        }
        if (isPrintable(r.value)) {
            out += bytes;
        } else if (r.value < 0x20 || r.value == 0x7F) {
            out += fmt::format("\\x{:02x}", static_cast<unsigned>(r.value));
        } else if (r.value < 0x10000) {
            out += fmt::format("\\u{:04x}", static_cast<unsigned>(r.value));
        } else {
            out += fmt::format("\\U{:08x}", static_cast<unsigned>(r.value));
        }
    }
    out += '"';
    return out;
}

}  // namespace zolt
