// Zip extraction's file system half on Windows. Each folder on the way is opened as itself
// (never through a junction, symbolic link or other reparse point) and held open without
// delete sharing while entries go into it, so it cannot be swapped for a link meanwhile.
// Paths are UTF-8 here and UTF-16 towards the system.
#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "bundle/zip.h"
#include "bundle/zip_files.h"
#include "core/format.h"
#include "core/strings.h"
#include "core/win32.h"
#include "core/win_names.h"

namespace zolt {

using win32::narrow;
using win32::widen;

namespace {

class Handle {
  public:
    Handle() = default;
    explicit Handle(HANDLE h) : h_(h) {}
    Handle(Handle&& o) noexcept : h_(std::exchange(o.h_, INVALID_HANDLE_VALUE)) {}
    Handle& operator=(Handle&& o) noexcept {
        if (this != &o) {
            reset();
            h_ = std::exchange(o.h_, INVALID_HANDLE_VALUE);
        }
        return *this;
    }
    ~Handle() { reset(); }
    HANDLE get() const { return h_; }
    bool valid() const { return h_ != INVALID_HANDLE_VALUE && h_ != nullptr; }
    void reset() {
        if (valid())
            CloseHandle(h_);
        h_ = INVALID_HANDLE_VALUE;
    }
    bool close() {
        bool ok = CloseHandle(std::exchange(h_, INVALID_HANDLE_VALUE)) != 0;
        return ok;
    }

  private:
    HANDLE h_ = INVALID_HANDLE_VALUE;
};

Error systemError(std::string_view op, const std::string& path, DWORD code) {
    return fileError(op, path, win32::errnoOf(code));
}

// Opens `path` itself: a reparse point is opened as the link, not as what it points to.
Handle openSelf(const std::wstring& path, DWORD access, DWORD share) {
    return Handle(CreateFileW(path.c_str(), access, share, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
}

DWORD attributesOf(HANDLE h) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(h, &info))
        return INVALID_FILE_ATTRIBUTES;
    return info.dwFileAttributes;
}

bool isRealFolder(DWORD attrs) {
    return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) &&
           !(attrs & FILE_ATTRIBUTE_REPARSE_POINT);
}

// A folder held open for as long as entries may go into it: others may read and write in
// it, but neither rename nor remove it. With `expected`, the system's real path of the folder
// must be that path (in any case): a junction, link or mount point on the way leads
// elsewhere and is refused, as O_NOFOLLOW refuses a symlink.
Result<Handle> holdFolder(const std::wstring& path, const std::string& shown,
                          const std::wstring& expected, std::wstring& real) {
    Handle h = openSelf(path, FILE_READ_ATTRIBUTES | FILE_LIST_DIRECTORY,
                        FILE_SHARE_READ | FILE_SHARE_WRITE);
    if (!h.valid())
        return fail(systemError("open", shown, GetLastError()));
    if (!isRealFolder(attributesOf(h.get())))
        return fail(fileError("open", shown, ENOTDIR));
    real = win32::finalPath(h.get());
    if (real.empty() || (!expected.empty() && !win32::sameName(real, expected)))
        return fail(fileError("open", shown, ENOTDIR));
    return h;
}

bool deleteByHandle(HANDLE h) {
    FILE_DISPOSITION_INFO del{};
    del.DeleteFile = TRUE;
    return SetFileInformationByHandle(h, FileDispositionInfo, &del, sizeof del) != 0;
}

// Removes one name: a link (of either kind) goes as a link; a read-only mark is cleared.
bool removeOne(const std::wstring& path) {
    Handle h = openSelf(path, DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES,
                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
    if (!h.valid())
        return GetLastError() == ERROR_FILE_NOT_FOUND || GetLastError() == ERROR_PATH_NOT_FOUND;
    DWORD attrs = attributesOf(h.get());
    if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_READONLY)) {
        FILE_BASIC_INFO basic{};
        basic.FileAttributes = (attrs & ~FILE_ATTRIBUTE_READONLY) | FILE_ATTRIBUTE_NORMAL;
        SetFileInformationByHandle(h.get(), FileBasicInfo, &basic, sizeof basic);
    }
    return deleteByHandle(h.get());
}

std::wstring join(const std::wstring& folder, std::wstring_view name) {
    std::wstring out = folder;
    if (!out.empty() && out.back() != L'\\' && out.back() != L'/')
        out += L'\\';
    out += name;
    return out;
}

}  // namespace

