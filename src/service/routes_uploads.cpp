// Uploads in parts: the first part opens an upload and names it, later parts follow in
// order, and the last one has the zip checked and stored for review.

#include <fcntl.h>
#include <soci/soci.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json/object.hpp>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <future>
#include <stdexcept>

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

constexpr std::size_t uploadIdLength = 32;
constexpr std::string_view uploadIdAlphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::int64_t maxParts = 10'000'000;

struct Part {
    std::string filename, uploadId, data;
    std::string replaces;  // the author's panel that this upload is a new version of
    std::int64_t part = 0, parts = 0;
};

bool validUploadId(std::string_view id) {
    return id.size() == uploadIdLength &&
           id.find_first_not_of(uploadIdAlphabet) == std::string_view::npos;
}

// On SQLite the parts of an unfinished upload are appended to a spool file of their own,
// beside the database file (so whatever shares the database shares them), and the database
// keeps only the upload's row: a part costs one small write instead of a row of its data.
// On PostgreSQL, where instances share nothing but the database, each part is a row of
// upload_parts. Either way a part's write commits with the row that counts it, and a part
// that is sent again after a failure overwrites what the failed attempt left.
class Spool {
  public:
    explicit Spool(Service& svc)
        : dir_(svc.store().sqlitePath().empty() ? "" : svc.store().sqlitePath() + "-uploads") {}
    bool on() const { return !dir_.empty(); }
    std::string path(std::string_view id) const { return dir_ + "/" + std::string(id); }

    // Writes `bytes` at `offset`; false when the file of an existing upload is gone. Throws
    // on a failed write, which rolls the part back.
    bool write(std::string_view id, std::uint64_t offset, std::string_view bytes,
               bool create) const {
        if (create && ::mkdir(dir_.c_str(), 0700) != 0 && errno != EEXIST)
            throw std::runtime_error(
                fmt::format("upload spool {}: {}", dir_, std::strerror(errno)));
        std::string file = path(id);
        int fd =
            ::open(file.c_str(), O_WRONLY | O_CLOEXEC | (create ? O_CREAT | O_TRUNC : 0), 0600);
        if (fd < 0) {
            if (!create && errno == ENOENT)
                return false;
            throw std::runtime_error(
                fmt::format("upload spool {}: {}", file, std::strerror(errno)));
        }
        std::size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = ::pwrite(fd, bytes.data() + done, bytes.size() - done,
                                 static_cast<off_t>(offset + done));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                int err = n < 0 ? errno : ENOSPC;
                ::close(fd);
                throw std::runtime_error(
                    fmt::format("upload spool {}: {}", file, std::strerror(err)));
            }
            done += static_cast<std::size_t>(n);
        }
        ::close(fd);
        return true;
    }

    // The first `size` bytes; nullopt when the file is missing or shorter.
    std::optional<std::string> read(std::string_view id, std::uint64_t size) const {
        std::string file = path(id);
        int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return std::nullopt;
        std::string out;
        std::size_t done = 0;
        // Read straight into the string, without first filling it with zeros.
        out.resize_and_overwrite(size, [&](char* buf, std::size_t n) {
            while (done < n) {
                ssize_t got = ::pread(fd, buf + done, n - done, static_cast<off_t>(done));
                if (got < 0 && errno == EINTR)
                    continue;
                if (got <= 0)
                    break;
                done += static_cast<std::size_t>(got);
            }
            return done;
        });
        ::close(fd);
        if (done != size)
            return std::nullopt;
        return out;
    }

    void remove(std::string_view id) const {
        if (on() && validUploadId(id))
            ::unlink(path(id).c_str());
    }

  private:
    std::string dir_;
};

