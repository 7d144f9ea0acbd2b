#include "web/files.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <random>

#include <fmt/format.h>

#include "core/strings.h"
#include "web/files_platform.h"
#include "web/mime.h"
#include "web/open_files.h"

namespace zolt {

// ---- replies -----------------------------------------------------------------------------

std::uint64_t WebReply::bodyLength() const {
    // Counts the pieces and not memory, which may hold bytes that no piece sends, as when one
    // range of in-memory content is answered.
    std::uint64_t n = 0;
    for (const Piece& p : pieces)
        n += p.length;
    return n;
}

// Names match without regard to ASCII case and the first match wins. The pointer leads into
// headers, so adding or removing a header can leave it dangling.
const std::string* WebReply::header(std::string_view name) const {
    for (const auto& h : headers)
        if (equalFoldAscii(h.first, name))
            return &h.second;
    return nullptr;
}

// Replaces the first match in place, keeping its position and its spelling of the name; a new name
// goes to the end.
void WebReply::setHeader(std::string_view name, std::string value) {
    for (auto& h : headers) {
        if (equalFoldAscii(h.first, name)) {
            h.second = std::move(value);
            return;
        }
    }
    headers.emplace_back(std::string(name), std::move(value));
}

void WebReply::removeHeader(std::string_view name) {
    std::erase_if(headers, [&](const auto& h) { return equalFoldAscii(h.first, name); });
}

// The piece must be recorded before the append, because the old size of memory is the offset where
// the new text begins. Empty text adds no piece.
void WebReply::appendText(std::string_view text) {
    if (text.empty())
        return;
    pieces.push_back({false, memory.size(), text.size()});
    memory.append(text);
}

// The text and its newline become two adjoining pieces: "404 page not found" is 18 bytes, so
// bodyLength() gives 19.
WebReply WebReply::error(int status, std::string_view text) {
    WebReply r;
    r.status = status;
    r.headers = {{"Content-Type", "text/plain; charset=utf-8"},
                 {"X-Content-Type-Options", "nosniff"}};
    r.appendText(text);
    r.appendText("\n");
    return r;
}

// A status without a case here is answered as 500, in the status as well as in the text.
WebReply errorReply(int status) {
    switch (status) {
        case 400:
            return WebReply::error(400, "400 Bad Request");
        case 403:
            return WebReply::error(403, "403 Forbidden");
        case 404:
            return WebReply::error(404, "404 page not found");
        case 416:
            return WebReply::error(416, "invalid range: failed to overlap");
        default:
            return WebReply::error(500, "500 Internal Server Error");
    }
}

namespace {

// A path that leads out of the root gets the same 404 as a missing one. Only a permission error is
// told apart, and what is not listed counts as a server failure.
int statusForErrno(int err) {
    switch (err) {
        case ENOENT:
        case ENOTDIR:
        case EXDEV:  // a symlink or ".." that would leave the root
        case ELOOP:
        case ENAMETOOLONG:
        case ENXIO:
            return 404;
        case EACCES:
        case EPERM:
            return 403;
        default:
            return 500;
    }
}

// Keeps the query across the redirect: "/docs" with slash set and the query "a=1" gives
// "/docs/?a=1". A path that already ends in "/" does not get a second one.
std::string redirectTarget(std::string_view cleanPath, bool slash, const RequestTarget& target) {
    std::string loc = escapeURLPath(cleanPath);
    if (slash && (loc.empty() || loc.back() != '/'))
        loc += '/';
    if (!target.rawQuery.empty()) {
        loc += '?';
        loc += target.rawQuery;
    }
    return loc;
}

WebReply redirect(std::string location) {
    WebReply r;
    r.status = 301;
    r.setHeader("Location", std::move(location));
    return r;
}

std::string multipartBoundary() {
    // One generator per thread, so no lock is needed. Two 64-bit draws give 32 hex digits.
    thread_local std::mt19937_64 rng{std::random_device{}()};
    return fmt::format("{:016x}{:016x}", rng(), rng());
}

// "bytes 0-99/1000", without a format string: every range answer has one.
std::string contentRange(std::uint64_t first, std::uint64_t last, std::uint64_t size) {
    std::string out;
    // Room for "bytes " (6), three numbers of up to 20 digits each and the two separators, 68 in
    // all, so the string need not grow.
    out.reserve(6 + 3 * 20 + 2);
    out += "bytes ";
    appendDecimal(out, first);
    out += '-';
    appendDecimal(out, last);
    out += '/';
    appendDecimal(out, size);
    return out;
}

// Where the content of a content answer lives: pieces of the reply's file and memory, in
// order.
struct Source {
    std::vector<WebReply::Piece> layout;
    std::uint64_t size = 0;

