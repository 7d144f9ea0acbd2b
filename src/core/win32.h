#pragma once
// Small helpers shared by the Windows platform files: UTF-8 <-> UTF-16, the system's error
// texts, and the owner-only security descriptor that stands in for mode 0700/0600.
// Windows only.

#include <windows.h>

#include <memory>
#include <string>
#include <string_view>

namespace zolt::win32 {

std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view utf16);

// The errno value that means what a Win32 error code means, for messages that read the same
// on every platform ("no such file or directory"); EIO for what has no match.
int errnoOf(DWORD code);

// The real path of an open handle as the system normalises it: long names in their stored
// case, every link resolved, in NT form ("\Device\HarddiskVolume1\dir\file"). Empty on
// failure.
std::wstring finalPath(HANDLE h);

// Whether two names are the same to the file system (ordinal, case-insensitive).
bool sameName(std::wstring_view a, std::wstring_view b);

// A security descriptor that grants full access to the current user and to the system
// only, inherited by everything created below a folder that carries it; nobody else may even
// read. Null when it cannot be built (the call then fails rather than fall back to the
// default ACL).
class OwnerOnly {
  public:
    OwnerOnly();
    ~OwnerOnly();
    OwnerOnly(const OwnerOnly&) = delete;
    OwnerOnly& operator=(const OwnerOnly&) = delete;
    SECURITY_ATTRIBUTES* attributes() { return sd_ ? &sa_ : nullptr; }
    PSECURITY_DESCRIPTOR descriptor() const { return sd_; }

  private:
    PSECURITY_DESCRIPTOR sd_ = nullptr;
    SECURITY_ATTRIBUTES sa_{};
};

// Puts the owner-only descriptor on an existing file or folder (its access list, protected
// from inheritance); false when the system refuses.
bool restrictToOwner(const std::wstring& path);

}  // namespace zolt::win32
