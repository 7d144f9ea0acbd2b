/*
 * Tests how a settings record is encoded to JSON, saved with its password sealed, read back, and
 * used to choose the panel to host. Most tests run on a fixture that points a settingsPlace into a
 * temporary folder: saveSettings or hand-written text puts a file there, and loadSettings or a raw
 * read shows the outcome. Loads answer bad input with an empty record, while saves report a
 * Status, so the two kinds of failure are checked differently. Some tests change process-wide
 * state (umask, file size limit, environment) and put it back before they end.
 */
#include "settings/settings.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "log_capture.h"
#include "process.h"
#include "settings/seal.h"

namespace zolt {
namespace {

namespace fs = std::filesystem;
using testing::LogCapture;
using testing::TempDir;

// Reads the bytes unchanged, so layouts can be compared exactly. A file that cannot be opened
// gives an empty string, not an error.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Directory iteration has no fixed order, so the names are sorted to make two listings comparable.
// Dot files are included, which is what lets leftover temporary files show up.
std::vector<std::string> folderEntries(const std::string& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir))
        out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// Sets an environment variable for the scope (unset when `value` is empty).
class EnvOverride {
  public:
    // Only a missing optional unsets the variable; an empty string is set as an empty value, a
    // case SettingsPath tests separately. The old value is copied into a string because the
    // pointer from getenv may not survive the setenv that follows.
    EnvOverride(const char* name, std::optional<std::string> value) : name_(name) {
        if (const char* old = std::getenv(name))
            old_ = old;
        if (value)
            ::setenv(name, value->c_str(), 1);
        else
            ::unsetenv(name);
    }
    // Tells a variable that was unset before from one that was set but empty, and restores each as
    // it was.
    ~EnvOverride() {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }

  private:
    // Only the pointer is kept, so the name must outlive the object; the callers pass string
    // literals.
    const char* name_;
    std::optional<std::string> old_;
};

// googletest builds a new fixture for each test, so each starts with its own temporary folder and
// no settings file in it.
class SettingsTest : public ::testing::Test {
  protected:
    TempDir tmp;
    // Must stay declared after tmp: members are initialized in declaration order, and both paths
    // here are made from tmp.
    settingsPlace place{tmp.path() + "/home/.config", tmp.write("machine-id", "4f2a9c\n")};

    std::string folder() const { return place.configHome + "/Quenmora-ZOLT"; }
    std::string file() const { return folder() + "/settings.json"; }
    // Plants text without going through saveSettings, so a test can supply content that saving
    // would not produce. The folder is made first because ofstream creates no directories, and the
    // temporary stream closes at the end of its statement, so the text is on disk before the
    // caller loads it.
    void writeSettings(const std::string& text) const {
        fs::create_directories(folder());
        std::ofstream(file(), std::ios::binary) << text;
    }
};

TEST_F(SettingsTest, NoFileGivesEmptySettings) {
    EXPECT_EQ(loadSettings(place), userSettings{});
    // Loading must not create the folder as a side effect.
    EXPECT_FALSE(fs::exists(folder()));
}

TEST_F(SettingsTest, WritesTheExactLayout) {
    // The name, password and ports are written even when empty or zero, but an empty panel member
    // is left out. An empty password stays an empty string and is not sealed, which is why the
    // whole text can be predicted here.
    userSettings s{"ann<b>&c", "", 8010, 8080, "/panels/my panel.zip", ""};
    ASSERT_TRUE(saveSettings(s, place));
    EXPECT_EQ(readFile(file()),
              "{\n"
              "  \"username\": \"ann\\u003cb\\u003e\\u0026c\",\n"
              "  \"password\": \"\",\n"
              "  \"listenPort\": 8010,\n"
              "  \"webPort\": 8080,\n"
              "  \"lastPanelFile\": \"/panels/my panel.zip\"\n"
              "}\n");

    ASSERT_TRUE(saveSettings(userSettings{"", "", 0, 0, "", "drums.zip"}, place));
    EXPECT_EQ(readFile(file()),
              "{\n"
              "  \"username\": \"\",\n"
              "  \"password\": \"\",\n"
              "  \"listenPort\": 0,\n"
              "  \"webPort\": 0,\n"
              "  \"lastPanelZip\": \"drums.zip\"\n"
              "}\n");
}

// The pairing switches appear only when on, so a file of the defaults reads as it always did.
TEST(SettingsFormat, PairingSwitchesAreWrittenOnlyWhenOn) {
    userSettings s;
    EXPECT_EQ(encodeSettings(s).find("airing"), std::string::npos);
    s.PairingOff = true;
    s.AllowUnpairedLines = true;
    std::string text = encodeSettings(s);
    // The closing "\n}" in the wanted text pins the switches as the last members, with no comma
    // after the second. With both panel members empty, they follow webPort directly.
    EXPECT_NE(
        text.find("  \"webPort\": 0,\n  \"pairingOff\": true,\n  \"allowUnpairedLines\": true\n}"),
        std::string::npos)
        << text;
    auto back = decodeSettings(text);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, s);
    auto upper = decodeSettings(R"({"PAIRINGOFF": true, "allowunpairedlines": false})");
    ASSERT_TRUE(upper);
    EXPECT_TRUE(upper->PairingOff);
    EXPECT_FALSE(upper->AllowUnpairedLines);
}

