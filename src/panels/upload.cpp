#include "panels/upload.h"

#include <openssl/evp.h>

#include <boost/json.hpp>

#include "auth/auth.h"
#include "auth/http.h"
#include "auth/reply.h"
#include "core/log.h"
#include "core/strings.h"
#include "settings/files.h"

namespace zolt {

namespace {

constexpr std::string_view partTooLarge = "upload part is too large to send";

// Base64 writes 4 characters for every 3 bytes, rounded up, and EVP_EncodeBlock adds a terminating
// NUL that needs the extra byte. For 5 bytes the buffer is 9 long and is cut back to 8.
std::string base64(std::string_view in) {
    std::string out((in.size() + 2) / 3 * 4 + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(in.data()),
                            static_cast<int>(in.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

// The last element of a path.
std::string_view fileNameOf(std::string_view path) {
#ifdef _WIN32
    auto at = path.find_last_of("/\\");
#else
    auto at = path.find_last_of('/');
#endif
    return at == std::string_view::npos ? path : path.substr(at + 1);
}

}  // namespace

std::string encodeUploadPart(const panelUploadPart& p) {
    boost::json::object o;
    o["username"] = p.Username;
    o["password"] = p.Password;
    o["filename"] = p.Filename;
    o["upload_id"] = p.UploadID;
    o["part"] = p.Part;
    o["parts"] = p.Parts;
    o["data"] = p.Data;
    if (!p.Replaces.empty())
        o["replaces"] = p.Replaces;
    return boost::json::serialize(o);
}

std::size_t panelChunkSize(std::string_view username, std::string_view password,
                           std::string_view filename, std::int64_t parts,
                           std::string_view replaces) {
    panelUploadPart stub{std::string(username),
                         std::string(password),
                         std::string(filename),
                         std::string(32, 'a'),
                         parts,
                         parts,
                         {},
                         std::string(replaces)};
    std::size_t len = encodeUploadPart(stub).size();
    if (len > maxUploadPartBody || maxUploadPartBody - len < 4)
        return 0;
    return (maxUploadPartBody - len) / 4 * 3;
}

Result<std::vector<panelUploadPart>> panelUploadParts(std::string_view bytes,
                                                      std::string_view username,
                                                      std::string_view password,
                                                      std::string_view filename,
                                                      std::string_view replaces) {
    std::int64_t n = 1;
    std::size_t size = 0;
    for (int pass = 0; pass < 4; ++pass) {
        size = panelChunkSize(username, password, filename, n, replaces);
        if (size < 3)
            return fail(std::string(partTooLarge));
        auto m = bytes.empty() ? std::int64_t{1}
                               : static_cast<std::int64_t>((bytes.size() + size - 1) / size);
        if (m == n)
            break;
        n = m;
    }
    std::vector<panelUploadPart> parts;
    parts.reserve(static_cast<std::size_t>(n));
    for (std::int64_t j = 0; j < n; ++j) {
        std::size_t from = std::min(bytes.size(), static_cast<std::size_t>(j) * size);
        std::size_t to = std::min(bytes.size(), from + size);
        parts.push_back({std::string(username),
                         std::string(password),
                         std::string(filename),
                         {},
                         j,
                         n,
                         base64(bytes.substr(from, to - from)),
                         j == 0 ? std::string(replaces) : std::string()});
    }
    return parts;
}

bool decodeUploadReply(std::string_view body, panelUploadReply& r) {
    return decodeTextMembers(
        body, {{"fileid", &r.FileID}, {"upload_id", &r.UploadID}, {"status", &r.Status}});
}

Result<panelUploadReply> postPanelUploadPart(httpClient& client, std::string_view body) {
    memorySink sink(uploadReplyLimit);
    httpOutcome out = client.postJSON(serviceURL("/panels/upload/part"), body, sink);
    if (out.transportFailed())
        return fail("panel service: " + out.failure);
    if (out.readFailed())
        return fail(readFailureText(out.failure));
    if (out.status >= 200 && out.status <= 299) {
        panelUploadReply reply;
        if (!decodeUploadReply(sink.body, reply))
            return fail("panel service returned an unexpected reply");
        return reply;
    }
    if (out.status == 403)
        return fail("upload was blocked before it reached the panel service");
    return fail(authDetail(sink.body, out.statusLine));
}

Result<std::string> uploadPanelZip(const std::string& zipPath, std::string_view username,
                                   std::string_view password, const uploadProgress& progress,
                                   std::string_view replaces) {
    auto bytes = readSmallFile(zipPath, uploadFileLimit);
    if (!bytes)
        return fail(bytes.error());
    std::string filename(fileNameOf(zipPath));
    auto parts = panelUploadParts(*bytes, username, password, filename, replaces);
    if (!parts)
        return fail(parts.error());
    bytes->clear();
    bytes->shrink_to_fit();
    auto total = static_cast<std::int64_t>(parts->size());
    logf("uploading {} in {} parts", filename, total);
    if (progress)
        progress(0, total);

    httpClient client(uploadPartTimeout);
    std::string uploadID;
    panelUploadReply last;
    for (std::int64_t i = 0; i < total; ++i) {
        panelUploadPart& part = (*parts)[static_cast<std::size_t>(i)];
        part.UploadID = uploadID;
        std::string body = encodeUploadPart(part);
        if (body.size() > maxUploadPartBody)
            return fail(std::string(partTooLarge));
        auto reply = postPanelUploadPart(client, body);
        if (!reply)
            return fail(reply.error());
        last = std::move(*reply);
        if (!last.UploadID.empty())
            uploadID = last.UploadID;
        if (uploadID.empty())
            return fail("panel service did not accept the upload");
        part.Data.clear();
        part.Data.shrink_to_fit();
        if (progress)
            progress(i + 1, total);
    }
    if (trimUnicodeSpace(last.FileID).empty())
        return fail("panel service returned an unexpected reply");
    return last.FileID;
}

}  // namespace zolt
