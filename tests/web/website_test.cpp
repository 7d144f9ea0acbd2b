/*
 * Checks the website handler from the outside: the tests put files in a temporary panel folder,
 * send requests over loopback and compare status, headers and body with exact expected values.
 * They cover the start page with its inserted script, redirects and listings, ranges and
 * conditions, request framing, and paths that try to leave the root. Raw requests are used where
 * the exact bytes matter, and curl gives a second client's view. The client counter tells a start
 * page request from a plain file request. The last test calls the file server directly, without a
 * network, to count descriptors.
 */
#include "web/website.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <thread>

#include <fmt/format.h>

#include "core/strings.h"
#include "web/http_text.h"
#include "web/open_files.h"
#include "web_client.h"
#include "web_fixture.h"

namespace zolt::testing {
namespace {

// Compared as text with what the server inserts, so the expected pages below follow a change of
// the script by themselves.
const std::string script(ampersandFixScript);
// Has to equal the index.html that Panel writes, since fixedPage is derived from the same text.
const std::string page = "<html><head><title>panel</title></head><body>buttons</body></html>";
// The script goes directly behind the opening head tag, before anything else in the head.
const std::string fixedPage =
    "<html><head>" + script + "<title>panel</title></head><body>buttons</body></html>";

// Gives each test a fresh panel and server, so client counts start at zero and changed files do
// not leak into another test. The panel is declared first because the site takes its root, and so
// it is also destroyed last.
class WebsiteTest : public ::testing::Test {
  protected:
    Panel panel;
    WebSite site{panel.root, "index.html"};
    int port() const { return site.port; }
};

// The counter is compared after each request, so one that is missed or counted twice shows at the
// step where it happened. A query does not change the page, and HEAD counts as a client too.
TEST_F(WebsiteTest, StartPageCarriesTheScriptAndNotesTheClient) {
    Response r = curl({site.url("/")});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, fixedPage);
    EXPECT_EQ(r.header("content-type"), "text/html; charset=utf-8");
    EXPECT_EQ(r.header("content-length"), std::to_string(fixedPage.size()));
    EXPECT_TRUE(r.has("last-modified"));
    EXPECT_EQ(*site.clients, 1);

    // The tablet link's query is answered the same way.
    r = curl({site.url("/?hostip=127.0.0.1:8010&fileid=abc")});
    EXPECT_EQ(r.body, fixedPage);
    EXPECT_EQ(*site.clients, 2);

    // HEAD: the headers of the changed page, no body.
    r = rawRequest(port(), "HEAD", "/");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("content-length"), std::to_string(fixedPage.size()));
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(*site.clients, 3);
}

// The file is replaced after the server has started, so the new text can only come from a fresh
// read. The upper case tag with an attribute checks that the script's place is found by the tag's
// end, not by a fixed string.
TEST_F(WebsiteTest, StartPageIsReadAfreshAndConditionsApplyToTheChangedBytes) {
    panel.write("index.html", "<HTML><HEAD lang=\"en\"><title>v2</title>");
    // 1700000000 is Tue, 14 Nov 2023 22:13:20 GMT, the date expected below.
    panel.touch("index.html", 1700000000);
    const std::string v2 = "<HTML><HEAD lang=\"en\">" + script + "<title>v2</title>";
    Response r = rawRequest(port(), "GET", "/");
    EXPECT_EQ(r.body, v2);
    EXPECT_EQ(r.header("last-modified"), "Tue, 14 Nov 2023 22:13:20 GMT");

    // The date equals the file's time, which counts as not modified; the next request is one
    // second earlier and gets the whole page.
    r = rawRequest(port(), "GET", "/", {"If-Modified-Since: Tue, 14 Nov 2023 22:13:20 GMT"});
    EXPECT_EQ(r.status, 304);
    EXPECT_EQ(r.body, "");
    EXPECT_FALSE(r.has("content-type"));
    EXPECT_EQ(r.header("last-modified"), "Tue, 14 Nov 2023 22:13:20 GMT");

    r = rawRequest(port(), "GET", "/", {"If-Modified-Since: Tue, 14 Nov 2023 22:13:19 GMT"});
    EXPECT_EQ(r.status, 200);

    // A range counts in the page as served, script included.
    r = rawRequest(port(), "GET", "/", {"Range: bytes=22-29"});
    EXPECT_EQ(r.status, 206);
    EXPECT_EQ(r.body, v2.substr(22, 8));
    EXPECT_EQ(r.header("content-range"), "bytes 22-29/" + std::to_string(v2.size()));
    EXPECT_EQ(r.header("content-type"), "text/html; charset=utf-8");
    // Four requests for the start page were sent, and the 304 and the 206 count like the others.
    EXPECT_EQ(*site.clients, 4);
}

