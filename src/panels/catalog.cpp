/*
 * Fetches the panel catalog from the service and turns its JSON into cards for display. The paged
 * route gets ready-made cards in one reply through loadPanelCardPage() and decodeCardPage(). When
 * the service answers 404 to the first page, loadPanelCatalogFor() takes the plain list and
 * completes each card with its own conf and thumbnail requests, shared among a few threads. Both
 * routes start a card from the list fields, let non-blank conf fields override them, and end in
 * filterPanelCards(). The last functions tell whether an account counts as a moderator.
 */
#include "panels/catalog.h"

#include <atomic>
#include <boost/json.hpp>
#include <thread>

#include "auth/auth.h"
#include "auth/http.h"
#include "auth/reply.h"
#include "auth/service_config.h"
#include "core/strings.h"

namespace zolt {

namespace {

// A JSON null counts as absent: it succeeds and leaves `out` as it was, so the field keeps its
// default. Any other type than a string fails, and the decoders of lists and pages then refuse the
// whole reply.
bool readText(const boost::json::value& v, std::string& out) {
    if (v.is_null())
        return true;
    if (!v.is_string())
        return false;
    out = std::string(v.get_string());
    return true;
}

bool readInt(const boost::json::value& v, std::int64_t& out) {
    if (v.is_null())
        return true;
    if (v.is_int64()) {
        out = v.get_int64();
        return true;
    }
    return false;  // fractions, exponents and values past the 64-bit range
}

bool decodeListItem(const boost::json::value& v, panelListItem& it) {
    if (v.is_null())
        return true;
    if (!v.is_object())
        return false;
    // Unknown members are passed over. decodeCardPage() relies on this, since it sends whole card
    // objects through here that also carry members such as "downloads" and "conf".
    for (const auto& m : v.get_object()) {
        std::string_view k = m.key();
        const boost::json::value& x = m.value();
        bool ok = true;
        if (k == "zip_filename")
            ok = readText(x, it.ZipFilename);
        else if (k == "username")
            ok = readText(x, it.Username);
        else if (k == "panelname")
            ok = readText(x, it.Panelname);
        else if (k == "gamename")
            ok = readText(x, it.Gamename);
        else if (k == "gameversion")
            ok = readText(x, it.Gameversion);
        else if (k == "status")
            ok = readText(x, it.Status);
        else if (k == "approvals")
            ok = readInt(x, it.Approvals);
        else if (k == "rejects")
            ok = readInt(x, it.Rejects);
        if (!ok)
            return false;
    }
    return true;
}

std::string trimmed(std::string_view s) {
    return std::string(trimUnicodeSpace(s));
}

// Status 2xx, or the refusal's error text.
Result<std::string> replyBody(const httpOutcome& out, memorySink& sink) {
    // The order matters: a status means something only once the request went through and the reply
    // was read. On success the body is moved out of the sink, so call this once per reply.
    if (out.transportFailed())
        return fail("panel service: " + out.failure);
    if (out.readFailed())
        return fail(readFailureText(out.failure));
    if (out.status >= 200 && out.status <= 299)
        return std::move(sink.body);
    return fail(authDetail(sink.body, out.statusLine));
}

}  // namespace

Result<std::vector<panelListItem>> decodePanelList(std::string_view body) {
    static constexpr std::string_view notUnderstood = "panel list was not understood";
    boost::system::error_code ec;
    boost::json::value doc = boost::json::parse(body, ec);
    if (ec)
        return fail(std::string(notUnderstood));
    std::vector<panelListItem> items;
    // A null document is an empty catalog, not an error.
    if (doc.is_null())
        return items;
    if (!doc.is_array())
        return fail(std::string(notUnderstood));
    // One malformed entry fails the whole list, whereas an entry that is null or has a blank zip
    // name is merely left out: without that name, its conf and thumbnail could not be asked for.
    for (const auto& e : doc.get_array()) {
        panelListItem it;
        if (!decodeListItem(e, it))
            return fail(std::string(notUnderstood));
        it.ZipFilename = trimmed(it.ZipFilename);
        it.Status = trimmed(it.Status);
        if (!it.ZipFilename.empty())
            items.push_back(std::move(it));
    }
    return items;
}

bool decodePanelConf(std::string_view body, panelConf& c) {
    // Conf files name their members in any letter case.
    return decodeTextMembers(body,
                             {{"username", &c.Username},
                              {"panelname", &c.Panelname},
                              {"gamename", &c.Gamename},
                              {"gameversion", &c.Gameversion},
                              {"ssl", &c.SSL}},
                             true);
}

// Does not look at sink.cut, unlike panelGETWhole(). A JSON array that has lost its end does not
// parse, so decodePanelList() refuses such a list instead of showing part of it.
Result<std::string> panelGETAuth(std::string_view path, std::chrono::milliseconds timeout,
                                 std::uint64_t limit) {
    httpClient client(timeout);
    memorySink sink(limit);
    httpOutcome out = client.get(serviceURL(path), sink);
    return replyBody(out, sink);
}

namespace {

// A conf or thumbnail whole, or nothing: a reply past `limit` is dropped, not cut.
Result<std::string> panelGETWhole(std::string_view path, std::uint64_t limit) {
    httpClient client(catalogTimeout);
    memorySink sink(limit);
    httpOutcome out = client.get(serviceURL(path), sink);
    // Checked before the status, so a reply over the limit fails with this message whatever its
    // status was.
    if (sink.cut)
        return fail("panel service reply is too large");
    return replyBody(out, sink);
}

}  // namespace

Result<std::string> panelPOSTList(std::string_view view, std::string_view username,
                                  std::string_view password) {
    boost::json::object obj;
    obj["view"] = view;
    obj["username"] = username;
    obj["password"] = password;
    httpClient client(catalogTimeout);
    memorySink sink(catalogListLimit);
    httpOutcome out =
        client.postJSON(serviceURL("/panels/list"), boost::json::serialize(obj), sink);
    // Only a 404 that really came from the service gets the special message below; transport and
    // read failures, and all other statuses, go through replyBody().
    if (!out.failure.empty() || out.status != 404)
        return replyBody(out, sink);
    return fail("the panel service is still listing the live zips only");
}

Result<std::vector<panelListItem>> listPanels(std::string_view view, std::string_view username,
                                              std::string_view password) {
    // The live list is a plain GET that passes on neither name nor password; any other view sends
    // both in a POST body.
    auto body = view == "live" ? panelGETAuth("/panels", catalogTimeout)
                               : panelPOSTList(view, username, password);
    if (!body)
        return fail(body.error());
    return decodePanelList(*body);
}

namespace {

// The card as the list alone describes it.
panelCard cardFromItem(const panelListItem& item) {
    // Game may be left blank here. Each caller falls back to the zip name itself, after any conf
    // has had its chance to fill it.
    panelCard card;
    card.Zip = item.ZipFilename;
    card.Game = trimmed(item.Gamename);
    card.Version = trimmed(item.Gameversion);
    card.Panel = trimmed(item.Panelname);
    card.Author = trimmed(item.Username);
    card.Status = trimmed(item.Status);
    card.Approvals = item.Approvals;
    card.Rejects = item.Rejects;
    return card;
}

}  // namespace

// Neither request has to succeed. Without a usable conf the card keeps the list's values, and
// without a thumbnail Thumb stays as it was, so one broken panel does not cost the catalog.
panelCard loadPanelCard(const panelListItem& item) {
    panelCard card = cardFromItem(item);

    std::string base = "/panels/" + escapePathSegment(card.Zip);
    if (auto body = panelGETWhole(base + "/conf", catalogConfLimit)) {
        panelConf conf;
        if (decodePanelConf(*body, conf)) {
            // A blank conf value does not wipe what the list said: list "Chess" with conf "  "
            // stays "Chess", while conf " Go " gives "Go".
            auto take = [](std::string& field, std::string_view value) {
                if (auto t = trimUnicodeSpace(value); !t.empty())
                    field = std::string(t);
            };
            take(card.Game, conf.Gamename);
            take(card.Version, conf.Gameversion);
            take(card.Panel, conf.Panelname);
            take(card.Author, conf.Username);
            card.SSL = panelSSLEnabled(conf.SSL);
        }
    }
    if (card.Game.empty())
        card.Game = card.Zip;
    if (auto thumb = panelGETWhole(base + "/thumbnail", catalogThumbLimit))
        card.Thumb = std::move(*thumb);
    return card;
}

Result<std::vector<panelCard>> loadPanelCatalogFor(std::string_view view, std::string_view username,
                                                   std::string_view password) {
    auto items = listPanels(view, username, password);
    if (!items)
        return fail(items.error());
    // Sized up front so that each worker writes to its own element: no lock is needed, nothing is
    // reallocated, and the cards keep the order of the list however the threads finish.
    std::vector<panelCard> cards(items->size());
    // A few workers take the entries in turn: at most catalogCardSlots cards load at once,
    // and a catalog of thousands of panels costs four threads, not thousands.
    std::atomic<std::size_t> next{0};
    auto work = [&] {
        // fetch_add hands each index to exactly one worker. With 3 entries the workers get 0, 1
        // and 2, and the next index each one draws is 3 or more, which ends its loop.
        for (std::size_t i; (i = next.fetch_add(1)) < items->size();) {
            // No exception may end a worker thread (and with it the process): a card that
            // could not be completed keeps what the list said.
            try {
                cards[i] = loadPanelCard((*items)[i]);
            } catch (const std::exception&) {
                cards[i] = cardFromItem((*items)[i]);
                if (cards[i].Game.empty())
                    cards[i].Game = cards[i].Zip;
            }
        }
    };
    {
        // The threads use `cards`, `items` and `next` by reference. std::jthread joins in its
        // destructor, so the end of this block waits for them all, and only then are the cards
        // read.
        std::vector<std::jthread> workers;
        std::size_t want = std::min<std::size_t>(catalogCardSlots, items->size());
        for (std::size_t w = 0; w < want; ++w) {
            try {
                workers.emplace_back(work);
            } catch (const std::system_error&) {
                break;  // fewer threads than wished: the others (or this one) do the rest
            }
        }
        // Reached with no thread when the first one could not be started, or when the list is
        // empty; in that case work() returns at once.
        if (workers.empty())
            work();
    }
    return filterPanelCards(view, username, std::move(cards));
}

// Applied to what the service sent as well, so the view holds even if a reply contains more. Case
// is ignored in names and status; a view other than "personal" and "reviewing" passes all cards
// through.
std::vector<panelCard> filterPanelCards(std::string_view view, std::string_view username,
                                        std::vector<panelCard> cards) {
    std::vector<panelCard> out;
    if (view == "personal") {
        // Without a name nothing is personal. Otherwise an empty name would match the cards whose
        // author is empty.
        if (username.empty())
            return out;
        for (auto& c : cards)
            if (equalFold(c.Author, username))
                out.push_back(std::move(c));
        return out;
    }
    if (view == "reviewing") {
        for (auto& c : cards)
            if (equalFold(c.Status, "reviewing"))
                out.push_back(std::move(c));
        return out;
    }
    return cards;
}

Result<catalogPage> decodeCardPage(std::string_view body) {
    static constexpr std::string_view notUnderstood = "panel cards were not understood";
    boost::system::error_code ec;
    boost::json::value doc = boost::json::parse(body, ec);
    if (ec || !doc.is_object())
        return fail(std::string(notUnderstood));
    const boost::json::object& o = doc.get_object();
    catalogPage page;
    const boost::json::value* total = o.if_contains("total");
    const boost::json::value* cards = o.if_contains("cards");
    // Both members must be there, but a null total is accepted and leaves the default, because
    // readInt() treats null as absent.
    if (!total || !readInt(*total, page.total) || !cards || !cards->is_array())
        return fail(std::string(notUnderstood));
    for (const boost::json::value& v : cards->get_array()) {
        panelListItem item;
        // Stricter than decodePanelList(): decodeListItem() would accept a null entry, so the
        // object test comes first. It also makes the get_object() below valid.
        if (!v.is_object() || !decodeListItem(v, item))
            return fail(std::string(notUnderstood));
        item.ZipFilename = trimmed(item.ZipFilename);
        if (item.ZipFilename.empty())
            continue;
        panelCard card = cardFromItem(item);
        const boost::json::object& c = v.get_object();
        // Optional numbers: a missing or null one keeps its default, but one of the wrong type
        // fails the whole page.
        if (auto* d = c.if_contains("downloads"); d && !readInt(*d, card.Downloads))
            return fail(std::string(notUnderstood));
        if (auto* r = c.if_contains("reports"); r && !readInt(*r, card.Reports))
            return fail(std::string(notUnderstood));
        if (auto* r = c.if_contains("replaces"); r && !readText(*r, card.Replaces))
            return fail(std::string(notUnderstood));
        if (auto* t = c.if_contains("thumbnail"))
            card.HasThumb = t->is_object();
        if (auto* conf = c.if_contains("conf"); conf && conf->is_object()) {
            panelConf pc;
            // The conf arrives here as an object inside the page, while decodePanelConf() takes
            // text, so it is written out again to go through the same rules as a conf file. One
            // that does not decode is ignored and the card keeps its list values.
            if (decodePanelConf(boost::json::serialize(*conf), pc)) {
                auto take = [](std::string& field, std::string_view value) {
                    if (auto t = trimUnicodeSpace(value); !t.empty())
                        field = std::string(t);
                };
                take(card.Game, pc.Gamename);
                take(card.Version, pc.Gameversion);
                take(card.Panel, pc.Panelname);
                take(card.Author, pc.Username);
                card.SSL = panelSSLEnabled(pc.SSL);
            }
        }
        if (card.Game.empty())
            card.Game = card.Zip;
        page.cards.push_back(std::move(card));
    }
    return page;
}

namespace {

// Only the value is escaped, so `key` must be a plain word. An '&' or '=' typed into a search
// cannot start another parameter.
std::string queryText(std::string_view key, std::string_view value) {
    return std::string(key) + "=" + escapePathSegment(value);
}

}  // namespace

// The live view puts its query in the URL. Other views carry name and password, which go in the
// POST body and so stay out of the URL.
Result<catalogPage> loadPanelCardPage(std::string_view view, std::string_view username,
                                      std::string_view password, const catalogQuery& query) {
    httpClient client(catalogTimeout);
    memorySink sink(catalogListLimit);
    httpOutcome out;
    if (view == "live") {
        // Appended piece by piece: g++ 12 at -O3 misreads `"&" + std::string` as an overlap.
        std::string path = "/panels/cards?";
        path += queryText("offset", std::to_string(query.offset));
        path += '&';
        path += queryText("limit", std::to_string(query.limit));
        if (!query.q.empty()) {
            path += '&';
            path += queryText("q", query.q);
        }
        if (!query.game.empty()) {
            path += '&';
            path += queryText("game", query.game);
        }
        out = client.get(serviceURL(path), sink);
    } else {
        boost::json::object obj;
        obj["view"] = view;
        obj["username"] = username;
        obj["password"] = password;
        obj["offset"] = query.offset;
        obj["limit"] = query.limit;
        if (!query.q.empty())
            obj["q"] = query.q;
        if (!query.game.empty())
            obj["game"] = query.game;
        out = client.postJSON(serviceURL("/panels/cards"), boost::json::serialize(obj), sink);
    }
    // Falls back only for the first page. A 404 at a later offset is reported as an error, since
    // the whole catalog would repeat cards the caller already has.
    if (out.failure.empty() && out.status == 404 && query.offset == 0) {
        // A service without pages: the whole catalog, as before.
        auto all = loadPanelCatalogFor(view, username, password);
        if (!all)
            return fail(all.error());
        catalogPage page;
        page.total = static_cast<std::int64_t>(all->size());
        page.cards = std::move(*all);
        // Tells the caller that this is everything at once: the cards are not cut to query.limit,
        // and query.q and query.game were not applied. total equals the number of cards.
        page.paged = false;
        return page;
    }
    auto body = replyBody(out, sink);
    if (!body)
        return fail(body.error());
    auto page = decodeCardPage(*body);
    if (!page)
        return page;
    // Filtering can leave fewer cards than were asked for, while total stays the service's count.
    // A short page is therefore no sign of the end.
    page->cards = filterPanelCards(view, username, std::move(page->cards));
    return page;
}

// An empty string stands for any failure, be it transport, status or size; the caller cannot tell
// them apart.
std::string fetchPanelThumbnail(std::string_view zip) {
    auto thumb =
        panelGETWhole("/panels/" + escapePathSegment(zip) + "/thumbnail", catalogThumbLimit);
    return thumb ? std::move(*thumb) : std::string();
}

// Only the word itself counts, in any case and with space around it: " Enabled " is true, while
// "true", "1" and an empty value are false.
bool panelSSLEnabled(std::string_view ssl) {
    return equalFold(trimUnicodeSpace(ssl), "enabled");
}

bool panelModerator(std::string_view username) {
    std::string_view name = trimUnicodeSpace(username);
    if (name.empty())
        return false;
    auto cfg = currentServiceConfig();
    // A configuration that names its moderators has the last word. Otherwise an answer noted for
    // this account decides, yes or no, and the configured list is used only when nothing was
    // noted.
    if (!cfg->ModeratorsNamed) {
        if (auto said = notedModerator(name))
            return *said;
    }
    for (const auto& m : cfg->Moderators)
        if (equalFold(name, m))
            return true;
    return false;
}

bool panelModeratorAsking(std::string_view username, std::string_view password) {
    // Signs in only when the answer could change something: both name and password are given, the
    // configuration names no moderators and nothing is noted yet. The result is dropped because
    // panelModerator() reads whatever was noted, and a failed sign-in just leaves the configured
    // list to decide.
    if (!trimUnicodeSpace(username).empty() && !password.empty() &&
        !currentServiceConfig()->ModeratorsNamed && !notedModerator(username))
        (void)signIn(username, password);  // a service that answers notes the account
    return panelModerator(username);
}

}  // namespace zolt
