#pragma once
// The contents of the Windows INPUT records the agent sends, built portably so that the
// flag and data rules are tested on every platform. Standard library only: the Windows
// backend includes this header.

#include <cstdint>
#include <string_view>

#include "core/error.h"

namespace zolt::wininput {

inline constexpr std::uint32_t inputMouse = 0;     // INPUT_MOUSE
inline constexpr std::uint32_t inputKeyboard = 1;  // INPUT_KEYBOARD

inline constexpr std::uint32_t keyeventfExtendedKey = 0x0001;
inline constexpr std::uint32_t keyeventfKeyUp = 0x0002;

inline constexpr std::uint32_t mouseeventfLeftDown = 0x0002;
inline constexpr std::uint32_t mouseeventfLeftUp = 0x0004;
inline constexpr std::uint32_t mouseeventfRightDown = 0x0008;
inline constexpr std::uint32_t mouseeventfRightUp = 0x0010;
inline constexpr std::uint32_t mouseeventfMiddleDown = 0x0020;
inline constexpr std::uint32_t mouseeventfMiddleUp = 0x0040;
inline constexpr std::uint32_t mouseeventfWheel = 0x0800;

inline constexpr int wheelDelta = 120;  // WHEEL_DELTA: one notch

// INPUT of type keyboard in the 64-bit layout: the type, then KEYBDINPUT at offset 8, then
// the rest of the union (MOUSEINPUT is the largest member). 40 bytes.
struct kbInput {
    std::uint32_t Type = inputKeyboard;
    std::uint32_t reserved0 = 0;
    std::uint16_t Vk = 0;
    std::uint16_t Scan = 0;
    std::uint32_t Flags = 0;
    std::uint32_t Time = 0;
    std::uint32_t reserved1 = 0;
    std::uint64_t Extra = 0;
    std::uint64_t reserved2 = 0;
};

// INPUT of type mouse in the 64-bit layout: the type, then MOUSEINPUT at offset 8. 40 bytes.
struct msInput {
    std::uint32_t Type = inputMouse;
    std::uint32_t reserved0 = 0;
    std::int32_t Dx = 0;
    std::int32_t Dy = 0;
    std::uint32_t Data = 0;  // mouseData: the wheel amount as a 32-bit value
    std::uint32_t Flags = 0;
    std::uint32_t Time = 0;
    std::uint32_t reserved1 = 0;
    std::uint64_t Extra = 0;
};

static_assert(sizeof(kbInput) == 40);
static_assert(sizeof(msInput) == 40);

// Keys that Windows reports with the extended-key bit: the navigation block, Print Screen,
// Insert, Delete, the Windows keys, numpad divide, Num Lock, right Control and right Alt.
bool isExtendedKey(std::uint16_t vk);

// KEYEVENTF_EXTENDEDKEY for an extended key, KEYEVENTF_KEYUP for a release, or both.
std::uint32_t keyboardFlags(std::uint16_t vk, bool release);

// The keyboard record for a press or release of `vk`; no scan code is sent.
kbInput keyRecord(std::uint16_t vk, bool release);

// The mouse record for pressing or releasing "left", "right" or "middle" (exact lower-case
// names); "unknown mouse button %s" otherwise. No movement: it acts where the cursor is.
Result<msInput> buttonRecord(std::string_view button, bool press);

// The mouse record turning the wheel `delta` notches (positive away from the user). Data is
// delta x 120 as a 32-bit value; a delta whose amount does not fit is refused.
Result<msInput> wheelRecord(int delta);

}  // namespace zolt::wininput
