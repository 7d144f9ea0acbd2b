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
    int dir = openPrivateFolder(folder());
    if (dir < 0)
        return Take::unavailable;
    std::string name = fmt::format("port-{}.lock", port);
    int fd = ::openat(dir, name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    ::close(dir);
    if (fd < 0)
        return Take::unavailable;
    int r;
    do
        r = ::flock(fd, LOCK_EX | LOCK_NB);
    while (r != 0 && errno == EINTR);
    if (r != 0) {
        bool busy = errno == EWOULDBLOCK;
        ::close(fd);
        return busy ? Take::busy : Take::unavailable;
    }
    fd_ = fd;
    return Take::held;
}

void PortLock::release() {
    // The file stays: removing it could let a later agent lock a file that a waiting one has
    // already opened, and both would hold "the" lock.
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
}

}  // namespace zolt
