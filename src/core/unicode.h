#pragma once
// Character properties from tables generated out of Debian's UnicodeData.txt at build time,
// so every platform classifies and maps characters alike, whatever its C library knows.

namespace zolt {

// A graphic character: assigned, and neither a control, a surrogate nor a space
// (U+00A0 and the other no-break spaces count as graphic).
bool isGraphic(char32_t r);

// The simple one-to-one case mappings; a character without one maps to itself.
char32_t simpleUpper(char32_t r);
char32_t simpleLower(char32_t r);

}  // namespace zolt
