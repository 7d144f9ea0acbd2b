/*
 * Creates a temporary file through the Win32 API and owns its handle, converting paths between the
 * UTF-8 kept in path_ and the UTF-16 that the calls take. INVALID_HANDLE_VALUE is -1 as an
 * integer, so the same -1 marks a closed file in close(), remove() and the destructor. Writing
 * must be finished before close(), which keeps path_ for a later remove().
 */
#include <windows.h>

#include <random>
#include <string>

#include "panels/tempfile.h"

namespace zolt {

namespace {

// Asks for the length first, then converts into a buffer of that size. The input length is
// explicit, so no terminator is counted; empty input returns early because the API rejects a
// length of 0.
std::wstring widen(std::string_view s) {
    if (s.empty())
        return {};
    int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
    std::wstring w(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
    return w;
}

std::string narrow(const std::wstring& w) {
    if (w.empty())
        return {};
    int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0,
                                nullptr, nullptr);
    std::string s(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr,
                        nullptr);
    return s;
}

Error windowsError(std::string_view op, std::string_view path, DWORD code) {
    return makeError(std::string(op) + " \"" + std::string(path) + "\": windows error " +
                     std::to_string(code));
}

HANDLE asHandle(std::intptr_t h) {
    return reinterpret_cast<HANDLE>(h);
}

}  // namespace

Result<tempFile> tempFile::create(std::string_view prefix, std::string_view suffix) {
    // On success the returned length excludes the terminator; a value above MAX_PATH means the
    // buffer was too small. The folder ends in a backslash, so the file name is appended directly.
    wchar_t folder[MAX_PATH + 1];
    DWORD len = GetTempPathW(MAX_PATH + 1, folder);
    if (len == 0 || len > MAX_PATH)
        return std::unexpected(windowsError("find", "temporary folder", GetLastError()));
    std::random_device rd;
    std::string path;
    DWORD err = 0;
    for (int attempt = 0; attempt < 100; ++attempt) {
        path = narrow(std::wstring(folder, len)) + std::string(prefix) + std::to_string(rd()) +
               std::string(suffix);
        // CREATE_NEW fails on an existing name; a new file in the user's temporary folder
        // inherits that folder's owner-only permissions.
        HANDLE h = CreateFileW(widen(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h != INVALID_HANDLE_VALUE) {
            tempFile f;
            f.path_ = std::move(path);
            f.handle_ = reinterpret_cast<std::intptr_t>(h);
            return f;
        }
        err = GetLastError();
        if (err != ERROR_FILE_EXISTS)
            break;
    }
    return std::unexpected(windowsError("create", path, err));
}

tempFile::tempFile(tempFile&& other) noexcept
    : path_(std::move(other.path_)), handle_(other.handle_) {
    other.handle_ = -1;
}

tempFile::~tempFile() {
    if (handle_ != -1)
        CloseHandle(asHandle(handle_));
}

Status tempFile::write(std::string_view data) {
    while (!data.empty()) {
        // WriteFile counts in 32 bits, so large data goes out in steps of at most 1 GiB: 2.5 GiB
        // takes writes of 1, 1 and 0.5 GiB.
        DWORD chunk = data.size() > (1u << 30) ? (1u << 30) : static_cast<DWORD>(data.size());
        DWORD done = 0;
        if (!WriteFile(asHandle(handle_), data.data(), chunk, &done, nullptr))
            return std::unexpected(windowsError("write", path_, GetLastError()));
        data.remove_prefix(done);
    }
    return {};
}

Status tempFile::close() {
    if (handle_ == -1)
        return {};
    BOOL ok = CloseHandle(asHandle(handle_));
    handle_ = -1;
    if (!ok)
        return std::unexpected(windowsError("close", path_, GetLastError()));
    return {};
}

void tempFile::remove() {
    // The handle goes first: it was opened with share mode 0, so DeleteFileW would fail while it
    // is open.
    if (handle_ != -1) {
        CloseHandle(asHandle(handle_));
        handle_ = -1;
    }
    if (!path_.empty())
        DeleteFileW(widen(path_).c_str());
}

}  // namespace zolt