// The common case of a later part in one statement: the part that is due, of an upload of
// this account with these members, alive, within the size limit and within what the
// account's unfinished uploads may hold. Gives the upload's size before this part.
struct NextPart {
    long long size = 0, expires = 0, account = 0, parts = 0, part = 0, cutoff = 0, maxZip = 0,
              spool = 0;
    std::string id, filename;
    long long have = 0;
    soci::indicator got = soci::i_null;
    soci::statement st;
    explicit NextPart(soci::session& s)
        : st((s.prepare
                  << "UPDATE uploads SET next_part = next_part + 1, size = size + :b, expires = :e "
                     "WHERE id = :i AND account_id = :a AND filename = :f AND parts = :p AND "
                     "next_part = :n AND expires > :t AND size + :b2 <= :m AND "
                     "(SELECT SUM(o.size) FROM uploads o WHERE o.account_id = :a2 AND "
                     "o.expires > :t2) + :b4 <= :sp RETURNING size - :b3",
              soci::use(size), soci::use(expires), soci::use(id), soci::use(account),
              soci::use(filename), soci::use(parts), soci::use(part), soci::use(cutoff),
              soci::use(size), soci::use(maxZip), soci::use(account), soci::use(cutoff),
              soci::use(size), soci::use(spool), soci::use(size), soci::into(have, got))) {}
};

std::optional<WebReply> readPart(const Call& c, Part& p) {
    if (auto e = textMember(c, "filename", p.filename, true))
        return e;
    if (auto e = textMember(c, "upload_id", p.uploadId, false))
        return e;
    if (auto e = intMember(c, "part", p.part))
        return e;
    if (auto e = intMember(c, "parts", p.parts))
        return e;
    if (auto e = textMember(c, "data", p.data, true))
        return e;
    if (auto e = textMember(c, "replaces", p.replaces, false))
        return e;
    return std::nullopt;
}

std::optional<WebReply> preparePart(Service& svc, Call& c) {
    Part p;
    if (auto e = readPart(c, p))
        return e;
    std::string_view name = p.filename;
    if (trimSpace(name).empty() || name.size() > 255)
        return detailReply(400, "\"filename\" must be a file name of 1 to 255 bytes");
    if (name.find_first_of("/\\") != std::string_view::npos)
        return detailReply(400, "\"filename\" must not contain a folder");
    if (name.size() < 4 || !equalFoldAscii(name.substr(name.size() - 4), ".zip"))
        return detailReply(400, "\"filename\" must end in .zip");
    if (std::string_view stem = trimSpace(name.substr(0, name.size() - 4));
        stem.empty() || stem == "." || stem == "..")
        return detailReply(400, "\"filename\" must name the panel before .zip");
    if (p.parts < 1 || p.parts > maxParts)
        return detailReply(400, fmt::format("\"parts\" must be from 1 to {}", maxParts));
    if (p.part < 0 || p.part >= p.parts)
        return detailReply(400, "\"part\" must be from 0 to \"parts\" - 1");
    if (p.uploadId.empty() && p.part != 0)
        return detailReply(400, "\"upload_id\" is missing; only part 0 opens an upload");
    if (!p.uploadId.empty() && !validUploadId(p.uploadId))
        return detailReply(404, "no such upload, or it has expired");
    // Decoded once, here; the run stage uses the bytes.
    c.bytes.clear();
    if (!base64DecodeInto(p.data, c.bytes))
        return detailReply(400, "\"data\" is not standard base64");
    if (c.bytes.size() > svc.config().maxZip)
        return detailReply(413,
                           fmt::format("panel zip is larger than {} bytes", svc.config().maxZip));
    return std::nullopt;
}

// Links the new panel `name` to the author's panel `target`. A live target stays live
// until the new version is promoted; a target still in review is replaced at once, the new
// version taking its name and download count (`replacedSha` then names the old zip). Gives
// the target's name, or "" when it is gone or no longer the author's.
std::string newVersion(soci::session& s, std::int64_t owner, const std::string& name,
                       const std::string& target, std::string& replacedSha) {
    long long oldId = 0, oldOwner = 0, downloads = 0, newId = 0;
    std::string oldName, oldKey, status, sha;
    std::string key = toLowerAscii(target);
    s << "SELECT id, owner_id, zip_filename, zip_key, status, downloads, sha256 FROM panels "
         "WHERE zip_key = :k",
        soci::into(oldId), soci::into(oldOwner), soci::into(oldName), soci::into(oldKey),
        soci::into(status), soci::into(downloads), soci::into(sha), soci::use(key);
    if (!s.got_data() || oldOwner != owner)
        return "";
    std::string newKey = toLowerAscii(name);
    s << "SELECT id FROM panels WHERE zip_key = :k", soci::into(newId), soci::use(newKey);
    if (status == "live") {
        s << "UPDATE panels SET replaces = NULL WHERE replaces = :o", soci::use(oldId);
        s << "UPDATE panels SET replaces = :o WHERE id = :n", soci::use(oldId), soci::use(newId);
        return oldName;
    }
    removePanel(s, oldId);
    s << "UPDATE panels SET zip_filename = :z, zip_key = :k, downloads = :d WHERE id = :n",
        soci::use(oldName), soci::use(oldKey), soci::use(downloads), soci::use(newId);
    replacedSha = sha;
    return oldName;
}

