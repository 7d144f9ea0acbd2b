#include "service/intake.h"

#include <fcntl.h>
#include <soci/soci.h>
#include <sys/stat.h>
#include <unistd.h>

#include <zip.h>

#include <algorithm>
#include <boost/json/parse.hpp>
#include <chrono>
#include <exception>
#include <filesystem>
#include <functional>
#include <future>
#include <set>
#include <vector>

#include "bundle/panel.h"
#include "bundle/zip.h"
#include "core/format.h"
#include "core/log.h"
#include "core/strings.h"
#include "macros/macros.h"
#include "service/codec.h"
#include "service/service.h"

namespace zolt::service {

namespace fs = std::filesystem;

// Reads the image's size from its header: PNG, GIF, JPEG and BMP, the formats an image
// reader recognises by their first bytes whatever the file is called.
std::optional<ImageSize> headerSize(std::string_view b) {
    auto u8 = [&](std::size_t i) {
        return static_cast<std::uint32_t>(static_cast<unsigned char>(b[i]));
    };
    auto be16 = [&](std::size_t i) { return u8(i) << 8 | u8(i + 1); };
    auto be32 = [&](std::size_t i) { return be16(i) << 16 | be16(i + 2); };
    auto le16 = [&](std::size_t i) { return u8(i) | u8(i + 1) << 8; };
    auto le32 = [&](std::size_t i) { return le16(i) | le16(i + 2) << 16; };
    if (b.size() >= 24 && b.starts_with("\x89PNG\r\n\x1a\n") && b.substr(12, 4) == "IHDR")
        return ImageSize{be32(16), be32(20)};
    if (b.size() >= 10 && (b.starts_with("GIF87a") || b.starts_with("GIF89a")))
        return ImageSize{le16(6), le16(8)};
    if (b.size() >= 26 && b.starts_with("BM")) {
        std::uint32_t h = le32(22);
        // A negative height is a top-down picture.
        return ImageSize{le32(18), h > 0x7fffffffu ? 0u - h : h};
    }
    if (b.size() >= 4 && u8(0) == 0xFF && u8(1) == 0xD8) {
        // The frame header (SOF0 to SOF15, bar DHT, JPG and DAC) holds the size.
        std::size_t i = 2;
        while (i + 4 <= b.size()) {
            if (u8(i) != 0xFF)
                return std::nullopt;
            std::uint32_t marker = u8(i + 1);
            if (marker == 0xFF) {
                ++i;  // fill byte
                continue;
            }
            if (marker == 0xD8 || marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {
                i += 2;
                continue;
            }
            std::uint32_t length = be16(i + 2);
            if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 &&
                marker != 0xCC) {
                if (i + 9 > b.size())
                    return std::nullopt;
                return ImageSize{be16(i + 7), be16(i + 5)};
            }
            if (length < 2)
                return std::nullopt;
            i += 2 + length;
        }
    }
    return std::nullopt;
}

namespace {

constexpr std::size_t maxThumbBytes = 4 * 1024 * 1024;

// Refusals name the file only: the uploader has no business with the service's folders.
Result<std::string> readFile(const std::string& path, std::size_t cap) {
    bool tooLarge = false;
    auto text = readSmallFile(path, cap, tooLarge);
    // Only the size refusal is worded here; other failures are returned as readSmallFile gave
    // them.
    if (!text && tooLarge)
        return failf("{} is larger than {} bytes", fs::path(path).filename().string(), cap);
    return text;
}

// A string member of the conf (any case of its name), else "".
std::string confText(const boost::json::object& conf, std::string_view key) {
    // A member with the right name but a value that is not a string is passed over, and the search
    // goes on.
    for (const auto& m : conf)
        if (equalFold(m.key(), key) && m.value().is_string())
            return std::string(trimUnicodeSpace(m.value().get_string()));
    return {};
}

}  // namespace

Result<std::uint64_t> zipEntryCount(std::string_view zip) {
    zip_error_t err;
    zip_error_init(&err);
    zip_source_t* src = zip_source_buffer_create(zip.data(), zip.size(), 0, &err);
    if (!src) {
        zip_error_fini(&err);
        return fail("panel zip could not be opened");
    }
    ::zip* za = zip_open_from_source(src, ZIP_RDONLY, &err);
    if (!za) {
        zip_source_free(src);
        std::string why = zip_error_strerror(&err);
        zip_error_fini(&err);
        return failf("panel zip could not be opened: {}", why);
    }
    zip_int64_t n = zip_get_num_entries(za, 0);
    zip_discard(za);
    zip_error_fini(&err);
    return n < 0 ? 0 : static_cast<std::uint64_t>(n);
}

namespace {

Result<PanelFacts> check(const std::string& tmp, std::string_view zip, std::uint64_t budget,
                         const std::string& zipFile) {
    auto entries = zipEntryCount(zip);
    if (!entries)
        return fail(entries.error());
    if (*entries > maxPanelEntries)
        return failf("panel zip has {} entries; at most {} are allowed", *entries, maxPanelEntries);
    std::string zipPath = zipFile;
    if (zipPath.empty()) {
        zipPath = tmp + "/upload.zip";
        if (auto s = writeWholeFile(zipPath, zip, 0600, true); !s)
            return fail(s.error());
    }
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
            if (auto size = headerSize(*bytes);
                size && (size->width > maxThumbSide || size->height > maxThumbSide))
                return failf("thumbnail: {} is {} x {} pixels; at most {} x {} are allowed", name,
                             size->width, size->height, maxThumbSide, maxThumbSide);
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

namespace {

Result<std::string> makeCheckFolder(const std::string& folder) {
    if (folder.empty())
        return makeTempDir();
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        return fail(fileError("mkdir", folder, errno));
    std::string tmpl = folder + "/" + std::string(tempDirPrefix) + "XXXXXX";
    if (!::mkdtemp(tmpl.data()))
        return fail(fileError("mkdir", tmpl, errno));
    return tmpl;
}

}  // namespace

void sweepUnpackFolder(const std::string& folder, std::int64_t age) {
    if (folder.empty())
        return;
    std::error_code ec;
    const auto old = fs::file_time_type::clock::now() - std::chrono::seconds(age);
    std::vector<std::string> gone;
    for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
        std::error_code tec;
        std::string name = it->path().filename().string();
        if (!name.starts_with(tempDirPrefix) || !it->is_directory(tec) || tec)
            continue;
        auto when = it->last_write_time(tec);
        if (!tec && when <= old)
            gone.push_back(it->path().string());
    }
    for (const std::string& path : gone)
        removeTempDir(path, 1);
}

Result<PanelFacts> checkPanelZip(std::string_view zip, std::uint64_t unpackBudget,
                                 const std::string& folder, const std::string& zipFile) {
    auto tmp = makeCheckFolder(folder);
    if (!tmp) {
        // The service's own failure: its folders are not the uploader's business.
        logf("unpacking a panel zip: {}", tmp.error().message);
        return fail("the service could not unpack the zip");
    }
    Result<PanelFacts> out = fail("panel zip could not be opened");
    try {
        out = check(*tmp, zip, unpackBudget, zipFile);
    } catch (const std::exception& e) {
        out = fail(e.what());
    }
    removeTempDir(*tmp, 1);
    if (!out) {
        // Refusals name the file only: the uploader has no business with the service's
        // folders.
        std::string m = out.error().message;
        // A zip unpacked from where it lies is named as the copy would be.
        if (!zipFile.empty())
            for (std::size_t at; (at = m.find(zipFile)) != std::string::npos;)
                m.replace(at, zipFile.size(), "upload.zip");
        for (const std::string& prefix : {*tmp + "/panel/", *tmp + "/", *tmp})
            for (std::size_t at; (at = m.find(prefix)) != std::string::npos;)
                m.erase(at, prefix.size());
        out = fail(std::move(m));
    }
    return out;
}

// Makes a short plain name from an uploaded file name. "My Panel (2).zip" becomes "My-Panel-2-":
// the space and the bracket after "Panel" share one dash.
std::string zipBaseName(std::string_view filename) {
    std::string_view stem = filename;
    std::size_t slash = stem.find_last_of("/\\");
    if (slash != std::string_view::npos)
        stem = stem.substr(slash + 1);
    // The length test comes first because size() - 4 would wrap round for a shorter name.
    if (stem.size() >= 4 && equalFoldAscii(stem.substr(stem.size() - 4), ".zip"))
        stem.remove_suffix(4);
    std::string out;
    for (char c : stem) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '.' || c == '_' || c == '-';
        char put = ok ? c : '-';
        // Dashes from the name itself and replaced characters follow the same rule, so a run of
        // either leaves one dash.
        if (put == '-' && !out.empty() && out.back() == '-')
            continue;
        out += put;
        if (out.size() >= 60)
            break;
    }
    // Done after the cut at 60, so the result may be shorter. A name such as "..." loses
    // everything and becomes "panel".
    while (!out.empty() && (out.front() == '.' || out.front() == '-'))
        out.erase(out.begin());
    if (out.empty())
        out = "panel";
    return out;
}

std::size_t panelChunkCount(std::uint64_t size) {
    return std::max<std::size_t>(1, (size + panelChunkBytes - 1) / panelChunkBytes);
}

void encodeZip(std::string_view zip, EncodedZip& out,
               const std::function<void(std::size_t)>& chunkReady) {
    out.size = zip.size();
    // A large zip's digest is made beside its chunks.
    std::future<std::string> digest;
    if (zip.size() >= 4 * panelChunkBytes)
        digest = std::async(std::launch::async, [zip] { return sha256Hex(zip); });
    else
        out.sha256 = sha256Hex(zip);
    const std::size_t chunks = panelChunkCount(zip.size());
    if (out.chunks.size() != chunks)
        out.chunks.resize(chunks);
    auto encode = [&](std::size_t from, std::size_t step) {
        for (std::size_t i = from; i < chunks; i += step) {
            out.chunks[i] = base64Encode(
                zip.substr(std::min(zip.size(), i * panelChunkBytes), panelChunkBytes));
            if (chunkReady)
                chunkReady(i);
        }
    };
    // The chunks of a large zip are encoded by a few threads at once.
    const std::size_t helpers = std::min<std::size_t>(3, chunks / 4);
    std::vector<std::future<void>> others;
    for (std::size_t h = 1; h <= helpers; ++h)
        others.push_back(std::async(std::launch::async, encode, h, helpers + 1));
    encode(0, helpers + 1);
    for (auto& f : others)
        f.get();
    if (digest.valid())
        out.sha256 = digest.get();
}

EncodedZip encodeZip(std::string_view zip) {
    EncodedZip out;
    encodeZip(zip, out, {});
    return out;
}

std::string storePanel(soci::session& s, const PanelFacts& facts, std::string_view zip,
                       std::int64_t owner, std::string_view filename, bool live, std::int64_t now) {
    return storePanel(s, facts, encodeZip(zip), owner, filename, live, now);
}

std::string storePanelRow(soci::session& s, const PanelFacts& facts, const EncodedZip& zip,
                          std::int64_t& id, std::int64_t owner, std::string_view filename,
                          bool live, std::int64_t now) {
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
    // The row's id is the database's choice (`id` 0), or the one its chunks already name.
    const std::string columns =
        "zip_filename, zip_key, owner_id, panelname, gamename, gameversion, status, conf, "
        "thumb_type, thumb, thumb_size, size, sha256, created, author";
    const std::string values =
        ":z, :k, :o, :p, :g, :v, :s, :c, :tt, :t, :ts, :sz, :h, :cr, "
        "(SELECT a.name FROM accounts a WHERE a.id = :o2)";
    long long chosen = id, made = 0;
    if (chosen > 0)
        s << "INSERT INTO panels (id, " + columns + ") VALUES (:id, " + values + ") RETURNING id",
            soci::use(chosen), soci::use(name), soci::use(key), soci::use(ownerId),
            soci::use(facts.panelname), soci::use(facts.gamename), soci::use(facts.gameversion),
            soci::use(status), soci::use(conf), soci::use(facts.thumbType), soci::use(thumb),
            soci::use(thumbSize), soci::use(size), soci::use(zip.sha256), soci::use(created),
            soci::use(ownerId), soci::into(made);
    else
        s << "INSERT INTO panels (" + columns + ") VALUES (" + values + ") RETURNING id",
            soci::use(name), soci::use(key), soci::use(ownerId), soci::use(facts.panelname),
            soci::use(facts.gamename), soci::use(facts.gameversion), soci::use(status),
            soci::use(conf), soci::use(facts.thumbType), soci::use(thumb), soci::use(thumbSize),
            soci::use(size), soci::use(zip.sha256), soci::use(created), soci::use(ownerId),
            soci::into(made);
    id = made;
    return name;
}

void storePanelChunk(soci::session& s, std::int64_t id, std::size_t seq, const std::string& data) {
    long long panel = id, sq = static_cast<long long>(seq);
    s << "INSERT INTO panel_chunks (panel_id, seq, data) VALUES (:p, :s, :d)", soci::use(panel),
        soci::use(sq), soci::use(data);
}

void storePanelChunks(soci::session& s, std::int64_t id, const EncodedZip& zip) {
    for (std::size_t seq = 0; seq < zip.chunks.size(); ++seq)
        storePanelChunk(s, id, seq, zip.chunks[seq]);
}

std::string storePanel(soci::session& s, const PanelFacts& facts, const EncodedZip& zip,
                       std::int64_t owner, std::string_view filename, bool live, std::int64_t now) {
    std::int64_t id = 0;
    std::string name = storePanelRow(s, facts, zip, id, owner, filename, live, now);
    storePanelChunks(s, id, zip);
    touchCatalog(s);
    return name;
}

}  // namespace zolt::service
