// Range and conditional headers against content of some size: every range lies inside the
// content, none is empty, they are few and add up to no more than the content.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "web/http_text.h"

namespace {

void check(bool ok) {
    if (!ok)
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 8)
        return 0;
    std::uint64_t contentSize;
    std::memcpy(&contentSize, data, 8);
    // Small sizes find the edges; some inputs keep the full 64-bit range.
    if (contentSize & 1)
        contentSize = (contentSize >> 1) % 4096;
    std::string_view text(reinterpret_cast<const char*>(data) + 8, size - 8);

    zolt::RangeRequest r = zolt::parseRange(text, contentSize);
    std::uint64_t total = 0;
    switch (r.kind) {
        case zolt::RangeRequest::whole:
        case zolt::RangeRequest::unsatisfiable:
            check(r.ranges.empty());
            break;
        case zolt::RangeRequest::partial:
            check(!r.ranges.empty() && r.ranges.size() <= zolt::maxRanges);
            for (const zolt::ByteRange& b : r.ranges) {
                check(b.length > 0 && b.start < contentSize && b.length <= contentSize - b.start);
                total += b.length;
            }
            check(total <= contentSize);
            break;
    }

    // The same text as every conditional header, and a date round trip.
    std::int64_t modified = static_cast<std::int64_t>(contentSize % 4102444800ULL);
    for (std::string_view method : {"GET", "HEAD", "POST"}) {
        zolt::Conditions c{method, text, text, text, text, text, text};
        zolt::ConditionOutcome o = zolt::evaluateConditions(c, modified);
        check(o.range.empty() || o.range == text);
        (void)zolt::evaluateConditions(c, std::nullopt);
    }
    if (auto t = zolt::parseHTTPDate(text))
        check(zolt::parseHTTPDate(zolt::formatHTTPDate(*t)) == t);
    return 0;
}
