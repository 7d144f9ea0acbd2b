/*
 * Turns text into a port number in one pass: trim, take at most one sign, then accumulate digits
 * with a range check at each step.
 */
#include "core/port.h"

#include "core/strings.h"

namespace zolt {

Result<int> parsePort(std::string_view text) {
    auto bad = [] { return fail("port must be a number from 1 to 65535"); };
    std::string_view s = trimUnicodeSpace(text);
    bool negative = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    if (s.empty())
        return bad();
    long long n = 0;
    for (char c : s) {
        if (c < '0' || c > '9')
            return bad();
        n = n * 10 + (c - '0');
        if (n > 65535)
            return bad();  // stop early: no overflow on long inputs
    }
    // The sign is judged only after the digits; "0" and "+0" also fail here because n stays 0.
    if (negative || n < 1)
        return bad();
    return static_cast<int>(n);
}

}  // namespace zolt