// With no head tag there is no place for the script, and the page goes out as it is instead of
// failing.
TEST_F(WebsiteTest, StartPageWithoutHeadIsServedUnchanged) {
    panel.write("index.html", "<html><body>plain</body></html>");
    EXPECT_EQ(rawRequest(port(), "GET", "/").body, "<html><body>plain</body></html>");
}

// The client is counted even though there is no page to send, so the callback does not depend on
// the file being there.
TEST_F(WebsiteTest, MissingStartPageIs404AfterTheNotice) {
    std::filesystem::remove(panel.root + "/index.html");
    Response r = rawRequest(port(), "GET", "/");
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, "404 page not found\n");
    EXPECT_EQ(*site.clients, 1);
}

TEST_F(WebsiteTest, IndexHtmlRedirectsToItsFolderKeepingTheQuery) {
    Response r = rawRequest(port(), "GET", "/index.html?hostip=1.2.3.4:8010&fileid=x");
    EXPECT_EQ(r.status, 301);
    EXPECT_EQ(r.header("location"), "/?hostip=1.2.3.4:8010&fileid=x");
    // The redirect itself is not a visit to the start page; only the request that follows it is
    // counted.
    EXPECT_EQ(*site.clients, 0);
    // curl follows it to the start page with the script.
    r = curl({"-L", site.url("/index.html")});
    EXPECT_EQ(r.body, fixedPage);
    EXPECT_EQ(*site.clients, 1);

    r = rawRequest(port(), "GET", "/sub/index.html");
    EXPECT_EQ(r.status, 301);
    EXPECT_EQ(r.header("location"), "/sub/");
}

// Only the path / is the start page. Asked for under its own name, the same file is sent without
// the script and without counting a client. Unlike index.html, this name is not redirected to its
// folder.
TEST(Website, StartPageWithAnotherNameIsAlsoAPlainFile) {
    Panel panel;
    panel.write("start.htm", "<head></head>start");
    WebSite site(panel.root, "start.htm");
    Response r = rawRequest(site.port, "GET", "/start.htm");
    EXPECT_EQ(r.body, "<head></head>start");
    EXPECT_EQ(*site.clients, 0);
    r = rawRequest(site.port, "GET", "/");
    EXPECT_EQ(r.body, "<head>" + script + "</head>start");
    EXPECT_EQ(*site.clients, 1);
}

// Resident memory of this process in bytes. The second number in statm is the resident size in
// pages, hence the factor; if the file can't be read, both numbers stay 0 and so does the result.
// The server runs inside the test process, so its memory is included.
long residentBytes() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * ::sysconf(_SC_PAGESIZE);
}

