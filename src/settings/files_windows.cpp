// The settings' file operations on Windows: the roaming application-data folder, and a
// replace that goes through a temporary file and MoveFileEx, so a reader sees the old file or
// the whole new one. Paths are UTF-8 here and UTF-16 towards the system.
#include <windows.h>

#include <string>
#include <string_view>

#include "core/quote.h"
#include "core/win32.h"
#include "settings/files.h"

namespace zolt {

namespace {

using win32::narrow;
using win32::widen;

// The system's text for an error code, lower-cased at the start and without the final period.
std::string systemMessage(DWORD code) {
    wchar_t* buf = nullptr;
    // The system allocates the text and stores its address in buf, hence the cast and the
    // LocalFree below. Inserts are ignored because no arguments are given for placeholders such as
    // %1.
    DWORD n = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
    std::string msg;
    if (n > 0 && buf)
        msg = narrow(std::wstring_view(buf, n));
    if (buf)
        LocalFree(buf);
    // System texts usually end in a period and a line break: "Access is denied." plus its line
    // break becomes "access is denied". If nothing remains, the caller gets the number, as in
    // "error 5".
    while (!msg.empty() &&
           (msg.back() == '\n' || msg.back() == '\r' || msg.back() == '.' || msg.back() == ' '))
        msg.pop_back();
    if (msg.empty())
        return "error " + std::to_string(code);
    if (msg[0] >= 'A' && msg[0] <= 'Z')
        msg[0] = static_cast<char>(msg[0] - 'A' + 'a');
    return msg;
}

// The code is a parameter, so callers read GetLastError before the string work here can disturb
// it.
Error fileError(std::string_view op, std::string_view path, DWORD code) {
    return makeError(std::string(op) + " " + quote(path) + ": " + systemMessage(code));
}

class Handle {
  public:
    explicit Handle(HANDLE h) : h_(h) {}
    ~Handle() { reset(); }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    HANDLE get() const { return h_; }
    // Both values count as closed, since Win32 functions differ in which one they return on
    // failure.
    bool valid() const { return h_ != INVALID_HANDLE_VALUE && h_ != nullptr; }
    void reset() {
        if (valid())
            CloseHandle(h_);
        h_ = INVALID_HANDLE_VALUE;
    }
    // Expects an open handle. The handle is forgotten even when closing fails, so a later reset or
    // the destructor does not close it twice.
    bool close() {
        bool ok = CloseHandle(h_) != 0;
        h_ = INVALID_HANDLE_VALUE;
        return ok;
    }

