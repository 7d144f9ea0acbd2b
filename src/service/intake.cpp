#include "service/intake.h"

#include <fcntl.h>
#include <soci/soci.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <exception>
#include <filesystem>
#include <set>

#include "bundle/panel.h"
#include "bundle/zip.h"
#include "core/format.h"
#include "core/strings.h"
#include "macros/macros.h"
#include "service/codec.h"
#include "service/service.h"

namespace zolt::service {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t maxThumbBytes = 4 * 1024 * 1024;

// Refusals name the file only: the uploader has no business with the service's folders.
Result<std::string> readFile(const std::string& path, std::size_t cap) {
    bool tooLarge = false;
    auto text = readSmallFile(path, cap, tooLarge);
    if (!text && tooLarge)
        return failf("{} is larger than {} bytes", fs::path(path).filename().string(), cap);
    return text;
}

// A string member of the conf (any case of its name), else "".
std::string confText(const boost::json::object& conf, std::string_view key) {
    for (const auto& m : conf)
        if (equalFold(m.key(), key) && m.value().is_string())
            return std::string(trimUnicodeSpace(m.value().get_string()));
    return {};
}

Result<PanelFacts> check(const std::string& tmp, std::string_view zip, std::uint64_t budget) {
    std::string zipPath = tmp + "/upload.zip";
    if (auto s = writeWholeFile(zipPath, zip, 0600, true); !s)
        return fail(s.error());
    std::string dest = tmp + "/panel";
    if (::mkdir(dest.c_str(), 0700) != 0)
        return fail(fileError("mkdir", dest, errno));
    if (auto s = unzip(zipPath, dest, budget); !s)
        return fail(s.error());
    auto root = singleRootDir(dest);
    if (!root)
        return fail(root.error());
    auto conf = readPanelConf(*root);
    if (!conf)
        return fail(conf.error());
    if (auto index = matchHTMLName(*root, conf->htmlName); !index)
        return fail(index.error());
    auto macroPath = conf->macroName.empty() ? macroJSON(*root)
                                             : matchBaseFile(*root, conf->macroName, "macroname");
    if (!macroPath)
        return fail(macroPath.error());
    if (auto app = LoadFile(*macroPath); !app)
        return fail(app.error());

    PanelFacts facts;
    int thumbRank = 99;  // png before jpg before gif when a zip has several
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(*root, ec)) {
        std::error_code sec;
        if (entry.symlink_status(sec).type() != fs::file_type::regular)
            continue;
        std::string name = entry.path().filename().string();
        std::string ext = toLowerAscii(entry.path().extension().string());
        if (ext == ".conf") {
            auto text = readFile(entry.path().string(), 1 << 20);
            if (!text)
                return fail(text.error());
            facts.conf = std::move(*text);
        }
        std::string lower = toLowerAscii(name);
        int rank = lower == "thumbnail.png"   ? 0
                   : lower == "thumbnail.jpg" ? 1
                   : lower == "thumbnail.gif" ? 2
                                              : 99;
        static const char* const types[] = {"image/png", "image/jpeg", "image/gif"};
        if (rank < thumbRank) {
            thumbRank = rank;
            std::string type = types[rank];
            auto bytes = readFile(entry.path().string(), maxThumbBytes);
            if (!bytes)
                return fail(wrap(bytes.error(), "thumbnail: "));
            facts.thumb = std::move(*bytes);
            facts.thumbType = type;
        }
    }
    boost::system::error_code jec;
    boost::json::value doc = boost::json::parse(facts.conf, jec);
    if (!jec && doc.is_object()) {
        facts.panelname = confText(doc.as_object(), "panelname");
        facts.gamename = confText(doc.as_object(), "gamename");
        facts.gameversion = confText(doc.as_object(), "gameversion");
    }
    return facts;
}

}  // namespace

Result<PanelFacts> checkPanelZip(std::string_view zip, std::uint64_t unpackBudget) {
    auto tmp = makeTempDir();
    if (!tmp)
        return fail(tmp.error());
    Result<PanelFacts> out = fail("panel zip could not be opened");
    try {
        out = check(*tmp, zip, unpackBudget);
    } catch (const std::exception& e) {
        out = fail(e.what());
    }
    removeTempDir(*tmp, 1);
    return out;
}

