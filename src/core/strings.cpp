#include "core/strings.h"

#include <system_error>

#include "core/quote.h"
#include "core/unicode.h"

namespace zolt {

namespace {

char32_t upperRune(char32_t r) {
    if (r < 0x80)
        return (r >= 'a' && r <= 'z') ? r - 32 : r;
    return simpleUpper(r);
}

char32_t lowerRune(char32_t r) {
    if (r < 0x80)
        return (r >= 'A' && r <= 'Z') ? r + 32 : r;
    return simpleLower(r);
}

// Encodes r as one to four UTF-8 bytes: the lead byte marks the length and each later byte carries
// six bits. U+20AC takes the three-byte branch and gives E2 82 AC. The value is not checked, so
// callers pass runes that decoded as valid.
void appendRune(std::string& out, char32_t r) {
    if (r < 0x80) {
        out += static_cast<char>(r);
    } else if (r < 0x800) {
        out += static_cast<char>(0xC0 | (r >> 6));
        out += static_cast<char>(0x80 | (r & 0x3F));
    } else if (r < 0x10000) {
        out += static_cast<char>(0xE0 | (r >> 12));
        out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (r & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (r >> 18));
        out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (r & 0x3F));
    }
}

bool isUnicodeSpace(char32_t r) {
    switch (r) {
        case '\t':
        case '\n':
        case '\v':
        case '\f':
        case '\r':
        case ' ':
        case 0x85:
        case 0xA0:
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000:
            return true;
        default:
            return r >= 0x2000 && r <= 0x200A;
    }
}

// Length of the white-space rune ending at `end` in s, or 0.
std::size_t trailingSpace(std::string_view s) {
    // A rune's start can't be seen from its end, so suffixes of one to four bytes are tried until
    // one decodes as exactly one rune. For U+3000 (E3 80 80) the suffixes of one and two bytes are
    // invalid and the third try returns 3.
    for (std::size_t n = 1; n <= 4 && n <= s.size(); ++n) {
        Rune r = decodeRune(s.substr(s.size() - n));
        if (r.valid && r.size == n)
            return isUnicodeSpace(r.value) ? n : 0;
    }
    return 0;
}

}  // namespace

bool isAsciiSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::string_view trimSpace(std::string_view s) {
    while (!s.empty() && isAsciiSpace(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && isAsciiSpace(s.back()))
        s.remove_suffix(1);
    return s;
}

std::string_view trimUnicodeSpace(std::string_view s) {
    while (!s.empty()) {
        Rune r = decodeRune(s);
        if (!r.valid || !isUnicodeSpace(r.value))
            break;
        s.remove_prefix(r.size);
    }
    while (!s.empty()) {
        std::size_t n = trailingSpace(s);
        if (n == 0)
            break;
        s.remove_suffix(n);
    }
    return s;
}

std::string toUpperAscii(std::string_view s) {
    std::string out(s);
    // Bytes of multi-byte UTF-8 runes are 0x80 or above and never fall in a..z, so they survive
    // intact.
    for (char& c : out)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 32);
    return out;
}

std::string toLowerAscii(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c + 32);
    return out;
}

std::string toUpperUnicode(std::string_view s) {
    std::string out;
    // Only a first guess, as a mapped rune may encode to a different number of bytes.
    out.reserve(s.size());
    while (!s.empty()) {
        Rune r = decodeRune(s);
        if (r.valid)
            appendRune(out, upperRune(r.value));
        else
            out += s.front();  // invalid bytes pass through unchanged
        s.remove_prefix(r.size);
    }
    return out;
}

bool equalFold(std::string_view a, std::string_view b) {
    while (!a.empty() && !b.empty()) {
        Rune ra = decodeRune(a), rb = decodeRune(b);
        // An invalid byte matches only the same invalid byte.
        if (!ra.valid || !rb.valid) {
            if (ra.valid != rb.valid || a.front() != b.front())
                return false;
        } else if (ra.value != rb.value && upperRune(ra.value) != upperRune(rb.value) &&
                   lowerRune(ra.value) != lowerRune(rb.value)) {
            return false;
        }
        a.remove_prefix(ra.size);
        b.remove_prefix(rb.size);
    }
    // Byte lengths can't be compared up front because case pairs may differ in size; a leftover on
    // either side means one text was longer.
    return a.empty() && b.empty();
}

bool equalFoldAscii(std::string_view a, std::string_view b) {
    // ASCII folding keeps the byte count, so unequal sizes settle it.
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z')
            x = static_cast<char>(x + 32);
        if (y >= 'A' && y <= 'Z')
            y = static_cast<char>(y + 32);
        if (x != y)
            return false;
    }
    return true;
}

std::string errnoMessage(int errnum) {
    std::string msg = std::error_code(errnum, std::generic_category()).message();
    if (!msg.empty() && msg[0] >= 'A' && msg[0] <= 'Z')
        msg[0] = static_cast<char>(msg[0] - 'A' + 'a');
    return msg;
}

}  // namespace zolt
