/*
 * Exercises entry-name mapping, extraction, root-folder detection and temporary folders against
 * real files on disk. Name mapping is a plain table, while the extraction tests build an archive
 * with writeZip, unpack it into an empty folder and then compare the tree, contents, modes and
 * exact error text. Failed extractions are inspected as well, because whatever was written before
 * the failure stays behind and is part of the expected result. The tests for makeTempDir and
 * removeTempDir first point TMPDIR at a folder of their own, so that they can tell exactly what
 * was created and removed.
 */
#include "bundle/zip.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

#include "process.h"
#include "zip_builder.h"

namespace zolt {
namespace {

namespace fs = std::filesystem;
using testing::file;
using testing::folder;
using testing::TempDir;
using testing::writeZip;
using testing::ZipEntry;

// Binary mode keeps the bytes exact. A file that cannot be opened reads as an empty string, so a
// missing file shows up as a failed comparison rather than an exception.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Every path below `dir`, relative, sorted; folders end in "/".
std::set<std::string> tree(const fs::path& dir) {
    std::set<std::string> out;
    // By default the iterator does not descend into links to folders, so a link is listed but
    // nothing behind it.
    for (auto& e : fs::recursive_directory_iterator(dir)) {
        std::string rel = fs::relative(e.path(), dir).string();
        // symlink_status judges the link itself. With a plain status a link to a folder would get
        // the trailing "/" and pass for a real folder.
        out.insert(e.symlink_status().type() == fs::file_type::directory ? rel + "/" : rel);
    }
    return out;
}

// lstat does not follow links, so S_ISREG on the result proves that no link was created. The value
// still carries the file type bits; callers mask it with 07777, which keeps setuid, setgid and
// sticky next to the permissions.
mode_t modeOf(const fs::path& p) {
    struct stat st;
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode;
}

// A non-empty err selects the refusal branch of the test, and want is then not looked at.
struct PathCase {
    std::string name;
    std::string want;  // relative to the destination ("" for the destination itself), or
    std::string err;   // the refusal
};

// Backslashes count as separators, and the refusal shows them already turned into slashes: "\x" is
// reported as "/x". Dot segments are resolved one by one, so site/../x becomes x, while
// site/../../x climbs one level above the destination and is refused. A segment such as "..foo"
// merely starts with dots and is an ordinary name. A colon is refused wherever it stands, not only
// after a drive letter.
TEST(SafeZipPath, MapsOrRefusesEveryName) {
    // The test does not create this folder; the mapping is expected to work on the text of the
    // names.
    const std::string dest = "/tmp/dest";
    const PathCase cases[] = {
        {"index.html", "index.html", ""},
        {"site/a//b/./c/", "site/a/b/c", ""},
        {"site\\img\\x.png", "site/img/x.png", ""},
        {"site/../x", "x", ""},
        {"./", "", ""},
        {"a/..", "", ""},
        {"..foo/x", "..foo/x", ""},
        {"", "", R"(zip entry "" is not allowed)"},
        {"/x", "", R"(zip entry "/x" is not allowed)"},
        {"\\x", "", R"(zip entry "/x" is not allowed)"},
        {"C:/x.txt", "", R"(zip entry "C:/x.txt" is not allowed)"},
        {"a:b", "", R"(zip entry "a:b" is not allowed)"},
        {"site/file.txt:stream", "", R"(zip entry "site/file.txt:stream" is not allowed)"},
        {"\\\\server\\share\\x", "", R"(zip entry "//server/share/x" is not allowed)"},
        {"..\\evil.txt", "", R"(zip entry "../evil.txt" escapes the destination)"},
        {"..", "", R"(zip entry ".." escapes the destination)"},
        {"site/../../x", "", R"(zip entry "site/../../x" escapes the destination)"},
        {"a/b/../../../x", "", R"(zip entry "a/b/../../../x" escapes the destination)"},
        {"./../x", "", R"(zip entry "./../x" escapes the destination)"},
        {"\x01\"/..\\..", "", R"(zip entry "\x01\"/../.." escapes the destination)"},
        {"../\xff", "", R"(zip entry "../\xff" escapes the destination)"},
    };
    for (const PathCase& c : cases) {
        auto got = safeZipPath(dest, c.name);
        if (c.err.empty()) {
            // The streamed values here and below are evaluated only when the assertion fails,
            // which is exactly when error(), or *got in the other branch, exists.
            ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().message;
            EXPECT_EQ(*got, c.want.empty() ? dest : dest + "/" + c.want) << c.name;
        } else {
            ASSERT_FALSE(got.has_value()) << c.name << " -> " << *got;
            EXPECT_EQ(got.error().message, c.err) << c.name;
        }
    }
}

// Gives each test an empty destination folder and a path for the archive next to it. The umask is
// fixed because the expected 0644 and 0755 modes would otherwise depend on the shell that started
// the tests.
class UnzipTest : public ::testing::Test {
  protected:
    // Must stay the first member: dest and zipPath read its path in their initialisers, and
    // members are initialised in the order they are declared.
    TempDir work;
    std::string dest = work.path() + "/dest";
    std::string zipPath = work.path() + "/panel.zip";
    void SetUp() override {
        ::umask(022);
        fs::create_directory(dest);
    }

    // Writes every archive to the same path and does not empty dest, so a second call in one test
    // meets the files the first one left there.
    Status unpack(const std::vector<ZipEntry>& entries, std::uint64_t budget = zipSizeBudget) {
        writeZip(zipPath, entries);
        return unzip(zipPath, dest, budget);
    }
};

TEST_F(UnzipTest, CreatesParentsOnDemandWithOrdinaryModes) {
    ZipEntry tool = file("site/bin/tool.sh", "#!/bin/sh\n");
    tool.unixMode = S_IFREG | 04755;  // neither setuid nor the execute bits survive
    ZipEntry bare = file("site/bin/run", "#!/bin/sh\n");
    // The 0777 must be ignored as well: the file still comes out as 0644.
    bare.unixMode = 0777;  // mode bits without a file type
    ZipEntry dev = file("site/dev", "not a device");
    dev.unixMode = S_IFCHR | 0666;
    // The entry "./" maps to the destination itself, so it has to succeed without adding anything
    // to the tree.
    ASSERT_TRUE(unpack({file("site/css/deep/a.css", "body{}"), tool, bare, dev,
                        folder("site/empty"), folder("./")}));
    // No entry names site/, site/bin/ or site/css/; they exist because files below them needed a
    // parent.
    EXPECT_EQ(tree(dest), (std::set<std::string>{
                              "site/", "site/bin/", "site/bin/run", "site/bin/tool.sh", "site/css/",
                              "site/css/deep/", "site/css/deep/a.css", "site/dev", "site/empty/"}));
    EXPECT_EQ(slurp(dest + "/site/css/deep/a.css"), "body{}");
    EXPECT_EQ(modeOf(dest + "/site/css/deep/a.css") & 07777, 0644u);
    EXPECT_EQ(modeOf(dest + "/site/bin/tool.sh") & 07777, 0644u);
    EXPECT_EQ(modeOf(dest + "/site/bin/run") & 07777, 0644u);
    EXPECT_TRUE(S_ISREG(modeOf(dest + "/site/dev")));
    EXPECT_EQ(modeOf(dest + "/site/dev") & 07777, 0644u);
    // 0755 is what 0777 leaves under the umask 022 from SetUp, just as 0644 is what 0666 leaves.
    EXPECT_EQ(modeOf(dest + "/site/css") & 07777, 0755u);
}

// A zip keeps a link's target as the contents of its entry. Unpacked as a plain file, site/link
// therefore holds the text "/etc/passwd" and points nowhere.
TEST_F(UnzipTest, SymlinkEntryBecomesARegularFile) {
    ZipEntry link = file("site/link", "/etc/passwd");
    link.unixMode = S_IFLNK | 0777;
    ZipEntry dirLink = file("site/up", "..");
    dirLink.unixMode = S_IFLNK | 0777;
    // Writing through the "link" must fail: it is a file, not a folder.
    auto s = unpack({link, dirLink, file("site/up/escaped", "x")});
    ASSERT_FALSE(s);
    // The error names the part of the path that could not be opened as a folder, not the whole
    // entry name.
    EXPECT_EQ(s.error().message, "open " + dest + "/site/up: not a directory");
    EXPECT_TRUE(S_ISREG(modeOf(dest + "/site/link")));
    EXPECT_EQ(slurp(dest + "/site/link"), "/etc/passwd");
    EXPECT_EQ(modeOf(dest + "/site/link") & 07777, 0644u);
    // Had site/up become a real link to "..", site/up/escaped would have landed here.
    EXPECT_FALSE(fs::exists(dest + "/escaped"));
}

// The links cover both positions in a path: site stands in the way as a parent folder, top is the
// final name itself. Neither may be followed, and the existing link at top is not replaced either,
// although a regular file would be, as LaterDuplicateWins shows.
TEST_F(UnzipTest, NeverWritesThroughALinkAlreadyInTheDestination) {
    fs::create_directory(work.path() + "/outside");
    std::ofstream(work.path() + "/outside/victim") << "keep";
    fs::create_directory_symlink(work.path() + "/outside", dest + "/site");
    fs::create_symlink(work.path() + "/outside/victim", dest + "/top");

    auto s = unpack({file("site/victim", "overwritten")});
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message, "open " + dest + "/site: not a directory");
    s = unpack({file("top", "overwritten")});
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message, "open " + dest + "/top: file exists");
    // Creating folders takes the same care as writing files; following the link would make sub
    // appear in outside, which the tree check below would show.
    s = unpack({folder("site/sub")});
    ASSERT_FALSE(s);
    EXPECT_EQ(slurp(work.path() + "/outside/victim"), "keep");
    EXPECT_EQ(tree(work.path() + "/outside"), std::set<std::string>{"victim"});
}

// The first text is longer on purpose. Writing over it without truncating would leave "second
// longer content" in the file.
TEST_F(UnzipTest, LaterDuplicateWins) {
    ASSERT_TRUE(unpack({file("site/dup.txt", "first, longer content"), file("site/b", "b"),
                        file("site/dup.txt", "second")}));
    EXPECT_EQ(slurp(dest + "/site/dup.txt"), "second");
}

// Tries the clash in both orders, folder first and file first, since each fails on a different
// kind of open.
TEST_F(UnzipTest, FileAndFolderOfTheSameNameFail) {
    auto s = unpack({folder("site/x"), file("site/x", "data")});
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message, "open " + dest + "/site/x: is a directory");
    // Clears the folder x left by the first part; with it still there, writing the file would fail
    // before the second clash is reached.
    fs::remove_all(dest + "/site");
    s = unpack({file("site/x", "data"), file("site/x/y", "data")});
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message, "open " + dest + "/site/x: not a directory");
    // "a/.." is an allowed name that resolves to the destination itself, so the failure comes from
    // opening a folder as a file and not from the name check.
    s = unpack({file("a/..", "data")});
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message, "open " + dest + ": is a directory");
}