// The account's unfinished uploads (alive ones) and the bytes they hold.
struct OpenUploads {
    long long count = 0, bytes = 0;
};
OpenUploads openUploads(soci::session& s, std::int64_t account, std::int64_t now) {
    OpenUploads o;
    long long a = account, t = now;
    s << "SELECT COUNT(*), COALESCE(SUM(size), 0) FROM uploads WHERE account_id = :a AND "
         "expires > :t",
        soci::into(o.count), soci::into(o.bytes), soci::use(a), soci::use(t);
    return o;
}

long long storedPanels(soci::session& s, std::int64_t account) {
    long long n = 0, a = account;
    s << "SELECT COUNT(*) FROM panels WHERE owner_id = :a", soci::into(n), soci::use(a);
    return n;
}

WebReply tooManyPanels(const Service& svc) {
    return detailReply(429, fmt::format("this account already has {} panels in the catalog, the "
                                        "most one account may have",
                                        svc.config().maxPanels));
}

WebReply spoolFull(const Service& svc) {
    return detailReply(413, fmt::format("this account's unfinished uploads would hold more than "
                                        "{} bytes; finish them or wait an hour",
                                        svc.spoolLimit()));
}

// Checks the whole zip (the stored parts and the last one, which is not stored) and stores
// it, ending the upload, in one transaction: until that commits, the upload stays as it was
// before its last part, so the last part may be sent again after any failure (or a kill)
// and the finish runs again. `have`: the bytes stored before the last part.
WebReply finish(Service& svc, const Call& c, const std::string& uploadId, bool stored,
                const Part& p, std::uint64_t have, std::string_view last) {
    const Spool spool(svc);
    std::string zip;
    if (!stored) {
        zip = last;
    } else if (spool.on()) {
        // The last part was written to the file, past the counted size.
        auto bytes = spool.read(uploadId, have + last.size());
        if (!bytes)
            return detailReply(404, "no such upload, or it has expired");
        zip = std::move(*bytes);
    } else {
        auto rd =
            svc.store().transact(
                [&](soci::session& s) {
                    zip.clear();
                    zip.reserve(have + last.size());
                    soci::rowset<std::string> rows =
                        (s.prepare
                             << "SELECT data FROM upload_parts WHERE upload_id = :u ORDER BY part",
                         soci::use(uploadId));
                    for (const std::string& d : rows)
                        if (!base64DecodeInto(d, zip))
                            throw std::runtime_error("a stored upload part is damaged");
                },
                false);
        if (!rd)
            return storeFailure(rd.error());
        if (zip.size() != have)
            return detailReply(409, "the upload changed meanwhile; send the part again");
        zip.append(last);
    }
    std::uint64_t budget = std::min<std::uint64_t>(
        zipSizeBudget, std::max<std::uint64_t>(256ULL << 20, 8 * svc.config().maxZip));
    // The zip is encoded for storing while it is checked, unless a look at its directory
    // already refuses it.
    Result<PanelFacts> facts = fail("panel zip could not be opened");
    EncodedZip encoded;
    if (auto n = zipEntryCount(zip); n && *n > maxPanelEntries) {
        facts = checkPanelZip(zip, budget, svc.unpackFolder());
    } else {
        auto encoding = std::async(std::launch::async, [&zip] { return encodeZip(zip); });
        facts = checkPanelZip(zip, budget, svc.unpackFolder());
        encoded = encoding.get();
    }
    std::optional<WebReply> reply;
    std::string replacedSha;
    bool ended = false;  // the upload's row is gone (with this transaction)
    auto st = svc.store().transact([&](soci::session& s) {
        reply.reset();
        ended = false;
        replacedSha.clear();
        // The author's panel this is a new version of: named by the first part.
        std::string replaces = p.replaces;
        if (stored) {
            // Only the request that ends the upload goes on: it is as it was before the last
            // part.
            std::string gone;
            soci::indicator ind = soci::i_null;
            long long next = p.part, size = static_cast<long long>(have);
            s << "DELETE FROM uploads WHERE id = :u AND next_part = :n AND size = :s RETURNING "
                 "id, replaces",
                soci::use(uploadId), soci::use(next), soci::use(size), soci::into(gone, ind),
                soci::into(replaces);
            if (!s.got_data() || ind != soci::i_ok) {
                reply = detailReply(404, "no such upload, or it has expired");
                return;
            }
            ended = true;
        }
        if (!facts) {
            reply = detailReply(422, "panel zip was refused: " + facts.error().message);
            return;
        }
        if (storedPanels(s, c.account->id) >= svc.config().maxPanels) {
            reply = tooManyPanels(svc);
            return;
        }
        std::string name =
            storePanel(s, *facts, encoded, c.account->id, p.filename, false, svc.now());
        json::object answer{{"fileid", name}, {"upload_id", uploadId}, {"status", "reviewing"}};
        if (!replaces.empty()) {
            std::string was = newVersion(s, c.account->id, name, replaces, replacedSha);
            if (!was.empty()) {
                answer["replaces"] = was;
                if (!replacedSha.empty()) {
                    // A version still in review was replaced at once, under its name.
                    answer["fileid"] = was;
                    name = was;
                }
            }
        }
        reply = jsonReply(200, answer);
        logf("panel {} uploaded by {} ({} bytes)", name, c.account->name, zip.size());
    });
    if (!st)
        return storeFailure(st.error());  // the upload is kept: the last part may come again
    if (ended)
        spool.remove(uploadId);
    if (!replacedSha.empty())
        dropCachedZip(svc, replacedSha);
    return std::move(*reply);
}