TEST(SettingsFormat, EscapesTexts) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"plain é ü 日本", "\"plain é ü 日本\""},
        {"q\"b\\s/", "\"q\\\"b\\\\s/\""},
        {"\n\r\t\b\f", "\"\\n\\r\\t\\b\\f\""},
        {std::string("\x01\x1f\x7f", 3), "\"\\u0001\\u001f\x7f\""},
        {std::string("nul\0x", 5), "\"nul\\u0000x\""},
        {"<script>&amp;", "\"\\u003cscript\\u003e\\u0026amp;\""},
        {"a\u2028b\u2029c", "\"a\\u2028b\\u2029c\""},
        {"bad\xff\xc3(", "\"bad\\ufffd\\ufffd(\""},
    };
    for (const Case& c : cases) {
        userSettings s;
        s.Username = c.in;
        std::string text = encodeSettings(s);
        std::string want = "  \"username\": " + c.out + ",\n";
        EXPECT_NE(text.find(want), std::string::npos) << text;
        auto back = decodeSettings(text);
        ASSERT_TRUE(back) << back.error().message;
        // Invalid bytes were replaced while encoding, so that one case cannot come back equal to
        // its input; it only has to decode.
        if (c.in.find('\xff') == std::string::npos) {
            EXPECT_EQ(back->Username, c.in);
        }
    }
}

TEST_F(SettingsTest, FolderAndFileAreOwnerOnlyWhateverTheUmask) {
    // 0: nothing is opened wider than owner-only; 0777: the owner keeps access all the same.
    for (mode_t mask : {mode_t(0), mode_t(0777)}) {
        // Each mask gets its own tree, so the folders and files are created anew under it. The
        // names use the decimal value: 0777 gives "umask511".
        std::string base = tmp.path() + "/umask" + std::to_string(mask);
        settingsPlace where{base + "/home/.config", place.machineIdPath};
        // The umask belongs to the whole process, so it is put back right after the save and
        // before any ASSERT can leave the test. Under 0777 a mode passed to mkdir or open is
        // masked down to no permissions at all, so the save has to set the modes explicitly.
        mode_t old = ::umask(mask);
        Status st = saveSettings(userSettings{"ann", "pw", 1, 2, "", ""}, where);
        ::umask(old);
        ASSERT_TRUE(st) << st.error().message;
        struct stat info {};
        for (const std::string& dir :
             {base + "/home", where.configHome, where.configHome + "/Quenmora-ZOLT"}) {
            ASSERT_EQ(::stat(dir.c_str(), &info), 0);
            // The mask 07777 also covers the setuid, setgid and sticky bits, so none of those may
            // be set either.
            EXPECT_EQ(info.st_mode & 07777, 0700u) << dir;
        }
        for (const char* name : {"settings.json", "seal.key"}) {
            std::string path = where.configHome + "/Quenmora-ZOLT/" + name;
            ASSERT_EQ(::stat(path.c_str(), &info), 0);
            EXPECT_EQ(info.st_mode & 07777, 0600u) << path;
        }
        EXPECT_EQ(loadSettings(where).Password, "pw");
    }
}

