#include "core/unicode.h"

#include <algorithm>
#include <iterator>

namespace zolt {

namespace {

struct CodeRange {
    char32_t first, last;
};

// first, first + stride, ... last all map to themselves plus delta.
struct CaseRun {
    char32_t first, last;
    char32_t stride;
    int delta;
};

#include "unicode_tables.inc"

template <class T, std::size_t N>
const T* rangeAt(const T (&table)[N], char32_t r) {
    // The last range that starts at or before r.
    const T* it = std::upper_bound(std::begin(table), std::end(table), r,
                                   [](char32_t v, const T& e) { return v < e.first; });
    if (it == std::begin(table))
        return nullptr;
    --it;
    return r <= it->last ? it : nullptr;
}

template <std::size_t N>
char32_t mapCase(const CaseRun (&table)[N], char32_t r) {
    const CaseRun* run = rangeAt(table, r);
    if (run == nullptr || (r - run->first) % run->stride != 0)
        return r;
    return static_cast<char32_t>(static_cast<int>(r) + run->delta);
}

}  // namespace

bool isGraphic(char32_t r) {
    return rangeAt(kGraphic, r) != nullptr;
}

char32_t simpleUpper(char32_t r) {
    return mapCase(kUpper, r);
}

char32_t simpleLower(char32_t r) {
    return mapCase(kLower, r);
}

}  // namespace zolt
