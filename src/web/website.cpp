/*
 * Answers the website's requests. A request for "/" first runs the client hook; if its query
 * carries a pairing code, the pairing hook runs and the answer is a redirect to the same address
 * without the code. Otherwise the start page is scanned for its head tag and sent as pieces of the
 * file with the script between them. Other paths go straight to the file server, and a target that
 * does not parse gets a 400.
 */
#include "web/website.h"

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>

#include "core/strings.h"

namespace zolt {

static_assert(ampersandFixScript.size() == 258);

namespace {

// Finds where the script goes: right after the first ">" that follows the first "<head"
// (any case), fed one chunk after the other.
class HeadTagScanner {
  public:
    // The offset just after that ">", once it has been seen.
    std::optional<std::uint64_t> feed(std::string_view chunk) {
        static constexpr std::string_view tag = "<head";
        for (char c : chunk) {
            ++at_;
            if (inHead_) {
                // `at_` already counts this ">", and it runs on across chunks, so the result is an
                // offset into the whole page: "<head>" at the very start gives 6.
                if (c == '>')
                    return at_;
                continue;
            }
            char lower = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
            if (lower == tag[matched_])
                ++matched_;
            else
                matched_ = lower == '<' ? 1 : 0;
            // "<" occurs only at the start of the tag, so after a mismatch a match can restart
            // only there: in "<<head" the second "<" sets the count back to 1 and "head" completes
            // it. From here on `inHead_` keeps `matched_` from being used as an index past the
            // tag.
            if (matched_ == tag.size())
                inHead_ = true;
        }
        return std::nullopt;
    }

  private:
    std::uint64_t at_ = 0;
    std::size_t matched_ = 0;
    bool inHead_ = false;
};

constexpr std::size_t scanChunk = 64 * 1024;

}  // namespace

std::string injectAmpersandFix(std::string_view page) {
    HeadTagScanner scan;
    std::optional<std::uint64_t> at = scan.feed(page);
    // Without a complete head tag the page is returned unchanged.
    if (!at)
        return std::string(page);
    std::string out;
    out.reserve(page.size() + ampersandFixScript.size());
    out.append(page.substr(0, *at));
    out.append(ampersandFixScript);
    out.append(page.substr(*at));
    return out;
}

WebReply serveStartPage(const WebRequest& req, const FileServer& files,
                        std::string_view startPage) {
    // The name comes from the panel's conf: it is cleaned like a URL path, so it can only
    // name a file below the root.
    std::optional<std::string> clean = cleanURLPath(joinText({"/", startPage}));
    if (!clean)
        return errorReply(404);
    Result<OpenFile> page = files.openRegular(*clean);
    if (!page) {
        RequestTarget t;
        t.path = "/";
        return files.serveFile(req, t, *clean, false);
    }
    // The page is read afresh for every request but never held whole: the answer is the
    // file up to the tag, the script from memory, and the rest of the file.
    std::optional<std::uint64_t> at;
    {
        HeadTagScanner scan;
        auto buf = std::make_unique<char[]>(scanChunk);
        // Only this much of the file is searched. If the ">" lies beyond it, the page goes out
        // without the script.
        std::uint64_t limit = std::min<std::uint64_t>(page->size, startPageScan);
        for (std::uint64_t off = 0; off < limit && !at;) {
            std::size_t want =
                static_cast<std::size_t>(std::min<std::uint64_t>(scanChunk, limit - off));
            auto n = readAt(page->file.get(), buf.get(), want, off);
            // A read error or a file that has become shorter ends the search, and the page is then
            // sent as a single piece.
            if (n <= 0)
                break;
            at = scan.feed(std::string_view(buf.get(), static_cast<std::size_t>(n)));
            // Advances by what was read, not by what was asked for, so a short read leaves no gap
            // in the scan.
            off += static_cast<std::uint64_t>(n);
        }
    }
    std::string name = clean->substr(clean->rfind('/') + 1);
    WebReply parts;
    parts.file = std::move(page->file);
    std::vector<WebReply::Piece> layout;
    if (at) {
        parts.memory = std::string(ampersandFixScript);
        // Each piece is whether it comes from the file, its offset there or in memory, and its
        // length. With the tag ending at 6 in a 100-byte file: 6 file bytes, the script, then 94
        // file bytes from offset 6.
        layout = {
            {true, 0, *at}, {false, 0, ampersandFixScript.size()}, {true, *at, page->size - *at}};
    } else {
        layout = {{true, 0, page->size}};
    }
    return FileServer::serveLayout(req, name, page->modified, std::move(parts), std::move(layout),
                                   "text/html; charset=utf-8");
}

// Takes the pairing code out of a query and joins the other parts again: "a=1&amp;pair=XY&b=2"
// gives code "XY" and rest "a=1&b=2". Empty parts are dropped, and of several codes the last one
// wins.
PairQuery splitPairQuery(std::string_view q) {
    PairQuery out;
    while (!q.empty()) {
        std::size_t amp = q.find('&');
        std::string_view part = q.substr(0, amp);
        q = amp == std::string_view::npos ? std::string_view{} : q.substr(amp + 1);
        std::string_view name = part.substr(0, part.find('='));
        std::string_view bare = name;
        // An "&" escaped as HTML, even repeatedly, leaves "amp;" before the name. It is removed
        // for the comparison only; `rest` keeps such parts as they came.
        while (bare.starts_with("amp;"))
            bare.remove_prefix(4);
        if (bare == "pair") {
            std::size_t eq = part.find('=');
            // "pair" without "=" still sets the code, to an empty string, so callers can tell it
            // from a query without one.
            out.code = std::string(eq == std::string_view::npos ? "" : part.substr(eq + 1));
            continue;
        }
        if (part.empty())
            continue;
        if (!out.rest.empty())
            out.rest += '&';
        out.rest += part;
    }
    return out;
}

WebHandler websiteHandler(std::string webRoot, std::string startPage,
                          std::function<void()> onClient, PairHook pair) {
    struct State {
        FileServer files;
        std::string startPage;
        std::function<void()> onClient;
        PairHook pair;
    };
    // Copying a std::function copies what it captures, so the state sits behind a shared pointer:
    // all copies of the handler use the same file server and hooks.
    auto st =
        std::make_shared<const State>(State{FileServer(std::move(webRoot)), std::move(startPage),
                                            std::move(onClient), std::move(pair)});
    return [st](const WebRequest& req) -> WebReply {
        std::optional<RequestTarget> target = parseRequestTarget(req.target);
        if (!target)
            return errorReply(400);
        if (target->path == "/") {
            if (st->onClient) {
                // The page is served whatever the hook does.
                try {
                    st->onClient();
                } catch (...) {
                }
            }
            if (st->pair) {
                PairQuery q = splitPairQuery(target->rawQuery);
                if (q.code) {
                    std::optional<std::string> cookie;
                    // A hook that throws counts as one that gave no cookie: the redirect is sent
                    // either way.
                    try {
                        cookie = st->pair(*q.code, req);
                    } catch (...) {
                    }
                    WebReply r;
                    r.status = 303;
                    r.setHeader("Location", q.rest.empty() ? "/" : joinText({"/?", q.rest}));
                    // A stored redirect could be replayed without the request, and so the pairing
                    // hook, reaching the server.
                    r.setHeader("Cache-Control", "no-store");
                    if (cookie)
                        r.setHeader("Set-Cookie", std::move(*cookie));
                    return r;
                }
            }
            return serveStartPage(req, st->files, st->startPage);
        }
        return st->files.serve(req, *target);
    };
}

}  // namespace zolt