TEST_F(SettingsTest, PasswordIsSealedInTheFile) {
    userSettings s{"ann", "correct horse <battery>", 8010, 8080, "", ""};
    ASSERT_TRUE(saveSettings(s, place));
    std::string text = readFile(file());
    EXPECT_EQ(text.find("correct horse"), std::string::npos);
    EXPECT_EQ(text.find("battery"), std::string::npos);
    // decodeSettings only parses; the password comes back in its sealed form, as it stands in the
    // file.
    auto raw = decodeSettings(text);
    ASSERT_TRUE(raw);
    EXPECT_TRUE(raw->Password.starts_with(sealedPrefix)) << raw->Password;
    EXPECT_EQ(loadSettings(place), s);
}

TEST_F(SettingsTest, LoadingInTwoStepsUnsealsThePasswordOnlyInTheSecond) {
    userSettings s{"ann", "correct horse", 8010, 8080, "", ""};
    ASSERT_TRUE(saveSettings(s, place));
    userSettings sealed = loadSettingsSealed(place);
    EXPECT_EQ(sealed.Username, "ann");
    EXPECT_TRUE(sealed.Password.starts_with(sealedPrefix)) << sealed.Password;
    unsealSavedPassword(sealed, place);
    EXPECT_EQ(sealed, s);

    // A value that does not unseal stays as it is, as loadSettings keeps it.
    writeSettings(R"({"username": "ann", "password": "plain old pw"})");
    userSettings plain = loadSettingsSealed(place);
    unsealSavedPassword(plain, place);
    EXPECT_EQ(plain.Password, "plain old pw");
    // An empty password is left empty, so a record that was never saved passes through unchanged.
    userSettings none;
    unsealSavedPassword(none, place);
    EXPECT_EQ(none, userSettings{});
}

TEST_F(SettingsTest, UnsealableValueIsTakenAsTheClearPasswordAndSealedNextTime) {
    writeSettings(R"({"username": "ann", "password": "plain old pw"})");
    userSettings s = loadSettings(place);
    EXPECT_EQ(s.Password, "plain old pw");
    // Loading gives the clear password; it is this save that replaces it in the file with a sealed
    // one.
    ASSERT_TRUE(saveSettings(s, place));
    EXPECT_EQ(readFile(file()).find("plain old pw"), std::string::npos);
    EXPECT_EQ(loadSettings(place).Password, "plain old pw");

    // A sealed value altered in the file no longer opens; it is then the password as it stands.
    auto raw = decodeSettings(readFile(file()));
    ASSERT_TRUE(raw);
    std::string tampered = raw->Password;
    // Changes one character past the prefix, and surely to a different one: an 'A' becomes 'B',
    // anything else becomes 'A'. The prefix stays whole, so the value still looks sealed but does
    // not open.
    tampered[sealedPrefix.size() + 2] = tampered[sealedPrefix.size() + 2] == 'A' ? 'B' : 'A';
    writeSettings(R"({"password": ")" + tampered + R"("})");
    EXPECT_EQ(loadSettings(place).Password, tampered);

    // So does one moved to another machine.
    writeSettings(R"({"password": ")" + raw->Password + R"("})");
    // The config folder, and with it seal.key, is the same; only the machine id differs. The last
    // check opens the same file with the first id, which shows that the id alone made the
    // difference.
    settingsPlace otherMachine{place.configHome, tmp.write("other-id", "77\n")};
    EXPECT_EQ(loadSettings(otherMachine).Password, raw->Password);
    EXPECT_EQ(loadSettings(place).Password, "plain old pw");
}