namespace zipfs {

struct Folder::State {
    std::wstring path;
    std::wstring real;         // the system's real path of the folder
    std::vector<Handle> held;  // this folder and the ones opened on the way to it
};
struct OutFile::State {
    Handle h;
};
Folder::Folder() = default;
Folder::Folder(Folder&&) noexcept = default;
Folder& Folder::operator=(Folder&&) noexcept = default;
Folder::~Folder() = default;
OutFile::OutFile() = default;
OutFile::OutFile(OutFile&&) noexcept = default;
OutFile& OutFile::operator=(OutFile&&) noexcept = default;
OutFile::~OutFile() = default;

Result<Folder> openDestination(const std::string& dest) {
    Folder f;
    f.state = std::make_unique<Folder::State>();
    auto h = holdFolder(widen(dest), dest, {}, f.state->real);
    if (!h)
        return fail(h.error());
    f.state->path = widen(dest);
    f.state->held.push_back(std::move(*h));
    return f;
}

Result<Folder> openFolders(const Folder& at, std::string shown, std::string_view rel) {
    Folder f;
    f.state = std::make_unique<Folder::State>();
    std::wstring path = at.state->path;
    std::wstring real = at.state->real;
    std::size_t i = 0;
    while (i < rel.size()) {
        std::size_t j = rel.find('/', i);
        if (j == std::string_view::npos)
            j = rel.size();
        std::string elem(rel.substr(i, j - i));
        i = j + 1;
        shown += '\\';
        shown += elem;
        path = join(path, widen(elem));
        if (!CreateDirectoryW(path.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS)
            return fail(systemError("mkdir", shown, GetLastError()));
        auto h = holdFolder(path, shown, join(real, widen(elem)), real);
        if (!h)
            return fail(h.error());
        f.state->held.push_back(std::move(*h));
    }
    f.state->path = path;
    f.state->real = real;
    return f;
}

Result<OutFile> createFile(const Folder& at, const std::string& leaf, const std::string& shown) {
    const std::wstring path = join(at.state->path, widen(leaf));
    auto create = [&] {
        return Handle(CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                  FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    };
    Handle h = create();
    DWORD err = h.valid() ? ERROR_SUCCESS : GetLastError();
    if (err == ERROR_FILE_EXISTS || err == ERROR_ALREADY_EXISTS) {
        // A later entry of the same name (in any case: the system does not tell "A" from
        // "a") replaces the earlier file; anything else in the way is an error.
        Handle old = openSelf(path, DELETE | FILE_READ_ATTRIBUTES, FILE_SHARE_DELETE);
        DWORD attrs = old.valid() ? attributesOf(old.get()) : INVALID_FILE_ATTRIBUTES;
        if (attrs == INVALID_FILE_ATTRIBUTES)
            return fail(systemError("open", shown, GetLastError()));
        if (attrs & FILE_ATTRIBUTE_DIRECTORY)
            return fail(fileError("open", shown, EISDIR));
        if ((attrs & FILE_ATTRIBUTE_REPARSE_POINT) || !deleteByHandle(old.get()))
            return fail(fileError("open", shown, EEXIST));
        old.reset();
        h = create();
        err = h.valid() ? ERROR_SUCCESS : GetLastError();
    }
    if (!h.valid())
        return fail(systemError("open", shown, err));
    OutFile f;
    f.state = std::make_unique<OutFile::State>(OutFile::State{std::move(h)});
    return f;
}

Status writeFile(OutFile& f, const char* p, std::size_t n, const std::string& shown) {
    while (n > 0) {
        DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(n, 1u << 30));
        DWORD wrote = 0;
        if (!WriteFile(f.state->h.get(), p, chunk, &wrote, nullptr))
            return fail(systemError("write", shown, GetLastError()));
        p += wrote;
        n -= wrote;
    }
    return {};
}

bool removeTree(const std::string& root) {
    std::wstring top = widen(root);
    {
        Handle h = openSelf(top, FILE_READ_ATTRIBUTES,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
        if (!h.valid())
            return GetLastError() == ERROR_FILE_NOT_FOUND || GetLastError() == ERROR_PATH_NOT_FOUND;
        if (!isRealFolder(attributesOf(h.get()))) {
            h.reset();
            return removeOne(top);
        }
    }
    // One folder listed at a time, so the depth of the tree costs no handles. A folder that
    // another handle keeps open stays, marked for removal, until that handle goes: seen
    // again, it ends the attempt rather than the walk going round it for ever.
    std::vector<std::wstring> stack{top};
    std::vector<std::wstring> removed;
    auto wasRemoved = [&](const std::wstring& p) {
        return std::find(removed.begin(), removed.end(), p) != removed.end();
    };
    while (!stack.empty()) {
        std::wstring dir = stack.back();
        WIN32_FIND_DATAW fd;
        HANDLE find = FindFirstFileExW(join(dir, L"*").c_str(), FindExInfoBasic, &fd,
                                       FindExSearchNameMatch, nullptr, 0);
        std::vector<std::wstring> subdirs;
        bool ok = true;
        if (find != INVALID_HANDLE_VALUE) {
            do {
                std::wstring_view n = fd.cFileName;
                if (n == L"." || n == L"..")
                    continue;
                std::wstring child = join(dir, n);
                // A junction or link is removed as itself; what it points to is left alone.
                if (isRealFolder(fd.dwFileAttributes)) {
                    if (wasRemoved(child)) {
                        FindClose(find);
                        return false;
                    }
                    subdirs.push_back(child);
                } else if (!removeOne(child))
                    ok = false;
            } while (FindNextFileW(find, &fd));
            FindClose(find);
        } else if (GetLastError() != ERROR_FILE_NOT_FOUND &&
                   GetLastError() != ERROR_PATH_NOT_FOUND) {
            return false;
        }
        if (!ok)
            return false;
        if (subdirs.empty()) {
            if (!removeOne(dir))
                return false;
            removed.push_back(dir);
            stack.pop_back();
            continue;
        }
        for (std::wstring& s : subdirs)
            stack.push_back(std::move(s));
    }
    return true;
}

std::size_t maxPath() {
    return MAX_PATH;
}

char separator() {
    return '\\';
}

bool foreignElement(std::string_view element) {
    return winNameTrap(element) != WinNameTrap::none;
}

}  // namespace zipfs

Error fileError(std::string_view op, const std::string& path, int errnum) {
    return errorf("{} {}: {}", op, path, errnoMessage(errnum));
}

Result<std::string> readSmallFile(const std::string& path, std::size_t cap, bool& tooLarge) {
    tooLarge = false;
    Handle h(CreateFileW(widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                         nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!h.valid())
        return fail(systemError("open", path, GetLastError()));
    DWORD attrs = attributesOf(h.get());
    if (attrs == INVALID_FILE_ATTRIBUTES || (attrs & FILE_ATTRIBUTE_REPARSE_POINT))
        return fail(fileError("open", path, ELOOP));
    if (attrs & FILE_ATTRIBUTE_DIRECTORY)
        return fail(fileError("read", path, EISDIR));
    std::string data;
    char buf[65536];
    for (;;) {
        DWORD n = 0;
        if (!ReadFile(h.get(), buf, sizeof buf, &n, nullptr))
            return fail(systemError("read", path, GetLastError()));
        if (n == 0)
            break;
        if (data.size() + n > cap) {
            tooLarge = true;
            return failf("{} is larger than {} bytes", path, cap);
        }
        data.append(buf, n);
    }
    return data;
}

Status writeWholeFile(const std::string& path, std::string_view data, unsigned, bool exclusive) {
    const std::wstring wide = widen(path);
    Handle h;
    if (!exclusive) {
        // An existing file is emptied in place, unless it is a link.
        h = Handle(CreateFileW(wide.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                               FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
        if (h.valid()) {
            DWORD attrs = attributesOf(h.get());
            if (attrs == INVALID_FILE_ATTRIBUTES || (attrs & FILE_ATTRIBUTE_REPARSE_POINT))
                return fail(fileError("open", path, ELOOP));
            if (!SetEndOfFile(h.get()))
                return fail(systemError("open", path, GetLastError()));
        } else if (GetLastError() != ERROR_FILE_NOT_FOUND) {
            return fail(systemError("open", path, GetLastError()));
        }
    }
    if (!h.valid()) {
        h = Handle(CreateFileW(wide.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                               FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!h.valid())
            return fail(systemError("open", path, GetLastError()));
    }
    const char* p = data.data();
    std::size_t left = data.size();
    while (left > 0) {
        DWORD wrote = 0;
        DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(left, 1u << 30));
        if (!WriteFile(h.get(), p, chunk, &wrote, nullptr))
            return fail(systemError("write", path, GetLastError()));
        p += wrote;
        left -= wrote;
    }
    if (!h.close())
        return fail(systemError("close", path, GetLastError()));
    return {};
}

Result<std::string> makeTempDir() {
    wchar_t base[MAX_PATH + 1];
    DWORD n = GetTempPathW(MAX_PATH + 1, base);
    if (n == 0 || n > MAX_PATH)
        return fail("temporary folder: not found");
    // Owner-only, as mkdtemp's 0700: other users may not read an unpacked panel.
    win32::OwnerOnly owner;
    if (!owner.attributes())
        return fail("temporary folder: cannot build an owner-only access list");
    std::random_device rd;
    static constexpr char letters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name(tempDirPrefix);
        for (int i = 0; i < 8; ++i)
            name += letters[rd() % (sizeof letters - 1)];
        std::string path = narrow(std::wstring_view(base, n)) + name;
        if (CreateDirectoryW(widen(path).c_str(), owner.attributes()))
            return path;
        if (GetLastError() != ERROR_ALREADY_EXISTS)
            return fail(systemError("mkdir", path, GetLastError()));
    }
    return fail("temporary folder: no free name");
}

}  // namespace zolt
