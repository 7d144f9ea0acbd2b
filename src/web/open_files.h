#pragma once
// The file server's open files: regular files kept open between requests, so that a file
// asked for again is not opened, checked and closed each time. Internal to the web libraries.
//
// An entry is made only from a file that a full open below the root gave (the link and
// ".." rules of openBelow) and that was a regular file. Every use checks that the path still
// names that very file (same device and inode, its last part no link); a file replaced,
// removed or made a link is therefore never served from here, not even once: the next
// request opens afresh and gets what a fresh open gives. The facts handed out (size,
// modification time) are read at that check, so a file written in place is answered as it
// is now. Once a second an entry is dropped and opened afresh with the full rules; only
// within that second could a folder on the path be swapped for a link (beneath the root or
// not) and the path still reach the same file, through a hard link of it: what is served
// then is still that one file that the full open allowed, never another.

#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "web/files.h"
#include "web/files_platform.h"

namespace zolt {

class OpenFiles {
  public:
    // Bounds the descriptors kept (a scan of many paths cannot use up the process's); a
    // full table lets its oldest entry go.
    static constexpr std::size_t maxEntries = 128;
    // How long an entry lives before its path is opened afresh with the full rules.
    static constexpr auto reopenAfter = std::chrono::seconds(1);

    struct Hit {
        FileHandle file;  // shares the kept descriptor
        FileFacts facts;  // as they are now
    };

    // The kept file for this cleaned path, when its path still names it.
    std::optional<Hit> find(int rootFd, std::string_view cleanPath);

    // Keeps a regular file just opened with the full rules; the handle returned shares it.
    FileHandle keep(std::string_view cleanPath, FileHandle file, const FileFacts& facts);

    std::size_t size() const;

  private:
    using Clock = std::chrono::steady_clock;
    struct Entry {
        std::shared_ptr<const FileHandle> file;
        FileFacts facts;
        Clock::time_point opened;
    };

    mutable std::mutex mu_;
    std::unordered_map<std::string, Entry> entries_;
};

}  // namespace zolt
