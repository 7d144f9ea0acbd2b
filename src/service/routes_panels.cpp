// The catalog: the live list, the filtered lists, and each panel's conf, thumbnail and zip.

#include <fcntl.h>
#include <soci/soci.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json/array.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <chrono>
#include <filesystem>
#include <set>

#include "bundle/zip.h"
#include "core/format.h"
#include "core/log.h"
#include "core/strings.h"
#include "service/catalog.h"
#include "service/codec.h"
#include "service/intake.h"
#include "service/service.h"

namespace zolt::service {

namespace json = boost::json;

namespace {

// Answers the catalog's read requests: lists as JSON, and a single panel's conf, thumbnail or zip
// found by its zip name in any letter case. panelRoutes ties paths to run functions, which read
// inside a store transaction and build the reply after it. Three things are kept to spare the
// database: the serialized live list by catalog version, decoded thumbnails by panel id and hash,
// and zips as files named by their SHA-256 in the data folder. Replies kept fresh are found again
// only if the route's key function and the run function build the same key. dropCachedZip and
// pruneZipCache take zip files away once no panel row names their hash.
const std::string_view listColumns =
    "SELECT p.zip_filename, a.name, p.panelname, p.gamename, p.gameversion, p.status, "
    "p.approvals, p.rejects FROM panels p JOIN accounts a ON a.id = p.owner_id ";

// `where` goes into the SQL as it stands, so callers pass fixed text only. It must hold one
// placeholder exactly when `owner` is given, as "WHERE p.owner_id = :o" does; an empty `where`
// lists every panel.
std::string listJson(soci::session& s, std::string_view where, const std::int64_t* owner) {
    std::string sql = std::string(listColumns) + std::string(where) + " ORDER BY p.id";
    // soci::use binds a reference, so this copy has to live until the loop below has read the last
    // row.
    long long ownerId = owner ? *owner : 0;
    soci::rowset<soci::row> rows =
        owner ? (s.prepare << sql, soci::use(ownerId)) : (s.prepare << sql);
    json::array out;
    for (const soci::row& r : rows) {
        // Columns are read by position, in the order of listColumns: 0 is zip_filename, 6 is
        // approvals. A column added in the middle there shifts these numbers, and a type that does
        // not match makes get throw.
        out.push_back(json::object{{"zip_filename", r.get<std::string>(0)},
                                   {"username", r.get<std::string>(1)},
                                   {"panelname", r.get<std::string>(2)},
                                   {"gamename", r.get<std::string>(3)},
                                   {"gameversion", r.get<std::string>(4)},
                                   {"status", r.get<std::string>(5)},
                                   {"approvals", r.get<long long>(6)},
                                   {"rejects", r.get<long long>(7)}});
    }
    return json::serialize(out);
}

// `body` must be serialized JSON already; it is sent unchanged.
WebReply rawJson(std::string_view body) {
    WebReply r;
    r.setHeader("Content-Type", "application/json");
    r.setHeader("Cache-Control", "no-store");
    r.appendText(body);
    return r;
}

// A list narrowed or paged by the search members: the same items, and the number of all
// matches in "X-Total-Count".
WebReply filteredList(Service& svc, const CatalogView& view, const CatalogQuery& q) {
    CatalogPage page;
    auto st = svc.store().transact(
        [&](soci::session& s) { page = catalogPage(svc, s, view, q, false); }, false);
    if (!st)
        return storeFailure(st.error());
    json::array out;
    // The member names repeat those of listJson, so that a client reads narrowed and full lists
    // alike. Change both together.
    for (const CatalogRow& r : page.rows)
        out.push_back(json::object{{"zip_filename", r.zip},
                                   {"username", r.author},
                                   {"panelname", r.panel},
                                   {"gamename", r.game},
                                   {"gameversion", r.version},
                                   {"status", r.status},
                                   {"approvals", r.approvals},
                                   {"rejects", r.rejects}});
    WebReply reply = rawJson(json::serialize(out));
    reply.setHeader("X-Total-Count", std::to_string(page.total));
    return reply;
}

// With search members in the query string the list is built afresh by filteredList. Without them
// the text cached for the current catalog version is used, or built and cached when there is none.
WebReply runLive(Service& svc, Call& c) {
    CatalogQuery q;
    if (auto e = queryFromTarget(c.req.target, q))
        return std::move(*e);
    if (q.given)
        return filteredList(svc, {}, q);
    std::shared_ptr<const std::string> body;
    auto st = svc.store().transact(
        [&](soci::session& s) {
            // The version is read in the same transaction as the rows, and before them, so that
            // the text is cached under the version it was looked up by.
            long long version = 0;
            s << "SELECT version FROM catalog WHERE id = 1", soci::into(version);
            body = svc.cachedList(version);
            if (body)
                return;
            body = std::make_shared<const std::string>(
                listJson(s, "WHERE p.status = 'live'", nullptr));
            svc.cacheList(version, body);
        },
        false);
    if (!st)
        return storeFailure(st.error());
    // A large list is kept in an unlinked file of the data folder, so that it is sent from
    // there (with sendfile on plain connections) instead of being copied per request.
    if (!svc.config().dataDir.empty() && body->size() >= 64 * 1024) {
        std::string path = fmt::format("{}/.list-{}", svc.config().dataDir,
                                       randomText(12, "abcdefghijklmnopqrstuvwxyz"));
        // O_EXCL refuses a name that already exists, so no other file is overwritten. When the
        // open fails the list is just not kept, and this request is still answered from memory.
        int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0) {
            ::unlink(path.c_str());
            // The name is gone before the first byte is written, so a stop during the write leaves
            // no file behind. The descriptor alone keeps the data, and the space is freed when the
            // last one closes.
            writeAll(fd, *body);
            svc.keepFreshFile("list", std::make_shared<FileHandle>(fd), body->size(),
                              "application/json", std::chrono::seconds(1));
        }
    } else {
        svc.keepFresh("list", body, "application/json", std::chrono::seconds(1));
    }
    return rawJson(*body);
}

std::optional<WebReply> prepareList(Service&, Call& c) {
    std::string view;
    if (auto e = textMember(c, "view", view, true))
        return e;
    // runList treats whatever is not all, reviewing or live as personal, so a view let through
    // here by mistake would list the caller's own panels.
    if (view != "all" && view != "reviewing" && view != "personal" && view != "live")
        return detailReply(400, "view must be live, all, reviewing or personal");
    CatalogQuery q;
    // An empty result lets the call go on to runList; a reply ends it here.
    return queryFromBody(c, q);
}

WebReply runList(Service& svc, Call& c) {
    std::string view;
    // The results of this and of queryFromBody are dropped because prepareList has made the same
    // two calls and answered the bad bodies. A check removed there is not made up for here.
    textMember(c, "view", view, true);
    CatalogQuery q;
    queryFromBody(c, q);
    if (q.given)
        return filteredList(svc, {view, c.account->id}, q);
    std::string body;
    auto st = svc.store().transact(
        [&](soci::session& s) {
            // Only the last branch binds a value, the account's id; the other three have no
            // placeholder.
            if (view == "all")
                body = listJson(s, "", nullptr);
            else if (view == "reviewing")
                body = listJson(s, "WHERE p.status = 'reviewing'", nullptr);
            else if (view == "live")
                body = listJson(s, "WHERE p.status = 'live'", nullptr);
            else
                body = listJson(s, "WHERE p.owner_id = :o", &c.account->id);
        },
        false);
    if (!st)
        return storeFailure(st.error());
    return rawJson(body);
}

struct PanelRow {
    long long id = 0;
    // `name` is the zip's file name in its stored spelling, `sha` the zip's hash in hex, and an
    // empty `thumbType` means that the panel has no thumbnail.
    std::string name, sha, thumbType;
    long long size = 0;
};

// Reads one panel's key columns (and one more column, when named) by its zip name.
std::optional<PanelRow> findPanel(soci::session& s, std::string_view zip, std::string* extra,
                                  std::string_view extraColumn) {
    PanelRow p;
    // zip_key holds the lower-case name, so "Foo.ZIP" and "foo.zip" find the same row.
    std::string key = toLowerAscii(zip);
    std::string dummy;
    // `extraColumn` becomes part of the SQL text, so it must be a fixed column name and never come
    // from a request. Without one, '' is selected, which keeps six columns for the six targets
    // below; `dummy` takes the sixth when `extra` is null.
    std::string sql = fmt::format(
        "SELECT id, zip_filename, sha256, thumb_type, size, {} FROM panels WHERE zip_key = :k",
        extraColumn.empty() ? "''" : extraColumn);
    s << sql, soci::into(p.id), soci::into(p.name), soci::into(p.sha), soci::into(p.thumbType),
        soci::into(p.size), soci::into(extra ? *extra : dummy), soci::use(key);
    if (!s.got_data())
        return std::nullopt;
    return p;
}

WebReply noPanel() {
    return detailReply(404, "no such panel");
}

WebReply runConf(Service& svc, Call& c) {
    std::string conf, owner;
    std::optional<PanelRow> p;
    auto st = svc.store().transact(
        [&](soci::session& s) {
            // The conf and the author's name are read in one transaction, so that they belong
            // together.
            p = findPanel(s, c.segments[1], &conf, "conf");
            if (p)
                s << "SELECT a.name FROM panels p JOIN accounts a ON a.id = p.owner_id "
                     "WHERE p.id = :i",
                    soci::into(owner), soci::use(p->id);
        },
        false);
    if (!st)
        return storeFailure(st.error());
    if (!p)
        return noPanel();
    // The conf is stored as base64. Text that does not decode becomes an empty string, which
    // confForOwner cannot parse and hands back, so the body is then empty.
    auto bytes = base64Decode(conf);
    WebReply r;
    r.setHeader("Content-Type", "application/json");
    r.setHeader("X-Content-Type-Options", "nosniff");
    r.appendText(confForOwner(bytes ? *bytes : std::string(), owner));
    return r;
}

WebReply runThumbnail(Service& svc, Call& c) {
    std::optional<PanelRow> p;
    std::shared_ptr<const std::string> bytes;
    std::string encoded;
    auto st = svc.store().transact(
        [&](soci::session& s) {
            p = findPanel(s, c.segments[1], nullptr, "");
            if (!p || p->thumbType.empty())
                return;
            // Looked up before the thumb column is read, so a hit saves fetching and decoding the
            // image. The key joins id and hash, as "12:ab…" for panel 12, and must be built the
            // same way where the image is cached below.
            bytes = svc.cachedThumb(fmt::format("{}:{}", p->id, p->sha));
            if (!bytes)
                s << "SELECT thumb FROM panels WHERE id = :i", soci::into(encoded),
                    soci::use(p->id);
        },
        false);
    if (!st)
        return storeFailure(st.error());
    if (!p)
        return noPanel();
    // Tested after the transaction, where the same condition ended the lambda early and left
    // `bytes` null; without this test an empty image would be cached and sent.
    if (p->thumbType.empty())
        return detailReply(404, "this panel has no thumbnail");
    if (!bytes) {
        auto decoded = base64Decode(encoded);
        bytes = std::make_shared<const std::string>(decoded ? std::move(*decoded) : std::string());
        svc.cacheThumb(fmt::format("{}:{}", p->id, p->sha), bytes);
    }
    // The key must equal the one the thumbnail route makes in panelRoutes; both lower the name, so
    // requests in different letter case share one kept reply.
    svc.keepFresh("thumb:" + toLowerAscii(c.segments[1]), bytes, p->thumbType,
                  std::chrono::seconds(5));
    WebReply r;
    r.setHeader("Content-Type", p->thumbType);
    r.setHeader("ETag", thumbnailTag(p->sha));
    r.setHeader("X-Content-Type-Options", "nosniff");
    r.appendText(*bytes);
    return r;
}

// Assembles a stored zip from its chunks.
std::string readZip(soci::session& s, long long id) {
    std::string zip;
    // Chunks are joined by `seq`, since SQL promises no order without it. Each is a base64 text of
    // its own and is decoded alone, as padding may end any of them.
    soci::rowset<std::string> rows =
        (s.prepare << "SELECT data FROM panel_chunks WHERE panel_id = :p ORDER BY seq",
         soci::use(id));
    for (const std::string& chunk : rows) {
        auto bytes = base64Decode(chunk);
        // Throwing keeps a zip with a hole in it from being returned. An id without chunks gives
        // an empty string instead.
        if (!bytes)
            throw std::runtime_error("a stored panel chunk is damaged");
        zip += *bytes;
    }
    return zip;
}

std::string cacheDir(const Service& svc) {
    return svc.config().dataDir + "/cache";
}

// Lower-case digits only, so "AB…" fails. A string that passes has no slash or dot, which lets it
// be used as a file name in the cache folder.
bool isSha256Hex(std::string_view s) {
    return s.size() == 64 && s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// The zip as a file in this instance's download cache ("cache/<sha256>.zip" in the data
// folder). Stored zips never change, so a file named by its hash is never stale.
Result<FileHandle> cachedZipFile(Service& svc, const PanelRow& p) {
    std::string dir = cacheDir(svc);
    std::string path = fmt::format("{}/{}.zip", dir, p.sha);
    // O_NOFOLLOW makes the open fail if the name is a symbolic link.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd >= 0)
        return FileHandle(fd);
    ::mkdir(dir.c_str(), 0700);
    std::string zip;
    auto st = svc.store().transact([&](soci::session& s) { zip = readZip(s, p.id); }, false);
    if (!st)
        return fail(st.error());
    // Checked before anything is written, because later downloads open the file by its name and do
    // not hash it again.
    if (sha256Hex(zip) != p.sha)
        return fail("a stored panel zip does not match its hash");
    // The temporary file lies in the same folder, so that rename stays on one file system and
    // swaps it in whole. Its leading dot is how pruneZipCache knows it for a leftover.
    std::string tmp = fmt::format("{}/.{}.{}", dir, p.sha, randomText(8, "abcdefghijklmnop"));
    // The result of mkdir is not looked at, since the folder usually exists; one that could not be
    // made shows up as a failure here.
    int out = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (out < 0)
        return fail(fileError("open", tmp, errno));
    writeAll(out, zip);
    // The data is synced before the rename, so that the final name does not come to stand for a
    // half-written file after a crash. Two requests filling the cache at once each have their own
    // temporary file, and the later rename replaces the earlier file with equal bytes.
    bool ok = ::fsync(out) == 0;
    ::close(out);
    if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
        ::unlink(tmp.c_str());
        return fail(fileError("rename", tmp, errno));
    }
    // `out` was open for writing only, so the finished file is opened again for reading.
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return fail(fileError("open", path, errno));
    return FileHandle(fd);
}

WebReply runDownload(Service& svc, Call& c) {
    std::optional<PanelRow> p;
    auto st = svc.store().transact(
        [&](soci::session& s) { p = findPanel(s, c.segments[1], nullptr, ""); }, false);
    if (!st)
        return storeFailure(st.error());
    if (!p)
        return noPanel();
    countDownload(svc, p->id, c.req.peer);
    WebReply r;
    r.setHeader("Content-Type", "application/zip");
    r.setHeader("X-Content-Type-Options", "nosniff");
    r.setHeader("Content-Disposition", fmt::format("attachment; filename=\"{}\"", p->name));
    // Without a data folder there is no cache, and the whole zip is put together in memory for
    // each download.
    if (svc.config().dataDir.empty()) {
        std::string zip;
        auto rd = svc.store().transact([&](soci::session& s) { zip = readZip(s, p->id); }, false);
        if (!rd)
            return storeFailure(rd.error());
        r.appendText(zip);
        return r;
    }
    auto file = cachedZipFile(svc, *p);
    if (!file)
        return storeFailure(file.error());
    struct stat sb;
    // The cached file's length must be the size in the panel's row; this catches a file cut short
    // later without hashing it on each download.
    if (::fstat(file->get(), &sb) != 0 || sb.st_size != p->size)
        return storeFailure(makeError("a cached panel zip has the wrong size"));
    // The reply takes over the descriptor, which must stay open until the body is sent, after this
    // function has returned. The one piece spans the file from 0 to its size.
    r.file = std::move(*file);
    r.pieces.push_back({true, 0, static_cast<std::uint64_t>(sb.st_size)});
    return r;
}

}  // namespace

