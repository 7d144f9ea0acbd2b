// The file server on Windows: a request that would not find a file on Linux finds none here
// either, however Windows could read its name (streams, trimmed dots and spaces, short
// names, case, backslashes, devices, junctions).
#include "web/files.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <fstream>

#include "core/win32.h"
#include "process.h"
#include "windows_links.h"

namespace zolt {
namespace {

namespace fs = std::filesystem;

class FilesWindows : public ::testing::Test {
  protected:
    void SetUp() override {
        root = tmp.path() + "\\root";
        fs::create_directories(root + "\\sub");
        std::ofstream(root + "\\index.html") << "<p>index";
        std::ofstream(root + "\\macros.json") << "{}";
        std::ofstream(root + "\\sub\\page.html") << "<p>page";
        fs::create_directory(tmp.path() + "\\outside");
        std::ofstream(tmp.path() + "\\outside\\secret.txt") << "secret";
    }

    int status(const std::string& url) {
        FileServer files(root);
        auto target = parseRequestTarget(url);
        if (!target)
            return 400;
        WebRequest req;
        req.method = "GET";
        req.target = url;
        return files.serve(req, *target).status;
    }

    testing::TempDir tmp;
    std::string root;
};

TEST_F(FilesWindows, ServesFilesByTheirOwnNames) {
    EXPECT_EQ(status("/"), 200);
    EXPECT_EQ(status("/sub/page.html"), 200);
    EXPECT_EQ(status("/macros.json"), 200);
    EXPECT_EQ(status("/sub"), 301);
}

TEST_F(FilesWindows, NamesWindowsWouldReadAsAnotherFileAreNotFound) {
    const char* tricks[] = {
        "/index.html::$DATA",   // the main data stream
        "/index.html:x",        // another stream
        "/INDEX.HTML",          // another case
        "/INDEX.HTML.",         // a trimmed dot
        "/index.html.",         //
        "/index.html%20",       // a trimmed space
        "/sub./page.html",      // a trimmed folder name
        "/sub%5cpage.html",     // a backslash
        "/CON",                 // devices
        "/nul.html",            //
        "/sub/COM1",            //
        "/C:/Windows/win.ini",  // a drive
    };
    for (const char* url : tricks) {
        SCOPED_TRACE(url);
        int s = status(url);
        EXPECT_TRUE(s == 404 || s == 400) << s;
    }
}

TEST_F(FilesWindows, ShortNamesAreNotFound) {
    std::ofstream(root + "\\longer-name.json") << "{}";
    wchar_t buf[MAX_PATH];
    DWORD n = GetShortPathNameW(win32::widen(root + "\\longer-name.json").c_str(), buf, MAX_PATH);
    ASSERT_GT(n, 0u);
    std::string shortName = fs::path(std::wstring(buf, n)).filename().string();
    if (shortName == "longer-name.json")
        GTEST_SKIP() << "this file system keeps no short names";
    EXPECT_EQ(status("/longer-name.json"), 200);
    EXPECT_EQ(status("/" + shortName), 404) << shortName;
}

TEST_F(FilesWindows, ALinkInsideTheRootLeadsNowhereOutside) {
    ASSERT_TRUE(testing::makeFolderLink(win32::widen(tmp.path() + "\\outside"),
                                        win32::widen(root + "\\out")));
    if (!fs::exists(root + "\\out\\secret.txt"))
        GTEST_SKIP() << "no working folder links on this system (the end-to-end test plants "
                        "Unix links for the website under Wine)";
    EXPECT_EQ(status("/out/secret.txt"), 404);
    EXPECT_EQ(status("/out/"), 404);
}

}  // namespace
}  // namespace zolt
