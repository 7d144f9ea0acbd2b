// The file server's platform half on Linux: the root is held as an O_PATH descriptor and
// every path is opened below it with openat2(RESOLVE_BENEATH), so no link or ".." leads out.
#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include <fmt/format.h>

#include "web/files.h"
#include "web/files_platform.h"
#include "web/open_files.h"

namespace zolt {

namespace {

std::optional<std::int64_t> modTime(const struct stat& st) {
    // The epoch itself means "unknown" to file systems that keep no times.
    if (st.st_mtim.tv_sec == 0)
        return std::nullopt;
    // The nanoseconds are dropped, so two writes within the same second give the same time.
    return static_cast<std::int64_t>(st.st_mtim.tv_sec);
}

}  // namespace

// A sharing handle has the same number in fd_ as its owner, so owner_ is tested first: closing the
// number here would pull the file from under the other sharers. The last share to go closes it
// through the owner's own reset.
void FileHandle::reset() {
    if (owner_)
        owner_.reset();
    else if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
}

// A signal that interrupts the read only repeats it. A count below `n` is passed on as it is, so a
// caller that needs all bytes must call again with a later offset.
long long readAt(int fd, void* buf, std::size_t n, std::uint64_t offset) {
    for (;;) {
        ssize_t r = ::pread(fd, buf, n, static_cast<off_t>(offset));
        if (r < 0 && errno == EINTR)
            continue;
        return r;
    }
}

std::optional<FileFacts> factsOf(int fd) {
    struct stat st;
    if (::fstat(fd, &st) != 0)
        return std::nullopt;
    FileFacts f;
    f.dir = S_ISDIR(st.st_mode);
    f.regular = S_ISREG(st.st_mode);
    f.size = static_cast<std::uint64_t>(st.st_size);
    f.modified = modTime(st);
    f.device = static_cast<std::uint64_t>(st.st_dev);
    f.inode = static_cast<std::uint64_t>(st.st_ino);
    return f;
}

std::optional<FileFacts> stillNamed(int rootFd, std::string_view cleanPath, const FileFacts& was) {
    // With a leading slash fstatat would ignore rootFd, so "/js/app.js" is looked up as
    // "js/app.js". A path of slashes only names the root folder, never a regular file.
    std::size_t from = cleanPath.find_first_not_of('/');
    if (from == std::string_view::npos)
        return std::nullopt;
    const std::string rel(cleanPath.substr(from));
    struct stat st;
    if (::fstatat(rootFd, rel.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<std::uint64_t>(st.st_dev) != was.device ||
        static_cast<std::uint64_t>(st.st_ino) != was.inode)
        return std::nullopt;
    // Size and time come from this new look, not from `was`, so a file rewritten in place shows
    // its current values.
    FileFacts f;
    f.regular = true;
    f.size = static_cast<std::uint64_t>(st.st_size);
    f.modified = modTime(st);
    f.device = was.device;
    f.inode = was.inode;
    return f;
}

Result<std::vector<FolderEntry>> listFolder(int dirFd) {
    // Opening "." again gives a descriptor with its own read position, which closedir can close
    // while the caller keeps dirFd.
    int fd = ::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return fail("cannot read folder");
    DIR* d = ::fdopendir(fd);
    if (d == nullptr) {
        ::close(fd);
        return fail("cannot read folder");
    }
    std::vector<FolderEntry> entries;
    // readdir returns null both at the end and on failure; only errno tells them apart, so it must
    // be zero before each call.
    errno = 0;
    while (dirent* e = ::readdir(d)) {
        std::string_view n = e->d_name;
        if (n == "." || n == "..")
            continue;
        bool dir = e->d_type == DT_DIR;
        if (e->d_type == DT_UNKNOWN) {
            struct stat st;
            dir = ::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                  S_ISDIR(st.st_mode);
        }
        entries.push_back({std::string(n), dir});
        errno = 0;
    }
    // Taken before closedir, which may change errno.
    bool failed = errno != 0;
    ::closedir(d);
    if (failed)
        return fail("cannot read folder");
    return entries;
}

FileServer::FileServer(std::string root) : root_(std::move(root)) {
    int fd = ::open(root_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    rootFd_ = std::make_shared<FileHandle>(fd);
    open_ = std::make_shared<OpenFiles>();
    // The real path serves only the fallback check in openBelow; while it is empty, that check
    // refuses every file.
    if (char* real = ::realpath(root_.c_str(), nullptr)) {
        realRoot_ = real;
        std::free(real);
    }
}

FileHandle FileServer::openBelow(std::string_view cleanPath, int& err) const {
    err = 0;
    if (!*rootFd_) {
        err = ENOENT;
        return FileHandle();
    }
    std::size_t from = cleanPath.find_first_not_of('/');
    std::string_view below = from == std::string_view::npos ? "" : cleanPath.substr(from);
    const std::string rel(below.empty() ? "." : below);
    // O_NONBLOCK: a FIFO placed in the panel must not hang the network thread on open.
    const int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;

    static std::atomic<bool> haveOpenat2{true};
    if (haveOpenat2.load(std::memory_order_relaxed)) {
        struct open_how how {};
        how.flags = static_cast<std::uint64_t>(flags);
        how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
        for (;;) {
            long fd = ::syscall(SYS_openat2, rootFd_->get(), rel.c_str(), &how, sizeof how);
            if (fd >= 0)
                return FileHandle(static_cast<int>(fd));
            // EAGAIN means a rename or mount change raced with the lookup of a "..", so the lookup
            // is repeated.
            if (errno == EINTR || errno == EAGAIN)
                continue;
            break;
        }
        // Only a missing system call leads to the fallback. Other errors are final, including
        // EXDEV for a path that leaves the root.
        if (errno != ENOSYS) {
            err = errno;
            return FileHandle();
        }
        haveOpenat2.store(false, std::memory_order_relaxed);
    }

    // Older kernels: open, then ask the kernel where the descriptor really is.
    FileHandle f(::openat(rootFd_->get(), rel.c_str(), flags));
    if (!f) {
        err = errno;
        return f;
    }
    char link[PATH_MAX + 1];
    std::string proc = fmt::format("/proc/self/fd/{}", f.get());
    ssize_t n = ::readlink(proc.c_str(), link, PATH_MAX);
    std::string_view where(link, n > 0 ? static_cast<std::size_t>(n) : 0);
    // With root "/srv/panel", "/srv/panel/a.js" leaves "/a.js" and passes, while
    // "/srv/panel2/a.js" leaves "2/a.js" and is refused. Root "/" already ends in the slash, so it
    // needs its own case.
    bool inside = !realRoot_.empty() && n > 0 &&
                  (where == realRoot_ ||
                   (where.starts_with(realRoot_) &&
                    (realRoot_ == "/" || where.substr(realRoot_.size()).starts_with("/"))));
    if (!inside) {
        err = EXDEV;
        return FileHandle();
    }
    return f;
}

}  // namespace zolt