// Why a later part was not taken; drops the upload where the refusal ends it.
WebReply refusePart(Service& svc, soci::session& s, const Call& c, const Part& p,
                    const std::string& uploadId, long long size, std::int64_t now,
                    std::vector<std::string>& dropped) {
    long long account = 0, parts = 0, next = 0, have = 0, until = 0;
    std::string filename;
    s << "SELECT account_id, filename, parts, next_part, size, expires FROM uploads "
         "WHERE id = :i",
        soci::into(account), soci::into(filename), soci::into(parts), soci::into(next),
        soci::into(have), soci::into(until), soci::use(uploadId);
    bool found = s.got_data();
    if (found && until <= now) {
        s << "DELETE FROM uploads WHERE id = :i", soci::use(uploadId);
        dropped.push_back(uploadId);
        found = false;
    }
    if (!found || account != c.account->id)
        return detailReply(404, "no such upload, or it has expired");
    if (filename != p.filename || parts != p.parts)
        return detailReply(400,
                           "\"parts\" and \"filename\" must be those of the upload's first part");
    if (p.part != next)
        return detailReply(
            409, fmt::format("expected part {} of the upload, not part {}", next, p.part));
    if (static_cast<std::uint64_t>(have) + static_cast<std::uint64_t>(size) > svc.config().maxZip) {
        s << "DELETE FROM uploads WHERE id = :i", soci::use(uploadId);
        dropped.push_back(uploadId);
        return detailReply(413,
                           fmt::format("panel zip is larger than {} bytes", svc.config().maxZip));
    }
    if (static_cast<std::uint64_t>(openUploads(s, c.account->id, now).bytes + size) >
        svc.spoolLimit())
        return spoolFull(svc);
    return detailReply(409, "the upload changed meanwhile; send the part again");
}

