#pragma once
// The file system half of zip extraction, one implementation per platform (zip_posix.cpp,
// zip_windows.cpp). Folders are held open while entries go into them, and nothing is
// created, opened or removed through a link (a symlink, or a junction or other reparse point
// on Windows). Internal to the bundle library.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"

namespace zolt::zipfs {

// One folder below the destination (or the destination itself), opened without following
// links. Moves; closes what it holds.
class Folder {
  public:
    Folder();
    Folder(Folder&&) noexcept;
    Folder& operator=(Folder&&) noexcept;
    ~Folder();
    struct State;
    std::unique_ptr<State> state;
};

// A file being written. Moves; closes what it holds.
class OutFile {
  public:
    OutFile();
    OutFile(OutFile&&) noexcept;
    OutFile& operator=(OutFile&&) noexcept;
    ~OutFile();
    struct State;
    std::unique_ptr<State> state;
};

// The destination folder, which must exist.
Result<Folder> openDestination(const std::string& dest);

// Walks (creating as needed) the slash-separated folders `rel` below `at`; every element must
// be a real folder, never a link. `shown` is `at`'s path for messages.
Result<Folder> openFolders(const Folder& at, std::string shown, std::string_view rel);

// A new regular file `name` in `at` (replacing a regular file of that name; anything else in
// the way is an error), readable by everyone and executable by nobody. `shown` is its path
// for messages.
Result<OutFile> createFile(const Folder& at, const std::string& name, const std::string& shown);

// Writes all of `n` bytes; false with the system's error kept for fileError.
Status writeFile(OutFile& f, const char* p, std::size_t n, const std::string& shown);

// Removes a tree without following links; false when something stayed.
bool removeTree(const std::string& root);

// Longest path the system can name again, to read or remove it.
std::size_t maxPath();

// The platform's separator between a folder and a name in the paths it hands out.
char separator();

// Whether an entry name's element would mean something else to this system than a name
// (devices, streams, names the system trims): such entries are refused.
bool foreignElement(std::string_view element);

}  // namespace zolt::zipfs