// Entries are handled in archive order: site/a, before the refused name, stays on disk, and
// site/b, after it, is not written.
TEST_F(UnzipTest, RefusedNameStopsExtraction) {
    auto s = unpack({file("site/a", "a"), file("site/../../x", "x"), file("site/b", "b")});
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message, R"(zip entry "site/../../x" escapes the destination)");
    EXPECT_EQ(tree(dest), (std::set<std::string>{"site/", "site/a"}));
    // This is where site/../../x would end up if the climb out of dest were carried out.
    EXPECT_FALSE(fs::exists(work.path() + "/x"));

    s = unpack({file("C:\\x.txt", "x")});
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message, R"(zip entry "C:/x.txt" is not allowed)");
}

TEST_F(UnzipTest, PathsTooLongToNameAreRefused) {
    // The loop ends at 5009 characters, beyond the 4096 bytes Linux takes in one path. Each folder
    // name has only 10 characters, so it is the total length that gets refused and not a single
    // name.
    std::string deep = "site";
    while (deep.size() < 5000)
        deep += "/abcdefghij";
    auto s = unpack({file(deep + "/x", "x")});
    ASSERT_FALSE(s);
    // Only the end is compared, because the message starts with a part that varies with the
    // temporary folder.
    EXPECT_TRUE(s.error().message.ends_with(": file name too long")) << s.error().message;
}

