#pragma once
// HTTP texts the website server reads and writes without any network: request targets and
// URL paths, dates, byte ranges and the conditional request headers. Everything here takes
// outside input and never throws or reads past its arguments.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zolt {

// A request target split and decoded: `path` is percent-decoded and starts with "/";
// `rawQuery` is the text after the first "?", as received.
struct RequestTarget {
    std::string path;
    std::string rawQuery;
};

// Origin form ("/a/b?q") and absolute form ("http://host/a/b?q"); a fragment is dropped.
// Anything else ("*", "host:443", a bad %-escape) is nullopt, answered with 400.
std::optional<RequestTarget> parseRequestTarget(std::string_view target);

// Decodes %XX escapes (any case); nullopt for a truncated or non-hex escape. "+" stays "+".
std::optional<std::string> percentDecode(std::string_view s);

// Cleans a decoded URL path the way a file server must before it touches the disk: "."
// and empty elements dropped, ".." removes the element before it and never climbs above
// "/". The result starts with "/" and has no trailing "/" (except "/" itself). Paths that
// hold a NUL byte or a backslash (a separator to Windows) are nullopt.
std::optional<std::string> cleanURLPath(std::string_view decoded);

// Percent-encodes everything but unreserved characters and "/", for Location and links.
std::string escapeURLPath(std::string_view path);

// & < > " ' as HTML character references.
std::string escapeHTML(std::string_view s);

// Appends the number in decimal digits, without a format string (answers carry several).
void appendDecimal(std::string& out, std::int64_t n);
void appendDecimal(std::string& out, std::uint64_t n);

// IMF-fixdate "Sun, 06 Nov 1994 08:49:37 GMT" for a moment in Unix seconds.
std::string formatHTTPDate(std::int64_t unixSeconds);

// IMF-fixdate, the obsolete RFC 850 form and asctime form; nullopt otherwise.
std::optional<std::int64_t> parseHTTPDate(std::string_view s);

struct ByteRange {
    std::uint64_t start = 0;
    std::uint64_t length = 0;
    friend bool operator==(const ByteRange&, const ByteRange&) = default;
};

struct RangeRequest {
    enum Kind {
        whole,          // no Range header, or one that is not a byte range set: send everything
        partial,        // `ranges` hold the satisfiable ranges, in request order
        unsatisfiable,  // a valid byte range set none of which overlaps the content: 416
    };
    Kind kind = whole;
    std::vector<ByteRange> ranges;
};

// More ranges than this in one request are answered with the whole content.
inline constexpr std::size_t maxRanges = 100;

// A Range header against content of `size` bytes. Ranges that together ask for more bytes
// than the content has (overlaps) or that are too many fall back to the whole content.
RangeRequest parseRange(std::string_view header, std::uint64_t size);

// The request headers that decide a conditional answer, as received (empty when absent).
struct Conditions {
    std::string_view method{};
    std::string_view ifMatch{};
    std::string_view ifNoneMatch{};
    std::string_view ifModifiedSince{};
    std::string_view ifUnmodifiedSince{};
    std::string_view ifRange{};
    std::string_view range{};
};

struct ConditionOutcome {
    enum Kind { proceed, notModified, preconditionFailed };
    Kind kind = proceed;
    // The Range header to honour: the request's, or empty when If-Range says the content
    // changed (or the method has no ranges).
    std::string_view range;
};

// The content has no entity tag; `modified` is its modification time in Unix seconds,
// nullopt when unknown. The order of evaluation is RFC 9110's (section 13.2.2).
ConditionOutcome evaluateConditions(const Conditions& c, std::optional<std::int64_t> modified);

}  // namespace zolt