TEST_F(SettingsTest, ReadsMembersInAnyLetterCase) {
    // Unknown members are skipped even when nested, and the null for listenPort leaves the 9000
    // read earlier in place.
    writeSettings(R"({"USERNAME": "ann", "Password": "pw", "LISTENPORT": 9000, "webport": 9001,
                      "LastPanelFILE": "/a.zip", "lastpanelzip": "b.zip", "other": [1, {"x": 2}],
                      "listenPort": null})");
    // The extra parentheses keep the macro from splitting its argument at the commas inside the
    // braces.
    EXPECT_EQ(loadSettings(place), (userSettings{"ann", "pw", 9000, 9001, "/a.zip", "b.zip"}));

    // Of two spellings of one member the later wins.
    writeSettings(R"({"username": "first", "UserName": "second"})");
    EXPECT_EQ(loadSettings(place).Username, "second");
}

TEST_F(SettingsTest, UnusableFilesGiveEmptySettings) {
    // One bad member empties the whole record: "ann" is valid in many of these texts, yet nothing
    // of it is kept. Ports must be written as plain integers, so 1e3 is refused although it equals
    // 1000, and 99999999999 does not fit in 32 bits. The last text is well formed and can only be
    // refused for its length: 1048576 letters plus 16 characters around them.
    const std::string cases[] = {
        "",
        "not json",
        R"({"username": "ann", "listenPort": "8010"})",
        R"({"username": "ann", "listenPort": 8010.5})",
        R"({"username": "ann", "listenPort": 1e3})",
        R"({"username": "ann", "listenPort": 99999999999})",
        R"({"username": "ann", "webPort": 18446744073709551615})",
        R"({"username": "ann", "webPort": true})",
        R"({"username": 7})",
        R"({"username": "ann", "password": {"sealed": "x"}})",
        R"({"username": "ann", "lastPanelZip": ["a"]})",
        R"({"username": "ann", "pairingOff": "yes"})",
        R"({"username": "ann", "allowUnpairedLines": 1})",
        R"({"username": "ann"} {"username": "bob"})",
        R"({"username": "ann",})",
        R"({"username": "ann" /* comment */})",
        R"(["username", "ann"])",
        "{\"username\": \"bad \xff\"}",
        "{\"username\": \"" + std::string(1 << 20, 'a') + "\"}",
    };
    for (const std::string& text : cases) {
        writeSettings(text);
        EXPECT_EQ(loadSettings(place), userSettings{}) << text.substr(0, 80);
    }
}

TEST_F(SettingsTest, SettingsFileThatIsNoRegularFileGivesEmptySettings) {
    // Puts a folder where the file should be. It also creates the parent folders, which the mkfifo
    // below needs.
    fs::create_directories(file());
    EXPECT_EQ(loadSettings(place), userSettings{});
    fs::remove(file());
    // A FIFO must not hang the reader waiting for a writer.
    ASSERT_EQ(::mkfifo(file().c_str(), 0600), 0);
    EXPECT_EQ(loadSettings(place), userSettings{});
}