// A large start page goes out from the file, with the script between two parts of it: many
// clients that never read it cost no copy of it each.
TEST(Website, LargeStartPageIsStreamedWithTheScript) {
    Panel panel;
    // Hides the page of the same name above; the upper case HEAD and the doctype put the script at
    // offset 27, after 15, 6 and 6 bytes.
    const std::string page = "<!doctype html><html><HEAD><title>big</title></head><body>" +
                             std::string(4 << 20, 'x') + "</body></html>";
    const std::string served = injectAmpersandFix(page);
    ASSERT_EQ(served.size(), page.size() + script.size());
    panel.write("index.html", page);
    WebSite site(panel.root, "index.html");

    Response r = rawRequest(site.port, "GET", "/");
    EXPECT_EQ(r.header("content-length"), std::to_string(served.size()));
    // Compared with == inside EXPECT_TRUE so that a failure does not print several megabytes.
    EXPECT_TRUE(r.body == served);
    // Ranges across the file, the script and the file again.
    r = rawRequest(site.port, "GET", "/", {"Range: bytes=20-39,300-320"});
    EXPECT_EQ(r.status, 206);
    EXPECT_NE(r.body.find(served.substr(20, 20)), std::string::npos);
    EXPECT_NE(r.body.find(served.substr(300, 21)), std::string::npos);
    r = rawRequest(site.port, "GET", "/", {"Range: bytes=-30"});
    EXPECT_EQ(r.body, served.substr(served.size() - 30));

    // Measured after the requests above, so memory that the server needed for its first answers is
    // already in the baseline.
    long before = residentBytes();
    std::vector<std::unique_ptr<RawClient>> stalled;
    for (int i = 0; i < 32; ++i) {
        // The small receive buffer fills quickly, which leaves most of the 4 MiB page waiting on
        // the server's side.
        auto c = std::make_unique<RawClient>(site.port, 4096);
        ASSERT_TRUE(c->send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
        // Waiting for the start of the answer proves that the server has begun to send to this
        // client before the next one connects.
        ASSERT_NE(c->readAtLeast(100, std::chrono::seconds(5)).find("200 OK"), std::string::npos);
        // The clients have to stay open until the measurement, or the server could drop their
        // state.
        stalled.push_back(std::move(c));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    long grown = residentBytes() - before;
    // A copy of the page (and one with the script) per client would be 256 MiB.
    EXPECT_LT(grown, 64L << 20) << grown;
}

// The start page's name comes from the settings and not from a request, but it is held to the root
// as well. Only the body is checked; the status is left open.
TEST(Website, StartPageNameCannotLeaveTheRoot) {
    Panel panel;
    WebSite site(panel.root, "../secret.txt");
    Response r = rawRequest(site.port, "GET", "/");
    EXPECT_EQ(r.body.find(secretMarker), std::string::npos);
}

// A folder gets its slash added and a file gets it removed, each by a 301, and the query is kept.
// An absent Location reads as an empty string, so the cases with "" also check that no redirect is
// sent.
TEST_F(WebsiteTest, FoldersAndTrailingSlashes) {
    struct Case {
        std::string target;
        int status;
        std::string location;
    };
    const Case cases[] = {
        {"/sub", 301, "/sub/"},
        {"/sub?x=1", 301, "/sub/?x=1"},
        {"/style.css/", 301, "/style.css"},
        {"/list", 301, "/list/"},
        {"/sub/", 200, ""},
        {"/.", 301, "/"},
        {"/nothing-here", 404, ""},
        {"/sub/nothing", 404, ""},
        {"/style.css/more", 404, ""},
    };
    for (const Case& c : cases) {
        Response r = rawRequest(port(), "GET", c.target);
        EXPECT_EQ(r.status, c.status) << c.target;
        EXPECT_EQ(r.header("location"), c.location) << c.target;
    }
    EXPECT_EQ(rawRequest(port(), "GET", "/sub/").body, "<p>sub index</p>");
}

// Names are percent-encoded in the link and HTML-escaped in the text, so the same & is %26 in one
// and &amp; in the other. Entries come in byte order, which puts < before the letters, and folders
// carry a slash.
TEST_F(WebsiteTest, FolderWithoutIndexIsListedWithEscapedNames) {
    Response r = curl({site.url("/list/")});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("content-type"), "text/html; charset=utf-8");
    EXPECT_EQ(r.body,
              "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n"
              "<a href=\"%3Cb%3E%26%22q%27.txt\">&lt;b&gt;&amp;&#34;q&#39;.txt</a>\n"
              "<a href=\"a.txt\">a.txt</a>\n"
              "<a href=\"deeper/\">deeper/</a>\n"
              "<a href=\"sp%20ace%3F.txt\">sp ace?.txt</a>\n"
              "</pre>\n");
    // Every link leads back to its entry.
    EXPECT_EQ(rawRequest(port(), "GET", "/list/%3Cb%3E%26%22q%27.txt").body, "odd");
    EXPECT_EQ(rawRequest(port(), "GET", "/list/sp%20ace%3F.txt").body, "sp");
}

// style.css is known by its extension. notes and image have none, so their type comes from their
// first bytes: plain text in one, the PNG signature in the other.
TEST_F(WebsiteTest, ContentTypesByExtensionAndBySniffing) {
    struct Case {
        std::string path;
        std::string type;
    };
    const Case cases[] = {
        {"/style.css", "text/css; charset=utf-8"},
        {"/notes", "text/plain; charset=utf-8"},
        {"/image", "image/png"},
        {"/sub/", "text/html; charset=utf-8"},
    };
    for (const Case& c : cases) {
        Response r = rawRequest(port(), "GET", c.path);
        EXPECT_EQ(r.status, 200) << c.path;
        EXPECT_EQ(r.header("content-type"), c.type) << c.path;
        EXPECT_EQ(r.header("accept-ranges"), "bytes") << c.path;
    }
    Response head = rawRequest(port(), "HEAD", "/style.css");
    EXPECT_EQ(head.header("content-length"), "15");
    EXPECT_EQ(head.body, "");
}

TEST_F(WebsiteTest, RangesAndConditionsOnFiles) {
    std::string content;
    // A repeating alphabet lets a range that is off by one show up as wrong letters; byte 98 is U,
    // as 98 is 3 * 26 + 20.
    for (int i = 0; i < 100; ++i)
        content += static_cast<char>('A' + i % 26);
    panel.write("data.txt", content);
    panel.touch("data.txt", 1700000000);
    const std::string lm = "Tue, 14 Nov 2023 22:13:20 GMT";

    Response r = rawRequest(port(), "GET", "/data.txt", {"Range: bytes=10-19"});
    EXPECT_EQ(r.status, 206);
    EXPECT_EQ(r.body, content.substr(10, 10));
    EXPECT_EQ(r.header("content-range"), "bytes 10-19/100");

    // A range without a start counts from the end: the last 5 of 100 bytes begin at 95.
    r = rawRequest(port(), "GET", "/data.txt", {"Range: bytes=-5"});
    EXPECT_EQ(r.body, content.substr(95));

    r = rawRequest(port(), "GET", "/data.txt", {"Range: bytes=0-1,98-"});
    ASSERT_EQ(r.status, 206);
    std::string ct = r.header("content-type");
    ASSERT_TRUE(ct.starts_with("multipart/byteranges; boundary=")) << ct;
    // The boundary is chosen by the server, so it is taken from the header and put into the
    // expected body.
    std::string b = ct.substr(ct.find('=') + 1);
    EXPECT_EQ(r.body, "--" + b +
                          "\r\nContent-Range: bytes 0-1/100\r\nContent-Type: text/plain; "
                          "charset=utf-8\r\n\r\nAB" +
                          "\r\n--" + b +
                          "\r\nContent-Range: bytes 98-99/100\r\nContent-Type: text/plain; "
                          "charset=utf-8\r\n\r\n" +
                          content.substr(98) + "\r\n--" + b + "--\r\n");
    EXPECT_EQ(r.header("content-length"), std::to_string(r.body.size()));

    // The last byte is number 99, so a start at 100 lies outside the file; the answer names the
    // full size for the client to correct itself.
    r = rawRequest(port(), "GET", "/data.txt", {"Range: bytes=100-"});
    EXPECT_EQ(r.status, 416);
    EXPECT_EQ(r.header("content-range"), "bytes */100");

    // A Range header that can't be parsed is ignored, and the whole file is sent.
    r = rawRequest(port(), "GET", "/data.txt", {"Range: bytes=oops"});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, content);

    // If-Range keeps the range only while the file's date matches; with another date the client's
    // part is outdated and it gets the whole file.
    r = rawRequest(port(), "GET", "/data.txt", {"Range: bytes=0-0", "If-Range: " + lm});
    EXPECT_EQ(r.status, 206);
    r = rawRequest(port(), "GET", "/data.txt",
                   {"Range: bytes=0-0", "If-Range: Mon, 13 Nov 2023 00:00:00 GMT"});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, content);

    r = rawRequest(port(), "GET", "/data.txt", {"If-Modified-Since: " + lm});
    EXPECT_EQ(r.status, 304);
    // The file is newer than this date, so the condition fails with 412 instead of sending it.
    r = rawRequest(port(), "GET", "/data.txt",
                   {"If-Unmodified-Since: Mon, 13 Nov 2023 00:00:00 GMT"});
    EXPECT_EQ(r.status, 412);
    // The star matches any existing file, which makes a GET answer 304.
    r = rawRequest(port(), "GET", "/data.txt", {"If-None-Match: *"});
    EXPECT_EQ(r.status, 304);

    // curl agrees on the single range (a real client's view of the same answer).
    Response c = curl({"-r", "3-7", site.url("/data.txt")});
    EXPECT_EQ(c.status, 206);
    EXPECT_EQ(c.body, content.substr(3, 5));
}

