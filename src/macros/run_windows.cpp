// Run entries on Windows: cmd.exe /S /C with the command line, hidden, not waited for.
#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/error.h"
#include "macros/run.h"

namespace zolt {

namespace {

std::string narrow(const std::wstring& s) {
    if (s.empty())
        return {};
    int n = WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0,
                                nullptr, nullptr);
    if (n <= 0)
        return {};
    std::string out(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n, nullptr,
                        nullptr);
    return out;
}

Result<std::wstring> widen(const std::string& s) {
    if (s.empty())
        return std::wstring();
    if (s.size() > 0x7fffffff)
        return fail("command line is too long");
    int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s.data(), static_cast<int>(s.size()),
                                nullptr, 0);
    if (n <= 0)
        return fail("command line is not valid UTF-8");
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s.data(), static_cast<int>(s.size()),
                        out.data(), n);
    return out;
}

std::string systemMessage(DWORD code) {
    wchar_t* buf = nullptr;
    DWORD n = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
    std::wstring text = n > 0 && buf != nullptr ? std::wstring(buf, n) : std::wstring();
    if (buf != nullptr)
        LocalFree(buf);
    while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' ' ||
                             text.back() == L'.'))
        text.pop_back();
    if (text.empty())
        return "error " + std::to_string(code);
    return narrow(text);
}

// cmd.exe on the directories of PATH. Passing PATH explicitly keeps SearchPathW from looking
// in the current folder first, where anyone who can drop a file could plant a cmd.exe.
Result<std::wstring> findCmd() {
    DWORD need = GetEnvironmentVariableW(L"PATH", nullptr, 0);
    if (need == 0)
        return fail("start cmd.exe: PATH is not set");
    std::wstring path(need, L'\0');
    DWORD got = GetEnvironmentVariableW(L"PATH", path.data(), need);
    if (got == 0 || got >= need)
        return fail("start cmd.exe: PATH changed while it was read");
    path.resize(got);

    std::wstring found(MAX_PATH, L'\0');
    for (;;) {
        DWORD n = SearchPathW(path.c_str(), L"cmd.exe", nullptr, static_cast<DWORD>(found.size()),
                              found.data(), nullptr);
        if (n == 0)
            return fail("start cmd.exe: " + systemMessage(GetLastError()));
        if (n < found.size()) {
            found.resize(n);
            return found;
        }
        found.assign(n, L'\0');  // n is the size needed, terminator included
    }
}

struct Handle {
    HANDLE h = INVALID_HANDLE_VALUE;
    ~Handle() {
        if (h != INVALID_HANDLE_VALUE && h != nullptr)
            CloseHandle(h);
    }
};

}  // namespace

Status runCommand(const std::string& commandLine) {
    // cmd.exe would see the line cut at the first NUL: refuse rather than run a part of it.
    if (commandLine.find('\0') != std::string::npos)
        return fail("command line contains a NUL byte");
    auto program = findCmd();
    if (!program)
        return fail(program.error());
    auto line = widen(windowsCommandLine(commandLine));
    if (!line)
        return fail(line.error());

    // One inheritable handle on the null device serves as stdin, stdout and stderr.
    SECURITY_ATTRIBUTES inherit{};
    inherit.nLength = sizeof inherit;
    inherit.bInheritHandle = TRUE;
    Handle nul;
    nul.h = CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                        &inherit, OPEN_EXISTING, 0, nullptr);
    if (nul.h == INVALID_HANDLE_VALUE)
        return fail("open NUL: " + systemMessage(GetLastError()));

    // Only that handle is inherited, not every inheritable handle the agent happens to hold.
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    std::vector<std::uint64_t> storage((size + sizeof(std::uint64_t) - 1) / sizeof(std::uint64_t));
    auto attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
    if (!InitializeProcThreadAttributeList(attrs, 1, 0, &size))
        return fail("start cmd.exe: " + systemMessage(GetLastError()));
    HANDLE inherited[1] = {nul.h};
    if (!UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                   sizeof inherited, nullptr, nullptr)) {
        DWORD err = GetLastError();
        DeleteProcThreadAttributeList(attrs);
        return fail("start cmd.exe: " + systemMessage(err));
    }

    STARTUPINFOEXW si{};
    si.StartupInfo.cb = sizeof si;
    si.StartupInfo.dwFlags = STARTF_USESHOWWINDOW | STARTF_USESTDHANDLES;
    si.StartupInfo.wShowWindow = SW_HIDE;
    si.StartupInfo.hStdInput = nul.h;
    si.StartupInfo.hStdOutput = nul.h;
    si.StartupInfo.hStdError = nul.h;
    si.lpAttributeList = attrs;

    std::vector<wchar_t> mutableLine(line->begin(), line->end());
    mutableLine.push_back(L'\0');  // CreateProcessW may write into its command line
    PROCESS_INFORMATION pi{};
    BOOL ok = CreateProcessW(program->c_str(), mutableLine.data(), nullptr, nullptr, TRUE,
                             CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr,
                             &si.StartupInfo, &pi);
    DWORD err = ok ? 0 : GetLastError();
    DeleteProcThreadAttributeList(attrs);
    if (!ok)
        return fail("start " + narrow(*program) + ": " + systemMessage(err));
    // Not waited for: the reply only says that the command started.
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return {};
}

}  // namespace zolt