TEST_F(UnzipTest, DamagedEntryFailsWithTheReadersError) {
    ZipEntry e = file("site/a.txt", "0123456789 some stored content");
    // Stored without compression, so the text handed to corrupt below occurs literally in the
    // archive.
    e.store = true;
    writeZip(zipPath, {e});
    testing::corrupt(zipPath, "some stored");
    auto s = unzip(zipPath, dest);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message, "crc error");
}

TEST_F(UnzipTest, EntryLongerOrShorterThanDeclaredIsDamaged) {
    // The real size is 100000 in both rounds. Declared as 50000, the entry is too long and the
    // file ends at 50001 bytes; declared as 150000, it is too short and all 100000 bytes are
    // there. Both must be reported with the same message.
    for (std::uint32_t declared : {50000u, 150000u}) {
        writeZip(zipPath, {file("site/a.txt", std::string(100000, 'q'))});
        testing::setDeclaredSize(zipPath, declared);
        auto s = unzip(zipPath, dest);
        ASSERT_FALSE(s) << declared;
        EXPECT_EQ(s.error().message, "zip archive inconsistent") << declared;
        // A longer entry is cut one byte past what it declared.
        EXPECT_EQ(fs::file_size(dest + "/site/a.txt"), std::min(declared + 1, 100000u));
    }
}