TEST_F(SettingsTest, FailedWriteLeavesTheOldFileAndNoTemporaryFile) {
    userSettings old{"ann", "pw", 8010, 8080, "/old.zip", ""};
    ASSERT_TRUE(saveSettings(old, place));
    std::string before = readFile(file());
    std::vector<std::string> entries = folderEntries(folder());

    // A file size limit makes the write fail part way, as a full disk would.
    struct rlimit saved {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    // By default SIGXFSZ ends the process when a write passes the limit; ignored, it lets write
    // fail with an error that the save can report.
    auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = saved;
    // Only the soft limit is lowered, so it can be raised again without privileges. The limit and
    // the signal handler are both restored before the first assertion on the result.
    small.rlim_cur = 64;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    userSettings bigger = old;
    bigger.LastPanelFile = "/" + std::string(500, 'n') + ".zip";
    Status st = saveSettings(bigger, place);
    ::setrlimit(RLIMIT_FSIZE, &saved);
    ::signal(SIGXFSZ, oldHandler);

    ASSERT_FALSE(st);
    // The prefix shows that the save got as far as writing, and did not fail earlier at the folder
    // or the seal.
    EXPECT_TRUE(st.error().message.starts_with("write ")) << st.error().message;
    EXPECT_EQ(readFile(file()), before);
    EXPECT_EQ(folderEntries(folder()), entries);
    EXPECT_EQ(loadSettings(place), old);
}

TEST_F(SettingsTest, SaveRemovesTemporaryFilesOfKilledSavesAndNothingElse) {
    ASSERT_TRUE(saveSettings(userSettings{"ann", "pw", 1, 2, "", ""}, place));
    // Creates a file and, unless told otherwise, dates it an hour back, so that its age does not
    // protect it from removal.
    auto make = [&](const std::string& name, bool old = true) {
        std::string path = folder() + "/" + name;
        std::ofstream(path) << "sealed password";
        if (old) {
            struct timespec t[2] = {{std::time(nullptr) - 3600, 0}, {std::time(nullptr) - 3600, 0}};
            ::utimensat(AT_FDCWD, path.c_str(), t, AT_SYMLINK_NOFOLLOW);
        }
        return path;
    };
    // What killed saves leave: mkostemp's six letters and digits after ".settings.json.".
    make(".settings.json.aZ09xQ");
    make(".settings.json.000000");
    // Not ours to remove: other names, a fresh file, one a writer holds, a folder, a link
    // (whose target stays untouched), a file of another user.
    const std::vector<std::string> kept = {make(".settings.json.aZ09x"),
                                           make(".settings.json.aZ09xQ7"),
                                           make(".settings.json.aZ-9xQ"),
                                           make("settings.json.aZ09xQ"),
                                           make(".seal.key.aZ09xQ"),
                                           make(".settings.json.fresh1", false),
                                           make(".settings.json.inuse1"),
                                           folder() + "/.settings.json.folder",
                                           folder() + "/.settings.json.link01",
                                           folder() + "/.settings.json.other1"};
    // An flock lock belongs to the open file description, so it also conflicts with a separate
    // open in this same process. It is held until after the save, standing in for a writer still
    // at work.
    int held = ::open(kept[6].c_str(), O_RDONLY);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    fs::create_directory(kept[7]);
    // Lies one level above the settings folder, so it does not appear in the listing compared at
    // the end.
    std::string outside = make("../outside.txt");
    fs::create_symlink(outside, kept[8]);
    make(".settings.json.other1");
    // Giving a file to another user normally needs privileges. Without them the file is removed
    // again and left out of the expected names.
    bool otherUser = ::chown(kept[9].c_str(), ::geteuid() + 1, ::getegid()) == 0;
    if (!otherUser)
        fs::remove(kept[9]);

    ASSERT_TRUE(saveSettings(userSettings{"ann", "pw2", 1, 2, "", ""}, place));
    ::close(held);
    std::vector<std::string> want = {
        ".settings.json.aZ-9xQ", ".settings.json.aZ09x",  ".settings.json.aZ09xQ7",
        ".settings.json.folder", ".settings.json.fresh1", ".settings.json.inuse1",
        ".settings.json.link01", ".seal.key.aZ09xQ",      "seal.key",
        "settings.json",         "settings.json.aZ09xQ"};
    if (otherUser)
        want.push_back(".settings.json.other1");
    // Sorted by the same string order as folderEntries, since the list above is not written in
    // that order and may have gained a name at its end.
    std::sort(want.begin(), want.end());
    EXPECT_EQ(folderEntries(folder()), want);
    EXPECT_EQ(readFile(outside), "sealed password");
    EXPECT_EQ(loadSettings(place).Password, "pw2");
}

TEST_F(SettingsTest, FolderThatCannotBeMadeIsAnError) {
    tmp.write("home/blocker", "a file where a folder should be");
    settingsPlace blocked{tmp.path() + "/home/blocker/.config", place.machineIdPath};
    // The empty password needs no sealing, so the error can only come from making the folder.
    Status st = saveSettings(userSettings{"ann", "", 1, 2, "", ""}, blocked);
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().message.find("not a directory"), std::string::npos) << st.error().message;
}

