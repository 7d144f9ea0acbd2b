/*
 * Compares the Windows input records built for keys, mouse buttons and the wheel with the layout
 * and flag values that Windows expects. The record tests copy a finished record into plain bytes
 * and read fields at fixed offsets, so a field that moves or changes width fails even if its value
 * is right. Two further tests check the key flags and the set of extended keys directly. Nothing
 * is sent to the system, so the tests share no state and can run in any order.
 */
#include "input/wininput.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>

namespace zolt::wininput {
namespace {

// The buffer starts as zeros, so bytes past a shorter record read as zero. The record must be
// trivially copyable and at most 40 bytes, since the copy has no bound of its own.
template <class T>
std::array<unsigned char, 40> bytesOf(const T& record) {
    std::array<unsigned char, 40> out{};
    std::memcpy(out.data(), &record, sizeof record);
    return out;
}

// Puts the lowest byte first, as in memory on Windows: 88 FF FF FF gives 0xFFFFFF88. The offset
// can be at most 36.
std::uint32_t u32At(const std::array<unsigned char, 40>& b, std::size_t off) {
    return static_cast<std::uint32_t>(b[off]) | static_cast<std::uint32_t>(b[off + 1]) << 8 |
           static_cast<std::uint32_t>(b[off + 2]) << 16 |
           static_cast<std::uint32_t>(b[off + 3]) << 24;
}

TEST(WinInput, KeyboardFlags) {
    struct Case {
        std::uint16_t vk;
        bool release;
        std::uint32_t flags;
    };
    const Case cases[] = {
        {0x25, false, 0x0001},  // LEFT down
        {0x25, true, 0x0003},   // LEFT up
        {0x41, false, 0x0000},  // A down
        {0x41, true, 0x0002},   // A up
        {0xA2, false, 0x0000},  // LCONTROL
        {0xA3, false, 0x0001},  // RCONTROL
        {0xA4, true, 0x0002},   // LMENU
        {0xA5, true, 0x0003},   // RMENU
        {0x12, false, 0x0000},  // MENU
        {0x0D, false, 0x0000},  // RETURN: the main one, not the keypad's
        {0x6F, false, 0x0001},  // DIVIDE
        {0x6A, false, 0x0000},  // MULTIPLY
        {0x90, true, 0x0003},   // NUMLOCK
        {0x91, false, 0x0000},  // SCROLL
    };
    // A failure prints the code in hex with the release flag as last digit, so 251 means LEFT up.
    for (const auto& c : cases)
        EXPECT_EQ(keyboardFlags(c.vk, c.release), c.flags) << std::hex << c.vk << c.release;
}

TEST(WinInput, ExtendedKeysAreExactlyTheListedOnes) {
    for (unsigned vk = 0; vk <= 0xFF; ++vk) {
        const bool expected = (vk >= 0x21 && vk <= 0x28) || (vk >= 0x2C && vk <= 0x2E) ||
                              vk == 0x5B || vk == 0x5C || vk == 0x6F || vk == 0x90 || vk == 0xA3 ||
                              vk == 0xA5;
        EXPECT_EQ(isExtendedKey(static_cast<std::uint16_t>(vk)), expected) << std::hex << vk;
    }
}

TEST(WinInput, KeyRecordLayout) {
    const auto b = bytesOf(keyRecord(0x25, true));
    EXPECT_EQ(u32At(b, 0), 1u);  // INPUT_KEYBOARD
    EXPECT_EQ(b[8] | b[9] << 8, 0x25);
    EXPECT_EQ(b[10] | b[11] << 8, 0);  // no scan code
    EXPECT_EQ(u32At(b, 12), 0x0003u);
    // These words hold padding, the time stamp and the extra information, which must all stay
    // zero.
    for (std::size_t i : {4u, 16u, 20u, 24u, 28u, 32u, 36u})
        EXPECT_EQ(u32At(b, i), 0u) << i;
}

TEST(WinInput, ButtonRecords) {
    struct Case {
        const char* button;
        bool press;
        std::uint32_t flags;
    };
    const Case cases[] = {
        {"left", true, 0x0002},   {"left", false, 0x0004},  {"right", true, 0x0008},
        {"right", false, 0x0010}, {"middle", true, 0x0020}, {"middle", false, 0x0040},
    };
    for (const auto& c : cases) {
        auto r = buttonRecord(c.button, c.press);
        ASSERT_TRUE(r) << c.button;
        const auto b = bytesOf(*r);
        EXPECT_EQ(u32At(b, 0), 0u);   // INPUT_MOUSE
        EXPECT_EQ(u32At(b, 8), 0u);   // dx
        EXPECT_EQ(u32At(b, 12), 0u);  // dy
        EXPECT_EQ(u32At(b, 16), 0u);  // data
        EXPECT_EQ(u32At(b, 20), c.flags) << c.button << c.press;
    }
    // Names match by exact case, and the message repeats the name as given.
    for (const char* bad : {"Left", "", "LEFT", "x1"}) {
        auto r = buttonRecord(bad, true);
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error().message, std::string("unknown mouse button ") + bad);
    }
}

TEST(WinInput, WheelRecords) {
    auto down = wheelRecord(-1);
    ASSERT_TRUE(down);
    auto b = bytesOf(*down);
    EXPECT_EQ(u32At(b, 16), 0xFFFFFF88u);  // -120 as a 32-bit value
    EXPECT_EQ(u32At(b, 20), 0x0800u);
    auto up = wheelRecord(1);
    ASSERT_TRUE(up);
    EXPECT_EQ(up->Data, 120u);
    EXPECT_EQ(wheelRecord(3)->Data, 360u);
    // The amount must fit 32 bits; a wrapped value would turn the wheel the wrong way.
    EXPECT_TRUE(wheelRecord(2147483647 / 120));
    auto huge = wheelRecord(2147483647);
    ASSERT_FALSE(huge);
    EXPECT_EQ(huge.error().message, "wheel delta 2147483647 is out of range");
    // The lowest int is written as a difference because 2147483648 does not fit an int.
    EXPECT_FALSE(wheelRecord(-2147483647 - 1));
}

}  // namespace
}  // namespace zolt::wininput
