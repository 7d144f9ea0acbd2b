// The real 2 GiB budget against a deflate bomb: a zip of a few megabytes that expands to
// just over 2 GiB of zeros. Kept in its own executable because it writes 2 GiB to disk.

#include "bundle/zip.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "bundle/panel.h"
#include "posix_compat.h"
#include "process.h"
#include "zip_builder.h"

namespace zolt {
namespace {

namespace fs = std::filesystem;

TEST(ZipBomb, StopsOneBytePastTwoGiBAndLeavesNothingBehind) {
    testing::TempDir work;
    const std::string zipPath = work.path() + "/bomb.zip";
    std::vector<testing::ZipEntry> entries;
    entries.push_back(testing::zeros("site/a.bin", 1ULL << 30));
    entries.push_back(testing::zeros("site/b.bin", 1ULL << 30));
    entries.push_back(testing::zeros("site/c.bin", 1ULL << 20));
    testing::writeZip(zipPath, entries);
    ASSERT_LT(fs::file_size(zipPath), 32u << 20);

    const std::string dest = work.path() + "/dest";
    fs::create_directory(dest);
    auto s = unzip(zipPath, dest);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message, "zip is larger than 2147483648 bytes");
    EXPECT_EQ(fs::file_size(dest + "/site/a.bin"), 1ULL << 30);
    EXPECT_EQ(fs::file_size(dest + "/site/b.bin"), 1ULL << 30);
    EXPECT_EQ(fs::file_size(dest + "/site/c.bin"), 1u);
    fs::remove_all(dest);

    // Through the panel loader, the temporary folder goes with the failure.
    const std::string tmp = work.path() + "/tmp";
    fs::create_directory(tmp);
    ::setenv("TMPDIR", tmp.c_str(), 1);
    auto src = loadZip(zipPath);
    ::unsetenv("TMPDIR");
    ASSERT_FALSE(src);
    EXPECT_EQ(src.error().message, "zip is larger than 2147483648 bytes");
    EXPECT_TRUE(fs::is_empty(tmp));
}

}  // namespace
}  // namespace zolt