TEST_F(SettingsTest, FailedSealIsAnErrorAndWritesNothing) {
    settingsPlace noId{place.configHome, tmp.path() + "/missing-id"};
    // Succeeds without a machine id because there is no password to seal; the second save needs
    // the id and must leave this file untouched.
    ASSERT_TRUE(saveSettings(userSettings{"ann", "", 1, 2, "", ""}, noId));
    std::string before = readFile(file());
    Status st = saveSettings(userSettings{"ann", "secret", 1, 2, "", ""}, noId);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().message.starts_with("seal password: machine id: "))
        << st.error().message;
    EXPECT_EQ(readFile(file()), before);
}

TEST(SettingsPath, FollowsTheEnvironment) {
    struct Case {
        std::optional<std::string> xdg, home;
        std::optional<std::string> want;
    } cases[] = {
        {"/xdg", "/home/ann", "/xdg/Quenmora-ZOLT/settings.json"},
        {std::nullopt, "/home/ann", "/home/ann/.config/Quenmora-ZOLT/settings.json"},
        {"", "/home/ann", "/home/ann/.config/Quenmora-ZOLT/settings.json"},
        {"relative/xdg", "/home/ann", "/home/ann/.config/Quenmora-ZOLT/settings.json"},
        {std::nullopt, std::nullopt, std::nullopt},
        {"relative", "also/relative", std::nullopt},
    };
    // An empty or relative XDG_CONFIG_HOME falls back to HOME, and a relative HOME counts as none.
    // Both overrides end with each round, so cases do not affect one another. Loading and saving
    // at the default place are tried only where no path exists, so the settings of the user
    // running the tests are not touched.
    for (const Case& c : cases) {
        EnvOverride xdg("XDG_CONFIG_HOME", c.xdg);
        EnvOverride home("HOME", c.home);
        auto path = settingsPath();
        if (!c.want) {
            EXPECT_FALSE(path) << *path;
            EXPECT_EQ(loadSettings(), userSettings{});
            EXPECT_FALSE(saveSettings(userSettings{}));
            continue;
        }
        ASSERT_TRUE(path) << path.error().message;
        EXPECT_EQ(*path, *c.want);
    }
    TempDir tmp;
    EnvOverride xdg("XDG_CONFIG_HOME", tmp.path());
    // A config home given in the place takes precedence over the environment.
    EXPECT_EQ(*settingsPath(settingsPlace{"/given", ""}), "/given/Quenmora-ZOLT/settings.json");
}

TEST_F(SettingsTest, RememberPanelKeepsOneKindOfPanel) {
    userSettings s{"ann", "", 8010, 8080, "", "old.zip"};
    // Both values arrive with surrounding white space, which is trimmed. When both are given the
    // file wins, and the older zip is cleared as well.
    rememberPanel(s, "  /panels/local.zip\n", " catalog.zip ", place);
    EXPECT_EQ(s.LastPanelFile, "/panels/local.zip");
    EXPECT_EQ(s.LastPanelZip, "");
    std::string text = readFile(file());
    EXPECT_NE(text.find("\"lastPanelFile\": \"/panels/local.zip\""), std::string::npos);
    EXPECT_EQ(text.find("lastPanelZip"), std::string::npos);

    // U+3000, the ideographic space, is trimmed like ASCII white space.
    rememberPanel(s, "", "\u3000catalog.zip\t", place);
    EXPECT_EQ(s.LastPanelFile, "");
    EXPECT_EQ(s.LastPanelZip, "catalog.zip");
    text = readFile(file());
    EXPECT_EQ(text.find("lastPanelFile"), std::string::npos);
    EXPECT_EQ(loadSettings(place), s);

    // The record may hand in its own members.
    rememberPanel(s, s.LastPanelFile, s.LastPanelZip, place);
    // If the arguments refer to the record's own strings, clearing or assigning a member before
    // both are read would lose the name.
    EXPECT_EQ(s.LastPanelZip, "catalog.zip");
}

