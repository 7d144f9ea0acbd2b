/*
 * Creates a temporary file under a random name and owns its descriptor until close(), remove() or
 * destruction. A handle_ of -1 means closed, and those three check it first, so the descriptor is
 * closed once. Every write() must come before that, while path_ outlives the descriptor so that
 * remove() can still unlink after close().
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <random>
#include <system_error>

#include "core/format.h"
#include "core/quote.h"
#include "core/strings.h"
#include "panels/tempfile.h"
#include "settings/files.h"

namespace zolt {

namespace {

Error fileError(std::string_view op, std::string_view path, int errnum) {
    return errorf("{} {}: {}", op, quote(path), errnoMessage(errnum));
}

// A relative TMPDIR is ignored, since the path would then depend on the working directory.
std::string tempFolder() {
    const char* t = std::getenv("TMPDIR");
    if (t && t[0] == '/')
        return t;
    return "/tmp";
}

}  // namespace

Result<tempFile> tempFile::create(std::string_view prefix, std::string_view suffix) {
    std::random_device rd;
    std::string folder = tempFolder();
    std::string path;
    int err = 0;
    for (int attempt = 0; attempt < 100; ++attempt) {
        path = joinPath(folder, std::string(prefix) + std::to_string(rd()) + std::string(suffix));
        // O_EXCL turns an existing name into EEXIST, the one error worth another random number;
        // O_CLOEXEC keeps the descriptor out of programs started later.
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            tempFile f;
            f.path_ = std::move(path);
            f.handle_ = fd;
            return f;
        }
        err = errno;
        if (err != EEXIST)
            break;
    }
    return fail(fileError("create", path, err));
}

tempFile::tempFile(tempFile&& other) noexcept
    : path_(std::move(other.path_)), handle_(other.handle_) {
    other.handle_ = -1;
}

tempFile::~tempFile() {
    if (handle_ >= 0)
        ::close(static_cast<int>(handle_));
}

Status tempFile::write(std::string_view data) {
    // One call may take fewer bytes than asked: if 4 of 10 go out, the next round sends the other
    // 6.
    while (!data.empty()) {
        ssize_t n = ::write(static_cast<int>(handle_), data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return fail(fileError("write", path_, errno));
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

Status tempFile::close() {
    if (handle_ < 0)
        return {};
    int rc = ::close(static_cast<int>(handle_));
    // Cleared even when the close fails, so the destructor cannot close a number the system may
    // have reused.
    handle_ = -1;
    if (rc != 0)
        return fail(fileError("close", path_, errno));
    return {};
}

void tempFile::remove() {
    if (handle_ >= 0) {
        ::close(static_cast<int>(handle_));
        handle_ = -1;
    }
    if (!path_.empty())
        ::unlink(path_.c_str());
}

}  // namespace zolt
