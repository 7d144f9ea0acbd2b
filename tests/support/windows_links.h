#pragma once
// Helpers of the Windows tests: folder links (a junction, a mount-point reparse point,
// which needs no privilege, else a directory symbolic link), whether the tests run under
// Wine, and the access list of a file as text.
#ifdef _WIN32
#include <windows.h>
// After windows.h, which they need.
#include <aclapi.h>
#include <sddl.h>
#include <winioctl.h>

#include <cstring>
#include <memory>
#include <string>

namespace zolt::testing {

inline bool underWine() {
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// Makes `link` a junction to the folder `target` (both absolute); false when neither a
// junction nor a symbolic link can be made here.
inline bool makeFolderLink(const std::wstring& target, const std::wstring& link) {
    if (CreateDirectoryW(link.c_str(), nullptr)) {
        HANDLE h = CreateFileW(link.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                               FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        if (h != INVALID_HANDLE_VALUE) {
            std::wstring sub = L"\\??\\" + target;
            const USHORT subBytes = static_cast<USHORT>(sub.size() * sizeof(wchar_t));
            const USHORT printBytes = static_cast<USHORT>(target.size() * sizeof(wchar_t));
            // REPARSE_DATA_BUFFER's mount point form: tag, lengths, then both names.
            const std::size_t pathBytes = subBytes + 2 + printBytes + 2;
            const std::size_t total = 8 + 8 + pathBytes;
            auto buf = std::make_unique<unsigned char[]>(total);
            std::memset(buf.get(), 0, total);
            auto put16 = [&](std::size_t at, USHORT v) { std::memcpy(buf.get() + at, &v, 2); };
            DWORD tag = IO_REPARSE_TAG_MOUNT_POINT;
            std::memcpy(buf.get(), &tag, 4);
            put16(4, static_cast<USHORT>(8 + pathBytes));
            put16(8, 0);
            put16(10, subBytes);
            put16(12, static_cast<USHORT>(subBytes + 2));
            put16(14, printBytes);
            std::memcpy(buf.get() + 16, sub.data(), subBytes);
            std::memcpy(buf.get() + 16 + subBytes + 2, target.data(), printBytes);
            DWORD got = 0;
            BOOL ok = DeviceIoControl(h, FSCTL_SET_REPARSE_POINT, buf.get(),
                                      static_cast<DWORD>(total), nullptr, 0, &got, nullptr);
            CloseHandle(h);
            if (ok)
                return true;
        }
        RemoveDirectoryW(link.c_str());
    }
    return CreateSymbolicLinkW(
               link.c_str(), target.c_str(),
               SYMBOLIC_LINK_FLAG_DIRECTORY | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE) != 0;
}

// The access list of `path` in SDDL ("D:P(A;;FA;;;SY)(A;;FA;;;S-1-5-21-...)").
inline std::string daclOf(const std::wstring& path) {
    PSECURITY_DESCRIPTOR sd = nullptr;
    PACL dacl = nullptr;
    if (GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                              nullptr, &dacl, nullptr, &sd) != ERROR_SUCCESS)
        return "unreadable";
    wchar_t* text = nullptr;
    std::string out = "unconvertible";
    if (ConvertSecurityDescriptorToStringSecurityDescriptorW(
            sd, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text, nullptr)) {
        int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
        out.assign(n > 0 ? static_cast<std::size_t>(n - 1) : 0, '\0');
        if (n > 0)
            WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
        LocalFree(text);
    }
    LocalFree(sd);
    return out;
}

// Only the user and the system may open it: protected (Wine keeps no such flag), with
// entries for SYSTEM and nobody else of the usual groups.
inline bool ownerOnly(const std::string& sddl) {
    if (!underWine() && sddl.rfind("D:P", 0) != 0)
        return false;
    if (sddl.find(";FA;;;SY)") == std::string::npos)
        return false;
    for (const char* other : {";WD)", ";BU)", ";AU)", ";BG)", ";IU)"})
        if (sddl.find(other) != std::string::npos)
            return false;
    return true;
}

}  // namespace zolt::testing
#endif