TEST_F(SettingsTest, RememberPanelLogsAFailedSaveAndKeepsTheValues) {
    tmp.write("home/blocker", "x");
    // Here the config home is itself a regular file, so making the folder below it fails. The
    // record in memory must still take the new value, and exactly one message is logged.
    settingsPlace blocked{tmp.path() + "/home/blocker", place.machineIdPath};
    LogCapture log;
    userSettings s;
    rememberPanel(s, "/p.zip", "", blocked);
    EXPECT_EQ(s.LastPanelFile, "/p.zip");
    ASSERT_EQ(log.messages().size(), 1u);
    EXPECT_TRUE(log.messages()[0].starts_with("could not remember panel: mkdir "))
        << log.messages()[0];
}

TEST(PanelToHost, ChoosesThePanelToHostFirst) {
    std::set<std::string> existing = {"/saved.zip"};
    // Stands in for the file system and knows only "/saved.zip". As " /saved.zip " is accepted,
    // the path must be trimmed before it is tested.
    fileTest isFile = [&](const std::string& p) { return existing.count(p) > 0; };
    struct Case {
        std::string cmd, file, zip;
        // The order is command line, saved file, catalog, dialog. "/cmd.zip" is chosen although
        // the fake test does not know it, so a path from the command line is not checked; a saved
        // file that is gone is passed over for the next choice.
        panelChoice want;
    } cases[] = {
        {"/cmd.zip", "/saved.zip", "cat.zip", {"file", "/cmd.zip"}},
        {" /cmd.zip ", "", "", {"file", "/cmd.zip"}},
        {"", " /saved.zip ", "cat.zip", {"file", "/saved.zip"}},
        {"", "/gone.zip", "cat.zip", {"catalog", "cat.zip"}},
        {"  ", "/gone.zip", "", {"dialog", ""}},
        {"", "", " cat.zip\n", {"catalog", "cat.zip"}},
        {"", "", "", {"dialog", ""}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(panelToHost(c.cmd, c.file, c.zip, isFile), c.want) << c.cmd << c.file << c.zip;
}

TEST(PanelToHost, RealFileTest) {
    TempDir tmp;
    std::string zip = tmp.write("p.zip", "zip");
    EXPECT_TRUE(isExistingFile(zip));
    EXPECT_FALSE(isExistingFile(tmp.path()));
    EXPECT_FALSE(isExistingFile(tmp.path() + "/missing.zip"));
    EXPECT_FALSE(isExistingFile(""));
    // A saved path that names a folder is passed over like a missing file.
    EXPECT_EQ(panelToHost("", tmp.path(), "", isExistingFile), (panelChoice{"dialog", ""}));
    EXPECT_EQ(panelToHost("", zip, "", isExistingFile), (panelChoice{"file", zip}));
}

TEST_F(SettingsTest, ConcurrentSavesAndLoadsAlwaysSeeAWholeRecord) {
    std::vector<userSettings> records;
    for (int i = 0; i < 4; ++i)
        records.push_back(userSettings{"user" + std::to_string(i), "pw" + std::to_string(i),
                                       8000 + i, 9000 + i, "/p" + std::to_string(i) + ".zip", ""});
    // Saved before the threads start, so no load can find the file missing and return an empty
    // record, which would count as bad.
    ASSERT_TRUE(saveSettings(records[0], place));
    std::vector<std::thread> threads;
    std::atomic<int> bad{0};
    for (int t = 0; t < 4; ++t) {
        // t is captured by value because the loop goes on changing it while the thread runs; the
        // rest is shared, and records is only read.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 25; ++i) {
                if (!saveSettings(records[t], place))
                    ++bad;
                userSettings got = loadSettings(place);
                // Each thread may see a record saved by another, but it must equal one of the four
                // completely. A half-written file or a password that did not unseal would match
                // none.
                if (std::find(records.begin(), records.end(), got) == records.end())
                    ++bad;
            }
        });
    }
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(bad.load(), 0);
    // After 100 saves from four threads no temporary file may be left behind.
    EXPECT_EQ(folderEntries(folder()), (std::vector<std::string>{"seal.key", "settings.json"}));
}

}  // namespace
}  // namespace zolt