// The last part of a stored upload: checked like any part, but not counted (see finish).
// Gives the upload's size before it, or a refusal.
std::optional<WebReply> checkLastPart(Service& svc, soci::session& s, const Call& c, const Part& p,
                                      const std::string& uploadId, long long size, std::int64_t now,
                                      std::vector<std::string>& dropped, long long& have) {
    long long account = c.account->id, parts = p.parts, next = p.part, t = now;
    long long maxZip = static_cast<long long>(svc.config().maxZip);
    soci::indicator ind = soci::i_null;
    s << "SELECT size FROM uploads WHERE id = :i AND account_id = :a AND filename = :f AND "
         "parts = :p AND next_part = :n AND expires > :t AND size + :b <= :m",
        soci::into(have, ind), soci::use(uploadId), soci::use(account), soci::use(p.filename),
        soci::use(parts), soci::use(next), soci::use(t), soci::use(size), soci::use(maxZip);
    if (s.got_data() && ind == soci::i_ok)
        return std::nullopt;
    return refusePart(svc, s, c, p, uploadId, size, now, dropped);
}

WebReply runPart(Service& svc, Call& c) {
    Part p;
    readPart(c, p);
    const Spool spool(svc);
    const std::string_view bytes = c.bytes;  // decoded while parsing
    std::optional<WebReply> reply;
    std::string uploadId;
    std::vector<std::string> dropped;  // spool files of uploads this part ended
    bool complete = false, stored = true, created = false;
    std::uint64_t have = 0;  // bytes stored before the last part
    const std::int64_t now = svc.now();
    const bool last = p.part + 1 == p.parts;
    auto st = svc.store().transact([&](soci::session& s) {
        reply.reset();
        dropped.clear();
        complete = false;
        stored = true;
        created = false;
        long long expires = now + uploadLife;
        long long part = p.part;
        long long size = static_cast<long long>(bytes.size());
        if (p.uploadId.empty()) {
            // Opening an upload sweeps away the expired ones.
            long long cutoff = now;
            if (spool.on()) {
                soci::rowset<std::string> old =
                    (s.prepare << "SELECT id FROM uploads WHERE expires <= :t", soci::use(cutoff));
                for (const std::string& id : old)
                    dropped.push_back(id);
            }
            s << "DELETE FROM uploads WHERE expires <= :t", soci::use(cutoff);
            if (storedPanels(s, c.account->id) >= svc.config().maxPanels) {
                reply = tooManyPanels(svc);
                return;
            }
            if (!p.replaces.empty()) {
                long long owner = 0;
                std::string key = toLowerAscii(p.replaces);
                s << "SELECT owner_id FROM panels WHERE zip_key = :k", soci::into(owner),
                    soci::use(key);
                if (!s.got_data()) {
                    reply = detailReply(404, "the panel to replace does not exist");
                    return;
                }
                if (owner != c.account->id) {
                    reply = detailReply(403, "only the author of a panel can upload a new version");
                    return;
                }
            }
            uploadId = randomText(uploadIdLength, uploadIdAlphabet);
            if (last) {
                // A zip in one part is checked and stored at once, with nothing kept before.
                stored = false;
                complete = true;
                return;
            }
            OpenUploads open = openUploads(s, c.account->id, now);
            if (open.count >= svc.config().maxOpenUploads) {
                reply = detailReply(
                    429, fmt::format("this account has {} unfinished uploads, the most allowed; "
                                     "finish one or wait an hour",
                                     open.count));
                return;
            }
            if (static_cast<std::uint64_t>(open.bytes + size) > svc.spoolLimit()) {
                reply = spoolFull(svc);
                return;
            }
            long long parts = p.parts;
            long long next = 1;
            s << "INSERT INTO uploads (id, account_id, filename, parts, next_part, size, expires, "
                 "replaces) VALUES (:i, :a, :f, :p, :n, :s, :e, :r)",
                soci::use(uploadId), soci::use(c.account->id), soci::use(p.filename),
                soci::use(parts), soci::use(next), soci::use(size), soci::use(expires),
                soci::use(p.replaces);
            created = true;
            if (spool.on())
                spool.write(uploadId, 0, bytes, true);
        } else if (last) {
            uploadId = p.uploadId;
            long long before = 0;
            if (auto refusal = checkLastPart(svc, s, c, p, uploadId, size, now, dropped, before)) {
                reply = std::move(refusal);
                return;
            }
            // Written past the counted size: a failed finish leaves the count as it was, and
            // the part sent again overwrites these bytes.
            if (spool.on() &&
                !spool.write(uploadId, static_cast<std::uint64_t>(before), bytes, false)) {
                s << "DELETE FROM uploads WHERE id = :i", soci::use(uploadId);
                reply = detailReply(404, "no such upload, or it has expired");
                return;
            }
            have = static_cast<std::uint64_t>(before);
            complete = true;
            return;
        } else {
            uploadId = p.uploadId;
            std::optional<NextPart> local;
            NextPart& u = Store::prepared(s, local);
            u.size = size;
            u.expires = expires;
            u.id = uploadId;
            u.account = c.account->id;
            u.filename = p.filename;
            u.parts = p.parts;
            u.part = part;
            u.cutoff = now;
            u.maxZip = static_cast<long long>(svc.config().maxZip);
            u.spool = static_cast<long long>(svc.spoolLimit());
            u.got = soci::i_null;
            bool took = Store::execute(s, u.st);
            long long before = u.have;
            if (!took || u.got != soci::i_ok) {
                reply = refusePart(svc, s, c, p, uploadId, size, now, dropped);
                return;
            }
            if (spool.on() &&
                !spool.write(uploadId, static_cast<std::uint64_t>(before), bytes, false)) {
                // The row outlived its file (removed by hand, or a full disk): the upload is
                // gone.
                s << "DELETE FROM uploads WHERE id = :i", soci::use(uploadId);
                reply = detailReply(404, "no such upload, or it has expired");
                return;
            }
        }
        if (!spool.on())
            s << "INSERT INTO upload_parts (upload_id, part, data) VALUES (:u, :p, :d)",
                soci::use(uploadId), soci::use(part), soci::use(p.data);
        reply = jsonReply(200, json::object{{"upload_id", uploadId}, {"status", "receiving"}});
    });
    if (!st) {
        if (created)
            spool.remove(uploadId);  // a new upload that did not commit
        return storeFailure(st.error());
    }
    for (const std::string& id : dropped)
        spool.remove(id);
    if (complete)
        return finish(svc, c, uploadId, stored, p, have, bytes);
    return std::move(*reply);
}

}  // namespace

