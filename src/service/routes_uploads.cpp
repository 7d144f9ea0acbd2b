// Uploads in parts: the first part opens an upload and names it, later parts follow in
// order, and the last one has the zip checked and stored for review.

#include <fcntl.h>
#include <soci/soci.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json/object.hpp>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <future>
#include <mutex>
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
// beside the database file, which stays open between parts (see upload_files.h); the
// database keeps the upload's row, written when the upload opens and finishes and every so
// often in between. On PostgreSQL, where instances share nothing but the database, each part
// is a row of upload_parts, committed with the row that counts it.
class Spool {
  public:
    explicit Spool(Service& svc)
        : dir_(svc.store().sqlitePath().empty() ? "" : svc.store().sqlitePath() + "-uploads") {}
    bool on() const { return !dir_.empty(); }
    std::string path(std::string_view id) const { return dir_ + "/" + std::string(id); }

    // A new upload's file, opened for reading and writing and locked for this process.
    // Throws when it cannot be made.
    int create(std::string_view id) const {
        if (::mkdir(dir_.c_str(), 0700) != 0 && errno != EEXIST)
            throw std::runtime_error(
                fmt::format("upload spool {}: {}", dir_, std::strerror(errno)));
        std::string file = path(id);
        int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC | O_CREAT | O_EXCL, 0600);
        if (fd < 0)
            throw std::runtime_error(
                fmt::format("upload spool {}: {}", file, std::strerror(errno)));
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            int err = errno;
            ::close(fd);
            ::unlink(file.c_str());
            throw std::runtime_error(fmt::format("upload spool {}: {}", file, std::strerror(err)));
        }
        return fd;
    }

    // The file of an existing upload, locked for this process: -1 when it is gone, -2 when
    // another process (or another descriptor here) holds it.
    int openHeld(std::string_view id) const {
        std::string file = path(id);
        int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0)
            return -1;
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            ::close(fd);
            return -2;
        }
        return fd;
    }

    // Writes `bytes` at `offset`; false (errno set) when the write failed.
    static bool write(int fd, std::uint64_t offset, std::string_view bytes) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = ::pwrite(fd, bytes.data() + done, bytes.size() - done,
                                 static_cast<off_t>(offset + done));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                if (n == 0)
                    errno = ENOSPC;
                return false;
            }
            done += static_cast<std::size_t>(n);
        }
        return true;
    }

    // The first `size` bytes of a file, mapped for reading (no copy). The file must not
    // shrink while it is mapped: the caller holds the upload.
    class Mapped {
      public:
        Mapped() = default;
        Mapped(const Mapped&) = delete;
        Mapped& operator=(const Mapped&) = delete;
        ~Mapped() {
            if (at_)
                ::munmap(at_, size_);
        }
        bool map(int fd, std::size_t size) {
            if (size == 0)
                return true;
            void* at = ::mmap(nullptr, size, PROT_READ, MAP_SHARED | MAP_POPULATE, fd, 0);
            if (at == MAP_FAILED)
                return false;
            at_ = at;
            size_ = size;
            return true;
        }
        std::string_view bytes() const {
            return at_ ? std::string_view(static_cast<const char*>(at_), size_)
                       : std::string_view();
        }

      private:
        void* at_ = nullptr;
        std::size_t size_ = 0;
    };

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

// `withData` false: "data" is left out (decoded while parsing into the call's bytes).
// `dataView`: "data" is checked as it is read, and seen where it is instead of copied.
std::optional<WebReply> readPart(const Call& c, Part& p, bool withData = true,
                                 std::string_view* dataView = nullptr) {
    if (auto e = textMember(c, "filename", p.filename, true))
        return e;
    if (auto e = textMember(c, "upload_id", p.uploadId, false))
        return e;
    if (auto e = intMember(c, "part", p.part))
        return e;
    if (auto e = intMember(c, "parts", p.parts))
        return e;
    if (dataView) {
        const json::value* v = c.body.if_contains("data");
        if (!v || v->is_null())
            return detailReply(400, "\"data\" is missing");
        if (!v->is_string())
            return detailReply(400, "\"data\" must be a string");
        *dataView = v->get_string();
        if (dataView->find('\0') != std::string_view::npos)
            return detailReply(400, "\"data\" must not contain NUL characters");
    } else if (withData) {
        if (auto e = textMember(c, "data", p.data, true))
            return e;
    }
    if (auto e = textMember(c, "replaces", p.replaces, false))
        return e;
    return std::nullopt;
}