TEST_F(WebsiteTest, LargeFilesAreStreamedWhole) {
    // The 17 extra bytes keep the size off a round number, so a short last block is covered too.
    std::string big(3 * 1024 * 1024 + 17, '\0');
    for (std::size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<char>((i * 2654435761u) >> 13);
    panel.write("big.bin", big);
    Response r = rawRequest(port(), "GET", "/big.bin");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body.size(), big.size());
    EXPECT_TRUE(r.body == big);
    r = rawRequest(port(), "GET", "/big.bin", {"Range: bytes=100000-2100000"});
    EXPECT_EQ(r.status, 206);
    // Both ends are included: 2100000 - 100000 + 1 is 2000001 bytes.
    EXPECT_TRUE(r.body == big.substr(100000, 2000001));
}

// Three requests go out before any answer is read, and the answers have to come back in the same
// order. The HEAD in the middle would shift the ones after it if a body were sent along.
TEST_F(WebsiteTest, KeepAliveServesPipelinedRequestsOnOneConnection) {
    RawClient c(port());
    c.send(
        "GET /style.css HTTP/1.1\r\nHost: x\r\n\r\n"
        "HEAD /notes HTTP/1.1\r\nHost: x\r\n\r\n"
        "GET /sub/ HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    bool closed = false;
    std::vector<Response> rs =
        parseResponses(c.readAll(std::chrono::seconds(5), &closed), {false, true, false});
    ASSERT_EQ(rs.size(), 3u);
    EXPECT_EQ(rs[0].body, "body{color:red}");
    EXPECT_FALSE(rs[0].has("connection"));
    EXPECT_EQ(rs[1].status, 200);
    EXPECT_EQ(rs[1].body, "");
    EXPECT_EQ(rs[2].body, "<p>sub index</p>");
    EXPECT_EQ(rs[2].header("connection"), "close");
    EXPECT_TRUE(closed);

    // HTTP/1.0 closes unless asked to keep the connection.
    RawClient old(port());
    // No Connection header is sent, so the close comes from the version alone.
    old.send("GET /style.css HTTP/1.0\r\n\r\n");
    rs = parseResponses(old.readAll(std::chrono::seconds(5), &closed));
    ASSERT_EQ(rs.size(), 1u);
    EXPECT_EQ(rs[0].header("connection"), "close");
    EXPECT_TRUE(closed);
}

TEST_F(WebsiteTest, BadRequestsGetClearErrors) {
    // %zz is not a valid escape, and * names no path a GET could fetch.
    EXPECT_EQ(rawRequest(port(), "GET", "/%zz").status, 400);
    EXPECT_EQ(rawRequest(port(), "GET", "*").status, 400);

    RawClient garbage(port());
    garbage.send("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03 not http\r\n\r\n");
    std::vector<Response> rs = parseResponses(garbage.readAll(std::chrono::seconds(5)));
    ASSERT_EQ(rs.size(), 1u);
    EXPECT_EQ(rs[0].status, 400);

    RawClient huge(port());
    // The single header line of about 20000 bytes passes the limit for the request head, which has
    // its own status, 431.
    huge.send("GET / HTTP/1.1\r\nX-Big: " + std::string(20000, 'a') + "\r\n\r\n");
    rs = parseResponses(huge.readAll(std::chrono::seconds(5)));
    ASSERT_EQ(rs.size(), 1u);
    EXPECT_EQ(rs[0].status, 431);

    // Any method is served; a small body is read and dropped, and the connection stays.
    RawClient post(port());
    // If the five body bytes were left unread, the next request would begin with helloGET and
    // fail.
    post.send(
        "POST /style.css HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello"
        "GET /notes HTTP/1.1\r\nConnection: close\r\n\r\n");
    rs = parseResponses(post.readAll(std::chrono::seconds(5)));
    ASSERT_EQ(rs.size(), 2u);
    EXPECT_EQ(rs[0].body, "body{color:red}");
    EXPECT_EQ(rs[1].body, "plain words, no extension\n");

    RawClient chunked(port());
    // The zero-length chunk ends the body, and the GET begins right behind its empty line.
    chunked.send(
        "PUT /notes HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n"
        "GET /style.css HTTP/1.1\r\nConnection: close\r\n\r\n");
    rs = parseResponses(chunked.readAll(std::chrono::seconds(5)));
    ASSERT_EQ(rs.size(), 2u);
    EXPECT_EQ(rs[1].body, "body{color:red}");
}

// Both ways of sending a body are refused with a single 413 and a closed connection, so that the
// rest of the body can't be read as another request.
TEST(Website, BodyOverTheLimitIs413) {
    Panel panel;
    WebServerOptions o;
    o.bodyLimit = 1000;
    WebSite site(panel.root, "index.html", o);
    RawClient c(site.port);
    c.send("POST /notes HTTP/1.1\r\nContent-Length: 5000\r\n\r\n" + std::string(5000, 'x'));
    bool closed = false;
    std::vector<Response> rs = parseResponses(c.readAll(std::chrono::seconds(5), &closed));
    ASSERT_EQ(rs.size(), 1u);
    EXPECT_EQ(rs[0].status, 413);
    EXPECT_TRUE(closed);

    // A chunked body has no length up front: it is refused when it passes the limit.
    RawClient chunked(site.port);
    std::string body = "PUT /notes HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
    // 1f4 is 500 in hex. Two chunks reach exactly 1000 bytes, and the third passes the limit.
    for (int i = 0; i < 10; ++i)
        body += "1f4\r\n" + std::string(500, 'y') + "\r\n";
    chunked.send(body + "0\r\n\r\n");
    rs = parseResponses(chunked.readAll(std::chrono::seconds(5), &closed));
    ASSERT_EQ(rs.size(), 1u);
    EXPECT_EQ(rs[0].status, 413);
    EXPECT_TRUE(closed);
}

// A Transfer-Encoding whose last coding is not chunked leaves the body's length unknown:
// what follows the header must never be taken as the next request.
TEST_F(WebsiteTest, TransferEncodingNotEndingInChunkedIs400AndCloses) {
    // Each entry is put behind the header's name, so the ones with a line break add a second
    // header line. They cover chunked in the wrong place, not present, only part of a word,
    // overruled by a later line, and replaced by a Content-Length.
    const char* codings[] = {
        "chunked, gzip",
        "gzip",
        "xchunked",
        "chunked\r\nTransfer-Encoding: gzip",
        "gzip\r\nContent-Length: 39",
    };
    for (const char* te : codings) {
        RawClient c(port());
        c.send(std::string("POST /notes HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: ") + te +
               "\r\n\r\nGET /style.css?SMUGGLED HTTP/1.1\r\nHost: x\r\n\r\n");
        bool closed = false;
        std::string got = c.readAll(std::chrono::seconds(5), &closed);
        std::vector<Response> rs = parseResponses(got);
        ASSERT_EQ(rs.size(), 1u) << te;
        EXPECT_EQ(rs[0].status, 400) << te;
        // Looks in the raw bytes as well, in case an answer to the second request arrives in a
        // form the parser does not split off.
        EXPECT_EQ(got.find("body{color:red}"), std::string::npos) << te;
        EXPECT_TRUE(closed) << te;
    }
    // Chunked as the last coding is the body's framing.
    RawClient c(port());
    // Two header lines form one list, gzip and then chunked, so the end of the body is known. The
    // single byte z is not gzip data, but only the framing matters for finding the next request.
    c.send(
        "POST /notes HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: "
        "chunked\r\n\r\n1\r\nz\r\n0\r\n\r\nGET /style.css HTTP/1.1\r\nConnection: close\r\n\r\n");
    std::vector<Response> rs = parseResponses(c.readAll(std::chrono::seconds(5)));
    ASSERT_EQ(rs.size(), 2u);
    EXPECT_EQ(rs[1].body, "body{color:red}");
}

// Starts the server by hand because WebSite has a callback of its own that does not throw. The
// exception must neither reach the client as an error nor stop the server from sending the changed
// page.
TEST(Website, AThrowingClientCallbackStillGetsThePageServed) {
    Panel panel;
    NetContext net(1);
    Result<Listener> ln = Listener::open(net, "127.0.0.1", 0);
    ASSERT_TRUE(ln);
    int calls = 0;
    Result<WebServer> srv = WebServer::start(*ln, websiteHandler(panel.root, "index.html", [&] {
        // Counted before the throw, so the check below proves that the callback really ran.
        ++calls;
        throw std::runtime_error("callback failed");
    }));
    ASSERT_TRUE(srv);
    Response r = rawRequest(srv->port(), "GET", "/");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, fixedPage);
    EXPECT_EQ(calls, 1);
    srv->shutdown(std::chrono::milliseconds(500));
}