// Gives the conf with the owner's current name as its only "username". For owner "bo",
// {"UserName":"x","a":1} becomes {"a":1,"username":"bo"}. Text that is not a JSON object comes
// back unchanged.
std::string confForOwner(std::string_view conf, std::string_view owner) {
    boost::system::error_code ec;
    json::value doc = json::parse(conf, ec);
    if (ec || !doc.is_object())
        return std::string(conf);
    json::object& o = doc.as_object();
    // Conf members are read in any letter case, so every spelling of the name goes.
    for (auto it = o.begin(); it != o.end();) {
        // erase returns the place to look at next, into which it may have moved the last member.
        // Stepping on as well would skip that member.
        if (equalFoldAscii(it->key(), "username"))
            it = o.erase(it);
        else
            ++it;
    }
    o["username"] = owner;
    return json::serialize(doc);
}

// Call this after the panel's own row is deleted and committed, as the upload's finish does: a row
// still there is counted among `others` and keeps the file.
void dropCachedZip(Service& svc, std::string_view sha) {
    if (svc.config().dataDir.empty() || !isSha256Hex(sha))
        return;
    long long others = 0;
    std::string key(sha);
    auto st = svc.store().transact(
        [&](soci::session& s) {
            s << "SELECT COUNT(*) FROM panels WHERE sha256 = :h", soci::into(others),
                soci::use(key);
        },
        false);
    // Another panel may hold the same zip; when the database cannot say, the file stays
    // until the next start prunes it.
    if (!st || others > 0)
        return;
    // A download that already has the file open goes on reading it; only the name goes.
    std::string path = fmt::format("{}/{}.zip", cacheDir(svc), key);
    ::unlink(path.c_str());
}

