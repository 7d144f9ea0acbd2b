// The settings' platform half on Windows: folders and files the user's alone (an access
// list, not a mode), and the password sealed with DPAPI.
#include "settings/files.h"

#include <windows.h>
// After windows.h, which they need.
#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include "core/win32.h"
#include "process.h"
#include "settings/seal.h"
#include "windows_links.h"

namespace zolt {
namespace {

std::string daclText(const std::string& path) {
    PSECURITY_DESCRIPTOR sd = nullptr;
    PACL dacl = nullptr;
    if (GetNamedSecurityInfoW(win32::widen(path).c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                              nullptr, nullptr, &dacl, nullptr, &sd) != ERROR_SUCCESS)
        return "unreadable";
    wchar_t* text = nullptr;
    std::string out = "unconvertible";
    if (ConvertSecurityDescriptorToStringSecurityDescriptorW(
            sd, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text, nullptr)) {
        out = win32::narrow(text);
        LocalFree(text);
    }
    LocalFree(sd);
    return out;
}

void expectOwnerOnly(const std::string& path) {
    std::string sddl = daclText(path);
    // Wine keeps no protection flag.
    if (!testing::underWine()) {
        EXPECT_TRUE(sddl.starts_with("D:P")) << path << ": " << sddl;
    }
    EXPECT_NE(sddl.find(";FA;;;SY)"), std::string::npos) << path << ": " << sddl;
    for (const char* other : {";WD)", ";BU)", ";AU)", ";BG)"})
        EXPECT_EQ(sddl.find(other), std::string::npos) << path << ": " << sddl;
}

TEST(SettingsWindows, NewFoldersAndTheSettingsFileAreTheUsersAlone) {
    testing::TempDir tmp;
    std::string folder = joinPath(joinPath(tmp.path(), "a"), "Quenmora-ZOLT");
    ASSERT_TRUE(makeFolders(folder));
    expectOwnerOnly(folder);
    expectOwnerOnly(joinPath(tmp.path(), "a"));
    ASSERT_TRUE(replaceFile(folder, "settings.json", "{}"));
    expectOwnerOnly(joinPath(folder, "settings.json"));
    auto back = readSmallFile(joinPath(folder, "settings.json"), 100);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, "{}");
}

TEST(SettingsWindows, PasswordsAreSealedForThisUserAndRefusedWhenAltered) {
    sealPlace place;
    auto sealed = sealPassword("hunter22", place);
    ASSERT_TRUE(sealed) << sealed.error().message;
    EXPECT_TRUE(sealed->starts_with(sealedPrefix));
    EXPECT_EQ(sealed->find("hunter22"), std::string::npos);
    auto clear = unsealPassword(*sealed, place);
    ASSERT_TRUE(clear) << clear.error().message;
    EXPECT_EQ(*clear, "hunter22");

    std::string altered = *sealed;
    altered[altered.size() - 3] = altered[altered.size() - 3] == 'A' ? 'B' : 'A';
    EXPECT_FALSE(unsealPassword(altered, place));
    EXPECT_FALSE(unsealPassword("hunter22", place));
}

}  // namespace
}  // namespace zolt