// Every way of writing a path that leaves the root; none may return a byte from outside.
TEST_F(WebsiteTest, TraversalNeverReachesOutsideTheRoot) {
    // Beside plain dots there are escaped dots and slashes, backslashes, overlong UTF-8 forms of
    // the dot and slash, double escaping, zero bytes, absolute paths, full URLs and symlinks.
    // %252e decodes once to the text %2e and must not be decoded again.
    const std::string targets[] = {
        "/../secret.txt",
        "/../../secret.txt",
        "/sub/../../secret.txt",
        "/%2e%2e/secret.txt",
        "/%2E%2E/secret.txt",
        "/.%2e/secret.txt",
        "/%2e%2e%2fsecret.txt",
        "/sub%2f..%2f..%2fsecret.txt",
        "/..%5csecret.txt",
        "/..\\secret.txt",
        "/sub\\..\\..\\secret.txt",
        "/%c0%ae%c0%ae/secret.txt",
        "/%c0%ae%c0%ae%c0%afsecret.txt",
        "/%e0%80%ae%e0%80%ae/secret.txt",
        "/%252e%252e/secret.txt",
        "/secret.txt%00.css",
        "/%00../secret.txt",
        "//../secret.txt",
        "/./../secret.txt",
        joinText({"/", panel.tmp.path(), "/secret.txt"}),
        joinText({"/%2f", std::string_view(panel.tmp.path()).substr(1), "/secret.txt"}),
        "http://127.0.0.1/../secret.txt",
        "http://127.0.0.1/%2e%2e/secret.txt",
        "/link-out",
        "/abs-out",
        "/dir-out/inner.txt",
        "/dir-out/",
        "/dir-out",
        "/list/../../secret.txt",
    };
    for (const std::string& t : targets) {
        Response r = rawRequest(port(), "GET", t);
        // Without an answer the body would be empty and pass the checks below, so a real status is
        // required first.
        EXPECT_NE(r.status, 0) << t;
        EXPECT_EQ(r.body.find(secretMarker), std::string::npos) << t << " status " << r.status;
        // A listing of the outside folder would show this name without the marker.
        EXPECT_EQ(r.body.find("inner.txt"), std::string::npos) << t;
        EXPECT_NE(r.status, 200) << t;
    }
    // The same through curl, which sends the path as given.
    for (const char* t :
         {"/../secret.txt", "/%2e%2e/secret.txt", "/link-out", "/dir-out/inner.txt"}) {
        Response r = curl({site.url(t)});
        EXPECT_EQ(r.body.find(secretMarker), std::string::npos) << t;
    }
    // A symlink that stays inside the root is followed.
    EXPECT_EQ(rawRequest(port(), "GET", "/link-in").body, "body{color:red}");
}