TEST_F(UnzipTest, NotAZip) {
    std::ofstream(zipPath) << "this is not a zip file, only some text";
    auto s = unzip(zipPath, dest);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message, "zip file: not a zip archive");
    // The outer message adds the "zip file: " prefix, while the cause keeps the bare text of the
    // inner error.
    ASSERT_TRUE(s.error().cause);
    EXPECT_EQ(s.error().cause->message, "not a zip archive");

    s = unzip(work.path() + "/missing.zip", dest);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message, "zip file: no such file");
    EXPECT_TRUE(tree(dest).empty());
}

TEST_F(UnzipTest, EmptyZipUnpacksNothing) {
    testing::writeEmptyZip(zipPath);
    ASSERT_TRUE(unzip(zipPath, dest));
    EXPECT_TRUE(tree(dest).empty());
    // An empty destination is a valid folder with nothing in it, so the error reports zero counts
    // rather than a failed open.
    auto root = singleRootDir(dest);
    ASSERT_FALSE(root);
    EXPECT_EQ(root.error().message,
              "zip must contain a single root folder, found 0 folders and 0 files");
}

// One file is made per size, in order. When ok is false the last file is the one that crosses the
// budget, so lastWritten tells how far the writing got.
struct BudgetCase {
    std::vector<std::size_t> sizes;
    std::uint64_t budget;
    bool ok;
    std::size_t lastWritten;  // bytes in the last file afterwards
};

