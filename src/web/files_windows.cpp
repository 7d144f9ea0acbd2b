// The file server's platform half on Windows. A request path may name one file in several
// ways here that Linux does not have (streams "a::$DATA", short names "MACROS~1.JSO", names
// the system trims "index.html." or "index.html ", other case "INDEX.HTML", device names,
// junctions and other reparse points). The rule that keeps the website the same on both
// systems: after opening, the system is asked for the file's real path, and it must be the
// root's real path followed by exactly the requested names; anything else is not found.
// Files are handed out as C runtime descriptors over the system's handles.
#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "core/win32.h"
#include "web/files.h"
#include "web/files_platform.h"
#include "web/path_rules.h"

namespace zolt {

using win32::narrow;
using win32::widen;

namespace {

HANDLE handleOf(int fd) {
    return reinterpret_cast<HANDLE>(_get_osfhandle(fd));
}

// Unix seconds of a FILETIME (100 ns steps since 1601).
std::optional<std::int64_t> unixSeconds(FILETIME t) {
    ULARGE_INTEGER u;
    u.LowPart = t.dwLowDateTime;
    u.HighPart = t.dwHighDateTime;
    if (u.QuadPart == 0)
        return std::nullopt;
    constexpr std::uint64_t epochDiff = 116444736000000000ULL;
    if (u.QuadPart <= epochDiff)
        return std::nullopt;
    return static_cast<std::int64_t>((u.QuadPart - epochDiff) / 10000000ULL);
}

HANDLE openShared(const std::wstring& path) {
    return CreateFileW(path.c_str(), GENERIC_READ,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

}  // namespace

void FileHandle::reset() {
    if (owner_)
        owner_.reset();
    else if (fd_ >= 0)
        ::_close(fd_);
    fd_ = -1;
}

long long readAt(int fd, void* buf, std::size_t n, std::uint64_t offset) {
    HANDLE h = handleOf(fd);
    if (h == INVALID_HANDLE_VALUE) {
        errno = EBADF;
        return -1;
    }
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD got = 0;
    DWORD want = static_cast<DWORD>(std::min<std::size_t>(n, 1u << 30));
    if (!ReadFile(h, buf, want, &got, &at)) {
        if (GetLastError() == ERROR_HANDLE_EOF)
            return 0;
        errno = win32::errnoOf(GetLastError());
        return -1;
    }
    return got;
}

std::optional<FileFacts> factsOf(int fd) {
    HANDLE h = handleOf(fd);
    BY_HANDLE_FILE_INFORMATION info{};
    if (h == INVALID_HANDLE_VALUE || !GetFileInformationByHandle(h, &info))
        return std::nullopt;
    FileFacts f;
    f.dir = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    f.regular = !f.dir && GetFileType(h) == FILE_TYPE_DISK &&
                !(info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT);
    f.size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    f.modified = unixSeconds(info.ftLastWriteTime);
    return f;
}

std::optional<FileFacts> stillNamed(int, std::string_view, const FileFacts&) {
    return std::nullopt;
}

Result<std::vector<FolderEntry>> listFolder(int dirFd) {
    std::wstring dir = win32::finalPath(handleOf(dirFd));
    if (dir.empty())
        return fail("cannot read folder");
    // The NT path ("\Device\...") is reached through the "\\?\GLOBALROOT" prefix.
    std::wstring pattern = L"\\\\?\\GLOBALROOT" + dir + L"\\*";
    WIN32_FIND_DATAW fd;
    HANDLE find =
        FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &fd, FindExSearchNameMatch, nullptr, 0);
    if (find == INVALID_HANDLE_VALUE)
        return fail("cannot read folder");
    std::vector<FolderEntry> entries;
    do {
        std::wstring_view n = fd.cFileName;
        if (n == L"." || n == L"..")
            continue;
        bool isDir = (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
                     !(fd.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT);
        entries.push_back({narrow(n), isDir});
    } while (FindNextFileW(find, &fd));
    bool failed = GetLastError() != ERROR_NO_MORE_FILES;
    FindClose(find);
    if (failed)
        return fail("cannot read folder");
    return entries;
}

FileServer::FileServer(std::string root) : root_(std::move(root)) {
    // Only the root's real path is kept, no handle: an open handle would keep the unpacked
    // panel folder from being removed while the server object lives.
    HANDLE h = openShared(widen(root_));
    if (h != INVALID_HANDLE_VALUE) {
        realRoot_ = narrow(win32::finalPath(h));
        CloseHandle(h);
    }
    rootFd_ = std::make_shared<FileHandle>();
}

FileHandle FileServer::openBelow(std::string_view cleanPath, int& err) const {
    err = 0;
    if (realRoot_.empty()) {
        err = ENOENT;
        return FileHandle();
    }
    // Every element must be a plain name to Windows: ':' (streams, drives), '\', device
    // names, trimmed trailing dots or spaces and 8.3 aliases are not found, as they would not
    // be on Linux.
    if (!windowsMayOpen(cleanPath)) {
        err = ENOENT;
        return FileHandle();
    }
    std::string rel(cleanPath);
    std::replace(rel.begin(), rel.end(), '/', '\\');
    while (!rel.empty() && rel.back() == '\\')
        rel.pop_back();
    HANDLE h = openShared(widen(root_ + rel));
    if (h == INVALID_HANDLE_VALUE) {
        err = win32::errnoOf(GetLastError());
        return FileHandle();
    }
    // The real path must be the root's followed by the very names asked for, byte for byte:
    // this refuses other case and whatever a junction, link or mount point inside the root
    // leads to. Only files on disk are served (no devices, pipes or consoles).
    std::string real = narrow(win32::finalPath(h));
    if (!openedAsRequested(cleanPath, realRoot_, real) || GetFileType(h) != FILE_TYPE_DISK) {
        CloseHandle(h);
        err = ENOENT;
        return FileHandle();
    }
    int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_RDONLY);
    if (fd < 0) {
        CloseHandle(h);
        err = EMFILE;
        return FileHandle();
    }
    return FileHandle(fd);
}

}  // namespace zolt
