#pragma once
// Sends a local panel zip to the catalog for review, cut into small JSON requests of at most
// 7,500 bytes each, the file's bytes in base64.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace zolt {

class httpClient;

inline constexpr std::size_t maxUploadPartBody = 7'500;
inline constexpr std::chrono::seconds uploadPartTimeout{30};
inline constexpr std::uint64_t uploadReplyLimit = 65'536;
// The largest zip read for an upload, the catalog's own limit for a panel zip.
inline constexpr std::uint64_t uploadFileLimit = 2'147'483'648ULL;

struct panelUploadPart {
    std::string Username;
    std::string Password;
    std::string Filename;
    std::string UploadID;
    std::int64_t Part = 0;
    std::int64_t Parts = 0;
    std::string Data;  // standard base64
    // The author's panel this upload is a new version of; sent with the first part only,
    // and only when set.
    std::string Replaces{};
};

struct panelUploadReply {
    std::string FileID;
    std::string UploadID;
    std::string Status;
};

// The part as its JSON request body, members in the order of the record.
std::string encodeUploadPart(const panelUploadPart& part);

// Bytes of the file that one part carries when the upload has `parts` parts; 0 when the
// credentials and the file name leave no room.
std::size_t panelChunkSize(std::string_view username, std::string_view password,
                           std::string_view filename, std::int64_t parts,
                           std::string_view replaces = {});

Result<std::vector<panelUploadPart>> panelUploadParts(std::string_view bytes,
                                                      std::string_view username,
                                                      std::string_view password,
                                                      std::string_view filename,
                                                      std::string_view replaces = {});

// Called on the uploading task with (parts done, parts in total).
using uploadProgress = std::function<void(std::int64_t done, std::int64_t total)>;

// The stored file's id.
// `replaces`: the author's own panel that the zip is a new version of (it goes to review;
// the live version stays live until the new one is promoted).
Result<std::string> uploadPanelZip(const std::string& zipPath, std::string_view username,
                                   std::string_view password, const uploadProgress& progress,
                                   std::string_view replaces = {});

Result<panelUploadReply> postPanelUploadPart(httpClient& client, std::string_view body);

bool decodeUploadReply(std::string_view body, panelUploadReply& out);

}  // namespace zolt
