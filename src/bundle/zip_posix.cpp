// Zip extraction's file system half on POSIX systems: every step goes through folder
// descriptors with O_NOFOLLOW, so a link planted in the destination is never followed.
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <vector>

#include "bundle/zip.h"
#include "bundle/zip_files.h"
#include "core/format.h"
#include "core/strings.h"

namespace zolt {

namespace fs = std::filesystem;

namespace {

// Sole owner of a descriptor, with -1 for none. Moving leaves -1 behind, so a descriptor is not
// closed twice.
class UniqueFd {
  public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& o) noexcept {
        if (this != &o)
            reset(std::exchange(o.fd_, -1));
        return *this;
    }
    ~UniqueFd() { reset(); }
    int get() const { return fd_; }
    void reset(int fd = -1) {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = fd;
    }

  private:
    int fd_ = -1;
};

// write may take fewer bytes than asked, so p and n advance by what it took. On false, errno still
// holds the failed write's error for the caller.
bool writeAllFd(int fd, const char* p, std::size_t n) {
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

// Walks (creating as needed) the folders `rel` below `dirFd`; every element must be a real
// folder, never a link. Returns the last one opened.
Result<UniqueFd> openDirs(int dirFd, std::string shown, std::string_view rel) {
    UniqueFd cur;
    // Borrowed, not owned: starts as the caller's descriptor, then mirrors the one in cur.
    int at = dirFd;
    std::size_t i = 0;
    while (i < rel.size()) {
        std::size_t j = rel.find('/', i);
        if (j == std::string_view::npos)
            j = rel.size();
        std::string elem(rel.substr(i, j - i));
        // For "a/b" the elements are [0,1) and [2,3); i then becomes 4, past the size of 3, and
        // the loop ends.
        i = j + 1;
        shown += '/';
        shown += elem;
        // EEXIST does not prove a folder, since a file or link gives it too; the openat below
        // decides.
        if (::mkdirat(at, elem.c_str(), 0755) != 0 && errno != EEXIST)
            return fail(fileError("mkdir", shown, errno));
        int fd = ::openat(at, elem.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        // Systems differ on whether a link here gives ELOOP or ENOTDIR; callers see ENOTDIR either
        // way.
        if (fd < 0)
            return fail(fileError("open", shown, errno == ELOOP ? ENOTDIR : errno));
        // Closes the parent, which had to stay open until openat had used it.
        cur.reset(fd);
        at = fd;
    }
    // An empty rel opened nothing. The caller gets a duplicate, so closing the result leaves dirFd
    // open.
    if (cur.get() < 0) {
        int fd = ::fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
        if (fd < 0)
            return fail(fileError("open", shown, errno));
        cur.reset(fd);
    }
    return cur;
}

// Removes a tree with one folder open at a time, so neither its depth nor the limit on open
// files can make the removal stop half way. Does not follow links.
bool removeTree(const std::string& root) {
    struct stat st;
    if (::lstat(root.c_str(), &st) != 0)
        return errno == ENOENT;
    if (!S_ISDIR(st.st_mode))
        return ::unlink(root.c_str()) == 0 || errno == ENOENT;
    // Depth-first by path: a folder with subfolders stays on the stack below them and is listed
    // again once they are gone. For root/a/b the stack grows to root, root/a, root/a/b, and each
    // is removed from the top when its listing shows no subfolders.
    std::vector<std::string> stack{root};
    while (!stack.empty()) {
        std::string dir = stack.back();
        int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
            // A folder that is already gone counts as removed, as do missing names in the calls
            // below.
            if (errno != ENOENT)
                return false;
            stack.pop_back();
            continue;
        }
        // On success the stream owns fd and closedir closes it; only a failed fdopendir leaves it
        // to be closed by hand.
        DIR* d = ::fdopendir(fd);
        if (!d) {
            ::close(fd);
            return false;
        }
        std::vector<std::string> subdirs;
        bool ok = true;
        while (dirent* e = ::readdir(d)) {
            std::string_view n = e->d_name;
            if (n == "." || n == "..")
                continue;
            bool isDir = e->d_type == DT_DIR;
            // Some file systems leave d_type unknown. The check does not follow links, so a link
            // counts as a non-folder and is itself unlinked.
            if (e->d_type == DT_UNKNOWN) {
                struct stat es;
                isDir =
                    ::fstatat(fd, e->d_name, &es, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(es.st_mode);
            }
            if (isDir)
                subdirs.emplace_back(n);
            else if (::unlinkat(fd, e->d_name, 0) != 0 && errno != ENOENT)
                ok = false;
        }
        ::closedir(d);
        // Tested only after the whole listing, so one stubborn file does not keep its neighbours,
        // and a repeated attempt by removeTempDir has less left to do.
        if (!ok)
            return false;
        if (subdirs.empty()) {
            if (::rmdir(dir.c_str()) != 0 && errno != ENOENT)
                return false;
            stack.pop_back();
            continue;
        }
        for (const std::string& s : subdirs)
            stack.push_back(dir + "/" + s);
    }
    return true;
}

}  // namespace

namespace zipfs {

struct Folder::State {
    UniqueFd fd;
};
struct OutFile::State {
    UniqueFd fd;
};
// Defaulted here rather than in the header because unique_ptr can destroy State only where it is a
// complete type. A default-made or moved-from object has a null state, which the functions below
// dereference unchecked.
Folder::Folder() = default;
Folder::Folder(Folder&&) noexcept = default;
Folder& Folder::operator=(Folder&&) noexcept = default;
Folder::~Folder() = default;
OutFile::OutFile() = default;
OutFile::OutFile(OutFile&&) noexcept = default;
OutFile& OutFile::operator=(OutFile&&) noexcept = default;
OutFile::~OutFile() = default;

Result<Folder> openDestination(const std::string& dest) {
    UniqueFd fd(::open(dest.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0)
        return fail(fileError("open", dest, errno));
    Folder f;
    f.state = std::make_unique<Folder::State>(Folder::State{std::move(fd)});
    return f;
}

// The result holds its own descriptor, so it stays usable whatever happens to `at` afterwards.
Result<Folder> openFolders(const Folder& at, std::string shown, std::string_view rel) {
    auto d = openDirs(at.state->fd.get(), std::move(shown), rel);
    if (!d)
        return fail(d.error());
    Folder f;
    f.state = std::make_unique<Folder::State>(Folder::State{std::move(*d)});
    return f;
}

Result<OutFile> createFile(const Folder& at, const std::string& leaf, const std::string& shown) {
    const int dirFd = at.state->fd.get();
    const char* name = leaf.c_str();
    // A downloaded panel must not bring executables: execute bits in the zip are ignored.
    const mode_t mode = 0644;
    // O_EXCL makes openat fail on an existing name, even a dangling link, so nothing already there
    // is opened or truncated.
    const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    int fd = ::openat(dirFd, name, flags, mode);
    if (fd < 0 && errno == EEXIST) {
        // A later entry of the same name replaces the earlier file; anything else in the
        // way (a folder) is an error.
        struct stat st;
        int err = EEXIST;
        if (::fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
            // Unlinking and creating anew, rather than truncating, leaves the content of any other
            // hard link to the old file alone. The second openat keeps O_EXCL, so a name that
            // reappears in between is refused.
            if (S_ISREG(st.st_mode) && ::unlinkat(dirFd, name, 0) == 0)
                fd = ::openat(dirFd, name, flags, mode);
            else
                err = S_ISDIR(st.st_mode) ? EISDIR : errno;
        }
        // A folder in the way is reported as EISDIR, a link or device as EEXIST; a failed unlink
        // keeps its own errno.
        if (fd < 0 && errno == EEXIST)
            errno = err;
    }
    if (fd < 0)
        return fail(fileError("open", shown, errno));
    OutFile f;
    f.state = std::make_unique<OutFile::State>(OutFile::State{UniqueFd(fd)});
    return f;
}

Status writeFile(OutFile& f, const char* p, std::size_t n, const std::string& shown) {
    if (!writeAllFd(f.state->fd.get(), p, n))
        return fail(fileError("write", shown, errno));
    return {};
}

bool removeTree(const std::string& root) {
    // The qualifier picks the helper above; an unqualified call would recurse into this function.
    return zolt::removeTree(root);
}

std::size_t maxPath() {
    // PATH_MAX counts the terminating null, which is why unzip refuses a size equal to it: with
    // 4096, a path of 4095 bytes still passes.
    return PATH_MAX;
}

char separator() {
    return '/';
}

bool foreignElement(std::string_view) {
    return false;
}

}  // namespace zipfs

Error fileError(std::string_view op, const std::string& path, int errnum) {
    return errorf("{} {}: {}", op, path, errnoMessage(errnum));
}

Result<std::string> readSmallFile(const std::string& path, std::size_t cap, bool& tooLarge) {
    tooLarge = false;
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return fail(fileError("open", path, errno));
    std::string data;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            // Saved first, because close may overwrite errno before the message is made.
            int err = errno;
            ::close(fd);
            return fail(fileError("read", path, err));
        }
        if (n == 0)
            break;
        // Checked before appending, so data never exceeds cap, while a file of exactly cap bytes
        // is accepted. With a cap of 100000, a first read of 65536 fits and a second of 40000
        // would make 105536, which fails.
        if (data.size() + static_cast<std::size_t>(n) > cap) {
            tooLarge = true;
            ::close(fd);
            return failf("{} is larger than {} bytes", path, cap);
        }
        data.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return data;
}

Status writeWholeFile(const std::string& path, std::string_view data, unsigned mode,
                      bool exclusive) {
    // Without `exclusive` the old content is gone as soon as the open succeeds, so a later write
    // error leaves a partial file. The mode applies only to a new file and is narrowed by the
    // umask.
    const int how = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (exclusive ? O_EXCL : O_TRUNC);
    int fd = ::open(path.c_str(), how, static_cast<mode_t>(mode));
    if (fd < 0)
        return fail(fileError("open", path, errno));
    const char* p = data.data();
    std::size_t left = data.size();
    while (left > 0) {
        ssize_t w = ::write(fd, p, left);
        if (w < 0) {
            if (errno == EINTR)
                continue;
            int err = errno;
            ::close(fd);
            return fail(fileError("write", path, err));
        }
        p += w;
        left -= static_cast<std::size_t>(w);
    }
    // Some file systems report a delayed write failure only at close, so its result decides
    // success.
    if (::close(fd) != 0)
        return fail(fileError("close", path, errno));
    return {};
}

Result<std::string> makeTempDir() {
    std::error_code ec;
    fs::path base = fs::temp_directory_path(ec);
    if (ec)
        return failf("temporary folder: {}", ec.message());
    // mkdtemp replaces the six X in place, so the string must be writable and end in them. The
    // prefix has to match the one removeTempDir checks, or the folder would never be removed.
    std::string tmpl = (base / (std::string(tempDirPrefix) + "XXXXXX")).string();
    if (!::mkdtemp(tmpl.data()))
        return fail(fileError("mkdir", tmpl, errno));
    return tmpl;
}

}  // namespace zolt
