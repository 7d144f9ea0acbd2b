/*
 * Unpacks zips into a folder and offers the small file and temporary-folder helpers around that.
 * unzip takes the entries in order: entryPath cleans and checks the name, openDirs creates and
 * opens the parent folder, and extractZipFile writes the data while counting it against one budget
 * for the whole zip. Files are created relative to open folder descriptors, not by full path, so a
 * link inside the destination is not followed; the full path serves for the length check and for
 * messages. On an error unzip leaves what it has written, and the caller removes the folder.
 */
#include "bundle/zip.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

#include "core/format.h"
#include "core/quote.h"
#include "core/strings.h"

namespace zolt {

namespace fs = std::filesystem;

namespace {

// Large enough that the zip reader and write(2) are called rarely, small enough that
// memory never depends on the size of an entry.
constexpr std::size_t copyChunk = 256 * 1024;

// Sole owner of a file descriptor, closed on destruction; -1 means none. Moving takes the
// descriptor away from the source, so it is closed once.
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
    // Closes the held descriptor before taking the new one, so never pass the one it already
    // holds.
    void reset(int fd = -1) {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = fd;
    }

  private:
    int fd_ = -1;
};

// libzip's messages are capitalised ("Not a zip archive", "CRC error"); ours are short
// lower-case phrases, as the system's messages are made.
std::string zipMessage(const char* msg) {
    return toLowerAscii(msg ? msg : "unknown zip error");
}

std::string libzipError(int code) {
    zip_error_t ze;
    zip_error_init_with_code(&ze, code);
    std::string msg = zipMessage(zip_error_strerror(&ze));
    zip_error_fini(&ze);
    return msg;
}

// Lexical clean of a relative slash path: repeated slashes collapse, "." elements go, ".."
// cancels the element before it (or stays when there is none), a trailing slash goes.
std::string cleanSlashPath(std::string_view p) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    // "<=" also takes in the empty element after a trailing slash, which is then dropped.
    // "a//b/./../c/" gives "a/c": b is cancelled by "..", the empty and "." elements vanish.
    while (i <= p.size()) {
        std::size_t j = p.find('/', i);
        if (j == std::string_view::npos)
            j = p.size();
        std::string_view elem = p.substr(i, j - i);
        i = j + 1;
        if (elem.empty() || elem == ".")
            continue;
        // A ".." with nothing to cancel is kept, so an attempt to climb out shows at the front of
        // the result, where entryPath looks for it.
        if (elem == "..") {
            if (!out.empty() && out.back() != "..")
                out.pop_back();
            else
                out.push_back(elem);
            continue;
        }
        out.push_back(elem);
    }
    if (out.empty())
        return ".";
    std::string s;
    for (std::size_t k = 0; k < out.size(); ++k) {
        if (k)
            s += '/';
        s += out[k];
    }
    return s;
}

struct EntryPath {
    std::string target;  // dest joined with rel
    std::string rel;     // cleaned, inside dest; "." for dest itself
};

Result<EntryPath> entryPath(const std::string& dest, std::string_view name) {
    std::string n(name);
    // Comes before the checks, so that "..\x" is judged as "../x".
    std::replace(n.begin(), n.end(), '\\', '/');
    // Absolute names are refused, and a colon anywhere, which covers drive names such as "C:/x".
    if (n.empty() || n.front() == '/' || n.find(':') != std::string::npos)
        return failf("zip entry {} is not allowed", quote(n));
    std::string c = cleanSlashPath(n);
    if (c == ".")
        return EntryPath{dest, "."};
    // After cleaning, a ".." can only stand at the front: "a/../../x" has become "../x" and is
    // refused, while "a/../b" is plain "b".
    if (c == ".." || c.starts_with("../"))
        return failf("zip entry {} escapes the destination", quote(n));
    // The same question asked again of the joined path, independently of the cleaning above.
    fs::path t = (fs::path(dest) / fs::path(c)).lexically_normal();
    fs::path r = t.lexically_relative(fs::path(dest).lexically_normal());
    std::string rs = r.string();
    if (r.empty() || rs == ".." || rs.starts_with("../"))
        return failf("zip entry {} escapes the destination", quote(n));
    return EntryPath{t.string(), c};
}