void pruneZipCache(Service& svc) {
    if (svc.config().dataDir.empty())
        return;
    std::string dir = cacheDir(svc);
    std::error_code ec;
    if (!std::filesystem::is_directory(dir, ec))
        return;
    std::set<std::string> named;
    auto st = svc.store().transact(
        [&](soci::session& s) {
            // Starts from an empty set, so that a repeated run of the lambda would not mix in
            // hashes from an earlier one.
            named.clear();
            soci::rowset<std::string> rows = (s.prepare << "SELECT sha256 FROM panels");
            for (const std::string& h : rows)
                named.insert(h);
        },
        false);
    // Without the full set of hashes every cached zip would look unused, so nothing is removed.
    if (!st) {
        zolt::logf("download cache not pruned: {}", st.error().message);
        return;
    }
    int removed = 0;
    // The error_code forms do not throw; a folder that cannot be read further ends the loop, and
    // the rest waits for another run.
    for (auto it = std::filesystem::directory_iterator(dir, ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        std::string name = it->path().filename().string();
        // 68 is the 64 hex digits and the 4 characters of ".zip".
        bool cached = name.size() == 68 && name.ends_with(".zip") &&
                      isSha256Hex(std::string_view(name).substr(0, 64));
        // Dot files are the temporary files of writes that a stop interrupted.
        bool keep = cached && named.contains(name.substr(0, 64));
        // Two kinds are removed: zips whose hash no panel has, and dot files. Other names are left
        // alone. A dot file of a write still going on would be removed too, so this must not run
        // while downloads fill the cache.
        if (keep || (!cached && !name.starts_with(".")))
            continue;
        std::error_code rm;
        if (std::filesystem::remove(it->path(), rm))
            ++removed;
    }
    if (removed > 0)
        zolt::logf("download cache: removed {} files that no panel names", removed);
}

std::vector<Route> panelRoutes() {
    std::vector<Route> r;
    // A list narrowed by a query string is never kept.
    r.push_back({"GET", {"panels"}, false, false, false, nullptr, runLive, [](const Call& c) {
                     // "/panels" gives "list", the key runLive keeps its answer under;
                     // "/panels?q=a" gives "list?q=a", which finds nothing kept and so reaches
                     // runLive.
                     std::string_view t = c.req.target;
                     std::size_t at = t.find('?');
                     return at == std::string_view::npos ? std::string("list")
                                                         : "list" + std::string(t.substr(at));
                 }});
    r.push_back({"POST", {"panels", "list"}, true, true, false, prepareList, runList});
    r.push_back({"GET", {"panels", "*", "conf"}, false, false, false, nullptr, runConf});
    // The function at the end names the kept reply to look for. The conf and download routes have
    // none, so their run functions answer without one.
    r.push_back({"GET",
                 {"panels", "*", "thumbnail"},
                 false,
                 false,
                 false,
                 nullptr,
                 runThumbnail,
                 [](const Call& c) { return "thumb:" + toLowerAscii(c.segments[1]); }});
    r.push_back({"GET", {"panels", "*", "download"}, false, false, false, nullptr, runDownload});
    return r;
}

}  // namespace zolt::service