std::optional<WebReply> preparePart(Service& svc, Call& c) {
    Part p;
    std::string_view data;
    if (auto e = readPart(c, p, false, &data))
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
    if (!base64DecodeInto(data, c.bytes))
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
// and the finish runs again. `have`: the bytes stored before the last part. `held`: the
// upload's spool file on SQLite (its mutex held by the caller), which holds those bytes.
WebReply finish(Service& svc, const Call& c, const std::string& uploadId, bool stored,
                const Part& p, std::uint64_t have, std::string_view last,
                OpenUpload* held = nullptr) {
    const Spool spool(svc);
    std::string zip, zipFile;
    Spool::Mapped mapped;  // a held upload's zip, in its file
    if (!stored) {
        zip = last;
    } else if (held) {
        // The file holds exactly the parts counted, no more and no less. The last part goes
        // after them, so that the check unpacks the zip from the file, and is cut off again
        // unless the zip is stored.
        struct stat st {};
        const bool whole =
            ::fstat(held->fd, &st) == 0 && static_cast<std::uint64_t>(st.st_size) == have;
        if (whole && !Spool::write(held->fd, have, last)) {
            logf("upload {}: its last part was not written: {}", uploadId, std::strerror(errno));
            [[maybe_unused]] int cut = ::ftruncate(held->fd, static_cast<off_t>(have));
            return detailReply(503, "the service could not complete the request; try again later");
        }
        if (!whole) {
            logf("upload {}: its spool file does not hold the {} bytes counted", uploadId, have);
            auto gone = svc.store().transact([&](soci::session& s) {
                s << "DELETE FROM uploads WHERE id = :i", soci::use(uploadId);
            });
            if (!gone)
                return storeFailure(gone.error());
            svc.uploadFiles().remove(*held);
            spool.remove(uploadId);
            return detailReply(409,
                               "the upload's stored parts are damaged; upload the panel again");
        }
        if (!mapped.map(held->fd, have + last.size())) {
            logf("upload {}: its spool file could not be mapped: {}", uploadId,
                 std::strerror(errno));
            [[maybe_unused]] int cut = ::ftruncate(held->fd, static_cast<off_t>(have));
            return detailReply(503, "the service could not complete the request; try again later");
        }
        zipFile = spool.path(uploadId);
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
    const std::string_view bytes = held ? mapped.bytes() : std::string_view(zip);
    std::uint64_t budget = std::min<std::uint64_t>(
        zipSizeBudget, std::max<std::uint64_t>(256ULL << 20, 8 * svc.config().maxZip));
    // The zip is encoded for storing while it is checked, unless a look at its directory
    // already refuses it.
    Result<PanelFacts> facts = fail("panel zip could not be opened");
    EncodedZip encoded;
    // A held upload's chunks are stored while the zip is checked (in a savepoint that a
    // refusal rolls back), with the panel's row after them.
    std::future<Result<PanelFacts>> checking;
    bool checked = false;
    // The chunks as they are encoded (each stored as soon as it is there).
    std::mutex readyMu;
    std::condition_variable readyCv;
    std::vector<char> ready;
    bool encodingFailed = false, encodedAll = true;
    std::future<void> streaming;
    if (auto n = zipEntryCount(bytes); n && *n > maxPanelEntries) {
        facts = checkPanelZip(bytes, budget, svc.unpackFolder(), zipFile);
        checked = true;
    } else if (held) {
        checking = std::async(std::launch::async, [&] {
            return checkPanelZip(bytes, budget, svc.unpackFolder(), zipFile);
        });
        const std::size_t count = panelChunkCount(bytes.size());
        encoded.chunks.resize(count);
        ready.assign(count, 0);
        encodedAll = false;
        streaming = std::async(std::launch::async, [&] {
            try {
                encodeZip(bytes, encoded, [&](std::size_t i) {
                    {
                        std::lock_guard lock(readyMu);
                        ready[i] = 1;
                    }
                    readyCv.notify_all();
                });
            } catch (...) {
                {
                    std::lock_guard lock(readyMu);
                    encodingFailed = true;
                }
                readyCv.notify_all();
                throw;
            }
        });
    } else {
        auto encoding = std::async(std::launch::async, [bytes] { return encodeZip(bytes); });
        facts = checkPanelZip(bytes, budget, svc.unpackFolder(), zipFile);
        encoded = encoding.get();
        checked = true;
    }
    auto awaitCheck = [&] {
        if (!checked) {
            facts = checking.get();
            checked = true;
        }
    };
    auto awaitEncoding = [&] {
        if (!encodedAll) {
            streaming.get();  // a failure to encode fails the request
            encodedAll = true;
        }
    };
    auto awaitChunk = [&](std::size_t i) {
        std::unique_lock lock(readyMu);
        readyCv.wait(lock, [&] { return encodedAll || ready[i] || encodingFailed; });
        if (encodingFailed) {
            lock.unlock();
            awaitEncoding();
        }
    };
    std::optional<WebReply> reply;
    std::string replacedSha;
    bool ended = false;  // the upload's row is gone (with this transaction)
    auto st = svc.store().transact([&](soci::session& s) {
        reply.reset();
        ended = false;
        replacedSha.clear();
        // The author's panel this is a new version of: named by the first part.
        std::string replaces = p.replaces;
        if (held) {
            // The row may trail the parts (see upload_files.h); the file, held by this
            // process alone, tells how far the upload got.
            std::string gone;
            soci::indicator ind = soci::i_null;
            long long account = held->account;
            s << "DELETE FROM uploads WHERE id = :u AND account_id = :a RETURNING id",
                soci::use(uploadId), soci::use(account), soci::into(gone, ind);
            replaces = held->replaces;
            if (!s.got_data() || ind != soci::i_ok) {
                reply = detailReply(404, "no such upload, or it has expired");
                return;
            }
            ended = true;
        } else if (stored) {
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
        std::int64_t id = 0;
        const bool early = !checked;
        if (early) {
            s << "PRAGMA defer_foreign_keys = ON";
            long long next = 0;
            s << "SELECT COALESCE(MAX(id), 0) + 1 FROM panels", soci::into(next);
            id = next;
            s << "SAVEPOINT chunks";
            for (std::size_t i = 0; i < encoded.chunks.size(); ++i) {
                awaitChunk(i);
                storePanelChunk(s, id, i, encoded.chunks[i]);
            }
            awaitEncoding();
            awaitCheck();
        }
        auto refuse = [&](WebReply r) {
            if (early) {
                s << "ROLLBACK TO chunks";
                s << "RELEASE chunks";
            }
            reply = std::move(r);
        };
        if (!facts) {
            refuse(detailReply(422, "panel zip was refused: " + facts.error().message));
            return;
        }
        if (storedPanels(s, c.account->id) >= svc.config().maxPanels) {
            refuse(tooManyPanels(svc));
            return;
        }
        std::string name;
        if (early) {
            s << "RELEASE chunks";
            name =
                storePanelRow(s, *facts, encoded, id, c.account->id, p.filename, false, svc.now());
            touchCatalog(s);
        } else {
            awaitEncoding();
            name = storePanel(s, *facts, encoded, c.account->id, p.filename, false, svc.now());
        }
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
        logf("panel {} uploaded by {} ({} bytes)", name, c.account->name, bytes.size());
    });
    if (held && (!st || (!ended && reply->status != 404))) {
        // The upload is kept as it was before its last part, which may come again.
        if (::ftruncate(held->fd, static_cast<off_t>(have)) != 0) {
            logf("upload {}: its spool file could not be cut back: {}", uploadId,
                 std::strerror(errno));
            svc.uploadFiles().remove(*held);  // taken up again from its row and file
        }
    }
    if (!st)
        return storeFailure(st.error());  // the upload is kept: the last part may come again
    if (held && (ended || reply->status == 404))
        svc.uploadFiles().remove(*held);
    if (ended || (held && reply->status == 404))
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

// How writing a held upload's row went.
enum class RowWrite { written, gone, failed };

// Writes what `u` (its mutex held) holds to its row. On a session of Store::Quick a busy
// database throws WouldBlock, with nothing written.
RowWrite writeRow(Service& svc, OpenUpload& u, std::int64_t now) {
    bool found = false;
    long long total = 0;
    auto st = svc.store().transact([&](soci::session& s) {
        long long next = u.next, size = static_cast<long long>(u.size.load()),
                  expires = u.expires.load(), partSize = static_cast<long long>(u.partSize),
                  account = u.account, t = now;
        std::string gone;
        soci::indicator ind = soci::i_null;
        s << "UPDATE uploads SET next_part = :n, size = :s, expires = :e, part_size = :ps WHERE "
             "id = :i RETURNING id",
            soci::use(next), soci::use(size), soci::use(expires), soci::use(partSize),
            soci::use(u.id), soci::into(gone, ind);
        found = s.got_data() && ind == soci::i_ok;
        // The account's rows as they are now, for the budget of its next parts.
        s << "SELECT COALESCE(SUM(size), 0) FROM uploads WHERE account_id = :a AND expires > :t",
            soci::into(total), soci::use(account), soci::use(t);
    });
    if (!st) {
        logf("upload {}: its row was not written: {}", u.id, st.error().message);
        return RowWrite::failed;
    }
    if (!found)
        return RowWrite::gone;
    u.rowNext = u.next;
    u.rowPartSize = u.partSize;
    u.rowAt = now;
    svc.uploadFiles().rowWritten(u, static_cast<std::uint64_t>(total));
    return RowWrite::written;
}

// Ends a held upload (its mutex held): its row, its file and its place in the table go.
// Throws WouldBlock (nothing done) on a busy quick session; false when the row stays.
bool dropHeld(Service& svc, OpenUpload& u) {
    auto st = svc.store().transact(
        [&](soci::session& s) { s << "DELETE FROM uploads WHERE id = :i", soci::use(u.id); });
    if (!st)
        return false;
    svc.uploadFiles().remove(u);
    Spool(svc).remove(u.id);
    return true;
}

// Uploads beyond the table's capacity are written to their rows and closed; a later part
// opens them again.
void evictOverflow(Service& svc) {
    for (auto& [u, lock] : svc.uploadFiles().overflow()) {
        try {
            RowWrite w = writeRow(svc, *u, svc.now());
            if (w == RowWrite::failed)
                continue;  // kept; the next overflow tries again
            svc.uploadFiles().remove(*u);
            if (w == RowWrite::gone)
                Spool(svc).remove(u->id);
        } catch (const WouldBlock&) {
            // Kept open; the next overflow tries again.
        }
    }
}

// Takes up an upload that this process does not hold: opened before a restart, evicted
// from the table, or opened by another process on this database that has let it go. The
// row says who owns it and how its parts are sized; the file says how far it got (see
// upload_files.h). Gives the upload with `lock` holding its mutex, or a refusal.
std::shared_ptr<OpenUpload> adopt(Service& svc, const Call& c, const Part& p, std::int64_t now,
                                  std::unique_lock<std::mutex>& lock,
                                  std::optional<WebReply>& refusal) {
    const Spool spool(svc);
    auto u = std::make_shared<OpenUpload>();
    u->id = p.uploadId;
    long long account = 0, parts = 0, next = 0, size = 0, expires = 0, partSize = 0;
    bool found = false, expired = false;
    auto st = svc.store().transact([&](soci::session& s) {
        s << "SELECT account_id, filename, parts, next_part, size, expires, replaces, part_size "
             "FROM uploads WHERE id = :i",
            soci::into(account), soci::into(u->filename), soci::into(parts), soci::into(next),
            soci::into(size), soci::into(expires), soci::into(u->replaces), soci::into(partSize),
            soci::use(u->id);
        found = s.got_data();
        expired = found && expires <= now;
        if (expired)
            s << "DELETE FROM uploads WHERE id = :i", soci::use(u->id);
    });
    if (!st) {
        refusal = storeFailure(st.error());
        return nullptr;
    }
    if (expired)
        spool.remove(u->id);
    if (!found || expired || account != c.account->id) {
        refusal = detailReply(404, "no such upload, or it has expired");
        return nullptr;
    }
    std::unique_lock<std::mutex> mine(u->mu);
    u->fd = spool.openHeld(u->id);
    if (u->fd == -2) {
        // Held by another thread of this process that took it up meanwhile, or by another
        // process on this database.
        if (auto held = svc.uploadFiles().find(u->id, lock))
            return held;
        refusal = detailReply(409, "the upload changed meanwhile; send the part again");
        return nullptr;
    }
    auto dropRow = [&] {
        auto gone = svc.store().transact(
            [&](soci::session& s) { s << "DELETE FROM uploads WHERE id = :i", soci::use(u->id); });
        if (gone)
            spool.remove(u->id);
    };
    if (u->fd < 0) {
        // The row outlived its file (removed by hand): the upload is gone.
        dropRow();
        refusal = detailReply(404, "no such upload, or it has expired");
        return nullptr;
    }
    struct stat info {};
    if (::fstat(u->fd, &info) != 0) {
        refusal = detailReply(503, "the service could not complete the request; try again later");
        return nullptr;
    }
    const auto length = static_cast<std::uint64_t>(info.st_size);
    u->account = account;
    u->parts = parts;
    u->partSize = static_cast<std::uint64_t>(partSize);
    if (partSize > 0) {
        // Parts of one size: the whole ones the file holds are the upload's (every part but
        // the last goes to the file); a part cut short by a kill is dropped.
        std::uint64_t whole =
            std::min<std::uint64_t>(length / u->partSize, static_cast<std::uint64_t>(parts - 1));
        u->next = static_cast<std::int64_t>(whole);
        u->size = whole * u->partSize;
    } else if (length >= static_cast<std::uint64_t>(size)) {
        // Parts of different sizes: the row tells where the last one counted ends.
        u->next = next;
        u->size = static_cast<std::uint64_t>(size);
    } else {
        logf("upload {}: its spool file holds {} bytes of the {} counted", u->id, length, size);
        dropRow();
        refusal = detailReply(409, "the upload's stored parts are damaged; upload the panel again");
        return nullptr;
    }
    if (length != u->size && ::ftruncate(u->fd, static_cast<off_t>(u->size.load())) != 0) {
        refusal = detailReply(503, "the service could not complete the request; try again later");
        return nullptr;
    }
    u->expires = expires;
    u->rowNext = next;
    u->rowSize = static_cast<std::uint64_t>(size);
    u->rowPartSize = u->partSize;
    u->rowAt = now;
    if (!svc.uploadFiles().add(u)) {
        // Another thread took it up first (it cannot have, while this one holds the file's
        // lock; should it, that one is used).
        mine.unlock();
        u->closed = true;
        if (auto held = svc.uploadFiles().find(p.uploadId, lock))
            return held;
        refusal = detailReply(409, "the upload changed meanwhile; send the part again");
        return nullptr;
    }
    lock = std::move(mine);
    return u;
}

// A later part of an upload on SQLite: checked against what the held upload says, written
// with one write at the file's end, and counted in memory; the row follows now and then.
WebReply runSpooledPart(Service& svc, Call& c, const Part& p) {
    const std::int64_t now = svc.now();
    const std::string_view bytes = c.bytes;  // decoded while parsing
    const std::uint64_t n = bytes.size();
    const bool last = p.part + 1 == p.parts;
    std::unique_lock<std::mutex> lock;
    std::shared_ptr<OpenUpload> u = svc.uploadFiles().find(p.uploadId, lock);
    if (!u) {
        std::optional<WebReply> refusal;
        u = adopt(svc, c, p, now, lock, refusal);
        if (!u)
            return std::move(*refusal);
    }
    OpenUpload& up = *u;
    struct Evict {
        Service& svc;
        std::unique_lock<std::mutex>& lock;
        ~Evict() {
            if (lock.owns_lock())
                lock.unlock();
            evictOverflow(svc);
        }
    } evict{svc, lock};
    if (up.account != c.account->id)
        return detailReply(404, "no such upload, or it has expired");
    if (up.expires.load() <= now) {
        if (!dropHeld(svc, up))
            return detailReply(503, "the service could not complete the request; try again later");
        return detailReply(404, "no such upload, or it has expired");
    }
    if (up.filename != p.filename || up.parts != p.parts)
        return detailReply(400,
                           "\"parts\" and \"filename\" must be those of the upload's first part");
    if (p.part != up.next)
        return detailReply(
            409, fmt::format("expected part {} of the upload, not part {}", up.next, p.part));
    if (up.size.load() + n > svc.config().maxZip) {
        if (!dropHeld(svc, up))
            return detailReply(503, "the service could not complete the request; try again later");
        return detailReply(413,
                           fmt::format("panel zip is larger than {} bytes", svc.config().maxZip));
    }
    if (last)
        return finish(svc, c, up.id, true, p, up.size.load(), bytes, &up);

    UploadFiles& files = svc.uploadFiles();
    if (up.partSize != n && up.partSize != 0) {
        // Parts of different sizes from here on: the row says so before this one is written,
        // since a file of parts of one size is what tells a restart where they end.
        up.partSize = 0;
        try {
            RowWrite w = writeRow(svc, up, now);
            if (w == RowWrite::gone) {
                files.remove(up);
                Spool(svc).remove(up.id);
                return detailReply(404, "no such upload, or it has expired");
            }
            if (w == RowWrite::failed) {
                up.partSize = up.rowPartSize;
                return detailReply(503,
                                   "the service could not complete the request; try again later");
            }
        } catch (const WouldBlock&) {
            up.partSize = up.rowPartSize;
            throw;
        }
    }
    // What the account's unfinished uploads hold: their rows (as last read) and what this
    // process holds beyond them. The rows are read again before a refusal, since rows that
    // expired since the last look no longer count.
    const std::uint64_t offset = up.size.load();
    const std::uint64_t limit = svc.spoolLimit();
    UploadFiles::Room room = files.reserve(up, n, limit, now);
    for (int attempt = 0; room != UploadFiles::Room::taken; ++attempt) {
        if (attempt == 3) {
            if (room == UploadFiles::Room::full)
                return spoolFull(svc);
            return detailReply(503, "the service could not complete the request; try again later");
        }
        const std::uint64_t before = files.epoch();
        long long total = 0;
        auto st = svc.store().query(
            [&](soci::session& s) { total = openUploads(s, up.account, now).bytes; });
        if (!st)
            return storeFailure(st.error());
        if (files.setRowBytes(up.account, static_cast<std::uint64_t>(total), before)) {
            room = files.reserve(up, n, limit, now);
            if (room == UploadFiles::Room::full)
                return spoolFull(svc);
        }
    }
    if (!Spool::write(up.fd, offset, bytes)) {
        int err = errno;
        // Nothing of the part counts; the part may be sent again.
        [[maybe_unused]] int cut = ::ftruncate(up.fd, static_cast<off_t>(offset));
        up.size = offset;
        logf("upload {}: its part {} was not written: {}", up.id, p.part, std::strerror(err));
        return detailReply(503, "the service could not complete the request; try again later");
    }
    ++up.next;
    up.expires = now + uploadLife;
    if (up.next - up.rowNext >= UploadFiles::rowParts ||
        now - up.rowAt >= UploadFiles::rowSeconds) {
        try {
            if (writeRow(svc, up, now) == RowWrite::gone) {
                // Swept away meanwhile (by another process on this database).
                files.remove(up);
                Spool(svc).remove(up.id);
                return detailReply(404, "no such upload, or it has expired");
            }
        } catch (const WouldBlock&) {
            // The part is taken; the row follows with a later one.
        }
    }
    return jsonReply(200, json::object{{"upload_id", up.id}, {"status", "receiving"}});
}

WebReply runPart(Service& svc, Call& c) {
    Part p;
    const Spool spool(svc);
    readPart(c, p, !spool.on());  // the parts' rows on PostgreSQL hold the text
    if (spool.on() && !p.uploadId.empty())
        return runSpooledPart(svc, c, p);
    const std::string_view bytes = c.bytes;  // decoded while parsing
    std::optional<WebReply> reply;
    std::string uploadId;
    std::vector<std::string> dropped;  // spool files of uploads this part ended
    bool complete = false, stored = true;
    std::uint64_t have = 0;  // bytes stored before the last part
    const std::int64_t now = svc.now();
    const bool last = p.part + 1 == p.parts;
    // The new upload's spool file, made inside the transaction: gone again unless it commits.
    struct NewFile {
        const Spool& spool;
        std::string id;
        int fd = -1;
        void drop() {
            if (fd >= 0) {
                ::close(fd);
                spool.remove(id);
                fd = -1;
            }
        }
        ~NewFile() { drop(); }
    } made{spool, {}, -1};
    auto st = svc.store().transact([&](soci::session& s) {
        reply.reset();
        dropped.clear();
        made.drop();
        complete = false;
        stored = true;
        long long expires = now + uploadLife;
        long long part = p.part;
        long long size = static_cast<long long>(bytes.size());
        if (p.uploadId.empty()) {
            // Opening an upload sweeps away the expired ones (those this process holds go by
            // the expiry it keeps).
            long long cutoff = now;
            if (spool.on()) {
                std::vector<std::string> old;
                soci::rowset<std::string> rows =
                    (s.prepare << "SELECT id FROM uploads WHERE expires <= :t", soci::use(cutoff));
                for (const std::string& id : rows) {
                    auto held = svc.uploadFiles().heldUntil(id);
                    if (!held || *held <= now)
                        old.push_back(id);
                }
                for (const std::string& id : old) {
                    s << "DELETE FROM uploads WHERE id = :i", soci::use(id);
                    dropped.push_back(id);
                }
            } else {
                s << "DELETE FROM uploads WHERE expires <= :t", soci::use(cutoff);
            }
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
            // The rows, and what this process holds beyond them.
            std::uint64_t held = static_cast<std::uint64_t>(open.bytes) +
                                 (spool.on() ? svc.uploadFiles().unwritten(c.account->id, now) : 0);
            if (held + static_cast<std::uint64_t>(size) > svc.spoolLimit()) {
                reply = spoolFull(svc);
                return;
            }
            long long parts = p.parts;
            long long next = 1;
            long long partSize = size;
            s << "INSERT INTO uploads (id, account_id, filename, parts, next_part, size, expires, "
                 "replaces, part_size) VALUES (:i, :a, :f, :p, :n, :s, :e, :r, :ps)",
                soci::use(uploadId), soci::use(c.account->id), soci::use(p.filename),
                soci::use(parts), soci::use(next), soci::use(size), soci::use(expires),
                soci::use(p.replaces), soci::use(partSize);
            if (spool.on()) {
                made.id = uploadId;
                made.fd = spool.create(uploadId);
                if (!Spool::write(made.fd, 0, bytes))
                    throw std::runtime_error(fmt::format(
                        "upload spool {}: {}", spool.path(uploadId), std::strerror(errno)));
            }
        } else if (last) {
            uploadId = p.uploadId;
            long long before = 0;
            if (auto refusal = checkLastPart(svc, s, c, p, uploadId, size, now, dropped, before)) {
                reply = std::move(refusal);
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
            if (!took || u.got != soci::i_ok) {
                reply = refusePart(svc, s, c, p, uploadId, size, now, dropped);
                return;
            }
        }
        if (!spool.on())
            s << "INSERT INTO upload_parts (upload_id, part, data) VALUES (:u, :p, :d)",
                soci::use(uploadId), soci::use(part), soci::use(p.data);
        reply = jsonReply(200, json::object{{"upload_id", uploadId}, {"status", "receiving"}});
    });
    if (!st)
        return storeFailure(st.error());  // a new upload's file goes with `made`
    for (const std::string& id : dropped) {
        std::unique_lock<std::mutex> lock;
        if (auto held = svc.uploadFiles().find(id, lock))
            svc.uploadFiles().remove(*held);
        spool.remove(id);
    }
    if (made.fd >= 0) {
        auto u = std::make_shared<OpenUpload>();
        u->id = uploadId;
        u->fd = made.fd;
        made.fd = -1;
        u->filename = p.filename;
        u->replaces = p.replaces;
        u->account = c.account->id;
        u->parts = p.parts;
        u->next = 1;
        u->size = bytes.size();
        u->rowSize = bytes.size();
        u->partSize = u->rowPartSize = bytes.size();
        u->expires = now + uploadLife;
        u->rowNext = 1;
        u->rowAt = now;
        svc.uploadFiles().add(u);  // a new id: nobody else has it
        evictOverflow(svc);
    }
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

void closeUploadFiles(Service& svc) {
    if (!Spool(svc).on())
        return;
    for (auto& [u, lock] : svc.uploadFiles().all()) {
        try {
            if (writeRow(svc, *u, svc.now()) == RowWrite::gone)
                Spool(svc).remove(u->id);
        } catch (const WouldBlock&) {
            // Not on a quick session here; the file still tells how far the upload got.
        }
        svc.uploadFiles().remove(*u);
    }
}

std::vector<Route> uploadRoutes() {
    std::vector<Route> r;
    r.push_back({"POST", {"panels", "upload", "part"}, true, true, false, preparePart, runPart});
    // Every part but the last is a row update and a file write; the last one checks and
    // stores the whole zip, on a worker.
    r.back().quick = [](const Call& c) {
        Part p;
        return !readPart(c, p, false) && p.part + 1 < p.parts;
    };
    return r;
}

}  // namespace zolt::service