// The budget is shared by all entries, and an exact fit passes. With sizes 6 and 5 and a budget of
// 10, 4 bytes are left for the second file; one byte more is written before the refusal, hence 5.
// Sizes 6 and 500 also give 5, which shows that writing stops there. With 10 and 1 nothing is
// left, yet the second file still gets its one byte.
TEST_F(UnzipTest, BudgetCountsBytesWrittenAcrossEntries) {
    const BudgetCase cases[] = {
        {{10}, 10, true, 10},    {{11}, 10, false, 11},    {{6, 4}, 10, true, 4},
        {{6, 5}, 10, false, 5},  {{6, 500}, 10, false, 5}, {{0, 0, 10}, 10, true, 10},
        {{10, 1}, 10, false, 1},
    };
    for (const BudgetCase& c : cases) {
        // Starts each case from an empty folder, as the names f0, f1 and so on repeat from case to
        // case.
        fs::remove_all(dest);
        fs::create_directory(dest);
        std::vector<ZipEntry> entries;
        for (std::size_t i = 0; i < c.sizes.size(); ++i)
            entries.push_back(file("site/f" + std::to_string(i), std::string(c.sizes[i], 'z')));
        auto s = unpack(entries, c.budget);
        std::string label =
            "budget " + std::to_string(c.budget) + ", last " + std::to_string(c.sizes.back());
        EXPECT_EQ(s.has_value(), c.ok) << label;
        if (!c.ok) {
            // The literal 10 holds because each case in the table uses that budget.
            EXPECT_EQ(s.error().message, "zip is larger than 10 bytes") << label;
        }
        std::string last = dest + "/site/f" + std::to_string(c.sizes.size() - 1);
        EXPECT_EQ(fs::file_size(last), c.lastWritten) << label;
    }
}

// A __MACOSX folder and a .DS_Store file are not counted, but only in this exact spelling:
// __macosx counts as a second folder and .ds_store as a file. One loose file beside the folder is
// enough for a refusal.
TEST(SingleRootDir, CountsFoldersAndFiles) {
    struct Case {
        std::vector<std::string> dirs, files;
        std::string err;  // empty: the root is "site"
    };
    const Case cases[] = {
        {{"site", "__MACOSX"}, {".DS_Store"}, ""},
        {{"a", "b"}, {}, "found 2 folders and 0 files"},
        {{"site"}, {"readme.txt"}, "found 1 folders and 1 files"},
        {{"site", "__macosx"}, {}, "found 2 folders and 0 files"},
        {{}, {".ds_store"}, "found 0 folders and 1 files"},
    };
    for (const Case& c : cases) {
        TempDir t;
        for (auto& d : c.dirs)
            fs::create_directory(t.path() + "/" + d);
        for (auto& f : c.files)
            t.write(f, "x");
        auto root = singleRootDir(t.path());
        if (c.err.empty()) {
            ASSERT_TRUE(root) << root.error().message;
            EXPECT_EQ(*root, t.path() + "/site");
        } else {
            ASSERT_FALSE(root);
            EXPECT_EQ(root.error().message, "zip must contain a single root folder, " + c.err);
        }
    }
    // A folder that cannot be opened gives the system's error instead of a count of zero.
    auto missing = singleRootDir("/nonexistent/zolt");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "open /nonexistent/zolt: no such file or directory");
}

// site/../x stays inside the destination, so the extraction accepts it. The file then sits beside
// the site folder, and it is singleRootDir that turns the archive down.
TEST_F(UnzipTest, EntryThatClimbsBackLandsAtTheTop) {
    ASSERT_TRUE(unpack({file("site/index.html", "i"), file("site/../x", "x")}));
    EXPECT_EQ(slurp(dest + "/x"), "x");
    auto root = singleRootDir(dest);
    ASSERT_FALSE(root);
    EXPECT_EQ(root.error().message,
              "zip must contain a single root folder, found 1 folders and 1 files");
}

