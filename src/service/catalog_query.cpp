#include "service/catalog_query.h"

#include <soci/soci.h>

#include "core/format.h"

namespace zolt::service {

std::vector<std::string> searchWords(std::string_view q) {
    std::vector<std::string> words;
    std::string word;
    auto flush = [&] {
        if (!word.empty() && words.size() < 8)
            words.push_back(word.substr(0, 64));
        word.clear();
    };
    for (char ch : q) {
        auto u = static_cast<unsigned char>(ch);
        bool letter = u >= 0x80 || (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'z') ||
                      (ch >= 'A' && ch <= 'Z');
        if (letter)
            word += ch;
        else
            flush();
    }
    flush();
    return words;
}

namespace {

// The search expression, bound as one value: FTS5 phrases in double quotes with a prefix
// star, or PostgreSQL lexemes in single quotes with a prefix mark. The words hold only
// letters and digits, so neither quote can occur inside them.
std::string matchText(const std::vector<std::string>& words, Backend b) {
    std::string out;
    for (const std::string& w : words) {
        if (!out.empty())
            out += b == Backend::sqlite ? " " : " & ";
        out += b == Backend::sqlite ? fmt::format("\"{}\"*", w) : fmt::format("'{}':*", w);
    }
    return out;
}

}  // namespace

std::string matchesKey(const CatalogView& view, const CatalogQuery& q) {
    std::string key =
        fmt::format("{}|{}|{}|", view.name, view.name == "personal" ? view.owner : 0, q.game);
    for (const std::string& w : searchWords(q.q))
        key += w + " ";
    return key;
}

CatalogPage queryCatalog(soci::session& s, Backend backend, const CatalogView& view,
                         const CatalogQuery& q, bool withConf,
                         std::optional<long long> knownTotal) {
    // Only fixed fragments make up the statement; every value from a request is bound.
    std::string where;
    auto add = [&](std::string_view cond) {
        where += where.empty() ? " WHERE " : " AND ";
        where += cond;
    };
    if (view.name == "live")
        add("p.status = 'live'");
    else if (view.name == "reviewing")
        add("p.status = 'reviewing'");
    else if (view.name == "personal")
        add("p.owner_id = :o");
    const std::vector<std::string> words = searchWords(q.q);
    std::string match = matchText(words, backend);
    // On SQLite the index drives the query: its matches come in id order, so a page in
    // upload order stops after its last row instead of collecting every match first.
    const bool fts = backend == Backend::sqlite && !words.empty();
    std::string from =
        fts ? " FROM panel_words JOIN panels p ON p.id = panel_words.rowid" : " FROM panels p";
    if (!words.empty())
        add(fts ? "panel_words MATCH :w" : "p.words @@ to_tsquery('simple', :w)");
    if (!q.game.empty())
        add("lower(p.gamename) = lower(:g)");

    std::string order = fts ? " ORDER BY panel_words.rowid" : " ORDER BY p.id";
    if (q.sort == "new")
        order = fts ? " ORDER BY panel_words.rowid DESC" : " ORDER BY p.id DESC";
    else if (q.sort == "name")
        order = " ORDER BY lower(p.panelname), p.id";
    else if (q.sort == "popular")
        order = " ORDER BY p.downloads DESC, p.id DESC";

    long long owner = view.owner;
    std::string game = q.game;
    long long limit = q.limit < 0 ? -1 : q.limit;
    long long offset = q.offset;
    auto bind = [&](soci::details::prepare_temp_type& pt) {
        if (view.name == "personal")
            pt, soci::use(owner);
        if (!words.empty())
            pt, soci::use(match);
        if (!q.game.empty())
            pt, soci::use(game);
    };

    CatalogPage page;
    if (knownTotal) {
        page.total = *knownTotal;
    } else {
        std::string sql = "SELECT COUNT(*)" + from + where;
        soci::details::prepare_temp_type pt = (s.prepare << sql);
        bind(pt);
        pt, soci::into(page.total);
        soci::statement st(pt);
        st.execute(true);
    }
    if (limit == 0)
        return page;

    std::string sql =
        "SELECT p.id, p.zip_filename, a.name, p.panelname, p.gamename, p.gameversion, p.status, "
        "p.approvals, p.rejects, p.downloads, p.reports, p.thumb_size, p.owner_id, "
        "p.thumb_type, p.sha256, ";
    sql += withConf ? "p.conf, COALESCE((SELECT r.zip_filename FROM panels r WHERE r.id = "
                      "p.replaces), '')"
                    : "'', ''";
    sql += from + " JOIN accounts a ON a.id = p.owner_id" + where + order;
    // PostgreSQL takes LIMIT ALL, SQLite LIMIT -1; both take an offset after it.
    if (limit > 0 || offset > 0) {
        sql += limit > 0 ? " LIMIT :l" : (backend == Backend::sqlite ? " LIMIT -1" : " LIMIT ALL");
        sql += " OFFSET :f";
    }
    soci::details::prepare_temp_type pt = (s.prepare << sql);
    bind(pt);
    if (limit > 0)
        pt, soci::use(limit);
    if (limit > 0 || offset > 0)
        pt, soci::use(offset);
    CatalogRow c;
    pt, soci::into(c.id), soci::into(c.zip), soci::into(c.author), soci::into(c.panel),
        soci::into(c.game), soci::into(c.version), soci::into(c.status), soci::into(c.approvals),
        soci::into(c.rejects), soci::into(c.downloads), soci::into(c.reports),
        soci::into(c.thumbSize), soci::into(c.ownerId), soci::into(c.thumbType), soci::into(c.sha),
        soci::into(c.conf), soci::into(c.replaces);
    soci::statement st(pt);
    st.execute();
    while (st.fetch())
        page.rows.push_back(c);
    return page;
}

}  // namespace zolt::service