    // The size is summed once here; later steps may change where a piece lives but must leave its
    // length alone.
    explicit Source(std::vector<WebReply::Piece> l) : layout(std::move(l)) {
        for (const WebReply::Piece& p : layout)
            size += p.length;
    }
    bool wholeFile() const { return layout.size() == 1 && layout[0].fromFile; }
};

// Last-Modified, the conditional headers, the content type and the ranges, for content
// already placed in `r` (its file and memory, as `src` lays them out).
WebReply contentAnswer(WebReply r, const WebRequest& req, std::string_view name,
                       std::optional<std::int64_t> modified, Source src,
                       std::string_view contentType) {
    r.headers.reserve(r.headers.size() + 4);
    if (modified)
        r.setHeader("Last-Modified", formatHTTPDate(*modified));
    Conditions cond{
        req.method,  req.ifMatch, req.ifNoneMatch, req.ifModifiedSince, req.ifUnmodifiedSince,
        req.ifRange, req.range};
    ConditionOutcome outcome = evaluateConditions(cond, modified);
    if (outcome.kind != ConditionOutcome::proceed) {
        r.status = outcome.kind == ConditionOutcome::notModified ? 304 : 412;
        r.removeHeader("Content-Type");
        r.memory.clear();
        r.file.reset();
        r.pieces.clear();
        return r;
    }

    std::string ctype(contentType);
    if (ctype.empty())
        ctype = contentTypeByExtension(name);
    if (ctype.empty() && src.wholeFile() && src.size <= smallFile) {
        // A small file goes out in one write anyway: read it once, for the sniffer and the
        // body both.
        std::string bytes(static_cast<std::size_t>(src.size), '\0');
        std::size_t have = 0;
        while (have < bytes.size()) {
            auto n = readAt(r.file.get(), bytes.data() + have, bytes.size() - have, have);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            have += static_cast<std::size_t>(n);
        }
        if (have == bytes.size()) {
            r.file.reset();
            r.memory = std::move(bytes);
            src.layout[0].fromFile = false;
        }
    }
    if (ctype.empty()) {
        // The sniffer looks at the first piece only; callers that lay out several name
        // their type.
        const WebReply::Piece* first = src.layout.empty() ? nullptr : &src.layout[0];
        if (first && first->fromFile) {
            char head[sniffLength];
            std::size_t want =
                static_cast<std::size_t>(std::min<std::uint64_t>(first->length, sizeof head));
            auto n = readAt(r.file.get(), head, want, first->offset);
            ctype =
                sniffContentType(std::string_view(head, n > 0 ? static_cast<std::size_t>(n) : 0));
        } else if (first) {
            ctype = sniffContentType(std::string_view(r.memory).substr(
                static_cast<std::size_t>(first->offset), static_cast<std::size_t>(first->length)));
        } else {
            ctype = sniffContentType({});
        }
    }

    RangeRequest ranges;
    if (!outcome.range.empty())
        ranges = parseRange(outcome.range, src.size);
    if (ranges.kind == RangeRequest::unsatisfiable) {
        WebReply e = errorReply(416);
        if (modified)
            e.setHeader("Last-Modified", formatHTTPDate(*modified));
        e.setHeader("Content-Range", fmt::format("bytes */{}", src.size));
        return e;
    }

    r.setHeader("Accept-Ranges", "bytes");
    // Bytes [off, off + len) of the content, as pieces of the layout.
    auto content = [&](std::uint64_t off, std::uint64_t len) {
        std::uint64_t at = 0;
        for (const WebReply::Piece& p : src.layout) {
            if (len == 0)
                break;
            if (off < at + p.length) {
                std::uint64_t skip = off - at;
                std::uint64_t take = std::min(len, p.length - skip);
                r.pieces.push_back({p.fromFile, p.offset + skip, take});
                off += take;
                len -= take;
            }
            at += p.length;
        }
    };
    if (ranges.kind == RangeRequest::whole) {
        r.status = 200;
        r.setHeader("Content-Type", std::move(ctype));
        content(0, src.size);
        return r;
    }
    r.status = 206;
    if (ranges.ranges.size() == 1) {
        const ByteRange& b = ranges.ranges[0];
        r.setHeader("Content-Type", std::move(ctype));
        r.setHeader("Content-Range", contentRange(b.start, b.start + b.length - 1, src.size));
        content(b.start, b.length);
        return r;
    }
    std::string boundary = multipartBoundary();
    bool first = true;
    for (const ByteRange& b : ranges.ranges) {
        r.appendText(fmt::format(
            "{}--{}\r\nContent-Range: bytes {}-{}/{}\r\nContent-Type: {}\r\n\r\n",
            first ? "" : "\r\n", boundary, b.start, b.start + b.length - 1, src.size, ctype));
        first = false;
        content(b.start, b.length);
    }
    r.appendText(fmt::format("\r\n--{}--\r\n", boundary));
    r.setHeader("Content-Type", "multipart/byteranges; boundary=" + boundary);
    return r;
}

// "<a href=...>" lines for every entry of an open folder, sorted by name.
Result<std::string> folderList(int dirFd) {
    auto listed = listFolder(dirFd);
    if (!listed)
        return fail(listed.error());
    std::vector<FolderEntry>& entries = *listed;
    std::sort(entries.begin(), entries.end(),
              [](const FolderEntry& a, const FolderEntry& b) { return a.name < b.name; });
    std::string html =
        "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
    for (const FolderEntry& e : entries) {
        std::string shown = e.dir ? e.name + "/" : e.name;
        // Every byte a URL could misread is escaped, so a name like "a:b" or "?x" stays a
        // relative link to the entry itself.
        std::string href = escapeURLPath(e.name);
        if (e.dir)
            href += '/';
        html += fmt::format("<a href=\"{}\">{}</a>\n", escapeHTML(href), escapeHTML(shown));
    }
    html += "</pre>\n";
    return html;
}

}  // namespace

// ---- the file server ---------------------------------------------------------------------

WebReply FileServer::serve(const WebRequest& req, const RequestTarget& target) const {
    std::optional<std::string> clean = cleanURLPath(target.path);
    if (!clean)
        return errorReply(400);
    return serveFile(req, target, *clean, true);
}

WebReply FileServer::serveFile(const WebRequest& req, const RequestTarget& target,
                               std::string_view cleanPath, bool redirectNames) const {
    const std::string& urlPath = target.path;
    if (redirectNames && urlPath.ends_with("/index.html")) {
        std::string_view parent = cleanPath.substr(0, cleanPath.rfind('/'));
        return redirect(redirectTarget(parent.empty() ? "/" : parent, true, target));
    }

    FileHandle f;
    std::optional<FileFacts> st;
    if (open_) {
        if (auto hit = open_->find(rootFd_->get(), cleanPath)) {
            f = std::move(hit->file);
            st = hit->facts;
        }
    }
    if (!f) {
        int err = 0;
        f = openBelow(cleanPath, err);
        if (!f)
            return errorReply(statusForErrno(err));
        st = factsOf(f.get());
        if (!st)
            return errorReply(500);
        if (open_ && st->regular)
            f = open_->keep(cleanPath, std::move(f), *st);
    }
    bool dir = st->dir;
    if (!dir && !st->regular)
        return errorReply(404);  // devices, FIFOs, sockets

    if (redirectNames) {
        bool slash = !urlPath.empty() && urlPath.back() == '/';
        if (dir && !slash)
            return redirect(redirectTarget(cleanPath, true, target));
        if (!dir && slash)
            return redirect(redirectTarget(cleanPath, false, target));
    }

    if (dir) {
        if (urlPath.empty() || urlPath.back() != '/')
            return redirect(redirectTarget(cleanPath, true, target));
        std::string index =
            cleanPath == "/" ? "/index.html" : std::string(cleanPath) + "/index.html";
        int ierr = 0;
        FileHandle fi = openBelow(index, ierr);
        std::optional<FileFacts> ist;
        if (fi && (ist = factsOf(fi.get())) && ist->regular) {
            WebReply r;
            r.file = std::move(fi);
            auto size = ist->size;
            return contentAnswer(std::move(r), req, "index.html", ist->modified,
                                 Source({{true, 0, size}}), {});
        }

        std::optional<std::int64_t> modified = st->modified;
        Conditions cond;
        cond.method = req.method;
        cond.ifModifiedSince = req.ifModifiedSince;
        WebReply r;
        if (evaluateConditions(cond, modified).kind == ConditionOutcome::notModified) {
            r.status = 304;
            if (modified)
                r.setHeader("Last-Modified", formatHTTPDate(*modified));
            return r;
        }
        Result<std::string> html = folderList(f.get());
        if (!html)
            return WebReply::error(500, "Error reading directory");
        if (modified)
            r.setHeader("Last-Modified", formatHTTPDate(*modified));
        r.setHeader("Content-Type", "text/html; charset=utf-8");
        r.appendText(*html);
        return r;
    }

    std::string_view name = cleanPath.substr(cleanPath.rfind('/') + 1);
    WebReply r;
    r.file = std::move(f);
    auto size = st->size;
    return contentAnswer(std::move(r), req, name, st->modified, Source({{true, 0, size}}), {});
}

Result<OpenFile> FileServer::openRegular(std::string_view cleanPath) const {
    int err = 0;
    OpenFile out;
    out.file = openBelow(cleanPath, err);
    if (!out.file)
        return fail(std::string(std::strerror(err)));
    auto st = factsOf(out.file.get());
    if (!st)
        return fail("cannot read file");
    if (!st->regular)
        return fail("not a regular file");
    out.size = st->size;
    out.modified = st->modified;
    return out;
}

WebReply FileServer::serveContent(const WebRequest& req, std::string_view name,
                                  std::optional<std::int64_t> modified, std::string bytes,
                                  std::string_view contentType) {
    WebReply r;
    // Read before the move below, which leaves bytes unspecified.
    std::uint64_t size = bytes.size();
    r.memory = std::move(bytes);
    std::vector<WebReply::Piece> layout;
    // Empty content gets no piece, so contentAnswer sniffs an empty view.
    if (size > 0)
        layout.push_back({false, 0, size});
    return contentAnswer(std::move(r), req, name, modified, Source(std::move(layout)), contentType);
}

WebReply FileServer::serveLayout(const WebRequest& req, std::string_view name,
                                 std::optional<std::int64_t> modified, WebReply parts,
                                 std::vector<WebReply::Piece> layout,
                                 std::string_view contentType) {
    // Empty pieces are dropped so that the first one, the only one the sniffer looks at, has bytes
    // in it.
    std::erase_if(layout, [](const WebReply::Piece& p) { return p.length == 0; });
    // contentAnswer adds the pieces to send from the layout; any left here would go out ahead of
    // them.
    parts.pieces.clear();
    return contentAnswer(std::move(parts), req, name, modified, Source(std::move(layout)),
                         contentType);
}

}  // namespace zolt