// write may take fewer bytes than asked for, so it is repeated for the rest. On false, errno still
// holds the reason for the caller.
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
    int at = dirFd;
    std::size_t i = 0;
    while (i < rel.size()) {
        std::size_t j = rel.find('/', i);
        if (j == std::string_view::npos)
            j = rel.size();
        std::string elem(rel.substr(i, j - i));
        i = j + 1;
        shown += '/';
        shown += elem;
        // EEXIST is let through whatever is in the way; the openat below then accepts only a real
        // folder.
        if (::mkdirat(at, elem.c_str(), 0755) != 0 && errno != EEXIST)
            return fail(fileError("mkdir", shown, errno));
        int fd = ::openat(at, elem.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        // A link in the way is reported as "not a directory" rather than as a link loop.
        if (fd < 0)
            return fail(fileError("open", shown, errno == ELOOP ? ENOTDIR : errno));
        // This closes the previous folder, which was needed until now to open the new one. `dirFd`
        // is never held in `cur` and stays open for the caller.
        cur.reset(fd);
        at = fd;
    }
    // Without any element to walk, the caller still gets a descriptor of its own, since closing
    // `dirFd` itself would pull it from under its owner.
    if (cur.get() < 0) {
        int fd = ::fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
        if (fd < 0)
            return fail(fileError("open", shown, errno));
        cur.reset(fd);
    }
    return cur;
}

// A folder entry: its name ends in a slash or its mode carries the directory bit. Every
// other entry becomes an ordinary file, whatever else its mode says.
bool isDirEntry(::zip* za, zip_uint64_t index, std::string_view name) {
    if (!name.empty() && (name.back() == '/' || name.back() == '\\'))
        return true;
    zip_uint8_t opsys = 0;
    zip_uint32_t attr = 0;
    // Without readable attributes only the name can mark a folder, and it did not.
    if (zip_file_get_external_attributes(za, index, 0, &opsys, &attr) != 0)
        return false;
    switch (opsys) {
        case ZIP_OPSYS_UNIX:
        case ZIP_OPSYS_OS_X:
            // The Unix mode sits in the upper 16 bits: 0x41ED0000 shifted down is 0x41ED, octal
            // 040755, a folder.
            return (static_cast<mode_t>(attr >> 16) & S_IFMT) == S_IFDIR;
        case ZIP_OPSYS_DOS:
        case ZIP_OPSYS_WINDOWS_NTFS:
        case ZIP_OPSYS_VFAT:
            return (attr & 0x10) != 0;
        default:
            return false;
    }
}

// Removes a tree with one folder open at a time, so neither its depth nor the limit on open
// files can make the removal stop half way. Does not follow links.
bool removeTree(const std::string& root) {
    struct stat st;
    if (::lstat(root.c_str(), &st) != 0)
        return errno == ENOENT;
    if (!S_ISDIR(st.st_mode))
        return ::unlink(root.c_str()) == 0 || errno == ENOENT;
    std::vector<std::string> stack{root};
    while (!stack.empty()) {
        // The folder stays on the stack while its subfolders are dealt with. For root/a/b the
        // stack grows to root, a, b; b is removed, then a is read again, found empty and removed,
        // then root.
        std::string dir = stack.back();
        int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
            if (errno != ENOENT)
                return false;
            stack.pop_back();
            continue;
        }
        // From here on the descriptor belongs to `d` and closedir closes it; only when this call
        // fails must it be closed by hand.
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
            // Some file systems do not report the type with the entry, so it has to be looked up.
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
        // Checked only after the whole folder was read, so one stubborn file does not keep its
        // neighbours from being deleted.
        if (!ok)
            return false;
        if (subdirs.empty()) {
            if (::rmdir(dir.c_str()) != 0 && errno != ENOENT)
                return false;
            stack.pop_back();
            continue;
        }
        // Pushed above their parent, so they are gone before it is looked at again.
        for (const std::string& s : subdirs)
            stack.push_back(dir + "/" + s);
    }
    return true;
}

}  // namespace

Error fileError(std::string_view op, const std::string& path, int errnum) {
    return errorf("{} {}: {}", op, path, errnoMessage(errnum));
}

// `tooLarge` tells the size limit apart from other errors and is cleared first, so an old value
// cannot mislead the caller. A link as the last path element is not opened.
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
            // Saved because close may overwrite errno.
            int err = errno;
            ::close(fd);
            return fail(fileError("read", path, err));
        }
        if (n == 0)
            break;
        // Tested before appending, so `data` never grows past the cap. With a cap of 100, a file
        // of 100 bytes is read and one of 101 is refused.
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
    // With `exclusive` an existing path is an error; otherwise the old content is cut off at once,
    // so after a failed write it cannot be had back.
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
    // Some file systems report a failed write only on close, so its result counts.
    if (::close(fd) != 0)
        return fail(fileError("close", path, errno));
    return {};
}

