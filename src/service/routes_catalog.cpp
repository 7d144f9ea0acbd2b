// The catalog beyond the plain lists: pages of cards, search members, download counts,
// reports, and an author's own panels (withdrawing one, new versions of a live one).

#include <soci/soci.h>

#include <boost/json/array.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <charconv>

#include "core/format.h"
#include "core/log.h"
#include "core/strings.h"
#include "service/catalog.h"
#include "service/codec.h"
#include "service/service.h"
#include "web/http_text.h"

namespace zolt::service {

namespace json = boost::json;

namespace {

constexpr std::int64_t defaultCardPage = 50;
constexpr std::int64_t maxCardPage = 500;
constexpr std::size_t maxReason = 500;

// Shared by the body and the query-string readers, so both accept the same values. An empty sort
// means that none was asked for. A limit of -1 stands for "not given" and passes; -2 is refused.
std::optional<WebReply> checkQuery(CatalogQuery& q) {
    if (q.sort != "" && q.sort != "new" && q.sort != "name" && q.sort != "popular")
        return detailReply(400, "\"sort\" must be new, name or popular");
    if (q.offset < 0)
        return detailReply(400, "\"offset\" must not be negative");
    if (q.limit < -1)
        return detailReply(400, "\"limit\" must not be negative");
    if (q.q.size() > 1000 || q.game.size() > 1000)
        return detailReply(400, "\"q\" and \"game\" must be at most 1000 bytes");
    return std::nullopt;
}

// A missing member and an explicit null are treated alike: out keeps its default and given is left
// as it was.
std::optional<WebReply> optionalInt(const Call& c, std::string_view key, std::int64_t& out,
                                    bool& given) {
    const json::value* v = c.body.if_contains(key);
    if (!v || v->is_null())
        return std::nullopt;
    given = true;
    return intMember(c, key, out);
}

}  // namespace

// Fills q over its defaults and sets q.given once a query member is present, which separates a
// request that asks for a page or filter from one with no query at all.
std::optional<WebReply> queryFromBody(const Call& c, CatalogQuery& q) {
    for (auto [key, out] : {std::pair{"q", &q.q}, {"game", &q.game}, {"sort", &q.sort}}) {
        if (auto e = textMember(c, key, *out, false))
            return e;
        if (c.body.contains(key))
            q.given = true;
    }
    if (auto e = optionalInt(c, "offset", q.offset, q.given))
        return e;
    if (auto e = optionalInt(c, "limit", q.limit, q.given))
        return e;
    return checkQuery(q);
}

std::optional<WebReply> queryFromTarget(std::string_view target, CatalogQuery& q) {
    std::size_t at = target.find('?');
    // With no "?" the defaults stand and q.given is not touched, so there is nothing to check.
    if (at == std::string_view::npos)
        return std::nullopt;
    std::string_view rest = target.substr(at + 1);
    while (!rest.empty()) {
        std::string_view pair = rest.substr(0, rest.find('&'));
        // Removes the pair and its "&"; min() covers the last pair, which has none. For
        // "q=a&limit=10" the first round drops 3 + 1 bytes and leaves "limit=10"; the second has a
        // pair of 8 and drops min(8, 9) = 8, which ends the loop.
        rest.remove_prefix(std::min(rest.size(), pair.size() + 1));
        std::size_t eq = pair.find('=');
        std::string key(pair.substr(0, eq));
        std::string raw(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
        // "+" becomes a space before the percent-decoding, so that an escaped plus, "%2B", still
        // comes out as "+". The other order would turn it into a space as well.
        for (char& ch : raw)
            if (ch == '+')
                ch = ' ';
        auto value = percentDecode(raw);
        // The check runs before the key is looked at, so a badly escaped value is refused even
        // under a key that is otherwise ignored.
        if (!value || value->find('\0') != std::string::npos)
            return detailReply(400,
                               fmt::format("the query member \"{}\" is not well escaped", key));
        auto number = [&](std::int64_t& out) -> std::optional<WebReply> {
            std::int64_t n = 0;
            // from_chars stops at the first character it cannot use, so the end must be compared
            // too: "10x" parses as 10 but stops short and is refused. A value that does not fit 64
            // bits sets ec. out is written after these checks and keeps its default on failure.
            auto [end, ec] = std::from_chars(value->data(), value->data() + value->size(), n);
            if (ec != std::errc() || end != value->data() + value->size() || value->empty())
                return detailReply(400, fmt::format("\"{}\" must be an integer", key));
            out = n;
            return std::nullopt;
        };
        if (key == "q")
            q.q = *value;
        else if (key == "game")
            q.game = *value;
        else if (key == "sort")
            q.sort = *value;
        else if (key == "offset") {
            if (auto e = number(q.offset))
                return e;
        } else if (key == "limit") {
            if (auto e = number(q.limit))
                return e;
        } else {
            // Unknown keys are skipped without setting q.given, so an unrelated parameter in the
            // address does not count as a query.
            continue;
        }
        q.given = true;
    }
    return checkQuery(q);
}

json::object cardJson(const CatalogRow& r, bool showReports) {
    json::object card{
        {"zip_filename", r.zip},    {"username", r.author},     {"panelname", r.panel},
        {"gamename", r.game},       {"gameversion", r.version}, {"status", r.status},
        {"approvals", r.approvals}, {"rejects", r.rejects},     {"downloads", r.downloads}};
    // conf is stored as base64 text. If it cannot be decoded or does not parse to a JSON object,
    // the card carries an empty object, so one bad row does not fail the whole page and clients
    // can rely on the type.
    auto bytes = base64Decode(r.conf);
    boost::system::error_code ec;
    json::value conf = json::parse(confForOwner(bytes ? *bytes : std::string(), r.author), ec);
    card["conf"] = !ec && conf.is_object() ? conf : json::object{};
    // An empty thumbType means that the panel has no thumbnail. The member is then null instead of
    // missing, unlike "replaces" and "reports", which are left out when they do not apply.
    if (!r.thumbType.empty())
        card["thumbnail"] =
            json::object{{"url", "/qzapis/panels/" + escapeURLPath(r.zip) + "/thumbnail"},
                         {"etag", thumbnailTag(r.sha)},
                         {"size", r.thumbSize},
                         {"type", r.thumbType}};
    else
        card["thumbnail"] = nullptr;
    if (!r.replaces.empty())
        card["replaces"] = r.replaces;
    if (showReports)
        card["reports"] = r.reports;
    return card;
}

std::string thumbnailTag(std::string_view sha) {
    // The quotes are part of the tag, as HTTP writes entity tags. At most the first 32 characters
    // of the hash are used, and a shorter string is taken whole.
    return fmt::format("\"{}\"", sha.substr(0, std::min<std::size_t>(sha.size(), 32)));
}

namespace {

WebReply cardsReply(Service& svc, const CatalogView& view, CatalogQuery q,
                    const std::optional<Account>& account) {
    // A limit that was not given becomes 50, and a larger one is cut to 500: -1 gives 50, 20 stays
    // 20 and 9999 gives 500. The value used goes back in the reply, so a client that pages by it
    // does not skip rows.
    if (q.limit < 0)
        q.limit = defaultCardPage;
    q.limit = std::min(q.limit, maxCardPage);
    CatalogPage page;
    auto st = svc.store().transact(
        [&](soci::session& s) { page = catalogPage(svc, s, view, q, true); }, false);
    if (!st)
        return storeFailure(st.error());
    const bool moderator = account && svc.moderator(account->name);
    json::array cards;
    // Report counts are decided card by card: moderators see them on every card, an author on
    // their own panels, and callers of the public route, who have no account here, on none.
    for (const CatalogRow& r : page.rows)
        cards.push_back(cardJson(r, moderator || (account && account->id == r.ownerId)));
    WebReply reply = jsonReply(200, json::object{{"total", page.total},
                                                 {"offset", q.offset},
                                                 {"limit", q.limit},
                                                 {"cards", std::move(cards)}});
    reply.setHeader("X-Total-Count", std::to_string(page.total));
    reply.setHeader("Cache-Control", "no-store");
    return reply;
}

// Passes no account and a default view, so the page is the same for every caller.
WebReply runLiveCards(Service& svc, Call& c) {
    CatalogQuery q;
    if (auto e = queryFromTarget(c.req.target, q))
        return std::move(*e);
    return cardsReply(svc, {}, q, std::nullopt);
}

// Used by prepareCards to validate and by runCards to read the same values again, so the two
// cannot disagree about what is acceptable.
std::optional<WebReply> prepareView(Call& c, std::string& view, CatalogQuery& q) {
    if (auto e = textMember(c, "view", view, true))
        return e;
    if (view != "all" && view != "reviewing" && view != "personal" && view != "live")
        return detailReply(400, "view must be live, all, reviewing or personal");
    return queryFromBody(c, q);
}

std::optional<WebReply> prepareCards(Service&, Call& c) {
    std::string view;
    CatalogQuery q;
    return prepareView(c, view, q);
}

WebReply runCards(Service& svc, Call& c) {
    std::string view;
    CatalogQuery q;
    // The result can be ignored: prepareCards has already accepted this same body.
    prepareView(c, view, q);
    return cardsReply(svc, {view, c.account->id}, q, c.account);
}

struct Owned {
    long long id = 0, owner = 0;
    std::string name, status, sha;
};

// Looks up by the lower-cased file name, so the address may use any case; o.name is the spelling
// that was stored. The row is read inside the caller's transaction, so the owner and status checks
// and the change that follows belong together.
std::optional<Owned> findOwned(soci::session& s, std::string_view zip) {
    Owned o;
    std::string key = toLowerAscii(zip);
    s << "SELECT id, owner_id, zip_filename, status, sha256 FROM panels WHERE zip_key = :k",
        soci::into(o.id), soci::into(o.owner), soci::into(o.name), soci::into(o.status),
        soci::into(o.sha), soci::use(key);
    if (!s.got_data())
        return std::nullopt;
    return o;
}

WebReply runWithdraw(Service& svc, Call& c) {
    std::optional<WebReply> reply;
    std::string sha;
    auto st = svc.store().transact([&](soci::session& s) {
        reply.reset();
        // Reset along with the reply, so that a hash left by an earlier run of the lambda does not
        // cause a zip to be dropped for a panel that was not removed.
        sha.clear();
        // segments[1] is the part of the path matched by "*" in the route, the panel's file name.
        auto p = findOwned(s, c.segments[1]);
        if (!p) {
            reply = detailReply(404, "no such panel");
            return;
        }
        if (p->owner != c.account->id) {
            reply = detailReply(403, "only the author of a panel can withdraw it");
            return;
        }
        removePanel(s, p->id);
        sha = p->sha;
        logf("panel {} withdrawn by {}", p->name, c.account->name);
        reply = jsonReply(200, json::object{{"result", "withdrawn"}, {"zip_filename", p->name}});
    });
    if (!st)
        return storeFailure(st.error());
    // Cached data is dropped after the transaction has succeeded; dropped earlier, it could be
    // filled again from the row that is about to go. sha stays empty when nothing was removed.
    svc.dropFresh();
    if (!sha.empty())
        dropCachedZip(svc, sha);
    return std::move(*reply);
}

std::optional<WebReply> prepareReport(Service&, Call& c) {
    std::string reason;
    if (auto e = textMember(c, "reason", reason, true))
        return e;
    // A reason of spaces alone is refused, since runReport stores the trimmed text. The upper
    // limit is in bytes and applies to the text as sent, before trimming.
    if (trimSpace(reason).empty() || reason.size() > maxReason)
        return detailReply(400, fmt::format("\"reason\" must be 1 to {} bytes", maxReason));
    return std::nullopt;
}

WebReply runReport(Service& svc, Call& c) {
    std::string reason;
    textMember(c, "reason", reason, true);
    reason = std::string(trimSpace(reason));
    std::optional<WebReply> reply;
    bool changed = false;
    auto st = svc.store().transact([&](soci::session& s) {
        reply.reset();
        changed = false;
        auto p = findOwned(s, c.segments[1]);
        if (!p) {
            reply = detailReply(404, "no such panel");
            return;
        }
        if (p->owner == c.account->id) {
            reply = detailReply(403, "you cannot report your own panel");
            return;
        }
        if (p->status != "live") {
            reply = detailReply(409, "only live panels can be reported");
            return;
        }
        long long now = svc.now();
        // Delete and insert together give each account one report per panel: reporting again
        // replaces the reason and time but does not raise the count.
        s << "DELETE FROM panel_reports WHERE panel_id = :p AND account_id = :a", soci::use(p->id),
            soci::use(c.account->id);
        s << "INSERT INTO panel_reports (panel_id, account_id, reason, created) VALUES (:p, :a, "
             ":r, :c)",
            soci::use(p->id), soci::use(c.account->id), soci::use(reason), soci::use(now);
        // Counted from the rows, not by adding one to the stored number, so a repeated report
        // leaves it unchanged. With a threshold of 3, reports from two accounts are recorded and
        // the third account's sends the panel to review. A threshold of 0 turns this off.
        long long reports = 0;
        s << "SELECT COUNT(*) FROM panel_reports WHERE panel_id = :p", soci::into(reports),
            soci::use(p->id);
        long long threshold = svc.config().reportsToReview;
        if (threshold > 0 && reports >= threshold) {
            // Back to review from the start: earlier votes no longer count.
            s << "DELETE FROM votes WHERE panel_id = :p", soci::use(p->id);
            // The report rows stay, so moderators can read them during the review; promotePanel
            // deletes them when the panel goes live again. Until then the status check above
            // refuses further reports.
            s << "UPDATE panels SET status = 'reviewing', approvals = 0, rejects = 0, "
                 "reports = :n WHERE id = :i",
                soci::use(reports), soci::use(p->id);
            touchCatalog(s);
            changed = true;
            logf("panel {} went back to review after {} reports", p->name, reports);
            reply = jsonReply(200, json::object{{"result", "reviewing"}, {"reports", reports}});
            return;
        }
        s << "UPDATE panels SET reports = :n WHERE id = :i", soci::use(reports), soci::use(p->id);
        reply = jsonReply(200, json::object{{"result", "recorded"}, {"reports", reports}});
    });
    if (!st)
        return storeFailure(st.error());
    // Needed just when the panel left the live state; a report that was merely recorded keeps it
    // in the lists.
    if (changed)
        svc.dropFresh();
    return std::move(*reply);
}

WebReply runReports(Service& svc, Call& c) {
    // Checked before the lookup, so others get the same 403 whether or not the panel exists.
    if (!svc.moderator(c.account->name))
        return detailReply(403, "only moderators can read the reports of a panel");
    std::optional<WebReply> reply;
    auto st = svc.store().transact(
        [&](soci::session& s) {
            reply.reset();
            auto p = findOwned(s, c.segments[1]);
            if (!p) {
                reply = detailReply(404, "no such panel");
                return;
            }
            json::array reasons;
            std::string name, reason;
            long long created = 0;
            // The statement is bound to name, reason and created, and each fetch() overwrites
            // them, so the loop must copy them into the array before fetching the next row.
            soci::statement q =
                (s.prepare << "SELECT a.name, r.reason, r.created FROM panel_reports r JOIN "
                              "accounts a ON a.id = r.account_id WHERE r.panel_id = :p ORDER BY "
                              "r.created, a.name",
                 soci::into(name), soci::into(reason), soci::into(created), soci::use(p->id));
            q.execute();
            while (q.fetch())
                reasons.push_back(
                    json::object{{"username", name}, {"reason", reason}, {"created", created}});
            // Taken before reasons is moved into the reply. It counts the rows listed, so the
            // number and the list agree.
            auto count = static_cast<std::int64_t>(reasons.size());
            reply = jsonReply(200, json::object{{"zip_filename", p->name},
                                                {"status", p->status},
                                                {"reports", count},
                                                {"reasons", std::move(reasons)}});
        },
        false);
    if (!st)
        return storeFailure(st.error());
    return std::move(*reply);
}

}  // namespace

// Reads the catalog version first and uses it, with matchesKey(view, q), as the key of the cached
// total. A total stored under one version is not found under another, so paging through an
// unchanged catalog can reuse the count. The version and the page should come from the same
// transaction, which is why the session is passed in.
CatalogPage catalogPage(Service& svc, soci::session& s, const CatalogView& view,
                        const CatalogQuery& q, bool withConf) {
    long long version = 0;
    s << "SELECT version FROM catalog WHERE id = 1", soci::into(version);
    std::string key = matchesKey(view, q);
    CatalogPage page =
        queryCatalog(s, svc.store().backend(), view, q, withConf, svc.cachedTotal(version, key));
    svc.cacheTotal(version, key, page.total);
    return page;
}

// Runs in the caller's transaction and leaves the cached zip alone; a caller that deletes the
// panel for good drops it after the commit, as runWithdraw does.
void removePanel(soci::session& s, std::int64_t id) {
    long long i = id;
    // A version under review of this panel now stands on its own.
    s << "UPDATE panels SET replaces = NULL WHERE replaces = :i", soci::use(i);
    s << "DELETE FROM panels WHERE id = :i", soci::use(i);
    touchCatalog(s);
}

// Makes a panel live and, if it was a new version of another, puts it in that panel's place.
// Returns the name it ends up with: its own, or the old panel's. replacedSha may be null and is
// written just when a panel was replaced, so the caller should pass in an empty string.
std::string promotePanel(soci::session& s, std::int64_t id, std::string* replacedSha) {
    long long i = id;
    long long old = 0;
    soci::indicator ind = soci::i_null;
    std::string name;
    // replaces must be read before the UPDATE below clears it. The indicator is required because
    // the column can be NULL, which SOCI reports as an error when no indicator is bound.
    s << "SELECT replaces, zip_filename FROM panels WHERE id = :i", soci::into(old, ind),
        soci::into(name), soci::use(i);
    // Reports made before this review are settled by it, so the panel starts again from zero
    // instead of returning to review at the next report.
    s << "DELETE FROM panel_reports WHERE panel_id = :i", soci::use(i);
    s << "UPDATE panels SET status = 'live', reports = 0, replaces = NULL WHERE id = :i",
        soci::use(i);
    touchCatalog(s);
    if (ind != soci::i_ok)
        return name;
    std::string oldName, oldKey, oldSha;
    long long downloads = 0;
    s << "SELECT zip_filename, zip_key, downloads, sha256 FROM panels WHERE id = :o",
        soci::into(oldName), soci::into(oldKey), soci::into(downloads), soci::into(oldSha),
        soci::use(old);
    // The replaced panel is already gone, so the new version stays live under its own name.
    if (!s.got_data())
        return name;
    // The new version takes the old one's name, so links and remembered panels follow it,
    // and its download count.
    s << "UPDATE panels SET replaces = NULL WHERE replaces = :o", soci::use(old);
    // The old row goes before its name is handed over, so that two rows do not hold one zip_key.
    // For example, if panel 12 with 3 downloads replaces panel 7, "foo.zip" with 40, row 7 is
    // deleted and row 12 becomes "foo.zip" with 43.
    s << "DELETE FROM panels WHERE id = :o", soci::use(old);
    s << "UPDATE panels SET zip_filename = :n, zip_key = :k, downloads = downloads + :d WHERE "
         "id = :i",
        soci::use(oldName), soci::use(oldKey), soci::use(downloads), soci::use(i);
    if (replacedSha)
        *replacedSha = oldSha;
    return oldName;
}

// Counts a panel at most once a day for the same who, however often it is fetched. It has its own
// transaction and returns nothing, so the caller need not handle a failure.
void countDownload(Service& svc, std::int64_t panel, std::string_view who) {
    long long id = panel;
    // Whole days since the epoch, so the day changes at midnight UTC: second 172,799 is day 1 and
    // 172,800 is day 2.
    long long day = svc.now() / 86400;
    std::string by(who);
    auto st = svc.store().transact([&](soci::session& s) {
        long long seen = 0;
        s << "SELECT COUNT(*) FROM panel_downloads WHERE panel_id = :p AND day = :d AND who = :w",
            soci::into(seen), soci::use(id), soci::use(day), soci::use(by);
        if (seen > 0)
            return;
        // Rows of earlier days have done their work, since the check above looks at the current
        // day. Clearing them here keeps the table small without a separate clean-up job; the
        // running total lives in panels.downloads.
        s << "DELETE FROM panel_downloads WHERE panel_id = :p AND day < :d", soci::use(id),
            soci::use(day);
        s << "INSERT INTO panel_downloads (panel_id, who, day) VALUES (:p, :w, :d)", soci::use(id),
            soci::use(by), soci::use(day);
        s << "UPDATE panels SET downloads = downloads + 1 WHERE id = :p", soci::use(id);
    });
    // A count that could not be written never costs the download.
    if (!st)
        logf("download of panel {} not counted: {}", panel, st.error().message);
}

// The flags follow the same pattern as in accountRoutes: the GET route serves anyone, and the POST
// routes set the second flag because their handlers read c.account. The "*" matches the panel's
// file name, which the handlers read as c.segments[1].
std::vector<Route> catalogRoutes() {
    std::vector<Route> r;
    r.push_back({"GET", {"panels", "cards"}, false, false, false, nullptr, runLiveCards});
    r.push_back({"POST", {"panels", "cards"}, true, true, false, prepareCards, runCards});
    r.push_back({"POST", {"panels", "*", "withdraw"}, true, true, false, nullptr, runWithdraw});
    r.push_back({"POST", {"panels", "*", "report"}, true, true, false, prepareReport, runReport});
    r.push_back({"POST", {"panels", "*", "reports"}, true, true, false, nullptr, runReports});
    return r;
}

}  // namespace zolt::service
