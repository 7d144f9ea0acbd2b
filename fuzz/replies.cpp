// Every reader of the online service's replies on arbitrary bytes: never crashes, and what it
// accepts keeps the promises its callers rely on.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "auth/auth.h"
#include "auth/service_config.h"
#include "core/strings.h"
#include "panels/catalog.h"
#include "panels/upload.h"
#include "panels/vote.h"

// Passes the same bytes to every decoder in turn, as if each kind of reply had arrived with that
// body. Some results are only checked for not crashing, while error details, panel lists and
// service configs are also checked for content.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace zolt;
    std::string_view body(reinterpret_cast<const char*>(data), size);

    // The status text is the fallback, so the result is either that exact sentence or something
    // with visible characters.
    std::string detail = authDetail(body, "418 I'm a teapot");
    if (detail != "account service returned 418 I'm a teapot" && trimUnicodeSpace(detail).empty())
        __builtin_trap();

    authSession session;
    decodeAuthSession(body, session);
    accountProfile profile;
    decodeAccountProfile(body, profile);
    std::string message;
    decodeResetMessage(body, message);
    panelConf conf;
    decodePanelConf(body, conf);
    panelUploadReply upload;
    decodeUploadReply(body, upload);
    std::string result;
    decodeVoteReply(body, result);

    if (auto items = decodePanelList(body)) {
        for (const auto& it : *items) {
            // Comparing a value with its own trimmed form proves the decoder has already trimmed
            // it.
            if (it.ZipFilename.empty() || trimUnicodeSpace(it.ZipFilename) != it.ZipFilename ||
                trimUnicodeSpace(it.Status) != it.Status)
                __builtin_trap();
            // A card built from an item never has an empty game.
            panelCard card;
            // A Gamename of two spaces trims to nothing, so the card takes ZipFilename, which was
            // checked as non-empty above.
            card.Game = std::string(trimUnicodeSpace(it.Gamename));
            if (card.Game.empty())
                card.Game = it.ZipFilename;
            if (card.Game.empty())
                __builtin_trap();
        }
    } else if (items.error().message != "panel list was not understood") {
        __builtin_trap();
    }

    // A refused config is fine; an accepted one must pass the base URL check again and have no
    // trailing slash.
    if (auto cfg = decodeServiceConfig(body)) {
        if (!checkServiceBaseURL(cfg->BaseURL) || cfg->BaseURL.ends_with("/"))
            __builtin_trap();
    }
    return 0;
}
