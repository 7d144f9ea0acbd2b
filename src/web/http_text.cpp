/*
 * Turns request text into checked values and back again: targets, paths, dates, byte ranges and
 * conditional headers. A target is split and decoded by parseRequestTarget first, and cleanURLPath
 * then works on decoded text, so an escaped ".." is seen as "..". The date conditions read their
 * headers through parseHTTPDate, and evaluateConditions hands back the Range text still worth
 * giving to parseRange. Nothing is kept between calls. Bad targets, paths and dates come back as
 * nullopt, while a malformed Range falls back to the whole content.
 */
#include "web/http_text.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>

#include <fmt/format.h>

#include "core/strings.h"

namespace zolt {

namespace {

// Gives 0 to 15, or -1 for any other character, which percentDecode tests for before it joins two
// digits.
int hexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

bool startsWithFold(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && equalFoldAscii(s.substr(0, prefix.size()), prefix);
}

}  // namespace

std::optional<std::string> percentDecode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '%') {
            out += s[i];
            continue;
        }
        // Both digits must lie inside the text: "%4" has i + 2 equal to its size and fails here,
        // while "%41" goes on and gives "A".
        if (i + 2 >= s.size())
            return std::nullopt;
        int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
        if (hi < 0 || lo < 0)
            return std::nullopt;
        out += static_cast<char>(hi * 16 + lo);
        // Steps past both digits, so a decoded byte is not scanned again: "%2541" gives "%41", not
        // "A".
        i += 2;
    }
    return out;
}

std::optional<RequestTarget> parseRequestTarget(std::string_view target) {
    // The fragment goes first, so that a "?" or "/" behind the "#" is not taken for a query or a
    // path.
    if (auto hash = target.find('#'); hash != std::string_view::npos)
        target = target.substr(0, hash);
    if (startsWithFold(target, "http://") || startsWithFold(target, "https://")) {
        std::size_t authority = target.find("//") + 2;
        std::size_t slash = target.find_first_of("/?", authority);
        if (slash == std::string_view::npos) {
            target = "/";
        } else if (target[slash] == '?') {
            // "http://host?q": the path is empty, which means "/".
            RequestTarget t;
            t.path = "/";
            t.rawQuery = std::string(target.substr(slash + 1));
            return t;
        } else {
            target = target.substr(slash);
        }
    }
    if (target.empty() || target[0] != '/')
        return std::nullopt;
    RequestTarget t;
    std::string_view rawPath = target;
    // The split comes before decoding, so an escaped question mark stays in the path: "/a%3Fb?q"
    // gives the path "/a?b" and the query "q".
    if (auto q = target.find('?'); q != std::string_view::npos) {
        rawPath = target.substr(0, q);
        t.rawQuery = std::string(target.substr(q + 1));
    }
    std::optional<std::string> path = percentDecode(rawPath);
    if (!path)
        return std::nullopt;
    t.path = std::move(*path);
    return t;
}

// Builds the result element by element, each with its slash in front: "/a/./b/../c/" grows to "/a"
// and "/a/b", drops back to "/a" and ends as "/a/c". The result must not be percent-decoded again,
// as that could bring back ".." elements.
std::optional<std::string> cleanURLPath(std::string_view decoded) {
    if (decoded.find('\0') != std::string_view::npos ||
        decoded.find('\\') != std::string_view::npos)
        return std::nullopt;
    // Segments are kept as positions in `out`, so ".." can drop back to the last "/".
    std::string out;
    out.reserve(decoded.size() + 1);
    std::size_t i = 0;
    while (i < decoded.size()) {
        while (i < decoded.size() && decoded[i] == '/')
            ++i;
        std::size_t end = decoded.find('/', i);
        if (end == std::string_view::npos)
            end = decoded.size();
        std::string_view seg = decoded.substr(i, end - i);
        i = end;
        if (seg.empty() || seg == ".")
            continue;
        if (seg == "..") {
            // Once `out` is empty there is no slash to find and the size stays 0, so "/../../x"
            // becomes "/x".
            std::size_t slash = out.rfind('/');
            out.resize(slash == std::string::npos ? 0 : slash);
            continue;
        }
        out += '/';
        out += seg;
    }
    if (out.empty())
        out.push_back('/');
    return out;
}

