#pragma once
// The community catalog: the list of panels for one view, each entry completed with its conf
// and thumbnail into a card. Blocking; the window runs it on a background task.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace zolt {

inline constexpr std::chrono::seconds catalogTimeout{20};
// Reply bytes read at most. A conf or thumbnail past its cap is dropped (the card keeps the
// list's data, or has no picture): our service refuses confs over 1 MiB and thumbnails over
// 4 MiB at upload, and a hostile service must not cost the agent gigabytes per card. A list
// past its cap is cut and then not understood.
inline constexpr std::uint64_t catalogListLimit = 64ULL << 20;
inline constexpr std::uint64_t catalogConfLimit = 1ULL << 20;
inline constexpr std::uint64_t catalogThumbLimit = 4ULL << 20;
// Cards completed at the same time.
inline constexpr int catalogCardSlots = 4;

struct panelListItem {
    std::string ZipFilename;
    std::string Username;
    std::string Panelname;
    std::string Gamename;
    std::string Gameversion;
    std::string Status;
    std::int64_t Approvals = 0;
    std::int64_t Rejects = 0;

    bool operator==(const panelListItem&) const = default;
};

struct panelConf {
    std::string Username;
    std::string Panelname;
    std::string Gamename;
    std::string Gameversion;
    std::string SSL;
};

struct panelCard {
    std::string Zip;
    std::string Game;
    std::string Version;
    std::string Panel;
    std::string Author;
    std::string Status;
    std::int64_t Approvals = 0;
    std::int64_t Rejects = 0;
    bool SSL = false;
    std::string Thumb;  // the thumbnail's bytes as received; empty when there is none
    // From a page of cards: the download count, whether the service holds a thumbnail (then
    // fetched when its row comes into view), the report count (-1: not shown to this
    // account) and, for a new version under review, the panel it replaces.
    std::int64_t Downloads = 0;
    bool HasThumb = false;
    std::int64_t Reports = -1;
    std::string Replaces{};

    bool operator==(const panelCard&) const = default;
};

// Views: "live", "all", "reviewing", "personal".
Result<std::vector<panelCard>> loadPanelCatalogFor(std::string_view view, std::string_view username,
                                                   std::string_view password);
Result<std::vector<panelListItem>> listPanels(std::string_view view, std::string_view username,
                                              std::string_view password);
Result<std::string> panelPOSTList(std::string_view view, std::string_view username,
                                  std::string_view password);
// An anonymous GET of the base URL + `path`; a reply longer than `limit` is cut there.
Result<std::string> panelGETAuth(std::string_view path, std::chrono::milliseconds timeout,
                                 std::uint64_t limit = catalogListLimit);
panelCard loadPanelCard(const panelListItem& item);
std::vector<panelCard> filterPanelCards(std::string_view view, std::string_view username,
                                        std::vector<panelCard> cards);
bool panelSSLEnabled(std::string_view ssl);
// Whether the account is a moderator: by the moderator names of the service settings when
// they name any, else by what the service said when the account signed in, else by the
// built-in names.
bool panelModerator(std::string_view username);
// panelModerator, after asking the service (a sign-in) when the settings name no moderators
// and the service has not said yet. Blocking.
bool panelModeratorAsking(std::string_view username, std::string_view password);

// One page of the catalog for a view, narrowed by a search.
struct catalogQuery {
    std::string q;     // words
    std::string game;  // a whole game name
    std::int64_t offset = 0;
    std::int64_t limit = 100;
};
struct catalogPage {
    std::vector<panelCard> cards;  // without thumbnails; see fetchPanelThumbnail
    std::int64_t total = 0;        // matches in all pages
    // False from a service without pages: `cards` is then the whole catalog (with
    // thumbnails), loaded the old way, and the search was not applied.
    bool paged = true;
};
inline constexpr int catalogPageSize = 100;
// One request: GET "/panels/cards" for "live", POST "/panels/cards" with the credentials
// for the other views. A service that answers 404 gets loadPanelCatalogFor instead.
Result<catalogPage> loadPanelCardPage(std::string_view view, std::string_view username,
                                      std::string_view password, const catalogQuery& query);
// The thumbnail of a card whose HasThumb is set; empty when there is none or it fails.
std::string fetchPanelThumbnail(std::string_view zip);
Result<catalogPage> decodeCardPage(std::string_view body);

// The reply readers. A list is a JSON array of list items (null: none); the zip names and
// statuses come back trimmed and entries without a zip name are dropped.
Result<std::vector<panelListItem>> decodePanelList(std::string_view body);
bool decodePanelConf(std::string_view body, panelConf& out);

}  // namespace zolt
