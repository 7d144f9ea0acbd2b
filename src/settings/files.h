#pragma once
// The file operations behind the settings file, one implementation per platform
// (files_posix.cpp, files_windows.cpp). Paths are UTF-8 texts.

#include <cstddef>
#include <string>
#include <string_view>

#include "core/error.h"

namespace zolt {

#ifdef _WIN32
inline constexpr char pathSeparator = '\\';
#else
inline constexpr char pathSeparator = '/';
#endif

// `folder` and `name` joined by the platform's separator.
std::string joinPath(std::string_view folder, std::string_view name);

// The user's configuration folder: %AppData% on Windows; $XDG_CONFIG_HOME, else
// $HOME/.config elsewhere.
Result<std::string> userConfigFolder();

// Creates `path` and every missing parent, owner-only. A folder that exists is left as it is.
Status makeFolders(const std::string& path);

// The whole content of the regular file `path`; an error when it is missing, is not a
// regular file, cannot be read or is larger than `limit` bytes.
Result<std::string> readSmallFile(const std::string& path, std::size_t limit);

// Replaces `folder`/`name` by `content` so that a reader sees either the old file or the whole
// new one: the content goes to a fresh owner-only file in the same folder, reaches the disk,
// and is then renamed over the old file. On failure nothing is left behind and the old file
// is untouched.
Status replaceFile(const std::string& folder, std::string_view name, std::string_view content);

// Removes the temporary files that replaceFile left beside `folder`/`name` when the process
// was killed part way: only names of exactly its pattern, regular files of this user, not
// changed for a while and not held open by a writer. Failures are ignored.
void removeStaleTempFiles(const std::string& folder, std::string_view name);

// "." + name + suffix, the hidden name of a temporary file beside `name`. Built in one
// buffer of the final size: GCC 12 misreads the inlined "literal" + std::string(...) chain
// as an overlapping copy (-Wrestrict) in optimised builds.
inline std::string hiddenName(std::string_view name, std::string_view suffix) {
    std::string out;
    out.reserve(1 + name.size() + suffix.size());
    out += '.';
    out += name;
    out += suffix;
    return out;
}

}  // namespace zolt
