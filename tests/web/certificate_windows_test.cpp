// The TLS certificate on Windows: its key, and the folder that holds it, readable by the
// user alone (an access list, not a mode).
#include "web/certificate.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/win32.h"
#include "process.h"
#include "windows_links.h"

namespace zolt {
namespace {

TEST(CertificateWindows, TheKeyAndItsFolderAreTheUsersAlone) {
    testing::TempDir tmp;
    std::string folder = tmp.path() + "\\config\\Quenmora-ZOLT";
    auto made = makeWebsocketCertificate({"127.0.0.1"}, folder);
    ASSERT_TRUE(made) << made.error().message;
    ASSERT_FALSE(made->savedPath.empty());
    std::string key = folder + "\\websocket.key";
    ASSERT_TRUE(std::filesystem::exists(key));
    for (const std::string& p : {key, folder, tmp.path() + "\\config"}) {
        std::string sddl = testing::daclOf(win32::widen(p));
        EXPECT_TRUE(testing::ownerOnly(sddl)) << p << ": " << sddl;
    }
}

}  // namespace
}  // namespace zolt
