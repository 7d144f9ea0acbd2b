#pragma once
// A new file in the system's temporary folder, created exclusively and owner-only, for
// downloads that must not live in memory. One implementation per platform.

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"

namespace zolt {

class tempFile {
  public:
    // `prefix` + a random decimal number + `suffix`; a name that exists is never reused.
    static Result<tempFile> create(std::string_view prefix, std::string_view suffix);

    tempFile(tempFile&& other) noexcept;
    tempFile& operator=(tempFile&&) = delete;
    tempFile(const tempFile&) = delete;
    ~tempFile();  // closes the file; the file itself stays unless remove() was called

    const std::string& path() const { return path_; }
    Status write(std::string_view data);
    Status close();
    void remove();

  private:
    tempFile() = default;
    std::string path_;
    std::intptr_t handle_ = -1;
};

}  // namespace zolt
