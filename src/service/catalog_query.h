#pragma once
// Searching and paging the catalog: the members that narrow a list ("q", "game", "sort",
// "offset", "limit"), read from a query string or a JSON body, and the one parameterised
// query that the list and card routes run with them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "service/store.h"

namespace soci {
class session;
}

namespace zolt::service {

struct CatalogQuery {
    std::string q;     // words, each matched as a prefix of a word of game, panel or author
    std::string game;  // a game name, compared without regard to case
    std::string sort;  // "", "new", "name" or "popular"; "" keeps the upload order
    std::int64_t offset = 0;
    std::int64_t limit = -1;  // -1: every match
    // Whether any member was given; without one a list is answered as it always was.
    bool given = false;
};

// The words of `q` as the search index takes them: runs of letters and digits (any byte
// above ASCII counts as a letter), at most 8 of at most 64 bytes.
std::vector<std::string> searchWords(std::string_view q);

// The rows the catalog query selects, whichever columns a caller reads.
struct CatalogRow {
    long long id = 0;
    std::string zip, author, panel, game, version, status;
    long long approvals = 0, rejects = 0, downloads = 0, reports = 0, thumbSize = 0;
    long long ownerId = 0;
    std::string thumbType, sha, conf, replaces;
};

// Which panels a view shows: "live", "reviewing", "all", or "personal" (those of `owner`).
struct CatalogView {
    std::string name = "live";
    std::int64_t owner = 0;
};

// One page of the view narrowed by `q`, and the number of all its matches. `withConf` also
// reads the conf, thumbnail facts and the name of the panel a version replaces.
struct CatalogPage {
    std::vector<CatalogRow> rows;
    long long total = 0;
};
// `knownTotal`, when given, is taken as the number of matches instead of counting them.
CatalogPage queryCatalog(soci::session& s, Backend backend, const CatalogView& view,
                         const CatalogQuery& q, bool withConf,
                         std::optional<long long> knownTotal = std::nullopt);
// What identifies the matches of a view and query (not their order or page).
std::string matchesKey(const CatalogView& view, const CatalogQuery& q);

}  // namespace zolt::service
