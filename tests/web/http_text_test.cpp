/*
 * Checks the web server's text handling through plain function calls: path cleaning, request
 * targets, escaping, dates, ranges, conditional headers, content types and the insertion of a
 * script into a page. The longer tests hold a local table of inputs with expected results and walk
 * it in one loop, streaming part of the row into the failure message so that the bad row can be
 * found. The tests share no state of their own, so their order does not matter.
 */
#include "web/http_text.h"

#include <gtest/gtest.h>

#include "core/quote.h"
#include "web/mime.h"
#include "web/website.h"

namespace zolt {
namespace {

using namespace std::string_literals;

// A ".." removes the last kept segment and is ignored once none is left. In "/a/b/../../../../x"
// the first two remove b and a, the other two find nothing, and x gives "/x".
TEST(HttpText, CleanURLPathNeverClimbsAboveTheRoot) {
    struct Case {
        std::string in;
        // nullopt means refusal, here for a backslash or a NUL byte, and differs from the root
        // that an empty path becomes.
        std::optional<std::string> out;
    };
    const Case cases[] = {
        {"/", "/"},
        {"", "/"},
        {"/a/b/", "/a/b"},
        {"//a///b", "/a/b"},
        {"/./a/./b/.", "/a/b"},
        {"/a/../b", "/b"},
        {"/..", "/"},
        {"/../../etc/passwd", "/etc/passwd"},
        {"/a/b/../../../../x", "/x"},
        {"a/b", "/a/b"},
        {"/...", "/..."},  // three dots is a name
        {"/..a/b..", "/..a/b.."},
        {"/a\\..\\..\\x", std::nullopt},
        {"/a\0b"s, std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(cleanURLPath(c.in), c.out) << quote(c.in);
}

// Parsing decodes but does not clean: "/%2e%2E/%2F" comes out with its ".." and double slash
// intact. Dots that arrive escaped only become visible after decoding, so cleaning has to follow
// parsing.
TEST(HttpText, RequestTargetsAreDecodedOnce) {
    struct Case {
        std::string target;
        std::optional<std::string> path;
        // Holds what follows the first '?', so a second one belongs to the query. Rows with a
        // nullopt path carry "" as a filler that is not compared.
        std::string query;
    };
    // An absolute URL loses its scheme, in either letter case, and its host; a path left empty
    // becomes "/". The "*" and host:port forms name no path and are refused.
    const Case cases[] = {
        {"/", "/", ""},
        {"/?hostip=1.2.3.4:8010&fileid=abc", "/", "hostip=1.2.3.4:8010&fileid=abc"},
        {"/a%20b.txt", "/a b.txt", ""},
        {"/%2e%2E/%2F",
         "/../"
         "/",
         ""},
        {"/%252e%252e/", "/%2e%2e/", ""},  // decoded once: "%2e" stays a name
        {"/a?b?c", "/a", "b?c"},
        {"/a#frag", "/a", ""},
        {"http://example.test/x/y?q", "/x/y", "q"},
        {"HTTPS://example.test", "/", ""},
        {"http://example.test?q=1", "/", "q=1"},
        {"/%zz", std::nullopt, ""},
        {"/%4", std::nullopt, ""},
        {"*", std::nullopt, ""},
        {"example.test:443", std::nullopt, ""},
        {"", std::nullopt, ""},
    };
    for (const Case& c : cases) {
        std::optional<RequestTarget> t = parseRequestTarget(c.target);
        // Fatal on a mismatch, because the code below dereferences c.path whenever t has a value.
        ASSERT_EQ(t.has_value(), c.path.has_value()) << c.target;
        if (!t)
            continue;
        EXPECT_EQ(t->path, *c.path) << c.target;
        EXPECT_EQ(t->rawQuery, c.query) << c.target;
    }
}

TEST(HttpText, Escaping) {
    // Slashes stay as separators while '%' becomes "%25", so the input must be a decoded path; one
    // already escaped would be escaped twice.
    EXPECT_EQ(escapeURLPath("/a b/<x>?#%&:\\"), "/a%20b/%3Cx%3E%3F%23%25%26%3A%5C");
    EXPECT_EQ(escapeURLPath("/ok-._~/Z9"), "/ok-._~/Z9");
    // Both quote characters become numeric entities, so the result fits inside an attribute quoted
    // either way.
    EXPECT_EQ(escapeHTML("<a href=\"x\">'&'</a>"),
              "&lt;a href=&#34;x&#34;&gt;&#39;&amp;&#39;&lt;/a&gt;");
}

TEST(HttpText, DatesInAllThreeForms) {
    const std::int64_t t = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT
    EXPECT_EQ(formatHTTPDate(t), "Sun, 06 Nov 1994 08:49:37 GMT");
    EXPECT_EQ(parseHTTPDate("Sun, 06 Nov 1994 08:49:37 GMT"), t);
    // The two-digit year 94 has to be read as 1994.
    EXPECT_EQ(parseHTTPDate("Sunday, 06-Nov-94 08:49:37 GMT"), t);
    // The asctime form pads a one-digit day with a space, hence the two blanks.
    EXPECT_EQ(parseHTTPDate("Sun Nov  6 08:49:37 1994"), t);
    EXPECT_EQ(formatHTTPDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
    // 2000 is a leap year because it divides by 400, unlike most century years.
    EXPECT_EQ(formatHTTPDate(951782400), "Tue, 29 Feb 2000 00:00:00 GMT");
    EXPECT_EQ(formatHTTPDate(253402300799), "Fri, 31 Dec 9999 23:59:59 GMT");
    // One second past the end of 9999 the year takes a fifth digit, and the text grows instead of
    // being cut.
    EXPECT_EQ(formatHTTPDate(253402300800), "Sat, 01 Jan 10000 00:00:00 GMT");
    // 951782399 is the second before the leap day above, and 4102444800 is the start of 2100.
    for (std::int64_t s : {0LL, 951782399LL, 1700000000LL, 4102444800LL})
        EXPECT_EQ(parseHTTPDate(formatHTTPDate(s)), s);
    // After the empty string, each entry spoils a valid date in one place: zone missing or not
    // GMT, a day that February lacks, hour 24, an unpadded day, an unknown weekday, a trailing
    // space.
    for (const char* bad : {"", "Sun, 06 Nov 1994 08:49:37", "Sun, 06 Nov 1994 08:49:37 UTC",
                            "Sun, 31 Feb 1994 08:49:37 GMT", "Sun, 06 Nov 1994 24:00:00 GMT",
                            "Sun, 6 Nov 1994 08:49:37 GMT", "Xyz, 06 Nov 1994 08:49:37 GMT",
                            "Sun, 06 Nov 1994 08:49:37 GMT "})
        EXPECT_FALSE(parseHTTPDate(bad)) << bad;
}

TEST(HttpText, RangesAgainstTheContentSize) {
    using R = RangeRequest;
    struct Case {
        std::string header;
        std::uint64_t size;
        R::Kind kind;
        std::vector<ByteRange> ranges;
    };
    // A header range names its last byte inclusively, while the result holds start and length:
    // "2-5" gives {2, 4}. A suffix counts from the end, so "-3" of 10 bytes starts at 7, and ends
    // past the content are clipped. Text that does not parse yields whole, as if no range were
    // asked for; ranges that parse but select nothing yield unsatisfiable.
    const Case cases[] = {
        {"bytes=0-0", 10, R::partial, {{0, 1}}},
        {"bytes=2-5", 10, R::partial, {{2, 4}}},
        {"bytes=5-", 10, R::partial, {{5, 5}}},
        {"bytes=-3", 10, R::partial, {{7, 3}}},
        {"bytes=-30", 10, R::partial, {{0, 10}}},
        {"bytes=8-100", 10, R::partial, {{8, 2}}},
        {"bytes=0-1, 4-5", 10, R::partial, {{0, 2}, {4, 2}}},
        {"BYTES = 0-1,,", 10, R::partial, {{0, 2}}},
        {"bytes=0-1,20-30", 10, R::partial, {{0, 2}}},  // the unsatisfiable one is dropped
        {"bytes=10-", 10, R::unsatisfiable, {}},
        {"bytes=5-2", 10, R::unsatisfiable, {}},
        {"bytes=-0", 10, R::unsatisfiable, {}},
        {"bytes=0-", 0, R::unsatisfiable, {}},
        {"bytes=99999999999999999999999-", 10, R::unsatisfiable, {}},
        {"bytes=0-99999999999999999999999", 10, R::partial, {{0, 10}}},
        {"", 10, R::whole, {}},
        {"bytes=", 10, R::whole, {}},
        {"bytes=x-1", 10, R::whole, {}},
        {"bytes=1", 10, R::whole, {}},
        {"items=0-1", 10, R::whole, {}},
        {"bytes=0-9,0-9", 10, R::whole, {}},  // overlaps asking for more than there is
    };
    for (const Case& c : cases) {
        RangeRequest r = parseRange(c.header, c.size);
        EXPECT_EQ(r.kind, c.kind) << c.header;
        EXPECT_EQ(r.ranges, c.ranges) << c.header;
    }
    std::string many = "bytes=";
    // The <= makes one range more than maxRanges. They are single, distinct bytes of a 1000-byte
    // content, so with a small maxRanges it is their number and not their total size that turns
    // the answer into whole.
    for (int i = 0; i <= static_cast<int>(maxRanges); ++i)
        many += std::to_string(i) + "-" + std::to_string(i) + ",";
    EXPECT_EQ(parseRange(many, 1000).kind, R::whole);
}

TEST(HttpText, ConditionalHeadersInTheirOrder) {
    // HTTP dates count whole seconds, so one second either way gives the nearest values that still
    // differ.
    const std::int64_t mod = 1700000000;
    const std::string at = formatHTTPDate(mod), before = formatHTTPDate(mod - 1),
                      after = formatHTTPDate(mod + 1);
    using O = ConditionOutcome;
    struct Case {
        Conditions c;
        O::Kind kind;
        bool keepsRange;
    };
    // The field order within a row is fixed, as designated initializers must follow the
    // declaration order. An If-Match that holds makes If-Unmodified-Since irrelevant, which is why
    // "*" proceeds despite the older date. If-None-Match "*" answers GET with notModified but PUT
    // with preconditionFailed.
    const Case cases[] = {
        {{.method = "GET"}, O::proceed, false},
        {{.method = "GET", .ifModifiedSince = at}, O::notModified, false},
        {{.method = "HEAD", .ifModifiedSince = after}, O::notModified, false},
        {{.method = "GET", .ifModifiedSince = before}, O::proceed, false},
        {{.method = "GET", .ifModifiedSince = "garbage"}, O::proceed, false},
        {{.method = "POST", .ifModifiedSince = at}, O::proceed, false},
        {{.method = "GET", .ifUnmodifiedSince = before}, O::preconditionFailed, false},
        {{.method = "GET", .ifUnmodifiedSince = at}, O::proceed, false},
        {{.method = "GET", .ifMatch = "\"x\""}, O::preconditionFailed, false},
        {{.method = "GET", .ifMatch = "*", .ifUnmodifiedSince = before}, O::proceed, false},
        {{.method = "GET", .ifNoneMatch = "*"}, O::notModified, false},
        {{.method = "PUT", .ifNoneMatch = "*"}, O::preconditionFailed, false},
        // If-None-Match present: If-Modified-Since is not looked at.
        {{.method = "GET", .ifNoneMatch = "\"x\"", .ifModifiedSince = at}, O::proceed, false},
        {{.method = "GET", .range = "bytes=0-1"}, O::proceed, true},
        {{.method = "POST", .range = "bytes=0-1"}, O::proceed, false},
        {{.method = "GET", .ifRange = at, .range = "bytes=0-1"}, O::proceed, true},
        {{.method = "GET", .ifRange = before, .range = "bytes=0-1"}, O::proceed, false},
        {{.method = "GET", .ifRange = "\"etag\"", .range = "bytes=0-1"}, O::proceed, false},
    };
    for (const Case& c : cases) {
        O o = evaluateConditions(c.c, mod);
        EXPECT_EQ(o.kind, c.kind) << c.c.method << " ims=" << c.c.ifModifiedSince
                                  << " ius=" << c.c.ifUnmodifiedSince << " im=" << c.c.ifMatch
                                  << " inm=" << c.c.ifNoneMatch << " ir=" << c.c.ifRange;
        // A range survives only as a non-empty o.range; when If-Range does not match, the request
        // still proceeds, but for the full content.
        EXPECT_EQ(!o.range.empty(), c.keepsRange) << c.c.method << " ir=" << c.c.ifRange;
    }
    // Without a modification time the dates decide nothing.
    EXPECT_EQ(evaluateConditions({.method = "GET", .ifModifiedSince = at}, std::nullopt).kind,
              O::proceed);
}

TEST(Mime, ExtensionThenSniffing) {
    EXPECT_EQ(contentTypeByExtension("a/b/style.CSS"), "text/css; charset=utf-8");
    EXPECT_EQ(contentTypeByExtension("app.js"), "text/javascript; charset=utf-8");
    EXPECT_EQ(contentTypeByExtension("x.woff2"), "font/woff2");
    EXPECT_EQ(contentTypeByExtension("noext"), "");
    // A dot in a directory name is not an extension.
    EXPECT_EQ(contentTypeByExtension("dir.d/noext"), "");
    EXPECT_EQ(contentTypeByExtension("trailing."), "");
    EXPECT_EQ(contentTypeByExtension("x.unknownext"), "");

    struct Case {
        std::string head;
        std::string_view type;
    };
    // The s suffix keeps embedded NUL bytes; without it "\0asm" would shrink to an empty string
    // and count as text. The mp4 literal is split after \x18 because the following 'f' would
    // otherwise be read as another hex digit. "<htmlx" stays plain text since the tag name must
    // end there.
    const Case cases[] = {
        {"", "text/plain; charset=utf-8"},
        {"hello world\n", "text/plain; charset=utf-8"},
        {"  \n<!doctype html><p>x", "text/html; charset=utf-8"},
        {"<HTML>", "text/html; charset=utf-8"},
        {"<htmlx", "text/plain; charset=utf-8"},
        {"<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
        {"\x89PNG\r\n\x1a\n\0\0"s, "image/png"},
        {"\xFF\xD8\xFF\xE0", "image/jpeg"},
        {"GIF89a...", "image/gif"},
        {"RIFF\x10\0\0\0WEBPVP8 "s, "image/webp"},
        {"%PDF-1.7", "application/pdf"},
        {"wOF2....", "font/woff2"},
        {"\0\0\0\x18"
         "ftypmp42\0\0\0\0mp42isom"s,
         "video/mp4"},
        {"PK\x03\x04", "application/zip"},
        {"\0asm\x01\0\0\0"s, "application/wasm"},
        {"text\x01with control", "application/octet-stream"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(sniffContentType(c.head), c.type) << c.head;
}

TEST(AmpersandFix, ScriptIsExactlyTheFixedText) {
    // The length is pinned, so an edit that adds or removes a byte of the script must change this
    // number too.
    ASSERT_EQ(ampersandFixScript.size(), 258u);
    EXPECT_TRUE(ampersandFixScript.starts_with("<script>(function(){try{var s=location.search;"));
    EXPECT_TRUE(ampersandFixScript.ends_with("catch(e){}})();</script>"));
}

TEST(AmpersandFix, InsertedAfterTheFirstHeadTag) {
    const std::string s(ampersandFixScript);
    struct Case {
        std::string page;
        std::string want;
    };
    // The script goes behind the '>' that closes the matched tag, so attributes stay intact.
    // Matching ignores letter case and also accepts "<header>", and only the first match is used.
    const Case cases[] = {
        {"<html><head><title>t</title></head></html>",
         "<html><head>" + s + "<title>t</title></head></html>"},
        {"<HTML><HEAD lang=\"en\"><title>", "<HTML><HEAD lang=\"en\">" + s + "<title>"},
        {"<body><header>x</header><head>", "<body><header>" + s + "x</header><head>"},
        {"<hEaD>", "<hEaD>" + s},
        {"<head", "<head"},  // never closes
        {"<html><body>no head</body></html>", "<html><body>no head</body></html>"},
        {"", ""},
        {"<hea", "<hea"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(injectAmpersandFix(c.page), c.want) << c.page;
}

}  // namespace
}  // namespace zolt