Result<std::string> makeTempDir() {
    std::error_code ec;
    fs::path base = fs::temp_directory_path(ec);
    if (ec)
        return failf("temporary folder: {}", ec.message());
    // mkdtemp replaces the six X in place, hence the writable data(). The prefix is what
    // removeTempDir later recognises the folder by.
    std::string tmpl = (base / (std::string(tempDirPrefix) + "XXXXXX")).string();
    if (!::mkdtemp(tmpl.data()))
        return fail(fileError("mkdir", tmpl, errno));
    return tmpl;
}

Result<std::string> safeZipPath(const std::string& dest, std::string_view name) {
    auto p = entryPath(dest, name);
    if (!p)
        return fail(p.error());
    return std::move(p->target);
}

// Writes one entry to `target.name` below `target.dirFd`, which stays the caller's. `total` runs
// on across entries, so the budget holds for the zip as a whole.
Status extractZipFile(::zip* archive, std::uint64_t index, const ZipTarget& target,
                      std::uint64_t& total, std::uint64_t budget) {
    zip_file_t* entry = zip_fopen_index(archive, index, 0);
    if (!entry)
        return fail(zipMessage(zip_strerror(archive)));
    std::unique_ptr<zip_file_t, decltype(&zip_fclose)> entryGuard(entry, &zip_fclose);

    const char* name = target.name.c_str();
    // A downloaded panel must not bring executables: execute bits in the zip are ignored.
    const mode_t mode = 0644;
    // O_EXCL and O_NOFOLLOW make sure the data goes into a file created here, not through
    // something already at that name.
    const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    int fd = ::openat(target.dirFd, name, flags, mode);
    if (fd < 0 && errno == EEXIST) {
        // A later entry of the same name replaces the earlier file; anything else in the
        // way (a folder) is an error.
        struct stat st;
        int err = EEXIST;
        if (::fstatat(target.dirFd, name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
            // Deleting and creating afresh, instead of truncating, keeps O_EXCL in force for the
            // second open.
            if (S_ISREG(st.st_mode) && ::unlinkat(target.dirFd, name, 0) == 0)
                fd = ::openat(target.dirFd, name, flags, mode);
            else
                err = S_ISDIR(st.st_mode) ? EISDIR : errno;
        }
        if (fd < 0 && errno == EEXIST)
            errno = err;
    }
    if (fd < 0)
        return fail(fileError("open", target.path, errno));
    UniqueFd out(fd);

    // The reader checks the CRC at the end of an entry but not its length: an entry that
    // yields more or fewer bytes than the directory declares is damaged as well. Reading
    // stops one byte past the declared size, so a lying entry is caught early.
    zip_stat_t st;
    zip_stat_init(&st);
    const bool sized = zip_stat_index(archive, index, 0, &st) == 0 && (st.valid & ZIP_STAT_SIZE);
    // One byte more than the budget has left, so overrunning it is noticed: with a budget of 100
    // and 90 used, 11 bytes may be read, and the eleventh makes the total 101. The test avoids a
    // subtraction that would wrap below zero.
    const std::uint64_t limit = total <= budget ? budget - total + 1 : 1;
    // An entry declared as 4 bytes may deliver 5. The spare byte also lets an honest entry reach
    // its end, where the CRC is checked. Comparing with `limit` first keeps a huge declared size
    // from wrapping at the "+ 1".
    const std::uint64_t entryLimit = sized && st.size < limit ? st.size + 1 : limit;
    auto buf = std::make_unique_for_overwrite<char[]>(copyChunk);
    std::uint64_t copied = 0;
    bool ended = false;
    while (copied < entryLimit) {
        std::uint64_t want = std::min<std::uint64_t>(copyChunk, entryLimit - copied);
        zip_int64_t n = zip_fread(entry, buf.get(), want);
        if (n < 0)
            return fail(zipMessage(zip_file_strerror(entry)));
        if (n == 0) {
            ended = true;
            break;
        }
        if (!writeAllFd(out.get(), buf.get(), static_cast<std::size_t>(n)))
            return fail(fileError("write", target.path, errno));
        copied += static_cast<std::uint64_t>(n);
    }
    total += copied;
    if (total > budget)
        return failf("zip is larger than {} bytes", budget);
    // Declared 4: a fifth byte is too much, and an end after 3 is too little. The second test
    // needs `ended`, since only then is the count final.
    if (sized && (copied > st.size || (ended && copied != st.size)))
        return fail(libzipError(ZIP_ER_INCONS));
    return {};
}

Status unzip(const std::string& zipPath, const std::string& dest, std::uint64_t budget) {
    int code = 0;
    ::zip* za = zip_open(zipPath.c_str(), ZIP_RDONLY, &code);
    if (!za) {
        Error cause = makeError(libzipError(code));
        return fail(wrap(cause, "zip file: "));
    }
    // The archive is only read, so it is discarded rather than closed, which would be the way to
    // save changes.
    std::unique_ptr<::zip, decltype(&zip_discard)> guard(za, &zip_discard);

    UniqueFd destFd(::open(dest.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (destFd.get() < 0)
        return fail(fileError("open", dest, errno));

    // Entries usually come grouped by folder: keep the last parent open.
    std::string lastParent;
    UniqueFd lastParentFd;

    std::uint64_t total = 0;
    zip_int64_t count = zip_get_num_entries(za, 0);
    for (zip_int64_t i = 0; i < count; ++i) {
        const auto index = static_cast<zip_uint64_t>(i);
        const char* raw = zip_get_name(za, index, ZIP_FL_ENC_GUESS);
        if (!raw)
            return fail(zipMessage(zip_strerror(za)));
        std::string_view name = raw;
        auto path = entryPath(dest, name);
        if (!path)
            return fail(path.error());
        // Paths the system could not name again (to read or remove them) are refused here.
        if (path->target.size() >= PATH_MAX)
            return fail(fileError("open", path->target, ENAMETOOLONG));
        if (isDirEntry(za, index, name)) {
            // Such an entry names the destination itself, which is already there.
            if (path->rel == ".")
                continue;
            auto d = openDirs(destFd.get(), dest, path->rel);
            if (!d)
                return fail(d.error());
            continue;
        }
        if (path->rel == ".")
            return fail(fileError("open", path->target, EISDIR));

        std::size_t slash = path->rel.rfind('/');
        std::string parent = slash == std::string::npos ? "" : path->rel.substr(0, slash);
        std::string leaf = slash == std::string::npos ? path->rel : path->rel.substr(slash + 1);
        int parentFd = destFd.get();
        if (!parent.empty()) {
            // For "site/a.js" followed by "site/b.js" the folder is opened once. A different
            // parent is walked again from the destination.
            if (lastParentFd.get() < 0 || parent != lastParent) {
                lastParentFd.reset();
                auto d = openDirs(destFd.get(), dest, parent);
                if (!d)
                    return fail(d.error());
                lastParentFd = std::move(*d);
                lastParent = parent;
            }
            parentFd = lastParentFd.get();
        }
        // The descriptor is only lent: it belongs to `destFd` or `lastParentFd`, and both outlive
        // the call.
        ZipTarget target{parentFd, leaf, path->target};
        if (auto s = extractZipFile(za, index, target, total, budget); !s)
            return s;
    }
    return {};
}

// Looks only at the top level. A link counts as a file, even one to a folder, and a single stray
// file beside the folder is enough for a refusal.
Result<std::string> singleRootDir(const std::string& folder) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec)
        return fail(fileError("open", folder, ec.value()));
    int dirs = 0, files = 0;
    std::string root;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        std::string name = it->path().filename().string();
        // macOS adds these to zips; counted, they would make a proper panel look as if it had a
        // second root.
        if (name == "__MACOSX" || name == ".DS_Store")
            continue;
        std::error_code sec;
        if (it->symlink_status(sec).type() == fs::file_type::directory) {
            ++dirs;
            root = it->path().string();
        } else {
            ++files;
        }
    }
    if (ec)
        return fail(fileError("read", folder, ec.value()));
    if (dirs == 1 && files == 0)
        return root;
    return failf("zip must contain a single root folder, found {} folders and {} files", dirs,
                 files);
}

void removeTempDir(const std::string& path, int attempts) {
    std::string p = path;
    while (p.size() > 1 && p.back() == '/')
        p.pop_back();
    std::size_t slash = p.rfind('/');
    std::string_view base =
        slash == std::string::npos ? std::string_view(p) : std::string_view(p).substr(slash + 1);
    // Guards against deleting a wrong folder: a path whose last element lacks the prefix, or is
    // nothing but the prefix, is silently left alone, and so is an empty path.
    if (!base.starts_with(tempDirPrefix) || base.size() == tempDirPrefix.size())
        return;
    // Pauses 100 ms after each failed attempt, the last included, so 3 attempts wait up to 300 ms.
    // Failure is not reported to the caller.
    for (int i = 0; i < attempts; ++i) {
        if (removeTree(p))
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

}  // namespace zolt
