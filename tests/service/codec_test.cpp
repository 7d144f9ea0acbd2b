/*
 * Checks the base64 codec against libsodium, so that the expected results do not come from the
 * code under test. Encoding is compared on random bytes of each length from 0 to 199, decoding on
 * hand-picked and random texts. sodiumDecode turns libsodium's result into the same optional
 * string that base64Decode gives, so the two compare directly.
 */
#include "service/codec.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <random>

namespace zolt::service {
namespace {

// libsodium's strict decoder of padded standard base64, as the reference.
std::optional<std::string> sodiumDecode(std::string_view text) {
    std::string out(text.size() / 4 * 3 + 3, '\0');
    std::size_t len = 0;
    const char* end = nullptr;
    // With an end pointer given, libsodium can stop at a character it does not know and still
    // report success, so the last test is what catches leftovers.
    if (text.size() % 4 != 0 ||
        sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                          text.size(), nullptr, &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size())
        return std::nullopt;
    out.resize(len);
    return out;
}

TEST(Base64, RoundTripsEveryLengthAndMatchesLibsodium) {
    ASSERT_TRUE(sodiumReady());
    std::mt19937 rng(3);
    for (std::size_t n = 0; n < 200; ++n) {
        std::string bytes(n, '\0');
        for (auto& c : bytes)
            c = static_cast<char>(rng());
        std::string text = base64Encode(bytes);
        std::string ref(sodium_base64_ENCODED_LEN(n, sodium_base64_VARIANT_ORIGINAL), '\0');
        sodium_bin2base64(ref.data(), ref.size(),
                          reinterpret_cast<const unsigned char*>(bytes.data()), n,
                          sodium_base64_VARIANT_ORIGINAL);
        // The encoded length counts a closing NUL: for n = 1 it is 5, and 4 characters remain.
        ref.pop_back();
        ASSERT_EQ(text, ref) << n;
        ASSERT_EQ(base64Decode(text), bytes) << n;
    }
}

TEST(Base64, RefusesWhatIsNotCanonicalPaddedBase64) {
    // In "QR==" the R is 17, binary 010001, and its low four bits belong to no byte; they must be
    // zero, as in "QQ==".
    for (std::string text : {"QQ", "QQ=", "QQ==QQ==", "Q===", "====", "QR==", "QUJ=", "QU=D",
                             "QUJD\n", " QUJD", "QUJ-", "QUJ_", "QU\0D", "=QUJ", "QUJDQ==="})
        EXPECT_EQ(base64Decode(text), std::nullopt) << text;
    for (std::string text : {"", "QQ==", "QUI=", "QUJD", "QUJDRA==", "+/+/"})
        EXPECT_EQ(base64Decode(text), sodiumDecode(text)) << text;
    // Random texts over the alphabet and a few strangers: both decoders agree.
    std::mt19937 rng(5);
    const std::string chars = "ABCDabcd0189+/=-_ \n";
    for (int i = 0; i < 20000; ++i) {
        std::string text(4 * (1 + rng() % 3), 'A');
        for (auto& c : text)
            c = chars[rng() % chars.size()];
        ASSERT_EQ(base64Decode(text), sodiumDecode(text)) << text;
    }
    // Appending keeps what is there, also when it fails.
    std::string out = "x";
    EXPECT_TRUE(base64DecodeInto("QUI=", out));
    EXPECT_FALSE(base64DecodeInto("QU?=", out));
    EXPECT_EQ(out, "xAB");
}

}  // namespace
}  // namespace zolt::service