// Files are kept open between requests; whatever happens to a file that was just served, the
// next request gets what a fresh open gives, at once.
TEST_F(WebsiteTest, KeptOpenFilesAnswerForWhatThePathNamesNow) {
    namespace fs = std::filesystem;
    // Gives the outside folder a file of the same name, so the last case would find something to
    // serve if the link were followed.
    panel.tmp.write("outside/f.txt", std::string(secretMarker) + " outside\n");
    struct Case {
        const char* what;
        std::function<void(const std::string& path)> change;
        int status;
        std::string body;
    };
    // Each change leaves the earlier open descriptor readable: a renamed or removed file lives on
    // while it is open. The server therefore has to look at the path again. In the last case the
    // file itself is untouched and only its folder's name leads elsewhere, so comparing the file
    // alone would not be enough.
    const Case cases[] = {
        {"written in place, longer", [&](const std::string& p) { std::ofstream(p) << "v2 longer"; },
         200, "v2 longer"},
        {"replaced by a rename",
         [&](const std::string& p) {
             std::ofstream(p + ".new") << "renamed";
             fs::rename(p + ".new", p);
         },
         200, "renamed"},
        {"removed", [&](const std::string& p) { fs::remove(p); }, 404, ""},
        {"made a link out of the root",
         [&](const std::string& p) {
             fs::remove(p);
             fs::create_symlink(panel.tmp.path() + "/secret.txt", p);
         },
         404, ""},
        {"its folder made a link out of the root",
         [&](const std::string& p) {
             fs::path dir = fs::path(p).parent_path();
             fs::rename(dir, dir.string() + "-old");
             fs::create_symlink(panel.tmp.path() + "/outside", dir);
         },
         404, ""},
    };
    int n = 0;
    for (const Case& c : cases) {
        // A folder for each case, since the last change moves the whole folder away.
        const std::string name = fmt::format("kept{}/f.txt", n++);
        const std::string path = panel.write(name, "v1");
        // Repeated so that the file has been served and kept before it is changed.
        for (int i = 0; i < 3; ++i)
            ASSERT_EQ(rawRequest(port(), "GET", "/" + name).body, "v1") << c.what;
        c.change(path);
        Response r = rawRequest(port(), "GET", "/" + name);
        EXPECT_EQ(r.status, c.status) << c.what;
        EXPECT_EQ(r.body.find(secretMarker), std::string::npos) << c.what;
        if (c.status == 200) {
            EXPECT_EQ(r.body, c.body) << c.what;
        }
    }
}

