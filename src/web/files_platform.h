#pragma once
// What the file server asks of the platform (files_posix.cpp, files_windows.cpp): facts about
// an open file and the entries of an open folder. Internal to the web libraries.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"

namespace zolt {

struct FileFacts {
    bool dir = false;
    bool regular = false;
    std::uint64_t size = 0;
    std::optional<std::int64_t> modified;  // Unix seconds; none when the system keeps none
};

std::optional<FileFacts> factsOf(int fd);

struct FolderEntry {
    std::string name;
    bool dir = false;
};

// Every entry of the open folder but "." and "..", in no particular order.
Result<std::vector<FolderEntry>> listFolder(int dirFd);

}  // namespace zolt
