#pragma once
// The catalog's shared steps: the search members of a request, a card's JSON, and the
// changes that several routes make to a panel (removing, promoting, counting a download).

#include <boost/json/object.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "service/catalog_query.h"
#include "service/service.h"

namespace zolt::service {

// The search members of a JSON body ("q", "game", "sort", "offset", "limit"), or of the
// query string of `target`; a refusal when one is malformed.
std::optional<WebReply> queryFromBody(const Call& c, CatalogQuery& q);
std::optional<WebReply> queryFromTarget(std::string_view target, CatalogQuery& q);

// One card: the list members, "downloads", "conf" (the conf document as served),
// "thumbnail" ({"url", "etag", "size", "type"} or null), "replaces" for a new version under
// review, and "reports" when `showReports`.
boost::json::object cardJson(const CatalogRow& r, bool showReports);
// The thumbnail's entity tag: a stored panel never changes, so its zip's hash names it.
std::string thumbnailTag(std::string_view sha);

// Deletes a panel in the caller's transaction; a new version of it under review stays, as a
// panel of its own.
void removePanel(soci::session& s, std::int64_t id);
// Makes a panel live in the caller's transaction. A new version of a live panel then
// replaces it under its name, with its download count; gives the name the panel is live
// under, and the replaced zip's hash in `replacedSha`.
std::string promotePanel(soci::session& s, std::int64_t id, std::string* replacedSha);
// Counts a download of `panel` by `who` once per day.
void countDownload(Service& svc, std::int64_t panel, std::string_view who);

// queryCatalog in the caller's read transaction, with the number of matches remembered
// until the catalog changes.
CatalogPage catalogPage(Service& svc, soci::session& s, const CatalogView& view,
                        const CatalogQuery& q, bool withConf);

std::vector<Route> catalogRoutes();

}  // namespace zolt::service