// A scan of many paths keeps only a bounded number of descriptors open.
TEST(Website, KeptOpenFilesAreBounded) {
    Panel panel;
    // Three times the limit, so earlier entries have to be given up along the way.
    const int files = static_cast<int>(OpenFiles::maxEntries) * 3;
    for (int i = 0; i < files; ++i)
        panel.write(fmt::format("many/{}.txt", i), "x");
    // Counts the entries in this process's descriptor folder. The iterator's own descriptor is
    // included each time, so it cancels out in the difference.
    auto openDescriptors = [] {
        return std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                             std::filesystem::directory_iterator{});
    };
    // Used without a server around it, so no sockets opening or closing disturb the count.
    FileServer server(panel.root);
    const auto before = openDescriptors();
    for (int i = 0; i < files; ++i) {
        auto target = parseRequestTarget(fmt::format("/many/{}.txt", i));
        ASSERT_TRUE(target);
        WebRequest req;
        req.method = "GET";
        // The answer is a temporary that is gone after this line, so a file it may hold is not
        // counted later.
        EXPECT_EQ(server.serve(req, *target).status, 200);
    }
    EXPECT_LE(openDescriptors() - before, static_cast<long>(OpenFiles::maxEntries));
    EXPECT_GT(openDescriptors() - before, 0);  // they are kept at all
}

}  // namespace
}  // namespace zolt::testing
