#include "web/website.h"

#include <memory>

#include "core/strings.h"

namespace zolt {

static_assert(ampersandFixScript.size() == 258);

std::string injectAmpersandFix(std::string_view page) {
    std::size_t head = std::string_view::npos;
    for (std::size_t i = 0; i + 5 <= page.size(); ++i) {
        if (page[i] == '<' && equalFoldAscii(page.substr(i + 1, 4), "head")) {
            head = i;
            break;
        }
    }
    if (head == std::string_view::npos)
        return std::string(page);
    std::size_t close = page.find('>', head);
    if (close == std::string_view::npos)
        return std::string(page);
    std::string out;
    out.reserve(page.size() + ampersandFixScript.size());
    out.append(page.substr(0, close + 1));
    out.append(ampersandFixScript);
    out.append(page.substr(close + 1));
    return out;
}

WebReply serveStartPage(const WebRequest& req, const FileServer& files,
                        std::string_view startPage) {
    // The name comes from the panel's conf: it is cleaned like a URL path, so it can only
    // name a file below the root.
    std::optional<std::string> clean = cleanURLPath("/" + std::string(startPage));
    if (!clean)
        return errorReply(404);
    Result<FileContent> page = files.readWhole(*clean, maxStartPage);
    if (!page) {
        RequestTarget t;
        t.path = "/";
        return files.serveFile(req, t, *clean, false);
    }
    std::string name = clean->substr(clean->rfind('/') + 1);
    return FileServer::serveContent(req, name, page->modified, injectAmpersandFix(page->bytes),
                                    "text/html; charset=utf-8");
}

WebHandler websiteHandler(std::string webRoot, std::string startPage,
                          std::function<void()> onClient) {
    struct State {
        FileServer files;
        std::string startPage;
        std::function<void()> onClient;
    };
    auto st = std::make_shared<const State>(
        State{FileServer(std::move(webRoot)), std::move(startPage), std::move(onClient)});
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
            return serveStartPage(req, st->files, st->startPage);
        }
        return st->files.serve(req, *target);
    };
}

}  // namespace zolt