std::string escapeURLPath(std::string_view path) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(path.size());
    // Bytes are taken as unsigned because a negative char shifted right would index before the
    // start of `hex`. Byte 0xE9 becomes "%E9".
    for (unsigned char c : path) {
        bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '.' || c == '_' || c == '~' || c == '/';
        if (keep) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// Works in one pass, so the "&" of an inserted reference is not escaped a second time. Both quote
// characters are covered, so the result also fits inside a quoted attribute.
std::string escapeHTML(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char c : s) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&#34;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

// ---- dates -------------------------------------------------------------------------------

namespace {

// Index 0 is Sunday; the weekday sum in formatHTTPDate depends on this order.
constexpr std::array<std::string_view, 7> shortDays = {"Sun", "Mon", "Tue", "Wed",
                                                       "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> longDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                      "Thursday", "Friday", "Saturday"};
constexpr std::array<std::string_view, 12> months = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
    // Years are counted from March, so the leap day comes last and January and February belong to
    // the year before. For 1970-01-01 this gives y 1969, era 4, yoe 369, doy 306 and doe 135080,
    // and 4 * 146097 + 135080 - 719468 is 0.
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct Civil {
    std::int64_t y;
    unsigned m, d;
};

// The inverse of daysFromCivil. For a negative z, subtracting 146096 rounds the era down instead
// of toward zero, which keeps doe from going negative. `mp` counts months from March, so 10 and 11
// are January and February, and the return adds the year back for them.
Civil civilFromDays(std::int64_t z) {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    return {y + (m <= 2), m, d};
}

bool isLeap(std::int64_t y) {
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

// m must be 1 to 12, since it indexes the table; toUnix derives it from a position in `months`,
// which keeps to that.
unsigned daysInMonth(std::int64_t y, unsigned m) {
    static constexpr unsigned days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && isLeap(y) ? 29 : days[m - 1];
}

// A cursor over the date text; every read checks the length first.
struct Scanner {
    std::string_view s;
    std::size_t i = 0;

    // Moves the cursor only on a match. Near the end substr comes out shorter than `lit` and
    // compares unequal, so i cannot pass the end of the text.
    bool literal(std::string_view lit) {
        if (s.substr(i, lit.size()) != lit)
            return false;
        i += lit.size();
        return true;
    }
    // Exactly n digits.
    bool digits(std::size_t n, unsigned& out) {
        if (i + n > s.size())
            return false;
        unsigned v = 0;
        for (std::size_t k = 0; k < n; ++k) {
            char c = s[i + k];
            if (c < '0' || c > '9')
                return false;
            v = v * 10 + static_cast<unsigned>(c - '0');
        }
        i += n;
        out = v;
        return true;
    }
    template <std::size_t N>
    bool oneOf(const std::array<std::string_view, N>& names, unsigned& index) {
        // The first match can be taken because no name in these lists is the beginning of another.
        for (std::size_t k = 0; k < N; ++k) {
            if (literal(names[k])) {
                index = static_cast<unsigned>(k);
                return true;
            }
        }
        return false;
    }
    bool clock(unsigned& h, unsigned& mi, unsigned& se) {
        return digits(2, h) && literal(":") && digits(2, mi) && literal(":") && digits(2, se);
    }
    bool done() const { return i == s.size(); }
};

// Checks the calendar as well as the clock, so 30 Feb is refused, and so is second 60. For 6 Nov
// 1994 08:49:37 the day number is 9075, and 9075 * 86400 + 31777 gives 784111777.
std::optional<std::int64_t> toUnix(std::int64_t y, unsigned mon0, unsigned d, unsigned h,
                                   unsigned mi, unsigned se) {
    unsigned m = mon0 + 1;
    if (d < 1 || d > daysInMonth(y, m) || h > 23 || mi > 59 || se > 59)
        return std::nullopt;
    return daysFromCivil(y, m, d) * 86400 + h * 3600 + mi * 60 + se;
}

}  // namespace

namespace {

template <class Int>
void appendDigits(std::string& out, Int n) {
    char digits[24];  // room for any 64-bit number and its sign
    // to_chars writes no closing NUL, so the length is taken from r.ptr. The longest 64-bit values
    // need 20 characters, so the call cannot run out of room.
    std::to_chars_result r = std::to_chars(digits, digits + sizeof digits, n);
    out.append(digits, static_cast<std::size_t>(r.ptr - digits));
}

}  // namespace

void appendDecimal(std::string& out, std::int64_t n) {
    appendDigits(out, n);
}

void appendDecimal(std::string& out, std::uint64_t n) {
    appendDigits(out, n);
}

std::string formatHTTPDate(std::int64_t t) {
    // Rounds down for moments before 1970, so that secs stays within 0 to 86399: t = -1 gives day
    // -1 and 86399 seconds, which is Wed, 31 Dec 1969 23:59:59.
    std::int64_t days = t >= 0 ? t / 86400 : (t - 86399) / 86400;
    std::int64_t secs = t - days * 86400;
    Civil c = civilFromDays(days);
    std::int64_t wd = (days % 7 + 7 + 4) % 7;  // 1970-01-01 was a Thursday
    // The layout below has room for exactly four year digits, so years outside that go through
    // fmt, which can widen the text.
    if (c.y < 0 || c.y > 9999)
        return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", shortDays[wd], c.d,
                           months[c.m - 1], c.y, secs / 3600, secs / 60 % 60, secs % 60);
    // Every answer carries one or two dates: written digit by digit, without a format
    // string to parse.
    char out[29];
    // Writes exactly two digits, so v must be below 100. That is why the year goes in as halves,
    // 1994 as 19 and 94.
    auto two = [&](std::size_t at, unsigned v) {
        out[at] = static_cast<char>('0' + v / 10);
        out[at + 1] = static_cast<char>('0' + v % 10);
    };
    auto y = static_cast<unsigned>(c.y);
    auto s = static_cast<unsigned>(secs);
    std::copy_n(shortDays[wd].data(), 3, out);
    out[3] = ',';
    out[4] = ' ';
    two(5, c.d);
    out[7] = ' ';
    std::copy_n(months[c.m - 1].data(), 3, out + 8);
    out[11] = ' ';
    two(12, y / 100);
    two(14, y % 100);
    out[16] = ' ';
    two(17, s / 3600);
    out[19] = ':';
    two(20, s / 60 % 60);
    out[22] = ':';
    two(23, s % 60);
    std::copy_n(" GMT", 4, out + 25);
    return std::string(out, sizeof out);
}

// Tries three layouts in turn, each with a fresh Scanner, because a failed attempt can leave its
// cursor partway. Names and spaces must match exactly, and done() refuses trailing text. The
// weekday must be a known name but is not compared with the date.
std::optional<std::int64_t> parseHTTPDate(std::string_view s) {
    unsigned wd, d, mon, y, h, mi, se;
    {  // Sun, 06 Nov 1994 08:49:37 GMT
        Scanner sc{s};
        if (sc.oneOf(shortDays, wd) && sc.literal(", ") && sc.digits(2, d) && sc.literal(" ") &&
            sc.oneOf(months, mon) && sc.literal(" ") && sc.digits(4, y) && sc.literal(" ") &&
            sc.clock(h, mi, se) && sc.literal(" GMT") && sc.done())
            return toUnix(y, mon, d, h, mi, se);
    }
    {  // Sunday, 06-Nov-94 08:49:37 GMT
        // Two-digit years from 69 up belong to the 1900s and the rest to the 2000s: "94" is 1994
        // and "68" is 2068.
        Scanner sc{s};
        if (sc.oneOf(longDays, wd) && sc.literal(", ") && sc.digits(2, d) && sc.literal("-") &&
            sc.oneOf(months, mon) && sc.literal("-") && sc.digits(2, y) && sc.literal(" ") &&
            sc.clock(h, mi, se) && sc.literal(" GMT") && sc.done())
            return toUnix(y >= 69 ? 1900 + y : 2000 + y, mon, d, h, mi, se);
    }
    {  // Sun Nov  6 08:49:37 1994
        Scanner sc{s};
        if (sc.oneOf(shortDays, wd) && sc.literal(" ") && sc.oneOf(months, mon) &&
            sc.literal(" ")) {
            // A one-digit day is padded with a second space: "Nov  6" takes the pad and one digit,
            // "Nov 16" takes two digits.
            bool day = sc.literal(" ") ? sc.digits(1, d) : sc.digits(2, d);
            if (day && sc.literal(" ") && sc.clock(h, mi, se) && sc.literal(" ") &&
                sc.digits(4, y) && sc.done())
                return toUnix(y, mon, d, h, mi, se);
        }
    }
    return std::nullopt;
}

// ---- ranges ------------------------------------------------------------------------------

namespace {

bool isOWS(char c) {
    return c == ' ' || c == '\t';
}

std::string_view trimOWS(std::string_view s) {
    while (!s.empty() && isOWS(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && isOWS(s.back()))
        s.remove_suffix(1);
    return s;
}

// Digits only, at least one; values beyond 64 bits saturate (they are past any content).
bool parseCount(std::string_view s, std::uint64_t& out) {
    if (s.empty())
        return false;
    std::uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9')
            return false;
        unsigned dgt = static_cast<unsigned>(c - '0');
        // Tests for overflow before multiplying, since a wrapped value would look like a small,
        // valid offset. Once saturated, v stays at the maximum and the loop goes on only to refuse
        // a later non-digit.
        if (v > (std::numeric_limits<std::uint64_t>::max() - dgt) / 10)
            v = std::numeric_limits<std::uint64_t>::max();
        else
            v = v * 10 + dgt;
    }
    out = v;
    return true;
}

}  // namespace

// A malformed item discards the entire header, while a well-formed item that misses the content is
// only skipped. With size 1000, "bytes=0-499,-200" gives start 0, length 500 and start 800, length
// 200.
RangeRequest parseRange(std::string_view header, std::uint64_t size) {
    RangeRequest whole;
    std::string_view h = trimOWS(header);
    if (!startsWithFold(h, "bytes"))
        return whole;
    h.remove_prefix(5);
    h = trimOWS(h);
    if (h.empty() || h[0] != '=')
        return whole;
    h.remove_prefix(1);

    RangeRequest out;
    out.kind = RangeRequest::partial;
    bool any = false;
    std::uint64_t total = 0;
    while (!h.empty()) {
        std::size_t comma = h.find(',');
        std::string_view spec = trimOWS(h.substr(0, comma));
        h = comma == std::string_view::npos ? std::string_view{} : h.substr(comma + 1);
        if (spec.empty())
            continue;  // empty list elements are allowed
        any = true;
        std::size_t dash = spec.find('-');
        if (dash == std::string_view::npos)
            return whole;
        std::string_view first = trimOWS(spec.substr(0, dash));
        std::string_view last = trimOWS(spec.substr(dash + 1));
        ByteRange r;
        if (first.empty()) {
            std::uint64_t n;
            if (!parseCount(last, n))
                return whole;
            if (n == 0 || size == 0)
                continue;  // asks for nothing: unsatisfiable
            // A suffix longer than the content means all of it; without this, size - n would wrap
            // around.
            if (n > size)
                n = size;
            r.start = size - n;
            r.length = n;
        } else {
            // b starts at the maximum so that an open end is cut by the clamp further down: "500-"
            // with size 1000 gets b = 999 and length 500.
            std::uint64_t a, b = std::numeric_limits<std::uint64_t>::max();
            if (!parseCount(first, a))
                return whole;
            if (!last.empty() && !parseCount(last, b))
                return whole;
            if (b < a)
                continue;  // an invalid range-spec counts as unsatisfiable
            // This also catches size 0, so size - 1 below cannot wrap.
            if (a >= size)
                continue;  // starts past the end
            if (b >= size)
                b = size - 1;
            r.start = a;
            r.length = b - a + 1;
        }
        // Skipped ranges do not count toward the limit, only those that would be sent.
        if (out.ranges.size() >= maxRanges)
            return whole;
        total += r.length;
        out.ranges.push_back(r);
    }
    // "bytes=" or a list of bare commas names no range at all, which is not the same as naming
    // ranges that miss.
    if (!any)
        return whole;
    if (out.ranges.empty()) {
        out.kind = RangeRequest::unsatisfiable;
        return out;
    }
    // Overlapping ranges that add up to more than the content gain the client nothing but
    // cost us a multiplied answer.
    if (total > size)
        return whole;
    return out;
}

// ---- conditional requests ----------------------------------------------------------------

namespace {

// `none` means the header is absent or cannot be judged, `yes` that its condition holds, `no` that
// it fails.
enum class Cond { none, yes, no };

bool isGetOrHead(std::string_view method) {
    return method == "GET" || method == "HEAD";
}

// Whether a list of entity tags holds "*". The content has no tag, so only "*" can match.
bool listHasStar(std::string_view list) {
    while (!list.empty()) {
        std::size_t comma = list.find(',');
        std::string_view item = trimOWS(list.substr(0, comma));
        if (!item.empty() && item[0] == '*')
            return true;
        if (comma == std::string_view::npos)
            break;
        list.remove_prefix(comma + 1);
    }
    return false;
}

Cond ifMatch(const Conditions& c) {
    if (trimOWS(c.ifMatch).empty())
        return Cond::none;
    return listHasStar(c.ifMatch) ? Cond::yes : Cond::no;
}

// The reverse of ifMatch: "*" fails, and a list of tags gives `yes`, which also makes
// evaluateConditions pass over If-Modified-Since.
Cond ifNoneMatch(const Conditions& c) {
    if (trimOWS(c.ifNoneMatch).empty())
        return Cond::none;
    return listHasStar(c.ifNoneMatch) ? Cond::no : Cond::yes;
}

Cond ifUnmodifiedSince(const Conditions& c, std::optional<std::int64_t> modified) {
    if (c.ifUnmodifiedSince.empty() || !modified)
        return Cond::none;
    std::optional<std::int64_t> t = parseHTTPDate(trimOWS(c.ifUnmodifiedSince));
    if (!t)
        return Cond::none;
    // Equal seconds count as unmodified, so a client that sends back the modification date it was
    // given passes.
    return *modified <= *t ? Cond::yes : Cond::no;
}

// A date that does not parse gives `none`, so it leads to a full answer and not to a "not
// modified" one.
Cond ifModifiedSince(const Conditions& c, std::optional<std::int64_t> modified) {
    if (!isGetOrHead(c.method) || c.ifModifiedSince.empty() || !modified)
        return Cond::none;
    std::optional<std::int64_t> t = parseHTTPDate(trimOWS(c.ifModifiedSince));
    if (!t)
        return Cond::none;
    return *modified <= *t ? Cond::no : Cond::yes;
}

// Stricter than the other date checks: the times must be equal, and a bad date or unknown
// modification time is `no` instead of `none`. A range joined to a different version would spoil
// the client's copy, so doubt leads to the whole content.
Cond ifRange(const Conditions& c, std::optional<std::int64_t> modified) {
    std::string_view ir = trimOWS(c.ifRange);
    if (ir.empty())
        return Cond::none;
    // An entity tag can never match content that has none.
    if (ir[0] == '"' || ir.starts_with("W/"))
        return Cond::no;
    if (!modified)
        return Cond::no;
    std::optional<std::int64_t> t = parseHTTPDate(ir);
    return t && *t == *modified ? Cond::yes : Cond::no;
}

}  // namespace

// If-Unmodified-Since is looked at only when If-Match gives `none`, and If-Modified-Since only
// when If-None-Match does. The first failing condition returns with an empty range. On success
// `range` is a view of the caller's text, which must outlive the outcome.
ConditionOutcome evaluateConditions(const Conditions& c, std::optional<std::int64_t> modified) {
    ConditionOutcome out;
    Cond ch = ifMatch(c);
    if (ch == Cond::none)
        ch = ifUnmodifiedSince(c, modified);
    if (ch == Cond::no) {
        out.kind = ConditionOutcome::preconditionFailed;
        return out;
    }
    switch (ifNoneMatch(c)) {
        case Cond::no:
            out.kind = isGetOrHead(c.method) ? ConditionOutcome::notModified
                                             : ConditionOutcome::preconditionFailed;
            return out;
        case Cond::none:
            if (ifModifiedSince(c, modified) == Cond::no) {
                out.kind = ConditionOutcome::notModified;
                return out;
            }
            break;
        case Cond::yes:
            break;
    }
    // A failed If-Range drops the Range but not the request, which then proceeds with the whole
    // content.
    if (isGetOrHead(c.method) && !trimOWS(c.range).empty() && ifRange(c, modified) != Cond::no)
        out.range = c.range;
    return out;
}

}  // namespace zolt
