#include "settings/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "core/format.h"
#include "core/quote.h"
#include "core/strings.h"

namespace zolt {

namespace {

// "op "path": reason", the reason in lower case as the rest of our messages.
Error fileError(std::string_view op, std::string_view path, int errnum) {
    return errorf("{} {}: {}", op, quote(path), errnoMessage(errnum));
}

class Fd {
  public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    void reset(int fd = -1) {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = fd;
    }
    // Closes now and reports the error, which on some file systems is the first sign that
    // the data did not reach the disk.
    int close() {
        int rc = ::close(fd_);
        fd_ = -1;
        return rc;
    }

  private:
    int fd_;
};

// 0 when all of `data` was written, else the errno of the failed write.
int writeFully(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return 0;
}

// mkostemp's six characters.
bool isTempSuffix(std::string_view s) {
    if (s.size() != 6)
        return false;
    for (char c : s) {
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
        if (!ok)
            return false;
    }
    return true;
}

// A temporary file younger than this may belong to a writer that has not locked it yet.
constexpr std::time_t staleAfterSeconds = 2;

}  // namespace

std::string joinPath(std::string_view folder, std::string_view name) {
    std::string out(folder);
    if (!out.empty() && out.back() != pathSeparator)
        out += pathSeparator;
    out += name;
    return out;
}

Result<std::string> userConfigFolder() {
    // A relative value is ignored, as the XDG rules ask: it would put the settings wherever
    // the agent happens to be started.
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    if (xdg && xdg[0] == '/')
        return std::string(xdg);
    const char* home = std::getenv("HOME");
    if (home && home[0] == '/')
        return joinPath(home, ".config");
    return fail("neither $XDG_CONFIG_HOME nor $HOME is an absolute path");
}

Status makeFolders(const std::string& path) {
    if (path.empty())
        return fail("create folder: empty path");
    std::size_t pos = 0;
    while (pos < path.size()) {
        std::size_t next = path.find('/', pos + 1);
        if (next == std::string::npos)
            next = path.size();
        std::string prefix = path.substr(0, next);
        pos = next;
        if (prefix.empty() || prefix.back() == '/')
            continue;
        if (::mkdir(prefix.c_str(), 0700) == 0) {
            // The umask may have taken the owner's own bits away.
            if (::chmod(prefix.c_str(), 0700) != 0)
                return fail(fileError("chmod", prefix, errno));
            continue;
        }
        int err = errno;
        struct stat st {};
        if (err == EEXIST || err == EACCES || err == EPERM || err == EROFS) {
            // An existing folder (or a link to one) serves, even where we could not create it.
            if (::stat(prefix.c_str(), &st) == 0) {
                if (S_ISDIR(st.st_mode))
                    continue;
                return fail(fileError("mkdir", prefix, ENOTDIR));
            }
        }
        return fail(fileError("mkdir", prefix, err));
    }
    return {};
}

Result<std::string> readSmallFile(const std::string& path, std::size_t limit) {
    // Non-blocking so that a FIFO put in the file's place cannot hang the reader.
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0)
        return fail(fileError("open", path, errno));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
        return fail(fileError("stat", path, errno));
    if (!S_ISREG(st.st_mode))
        return failf("open {}: not a regular file", quote(path));
    if (static_cast<unsigned long long>(st.st_size) > limit)
        return failf("read {}: larger than {} bytes", quote(path), limit);
    std::string out;
    out.reserve(static_cast<std::size_t>(st.st_size));
    char buf[8192];
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return fail(fileError("read", path, errno));
        }
        if (n == 0)
            break;
        if (out.size() + static_cast<std::size_t>(n) > limit)
            return failf("read {}: larger than {} bytes", quote(path), limit);
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

Status replaceFile(const std::string& folder, std::string_view name, std::string_view content) {
    std::string target = joinPath(folder, name);
    std::string temp = joinPath(folder, hiddenName(name, ".XXXXXX"));
    // mkostemp opens with O_CREAT | O_EXCL and mode 0600: the file is the owner's from the
    // first moment, and an existing file (or a planted link) is never reused.
    Fd fd(::mkostemp(temp.data(), O_CLOEXEC));
    if (fd.get() < 0)
        return fail(fileError("create", temp, errno));
    // Held until the file is renamed or removed: removeStaleTempFiles in another process
    // leaves a file alone while a writer holds it.
    while (::flock(fd.get(), LOCK_EX) != 0 && errno == EINTR) {
    }

    auto abandon = [&](Error err) -> Status {
        fd.reset();
        ::unlink(temp.c_str());
        return fail(std::move(err));
    };
    if (::fchmod(fd.get(), 0600) != 0)
        return abandon(fileError("chmod", temp, errno));
    if (int err = writeFully(fd.get(), content); err != 0)
        return abandon(fileError("write", temp, err));
    if (::fsync(fd.get()) != 0)
        return abandon(fileError("sync", temp, errno));
    if (fd.close() != 0)
        return abandon(fileError("close", temp, errno));
    if (::rename(temp.c_str(), target.c_str()) != 0)
        return abandon(fileError("rename", target, errno));

    // The rename itself is durable only once the folder is on disk too.
    Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0)
        return fail(fileError("open", folder, errno));
    if (::fsync(dir.get()) != 0 && errno != EINVAL)
        return fail(fileError("sync", folder, errno));
    return {};
}

void removeStaleTempFiles(const std::string& folder, std::string_view name) {
    const std::string prefix = hiddenName(name, ".");
    int dirFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dirFd < 0)
        return;
    DIR* dir = ::fdopendir(dirFd);
    if (!dir) {
        ::close(dirFd);
        return;
    }
    const uid_t me = ::geteuid();
    // The fine clock: a file's time may be finer than time()'s, which can still read the
    // second before one a file just made carries.
    struct timespec fine {};
    ::clock_gettime(CLOCK_REALTIME, &fine);
    const std::time_t now = fine.tv_sec;
    while (dirent* e = ::readdir(dir)) {
        std::string_view entry = e->d_name;
        if (!entry.starts_with(prefix) || !isTempSuffix(entry.substr(prefix.size())))
            continue;
        // Opened without following links and without blocking on a FIFO.
        Fd fd(::openat(dirFd, e->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (fd.get() < 0)
            continue;
        struct stat st {};
        if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != me)
            continue;
        if (now - st.st_mtime < staleAfterSeconds && st.st_mtime <= now)
            continue;
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0)
            continue;  // a writer is still at work
        ::unlinkat(dirFd, e->d_name, 0);
    }
    ::closedir(dir);
}

}  // namespace zolt
