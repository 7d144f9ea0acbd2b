#pragma once
// Checking a panel zip with the agent's own panel rules and storing it in the catalog; the
// upload route and the operator's add-panel command share both steps.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace soci {
class session;
}

namespace zolt::service {

// What the catalog keeps beside a checked zip.
struct PanelFacts {
    std::string conf;  // the conf file's bytes as uploaded
    std::string panelname, gamename, gameversion;
    std::string thumb;      // thumbnail bytes, empty when the zip has none
    std::string thumbType;  // its content type
};

// A panel is a page and its files: a zip of more entries is refused before anything is
// unpacked (each entry is a file to create, and a zip of many empty ones is cheap to send).
inline constexpr std::uint64_t maxPanelEntries = 4096;
// Thumbnails are shown as small pictures; a larger one is refused, since a small file can
// decode to a picture of hundreds of megabytes.
inline constexpr std::uint32_t maxThumbSide = 1024;

// Entries in the zip's central directory, read without unpacking anything.
Result<std::uint64_t> zipEntryCount(std::string_view zip);

struct ImageSize {
    std::uint32_t width = 0, height = 0;
};
// The size a PNG, GIF, JPEG or BMP file's header gives; nullopt for other bytes.
std::optional<ImageSize> headerSize(std::string_view bytes);

// Unpacks the zip into a temporary folder (removed again) and checks it as the agent does
// before hosting: safe entry names, one root folder, a conf file with "htmlname" naming a
// page, and a macro file that loads. `unpackBudget` caps the unpacked bytes.
// `folder`: where the temporary folder goes (made when missing); empty: the system's
// temporary folder. `zipFile`: a file that holds exactly `zip`, unpacked from where it is
// instead of from a copy in the temporary folder.
Result<PanelFacts> checkPanelZip(std::string_view zip, std::uint64_t unpackBudget,
                                 const std::string& folder = {}, const std::string& zipFile = {});

// Removes what checks left in `folder` (a process killed during one) when older than
// `age` seconds.
void sweepUnpackFolder(const std::string& folder, std::int64_t age);

// A name for the stored zip made from the uploaded file name: letters, digits, ".", "_"
// and "-", ending in ".zip".
std::string zipBaseName(std::string_view filename);

// A zip as the database keeps it: its SHA-256 and its chunks in base64. Made before the
// transaction that stores it, so that the transaction holds the database no longer than its
// statements take.
struct EncodedZip {
    std::uint64_t size = 0;
    std::string sha256;
    std::vector<std::string> chunks;
};
EncodedZip encodeZip(std::string_view zip);
// The chunks of a zip of `size` bytes.
std::size_t panelChunkCount(std::uint64_t size);
// Encodes into `out`, whose chunks are sized (panelChunkCount) before `chunkReady` is first
// called, on any thread, with the index of each chunk once it is there; the digest comes last.
void encodeZip(std::string_view zip, EncodedZip& out,
               const std::function<void(std::size_t)>& chunkReady);

// Stores a checked zip under a unique name owned by `owner`, live or under review, in the
// caller's transaction, and returns that name.
std::string storePanel(soci::session& s, const PanelFacts& facts, const EncodedZip& zip,
                       std::int64_t owner, std::string_view filename, bool live, std::int64_t now);
std::string storePanel(soci::session& s, const PanelFacts& facts, std::string_view zip,
                       std::int64_t owner, std::string_view filename, bool live, std::int64_t now);
// The halves of storePanel, for a caller that stores the chunks while the zip is still being
// checked: the chunks of panel `id`, and the panel's row, under `id` when it is not 0 (the
// id its chunks already name; on SQLite with foreign keys deferred until the commit), else
// under the id the database chooses, which `id` then holds. Neither bumps the catalog.
void storePanelChunks(soci::session& s, std::int64_t id, const EncodedZip& zip);
void storePanelChunk(soci::session& s, std::int64_t id, std::size_t seq, const std::string& data);
std::string storePanelRow(soci::session& s, const PanelFacts& facts, const EncodedZip& zip,
                          std::int64_t& id, std::int64_t owner, std::string_view filename,
                          bool live, std::int64_t now);

// Zip bytes per stored chunk.
inline constexpr std::size_t panelChunkBytes = 1024 * 1024;

}  // namespace zolt::service
