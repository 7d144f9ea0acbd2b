#pragma once
// What the file server asks of the platform (files_posix.cpp, files_windows.cpp): facts about
// an open file and the entries of an open folder. Internal to the web libraries.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace zolt {

struct FileFacts {
    bool dir = false;
    bool regular = false;
    std::uint64_t size = 0;
    std::optional<std::int64_t> modified;  // Unix seconds; none when the system keeps none
    std::uint64_t device = 0, inode = 0;   // which file it is (0 where the system tells none)
};

// The facts of what the cleaned path below the root names now, when that is the regular
// file `was` describes (same device and inode, the last part no link); none otherwise, and
// always none on Windows, which keeps no files open between requests (every file is opened
// afresh there, through its real-path check).
std::optional<FileFacts> stillNamed(int rootFd, std::string_view cleanPath, const FileFacts& was);

std::optional<FileFacts> factsOf(int fd);

struct FolderEntry {
    std::string name;
    bool dir = false;
};

// Every entry of the open folder but "." and "..", in no particular order.
Result<std::vector<FolderEntry>> listFolder(int dirFd);

}  // namespace zolt