std::string zipBaseName(std::string_view filename) {
    std::string_view stem = filename;
    std::size_t slash = stem.find_last_of("/\\");
    if (slash != std::string_view::npos)
        stem = stem.substr(slash + 1);
    if (stem.size() >= 4 && equalFoldAscii(stem.substr(stem.size() - 4), ".zip"))
        stem.remove_suffix(4);
    std::string out;
    for (char c : stem) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '.' || c == '_' || c == '-';
        char put = ok ? c : '-';
        if (put == '-' && !out.empty() && out.back() == '-')
            continue;
        out += put;
        if (out.size() >= 60)
            break;
    }
    while (!out.empty() && (out.front() == '.' || out.front() == '-'))
        out.erase(out.begin());
    if (out.empty())
        out = "panel";
    return out;
}

EncodedZip encodeZip(std::string_view zip) {
    EncodedZip out;
    out.size = zip.size();
    out.sha256 = sha256Hex(zip);
    for (std::size_t at = 0; at < zip.size() || out.chunks.empty(); at += panelChunkBytes) {
        out.chunks.push_back(base64Encode(zip.substr(at, panelChunkBytes)));
        if (at + panelChunkBytes >= zip.size())
            break;
    }
    return out;
}

std::string storePanel(soci::session& s, const PanelFacts& facts, std::string_view zip,
                       std::int64_t owner, std::string_view filename, bool live, std::int64_t now) {
    return storePanel(s, facts, encodeZip(zip), owner, filename, live, now);
}

std::string storePanel(soci::session& s, const PanelFacts& facts, const EncodedZip& zip,
                       std::int64_t owner, std::string_view filename, bool live, std::int64_t now) {
    std::string base = zipBaseName(filename);
    // The names already taken by this base ("base.zip", "base-2.zip", ...), in one query.
    std::string baseKey = toLowerAscii(base);
    std::string pattern;
    for (char ch : baseKey) {
        if (ch == '_' || ch == '%' || ch == '\\')
            pattern += '\\';
        pattern += ch;
    }
    pattern += "-%.zip";
    std::string exact = baseKey + ".zip";
    std::set<std::string> taken;
    soci::rowset<std::string> rows =
        (s.prepare
             << "SELECT zip_key FROM panels WHERE zip_key = :e OR zip_key LIKE :p ESCAPE '\\'",
         soci::use(exact), soci::use(pattern));
    for (const std::string& k : rows)
        taken.insert(k);
    std::string name;
    for (int n = 1;; ++n) {
        name = n == 1 ? base + ".zip" : fmt::format("{}-{}.zip", base, n);
        if (!taken.contains(toLowerAscii(name)))
            break;
    }
    std::string key = toLowerAscii(name);
    std::string status = live ? "live" : "reviewing";
    std::string conf = base64Encode(facts.conf);
    std::string thumb = base64Encode(facts.thumb);
    long long size = static_cast<long long>(zip.size);
    long long created = now;
    long long ownerId = owner;
    long long thumbSize = static_cast<long long>(facts.thumb.size());
    long long id = 0;
    s << "INSERT INTO panels (zip_filename, zip_key, owner_id, panelname, gamename, gameversion, "
         "status, conf, thumb_type, thumb, thumb_size, size, sha256, created, author) VALUES "
         "(:z, :k, :o, :p, :g, :v, :s, :c, :tt, :t, :ts, :sz, :h, :cr, "
         "(SELECT a.name FROM accounts a WHERE a.id = :o2)) RETURNING id",
        soci::use(name), soci::use(key), soci::use(ownerId), soci::use(facts.panelname),
        soci::use(facts.gamename), soci::use(facts.gameversion), soci::use(status), soci::use(conf),
        soci::use(facts.thumbType), soci::use(thumb), soci::use(thumbSize), soci::use(size),
        soci::use(zip.sha256), soci::use(created), soci::use(ownerId), soci::into(id);
    for (std::size_t seq = 0; seq < zip.chunks.size(); ++seq) {
        long long sq = static_cast<long long>(seq);
        s << "INSERT INTO panel_chunks (panel_id, seq, data) VALUES (:p, :s, :d)", soci::use(id),
            soci::use(sq), soci::use(zip.chunks[seq]);
    }
    touchCatalog(s);
    return name;
}

}  // namespace zolt::service
