#pragma once
// Safe extraction of panel zips. Zips come from strangers: every entry name is checked
// against the destination, the unpacked total is capped, entries are streamed straight to
// their files, and nothing is ever created or written through a link.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"

struct zip;  // libzip's archive

namespace zolt {

// Unpacked bytes allowed for one whole zip (2 GiB), counted as bytes actually written.
inline constexpr std::uint64_t zipSizeBudget = 2147483648ULL;

// Name prefix of every temporary panel folder.
inline constexpr std::string_view tempDirPrefix = "quenmora-zolt-";

// Creates a new, empty temporary panel folder ("quenmora-zolt-" plus a random part, 0700)
// in the system's temporary folder ($TMPDIR, else /tmp) and returns its path.
Result<std::string> makeTempDir();

// Unpacks every entry of the zip into `dest`, in central-directory order. On error the
// entries already unpacked stay; the caller removes the folder.
Status unzip(const std::string& zipPath, const std::string& dest,
             std::uint64_t budget = zipSizeBudget);

// Maps one entry name to a path inside `dest`, or refuses it ("zip entry %q is not
// allowed", "zip entry %q escapes the destination").
Result<std::string> safeZipPath(const std::string& dest, std::string_view name);

namespace zipfs {
class Folder;
}

// Where one file entry goes: a folder opened without following links, the file's name in
// it, and the full path for messages.
struct ZipTarget {
    const zipfs::Folder* folder = nullptr;
    std::string name;
    std::string path;
};

// Streams entry `index` of the archive into a new regular file at `target` (replacing a
// regular file of that name), mode 0644 whatever the entry's mode bits. Reads at most one byte
// more than the budget left, adds what it wrote to `total` and fails once `total` passes
// `budget`. A damaged entry fails with the zip reader's error.
Status extractZipFile(::zip* archive, std::uint64_t index, const ZipTarget& target,
                      std::uint64_t& total, std::uint64_t budget = zipSizeBudget);

// The one folder at the top of `folder` ("__MACOSX" and ".DS_Store" aside), or
// "zip must contain a single root folder, found %d folders and %d files".
Result<std::string> singleRootDir(const std::string& folder);

// Removes a temporary panel folder and everything in it; after a failed attempt waits
// 100 ms and tries again, `attempts` times in all. Failures are not reported. Only
// folders named "quenmora-zolt-..." are touched, so a wrong path can never wipe anything
// else.
void removeTempDir(const std::string& path, int attempts = 5);

// The file system's error for `op` on `path`: "open /tmp/x: no such file or directory".
Error fileError(std::string_view op, const std::string& path, int errnum);

// Reads a whole file, never through a link; past `cap` bytes it stops with an error and sets
// `tooLarge`.
Result<std::string> readSmallFile(const std::string& path, std::size_t cap, bool& tooLarge);

// Writes `data` as the whole file, never through a link, with `mode` for a new file:
// `exclusive` insists on creating it, otherwise an existing file is emptied first.
Status writeWholeFile(const std::string& path, std::string_view data, unsigned mode,
                      bool exclusive);

}  // namespace zolt