void sweepUploadSpool(Service& svc) {
    // Folders of checks that a kill cut short (a check takes seconds, not minutes).
    sweepUnpackFolder(svc.unpackFolder(), 10 * 60);
    const Spool spool(svc);
    if (!spool.on())
        return;
    // Expired uploads go with their files.
    std::vector<std::string> expired;
    auto st = svc.store().transact([&](soci::session& s) {
        expired.clear();
        long long t = svc.now();
        soci::rowset<std::string> old =
            (s.prepare << "SELECT id FROM uploads WHERE expires <= :t", soci::use(t));
        for (const std::string& id : old)
            expired.push_back(id);
        s << "DELETE FROM uploads WHERE expires <= :t", soci::use(t);
    });
    if (st)
        for (const std::string& id : expired)
            spool.remove(id);
    std::error_code ec;
    const auto dir = std::filesystem::path(spool.path(""));
    // A file that no upload names: left by a process stopped between writing a first part and
    // committing it. A minute old at least, since a first part being written now (in another
    // process on this database) has its file before its row.
    const auto old = std::filesystem::file_time_type::clock::now() - std::chrono::seconds(60);
    for (auto it = std::filesystem::directory_iterator(dir, ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        std::string id = it->path().filename().string();
        std::error_code tec;
        auto when = it->last_write_time(tec);
        if (tec || when > old)
            continue;
        long long rows = 0;
        auto st = svc.store().query([&](soci::session& s) {
            s << "SELECT COUNT(*) FROM uploads WHERE id = :i", soci::into(rows), soci::use(id);
        });
        if (st && rows == 0) {
            if (validUploadId(id))
                spool.remove(id);
        }
    }
}

std::vector<Route> uploadRoutes() {
    std::vector<Route> r;
    r.push_back({"POST", {"panels", "upload", "part"}, true, true, false, preparePart, runPart});
    // Every part but the last is a row update and a file write; the last one checks and
    // stores the whole zip, on a worker.
    r.back().quick = [](const Call& c) {
        Part p;
        return !readPart(c, p) && p.part + 1 < p.parts;
    };
    return r;
}

}  // namespace zolt::service