// Points TMPDIR at a folder of its own for each test and puts the old state back afterwards.
// hadTmp is needed beside oldTmp because a variable that was unset and one that was set to an
// empty text must be restored differently.
class TempDirTest : public ::testing::Test {
  protected:
    TempDir tmp;
    std::string oldTmp;
    bool hadTmp = false;
    void SetUp() override {
        if (const char* t = std::getenv("TMPDIR")) {
            hadTmp = true;
            // Copied before the setenv below, which may invalidate the pointer that getenv
            // returned.
            oldTmp = t;
        }
        ::setenv("TMPDIR", tmp.path().c_str(), 1);
    }
    // Runs before tmp is destroyed, so TMPDIR does not go on naming this test's folder.
    void TearDown() override {
        if (hadTmp)
            ::setenv("TMPDIR", oldTmp.c_str(), 1);
        else
            ::unsetenv("TMPDIR");
    }
};

TEST_F(TempDirTest, MakesPrivateUniqueFoldersInTMPDIR) {
    auto a = makeTempDir();
    auto b = makeTempDir();
    ASSERT_TRUE(a && b);
    EXPECT_NE(*a, *b);
    EXPECT_EQ(fs::path(*a).parent_path(), fs::path(tmp.path()));
    EXPECT_TRUE(fs::path(*a).filename().string().starts_with("quenmora-zolt-"));
    EXPECT_EQ(modeOf(*a) & 07777, 0700u);
    removeTempDir(*a);
    // A trailing slash must not keep the folder's name from being recognised.
    removeTempDir(*b + "/");
    EXPECT_TRUE(tree(tmp.path()).empty());
}

// Builds 1500 nested folders, then lowers the limit to 64 open files. A removal that kept one
// descriptor open per level would run out long before the bottom and leave the tree behind.
TEST_F(TempDirTest, RemovesDeepTreesWithFewFilesOpen) {
    auto dir = makeTempDir();
    ASSERT_TRUE(dir);
    std::string p = *dir;
    for (int i = 0; i < 1500; ++i) {
        p += "/a";
        ASSERT_EQ(::mkdir(p.c_str(), 0755), 0) << i;
        // Puts a file on every hundredth level, 15 in all, so the removal meets folders that hold
        // both a file and a folder.
        if (i % 100 == 0)
            std::ofstream(p + "/f") << "x";
    }
    rlimit old;
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
    rlimit low = old;
    // Only the soft limit changes. The hard limit stays as it was, which lets an ordinary process
    // raise the soft one again afterwards.
    low.rlim_cur = 64;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    removeTempDir(*dir, 1);
    ::setrlimit(RLIMIT_NOFILE, &old);
    EXPECT_FALSE(fs::exists(*dir));
}

// Removal goes by the folder's name: precious lacks the prefix, and the bare prefix with nothing
// after it is not enough. An empty path and a folder that does not exist must simply have no
// effect.
TEST_F(TempDirTest, TouchesOnlyPanelFolders) {
    fs::create_directory(tmp.path() + "/precious");
    std::ofstream(tmp.path() + "/precious/data") << "x";
    fs::create_directory(tmp.path() + "/quenmora-zolt-");
    removeTempDir(tmp.path() + "/precious");
    removeTempDir(tmp.path() + "/quenmora-zolt-");
    removeTempDir("");
    removeTempDir(tmp.path() + "/quenmora-zolt-missing");
    EXPECT_TRUE(fs::exists(tmp.path() + "/precious/data"));
    EXPECT_TRUE(fs::exists(tmp.path() + "/quenmora-zolt-"));

    // A link inside a panel folder goes, what it points at stays.
    auto dir = makeTempDir();
    ASSERT_TRUE(dir);
    fs::create_directory_symlink(tmp.path() + "/precious", *dir + "/link");
    removeTempDir(*dir);
    EXPECT_FALSE(fs::exists(*dir));
    EXPECT_TRUE(fs::exists(tmp.path() + "/precious/data"));
}

}  // namespace
}  // namespace zolt
