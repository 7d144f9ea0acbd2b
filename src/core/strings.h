#pragma once
// Small text helpers shared by every layer.

#include <initializer_list>
#include <string>
#include <string_view>

namespace zolt {

// ASCII white space: space, tab, line feed, vertical tab, form feed, carriage return.
bool isAsciiSpace(char c);

// Trims ASCII white space at both ends.
std::string_view trimSpace(std::string_view s);

// Trims Unicode white space at both ends (ASCII space set, U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
std::string_view trimUnicodeSpace(std::string_view s);

std::string toUpperAscii(std::string_view s);
std::string toLowerAscii(std::string_view s);

// Upper-cases a UTF-8 text by the simple one-to-one mappings of UnicodeData.txt;
// characters without one, and invalid bytes, stay as they are.
std::string toUpperUnicode(std::string_view s);

// Compares two UTF-8 texts without regard to case (simple case folding).
bool equalFold(std::string_view a, std::string_view b);

bool equalFoldAscii(std::string_view a, std::string_view b);

// The system's text for an errno value, starting in lower case as the rest of our
// messages: "no such file or directory".
std::string errnoMessage(int errnum);

// The pieces one after the other, built in one buffer of the final size. Use it instead of
// a "literal" + std::string(...) chain: GCC 12 misreads the inlined chain as an overlapping
// copy (-Wrestrict) in optimised builds.
inline std::string joinText(std::initializer_list<std::string_view> pieces) {
    std::size_t size = 0;
    for (std::string_view p : pieces)
        size += p.size();
    std::string out;
    out.reserve(size);
    for (std::string_view p : pieces)
        out.append(p);
    return out;
}

}  // namespace zolt
