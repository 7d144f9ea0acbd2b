/*
 * Checks the sealing of passwords on real files in a temporary folder, through a place that pairs
 * a settings folder, where the key file lives, with a machine id file. The first successful seal
 * makes the key file and later calls use it again, so tests that expose, damage or delete the key
 * seal once beforehand. Unsealing needs both the same key and the same machine id, and the tests
 * change one at a time to show that neither is enough alone. The base64 helpers open a sealed text
 * so that single bytes can be altered and packed again.
 */
#include "settings/seal.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "process.h"
#include "settings/files.h"

namespace zolt {
namespace {

using testing::TempDir;

std::vector<std::string> folderEntries(const std::string& dir) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        out.push_back(e.path().filename().string());
    return out;
}

// The text must be valid, padded base64.
std::vector<unsigned char> fromBase64(std::string_view text) {
    std::vector<unsigned char> out(text.size() / 4 * 3);
    int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                            static_cast<int>(text.size()));
    // EVP_DecodeBlock counts padding as decoded zero bytes, so one byte is taken off for each '='.
    // A text of 48 characters with one '=' gives n = 36, and 35 bytes remain.
    out.resize(static_cast<std::size_t>(n) - std::count(text.begin(), text.end(), '='));
    return out;
}

std::string toBase64(const std::vector<unsigned char>& bytes) {
    // EVP_EncodeBlock ends its output with a NUL, hence the extra byte, which the resize below
    // drops. For 35 bytes this allocates 4 * 12 + 1 = 49 and keeps 48.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(),
                            static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

class SealTest : public ::testing::Test {
  protected:
    TempDir tmp;
    // Members are initialised in the order of declaration, so tmp must stay above place, which
    // uses it.
    sealPlace place{tmp.path() + "/cfg", tmp.write("machine-id", "0123456789abcdef\n")};

    void SetUp() override { ASSERT_TRUE(makeFolders(place.folder)); }
    std::string keyPath() const { return joinPath(place.folder, sealKeyFileName); }
};

TEST_F(SealTest, RoundTripHidesThePassword) {
    for (std::string clear : std::vector<std::string>{"hunter2", "ünï <&> \"quoted\"",
                                                      std::string(3000, 'x'), "p@ss"}) {
        auto sealed = sealPassword(clear, place);
        ASSERT_TRUE(sealed) << sealed.error().message;
        EXPECT_TRUE(sealed->starts_with(sealedPrefix));
        EXPECT_EQ(sealed->find(clear), std::string::npos);
        auto back = unsealPassword(*sealed, place);
        ASSERT_TRUE(back) << back.error().message;
        EXPECT_EQ(*back, clear);
    }
    // A fresh nonce each time: equal passwords do not give equal texts.
    EXPECT_NE(*sealPassword("same", place), *sealPassword("same", place));
}

TEST_F(SealTest, KeyFileIsOwnerOnlyFromCreationWhateverTheUmask) {
    // A umask of 0 takes no permission bits away, so the 0600 checked below cannot be owed to the
    // environment. The old mask is put back before the first assertion can leave the test.
    mode_t old = ::umask(0);
    auto sealed = sealPassword("pw", place);
    ::umask(old);
    ASSERT_TRUE(sealed) << sealed.error().message;
    struct stat st {};
    // lstat does not follow links, so a symbolic link in place of the key would fail the regular
    // file check.
    ASSERT_EQ(::lstat(keyPath().c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_size, 32);
    // The key is made under a temporary name; none is left behind.
    EXPECT_EQ(folderEntries(place.folder), std::vector<std::string>{std::string(sealKeyFileName)});
}

TEST_F(SealTest, EveryFlippedByteFailsToUnseal) {
    auto sealed = sealPassword("hunter2", place);
    ASSERT_TRUE(sealed);
    std::vector<unsigned char> bytes = fromBase64(sealed->substr(sealedPrefix.size()));
    ASSERT_EQ(bytes.size(), 12u + 7u + 16u);  // nonce, body, tag
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        std::vector<unsigned char> bad = bytes;
        bad[i] ^= 0x01;
        std::string text = std::string(sealedPrefix) + toBase64(bad);
        EXPECT_FALSE(unsealPassword(text, place)) << "byte " << i;
    }
    // The loop altered copies only, so these bytes are still good and the failure comes from the
    // missing last byte of the tag.
    bytes.pop_back();
    EXPECT_FALSE(unsealPassword(std::string(sealedPrefix) + toBase64(bytes), place));
}

TEST_F(SealTest, DoesNotUnsealWithAnotherMachineIdOrKey) {
    auto sealed = sealPassword("hunter2", place);
    ASSERT_TRUE(sealed);

    // The folder, and so the key, stays the same; only the machine id differs.
    sealPlace otherMachine = place;
    otherMachine.machineIdPath = tmp.write("other-id", "fedcba9876543210\n");
    EXPECT_FALSE(unsealPassword(*sealed, otherMachine));

    // The folder copied to a place with its own key: the value does not open there either.
    sealPlace otherFolder{tmp.path() + "/elsewhere", place.machineIdPath};
    ASSERT_TRUE(makeFolders(otherFolder.folder));
    // This makes the second folder's own key. Without it the next check would fail for want of a
    // key, not because the key is a different one.
    ASSERT_TRUE(sealPassword("x", otherFolder));
    EXPECT_FALSE(unsealPassword(*sealed, otherFolder));

    // Without the key file nothing unseals, and unsealing does not make one.
    std::filesystem::remove(keyPath());
    EXPECT_FALSE(unsealPassword(*sealed, place));
    EXPECT_FALSE(std::filesystem::exists(keyPath()));
}

TEST_F(SealTest, RefusesAKeyFileOthersCanRead) {
    auto sealed = sealPassword("hunter2", place);
    ASSERT_TRUE(sealed);
    ASSERT_EQ(::chmod(keyPath().c_str(), 0644), 0);
    auto back = unsealPassword(*sealed, place);
    ASSERT_FALSE(back);
    EXPECT_NE(back.error().message.find("open to other users"), std::string::npos);
    // Sealing refuses as well, so no new password is put under a key that others may have read.
    EXPECT_FALSE(sealPassword("again", place));
}

TEST_F(SealTest, DamagedKeyFileIsAnError) {
    ASSERT_TRUE(sealPassword("hunter2", place));
    // A key cut from 32 to 5 bytes must be reported. Replacing it quietly would leave earlier
    // sealed values impossible to open.
    std::filesystem::resize_file(keyPath(), 5);
    auto sealed = sealPassword("hunter2", place);
    ASSERT_FALSE(sealed);
    EXPECT_NE(sealed.error().message.find("damaged"), std::string::npos);
}

TEST_F(SealTest, ClearAndMalformedValuesAreNotSealed) {
    // With a usable key in place, the failures below come from the texts themselves.
    ASSERT_TRUE(sealPassword("make the key", place));
    for (std::string stored : {"hunter2", "", "zs1:", "zs1:!!!!", "zs1:aGVsbG8=", "zs1:aGVsbG8",
                               "zs1: AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA",
                               "ZS1:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"}) {
        EXPECT_FALSE(unsealPassword(stored, place)) << stored;
    }
}

TEST_F(SealTest, MissingMachineIdIsAnError) {
    sealPlace noId{place.folder, tmp.path() + "/no-such-id"};
    auto sealed = sealPassword("hunter2", noId);
    ASSERT_FALSE(sealed);
    EXPECT_TRUE(sealed.error().message.starts_with("machine id: ")) << sealed.error().message;
    // An id file with nothing but white space counts as no id.
    sealPlace emptyId{place.folder, tmp.write("empty-id", " \n")};
    EXPECT_FALSE(sealPassword("hunter2", emptyId));
}

}  // namespace
}  // namespace zolt