  private:
    HANDLE h_;
};

bool isSeparator(wchar_t c) {
    return c == L'\\' || c == L'/';
}

bool isFolder(const std::wstring& path) {
    DWORD attrs = GetFileAttributesW(path.c_str());
    return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

}  // namespace

std::string joinPath(std::string_view folder, std::string_view name) {
    std::string out(folder);
    // Windows accepts either slash, so neither gets a second separator; an empty folder gives the
    // name alone.
    if (!out.empty() && out.back() != '\\' && out.back() != '/')
        out += pathSeparator;
    out += name;
    return out;
}

Result<std::string> userConfigFolder() {
    DWORD n = GetEnvironmentVariableW(L"APPDATA", nullptr, 0);
    if (n == 0)
        return fail("%AppData% is not defined");
    std::wstring buf(n, L'\0');
    DWORD got = GetEnvironmentVariableW(L"APPDATA", buf.data(), n);
    // The first call's count includes the terminating zero and the second's does not, so success
    // means got is below n. A value that grew in between gives n or more, and an empty one gives
    // 0.
    if (got == 0 || got >= n)
        return fail("%AppData% is not defined");
    buf.resize(got);
    return narrow(buf);
}

Status makeFolders(const std::string& path) {
    std::wstring wide = widen(path);
    if (wide.empty())
        return fail("create folder: empty path");
    // The drive ("C:\") or the share ("\\server\share\") at the start is never created.
    std::size_t start = 0;
    if (wide.size() >= 2 && isSeparator(wide[0]) && isSeparator(wide[1])) {
        std::size_t seps = 0;
        for (start = 2; start < wide.size() && seps < 2; ++start)
            if (isSeparator(wide[start]))
                ++seps;
    } else if (wide.size() >= 2 && wide[1] == L':') {
        start = 2;
    }
    // Folders made here are the user's alone (an access list for the user and the system,
    // as 0700 elsewhere); folders that exist keep theirs.
    win32::OwnerOnly owner;
    if (!owner.attributes())
        return fail("create folder: cannot build an owner-only access list");
    for (std::size_t i = start; i <= wide.size(); ++i) {
        if (i < wide.size() && !isSeparator(wide[i]))
            continue;
        std::wstring prefix = wide.substr(0, i);
        if (prefix.empty() || isSeparator(prefix.back()) ||
            (prefix.size() == 2 && prefix[1] == L':'))
            continue;
        if (CreateDirectoryW(prefix.c_str(), owner.attributes()))
            continue;
        DWORD err = GetLastError();
        if (isFolder(prefix))
            continue;
        if (err == ERROR_ALREADY_EXISTS)
            err = ERROR_DIRECTORY;
        return fail(fileError("mkdir", narrow(prefix), err));
    }
    return {};
}

Result<std::string> readSmallFile(const std::string& path, std::size_t limit) {
    // The share flags let others read, write or delete the file while this handle is open. A
    // folder already fails here, as opening one needs FILE_FLAG_BACKUP_SEMANTICS.
    Handle h(CreateFileW(widen(path).c_str(), GENERIC_READ,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!h.valid())
        return fail(fileError("open", path, GetLastError()));
    if (GetFileType(h.get()) != FILE_TYPE_DISK)
        return fail(makeError("open " + quote(path) + ": not a regular file"));
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(h.get(), &size))
        return fail(fileError("stat", path, GetLastError()));
    std::string tooLarge =
        "read " + quote(path) + ": larger than " + std::to_string(limit) + " bytes";
    if (size.QuadPart < 0 || static_cast<unsigned long long>(size.QuadPart) > limit)
        return fail(tooLarge);
    std::string out;
    char buf[8192];
    for (;;) {
        DWORD n = 0;
        if (!ReadFile(h.get(), buf, sizeof buf, &n, nullptr))
            return fail(fileError("read", path, GetLastError()));
        if (n == 0)
            break;
        // The file may have grown since its size was taken, so the limit is checked again before
        // each append.
        if (out.size() + n > limit)
            return fail(tooLarge);
        out.append(buf, n);
    }
    return out;
}

Status replaceFile(const std::string& folder, std::string_view name, std::string_view content) {
    std::string target = joinPath(folder, name);
    std::string temp;
    HANDLE raw = INVALID_HANDLE_VALUE;
    // Owner-only, as 0600 on POSIX systems: the file holds the sealed password.
    win32::OwnerOnly owner;
    if (!owner.attributes())
        return fail("replace " + quote(target) + ": cannot build an owner-only access list");
    // CREATE_NEW never reuses an existing file; a name taken by someone else is skipped.
    for (unsigned attempt = 0; attempt < 100 && raw == INVALID_HANDLE_VALUE; ++attempt) {
        std::string suffix = ".";
        suffix += std::to_string(GetCurrentProcessId());
        suffix += '-';
        suffix += std::to_string(GetTickCount64());
        suffix += '-';
        suffix += std::to_string(attempt);
        suffix += ".tmp";
        temp = joinPath(folder, hiddenName(name, suffix));
        raw = CreateFileW(widen(temp).c_str(), GENERIC_WRITE, 0, owner.attributes(), CREATE_NEW,
                          FILE_ATTRIBUTE_NORMAL, nullptr);
        if (raw != INVALID_HANDLE_VALUE)
            break;
        DWORD err = GetLastError();
        if (err != ERROR_FILE_EXISTS && err != ERROR_ALREADY_EXISTS)
            return fail(fileError("create", temp, err));
    }
    if (raw == INVALID_HANDLE_VALUE)
        return fail(fileError("create", temp, ERROR_FILE_EXISTS));
    Handle h(raw);

    std::wstring wideTemp = widen(temp);
    auto abandon = [&](Error err) -> Status {
        h.reset();
        DeleteFileW(wideTemp.c_str());
        return fail(std::move(err));
    };
    while (!content.empty()) {
        DWORD chunk = content.size() > (1u << 20) ? (1u << 20) : static_cast<DWORD>(content.size());
        DWORD wrote = 0;
        if (!WriteFile(h.get(), content.data(), chunk, &wrote, nullptr) || wrote == 0)
            return abandon(fileError("write", temp, GetLastError()));
        content.remove_prefix(wrote);
    }
    if (!FlushFileBuffers(h.get()))
        return abandon(fileError("sync", temp, GetLastError()));
    if (!h.close())
        return abandon(fileError("close", temp, GetLastError()));
    if (!MoveFileExW(wideTemp.c_str(), widen(target).c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return abandon(fileError("rename", target, GetLastError()));
    return {};
}

namespace {

// ".<name>.<pid>-<ticks>-<attempt>.tmp", as replaceFile names its temporary file.
bool isTempName(std::string_view entry, std::string_view name) {
    const std::string prefix = hiddenName(name, ".");
    if (!entry.starts_with(prefix) || !entry.ends_with(".tmp"))
        return false;
    // In ".a.tmp" the prefix ".a." and the ending share a dot, so the count wraps to a huge value
    // and substr yields "tmp", which the loop rejects at its first letter.
    std::string_view mid = entry.substr(prefix.size(), entry.size() - prefix.size() - 4);
    int groups = 1;
    bool digit = false;
    for (char c : mid) {
        if (c >= '0' && c <= '9') {
            digit = true;
        } else if (c == '-' && digit) {
            ++groups;
            digit = false;
        } else {
            return false;
        }
    }
    // "12-345-0" passes with three groups; "12--0" fails at the second dash and "12-345-" fails
    // here, having no digit after the last dash.
    return groups == 3 && digit;
}

}  // namespace

void removeStaleTempFiles(const std::string& folder, std::string_view name) {
    WIN32_FIND_DATAW found;
    HANDLE find =
        FindFirstFileW(widen(joinPath(folder, hiddenName(name, ".*.tmp"))).c_str(), &found);
    if (find == INVALID_HANDLE_VALUE)
        return;
    FILETIME nowFt;
    GetSystemTimeAsFileTime(&nowFt);
    auto ticks = [](const FILETIME& t) {
        return (static_cast<unsigned long long>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
    };
    // Two seconds in 100-nanosecond units: a younger file may still be being written.
    constexpr unsigned long long staleAfter = 20'000'000ULL;
    do {
        // Folders and links are passed over. A continue in this do-while still evaluates the
        // condition, so the search moves on to the next entry.
        if (found.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT))
            continue;
        std::string entry = narrow(found.cFileName);
        if (!isTempName(entry, name))
            continue;
        // Adding to the file's time instead of subtracting from now avoids unsigned wraparound
        // when that time lies in the future; such a file is kept. One changed a second ago is kept
        // as well, one changed three seconds ago is not.
        if (ticks(nowFt) < ticks(found.ftLastWriteTime) + staleAfter)
            continue;
        // A writer holds its file open without sharing, so this fails while one is at work.
        DeleteFileW(widen(joinPath(folder, entry)).c_str());
    } while (FindNextFileW(find, &found));
    FindClose(find);
}

}  // namespace zolt
