#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "core/format.h"
#include "listen/port_lock.h"

namespace zolt {

namespace {

// A folder of ours that no other user can write to: made if missing, refused if it is a
// link, someone else's, or open to others.
int openPrivateFolder(const std::string& path) {
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
        return -1;
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return -1;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || st.st_uid != ::geteuid() || (st.st_mode & 022) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

std::string PortLock::folder() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime && *runtime == '/')
        return fmt::format("{}/quenmora-zolt-agent", runtime);
    return fmt::format("/tmp/quenmora-zolt-agent-{}", ::geteuid());
}

PortLock::Take PortLock::take(int port) {
    release();
    const std::string dirPath = folder();
    const std::string name = fmt::format("port-{}.lock", port);
    // A holder removes its file (and the folder, once empty) when it lets go, so the file
    // locked must still be the one the name stands for: else it was removed in between and
    // the name is tried again. Two agents can then never both hold the lock of one port.
    for (int attempt = 0; attempt < 8; ++attempt) {
        int dir = openPrivateFolder(dirPath);
        if (dir < 0) {
            if (errno == ENOENT)
                continue;  // the folder went with the last lock file: make it again
            return Take::unavailable;
        }
        int fd = ::openat(dir, name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            int e = errno;
            ::close(dir);
            if (e == ENOENT)
                continue;
            return Take::unavailable;
        }
        int r;
        do
            r = ::flock(fd, LOCK_EX | LOCK_NB);
        while (r != 0 && errno == EINTR);
        if (r != 0) {
            bool busy = errno == EWOULDBLOCK;
            ::close(fd);
            ::close(dir);
            return busy ? Take::busy : Take::unavailable;
        }
        struct stat locked {
        }, named{};
        bool same = ::fstat(fd, &locked) == 0 &&
                    ::fstatat(dir, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
                    locked.st_dev == named.st_dev && locked.st_ino == named.st_ino;
        ::close(dir);
        if (!same) {
            ::close(fd);
            continue;
        }
        fd_ = fd;
        path_ = dirPath + "/" + name;
        return Take::held;
    }
    return Take::unavailable;
}

void PortLock::release() {
    if (fd_ >= 0) {
        // Removed while still locked: whoever opened the old file meanwhile finds, once it has
        // the lock, that the name no longer leads to it, and starts again (see take).
        ::unlink(path_.c_str());
        ::close(fd_);
        ::rmdir(folder().c_str());  // only when no other lock file is left in it
    }
    fd_ = -1;
    path_.clear();
}

}  // namespace zolt
