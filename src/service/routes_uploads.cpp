// Uploads in parts: the first part opens an upload and names it, later parts follow in
// order, and the last one has the zip checked and stored for review.

#include <soci/soci.h>

#include <algorithm>
#include <boost/json/object.hpp>

#include "bundle/zip.h"
#include "core/format.h"
#include "core/log.h"
#include "core/strings.h"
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
    std::int64_t part = 0, parts = 0;
    std::size_t bytes = 0;  // decoded length of data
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
    if (p.parts < 1 || p.parts > maxParts)
        return detailReply(400, fmt::format("\"parts\" must be from 1 to {}", maxParts));
    if (p.part < 0 || p.part >= p.parts)
        return detailReply(400, "\"part\" must be from 0 to \"parts\" - 1");
    if (p.uploadId.empty() && p.part != 0)
        return detailReply(400, "\"upload_id\" is missing; only part 0 opens an upload");
    if (!p.uploadId.empty() && p.uploadId.size() != uploadIdLength)
        return detailReply(404, "no such upload, or it has expired");
    auto bytes = base64Decode(p.data);
    if (!bytes)
        return detailReply(400, "\"data\" is not standard base64");
    if (bytes->size() > svc.config().maxZip)
        return detailReply(413,
                           fmt::format("panel zip is larger than {} bytes", svc.config().maxZip));
    return std::nullopt;
}

// Checks the assembled zip and stores it, or drops the upload with the reason.
WebReply finish(Service& svc, const Call& c, const std::string& uploadId, const Part& p) {
    std::string zip;
    auto rd = svc.store().transact(
        [&](soci::session& s) {
            zip.clear();
            soci::rowset<std::string> rows =
                (s.prepare << "SELECT data FROM upload_parts WHERE upload_id = :u ORDER BY part",
                 soci::use(uploadId));
            for (const std::string& d : rows)
                if (auto b = base64Decode(d))
                    zip += *b;
        },
        false);
    if (!rd)
        return storeFailure(rd.error());
    std::uint64_t budget = std::min<std::uint64_t>(
        zipSizeBudget, std::max<std::uint64_t>(256ULL << 20, 8 * svc.config().maxZip));
    auto facts = checkPanelZip(zip, budget);
    std::optional<WebReply> reply;
    auto st = svc.store().transact([&](soci::session& s) {
        reply.reset();
        long long found = 0;
        s << "SELECT COUNT(*) FROM uploads WHERE id = :u", soci::into(found), soci::use(uploadId);
        s << "DELETE FROM uploads WHERE id = :u", soci::use(uploadId);
        if (found == 0) {
            reply = detailReply(404, "no such upload, or it has expired");
            return;
        }
        if (!facts) {
            reply = detailReply(422, "panel zip was refused: " + facts.error().message);
            return;
        }
        std::string name = storePanel(s, *facts, zip, c.account->id, p.filename, false, svc.now());
        reply = jsonReply(
            200, json::object{{"fileid", name}, {"upload_id", uploadId}, {"status", "reviewing"}});
        logf("panel {} uploaded by {} ({} bytes)", name, c.account->name, zip.size());
    });
    if (!st)
        return storeFailure(st.error());
    return std::move(*reply);
}

WebReply runPart(Service& svc, Call& c) {
    Part p;
    readPart(c, p);
    // The data was checked while parsing; its decoded length follows from the padding.
    p.bytes = p.data.size() / 4 * 3 - (p.data.ends_with("==") ? 2 : p.data.ends_with("=") ? 1 : 0);
    std::optional<WebReply> reply;
    std::string uploadId;
    bool complete = false;
    const std::int64_t now = svc.now();
    auto st = svc.store().transact([&](soci::session& s) {
        reply.reset();
        complete = false;
        long long expires = now + uploadLife;
        long long part = p.part;
        long long size = static_cast<long long>(p.bytes);
        if (p.uploadId.empty()) {
            // Opening an upload sweeps away the expired ones.
            long long cutoff = now;
            s << "DELETE FROM uploads WHERE expires <= :t", soci::use(cutoff);
            uploadId = randomText(uploadIdLength, uploadIdAlphabet);
            long long parts = p.parts;
            long long next = 1;
            s << "INSERT INTO uploads (id, account_id, filename, parts, next_part, size, expires) "
                 "VALUES (:i, :a, :f, :p, :n, :s, :e)",
                soci::use(uploadId), soci::use(c.account->id), soci::use(p.filename),
                soci::use(parts), soci::use(next), soci::use(size), soci::use(expires);
        } else {
            uploadId = p.uploadId;
            long long account = 0, parts = 0, next = 0, have = 0, until = 0;
            std::string filename;
            s << "SELECT account_id, filename, parts, next_part, size, expires FROM uploads "
                 "WHERE id = :i",
                soci::into(account), soci::into(filename), soci::into(parts), soci::into(next),
                soci::into(have), soci::into(until), soci::use(uploadId);
            bool found = s.got_data();
            if (found && until <= now) {
                s << "DELETE FROM uploads WHERE id = :i", soci::use(uploadId);
                found = false;
            }
            if (!found || account != c.account->id) {
                reply = detailReply(404, "no such upload, or it has expired");
                return;
            }
            if (filename != p.filename || parts != p.parts) {
                reply = detailReply(
                    400, "\"parts\" and \"filename\" must be those of the upload's first part");
                return;
            }
            if (part != next) {
                reply = detailReply(
                    409, fmt::format("expected part {} of the upload, not part {}", next, part));
                return;
            }
            if (static_cast<std::uint64_t>(have) + p.bytes > svc.config().maxZip) {
                s << "DELETE FROM uploads WHERE id = :i", soci::use(uploadId);
                reply = detailReply(
                    413, fmt::format("panel zip is larger than {} bytes", svc.config().maxZip));
                return;
            }
            long long newNext = next + 1;
            long long newSize = have + size;
            s << "UPDATE uploads SET next_part = :n, size = :s, expires = :e WHERE id = :i",
                soci::use(newNext), soci::use(newSize), soci::use(expires), soci::use(uploadId);
        }
        s << "INSERT INTO upload_parts (upload_id, part, data) VALUES (:u, :p, :d)",
            soci::use(uploadId), soci::use(part), soci::use(p.data);
        complete = part + 1 == p.parts;
        if (!complete)
            reply = jsonReply(200, json::object{{"upload_id", uploadId}, {"status", "receiving"}});
    });
    if (!st)
        return storeFailure(st.error());
    if (complete)
        return finish(svc, c, uploadId, p);
    return std::move(*reply);
}

}  // namespace

std::vector<Route> uploadRoutes() {
    std::vector<Route> r;
    r.push_back({"POST", {"panels", "upload", "part"}, true, true, false, preparePart, runPart});
    return r;
}

}  // namespace zolt::service
