// Zip extraction on Windows: what the system reads differently (devices, streams, trimmed
// names, case, reparse points) never writes a file the Linux build would not write.
#include "bundle/zip.h"

#include <windows.h>
// After windows.h, which they need.
#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "core/win32.h"
#include "process.h"
#include "windows_links.h"
#include "zip_builder.h"

namespace zolt {
namespace {

namespace fs = std::filesystem;
using testing::file;
using testing::folder;
using testing::writeZip;

std::set<std::string> names(const std::string& dir) {
    std::set<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        std::string rel = fs::relative(e.path(), dir).generic_string();
        out.insert(e.is_directory() ? rel + "/" : rel);
    }
    return out;
}

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(ZipWindows, UnpacksFoldersAndFilesUnderTheirNames) {
    testing::TempDir tmp;
    std::string zipPath = tmp.path() + "\\p.zip";
    writeZip(zipPath, {folder("site"), file("site/index.html", "<p>hi"),
                       file("site/img/a.png", "png"), file("site/café.txt", "é")});
    std::string dest = tmp.path() + "\\out";
    fs::create_directory(dest);
    ASSERT_TRUE(unzip(zipPath, dest));
    EXPECT_EQ(names(dest), (std::set<std::string>{"site/", "site/img/", "site/img/a.png",
                                                  "site/index.html", "site/café.txt"}));
    EXPECT_EQ(slurp(fs::path(dest) / "site" / "index.html"), "<p>hi");
}

TEST(ZipWindows, NamesWindowsReadsAsSomethingElseAreRefusedAndWriteNothing) {
    const char* hostile[] = {
        "site/a:b",              // an alternate data stream of "a"
        "site/x.txt::$DATA",     // the main stream under another name
        "site/CON",              // the console
        "site/aux.txt",          // a device, whatever the extension
        "site/COM1",             //
        "site/lpt1.html",        //
        "site/index.html.",      // written as index.html
        "site/index.html ",      // written as index.html
        "site/dots.../x",        // a folder written as "dots"
        "C:/Windows/x",          // a drive
        "\\\\server\\share\\x",  // a UNC path
        "site\\..\\..\\x",       // backslashes are separators, so this climbs out
    };
    for (const char* name : hostile) {
        SCOPED_TRACE(name);
        testing::TempDir tmp;
        std::string zipPath = tmp.path() + "\\p.zip";
        writeZip(zipPath, {file(name, "x")});
        std::string dest = tmp.path() + "\\out";
        fs::create_directory(dest);
        auto st = unzip(zipPath, dest);
        ASSERT_FALSE(st);
        EXPECT_NE(st.error().message.find("zip entry"), std::string::npos) << st.error().message;
        EXPECT_TRUE(names(dest).empty());
    }
}

TEST(ZipWindows, NamesThatDifferOnlyInCaseLeaveTheLaterEntry) {
    testing::TempDir tmp;
    std::string zipPath = tmp.path() + "\\p.zip";
    writeZip(zipPath, {file("site/Index.html", "first"), file("site/index.HTML", "second")});
    std::string dest = tmp.path() + "\\out";
    fs::create_directory(dest);
    ASSERT_TRUE(unzip(zipPath, dest));
    EXPECT_EQ(names(dest), (std::set<std::string>{"site/", "site/index.HTML"}));
    EXPECT_EQ(slurp(fs::path(dest) / "site" / "index.HTML"), "second");
}

TEST(ZipWindows, AJunctionInTheDestinationIsNeverFollowed) {
    testing::TempDir tmp;
    fs::create_directory(tmp.path() + "\\outside");
    std::string dest = tmp.path() + "\\out";
    fs::create_directory(dest);
    // A junction named like the zip's folder.
    ASSERT_TRUE(testing::makeFolderLink(win32::widen(tmp.path() + "\\outside"),
                                        win32::widen(dest + "\\site")));
    std::ofstream(tmp.path() + "\\outside\\seen.txt") << "x";
    if (!fs::exists(dest + "\\site\\seen.txt")) {
        // Wine 8 takes the call but makes no working link; the end-to-end test plants
        // Unix links for the website instead.
        GTEST_SKIP() << "no working folder links on this system";
    }
    fs::remove(tmp.path() + "\\outside\\seen.txt");
    std::string zipPath = tmp.path() + "\\p.zip";
    writeZip(zipPath, {file("site/evil.txt", "x")});
    EXPECT_FALSE(unzip(zipPath, dest));
    EXPECT_TRUE(names(tmp.path() + "\\outside").empty());

    // Removing the folder removes the link, not what it points to.
    auto made = makeTempDir();
    ASSERT_TRUE(made);
    fs::create_directory(tmp.path() + "\\precious");
    std::ofstream(tmp.path() + "\\precious\\keep.txt") << "keep";
    ASSERT_TRUE(testing::makeFolderLink(win32::widen(tmp.path() + "\\precious"),
                                        win32::widen(*made + "\\link")));
    removeTempDir(*made);
    EXPECT_FALSE(fs::exists(*made));
    EXPECT_EQ(slurp(tmp.path() + "\\precious\\keep.txt"), "keep");
}

TEST(ZipWindows, TheTemporaryFolderIsTheUsersAlone) {
    auto made = makeTempDir();
    ASSERT_TRUE(made);
    PSECURITY_DESCRIPTOR sd = nullptr;
    PACL dacl = nullptr;
    ASSERT_EQ(
        GetNamedSecurityInfoW(win32::widen(*made).c_str(), SE_FILE_OBJECT,
                              DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr, &sd),
        ERROR_SUCCESS);
    wchar_t* text = nullptr;
    ASSERT_TRUE(ConvertSecurityDescriptorToStringSecurityDescriptorW(
        sd, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text, nullptr));
    std::string sddl = win32::narrow(text);
    LocalFree(text);
    LocalFree(sd);
    removeTempDir(*made);
    // Protected (Wine keeps no protection flag), and nobody but the owner and the system:
    // no Everyone (WD), Users (BU) or Authenticated Users (AU) entry.
    if (!testing::underWine()) {
        EXPECT_NE(sddl.find("D:P"), std::string::npos) << sddl;
    }
    EXPECT_NE(sddl.find("(A;OICI;FA;;;SY)"), std::string::npos) << sddl;
    for (const char* other : {";WD)", ";BU)", ";AU)"})
        EXPECT_EQ(sddl.find(other), std::string::npos) << sddl;
}

}  // namespace
}  // namespace zolt
