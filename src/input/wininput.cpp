/*
 * Turns a key, button or wheel request into a filled record without calling the system. Key
 * records cannot fail, while an unknown button name or an oversized wheel turn yields an error
 * instead of a record. Fields not set here keep the defaults of their struct.
 */
#include "input/wininput.h"

#include <limits>
#include <string>

namespace zolt::wininput {

bool isExtendedKey(std::uint16_t vk) {
    return (vk >= 0x21 && vk <= 0x28) || (vk >= 0x2C && vk <= 0x2E) || vk == 0x5B || vk == 0x5C ||
           vk == 0x6F || vk == 0x90 || vk == 0xA3 || vk == 0xA5;
}

std::uint32_t keyboardFlags(std::uint16_t vk, bool release) {
    std::uint32_t flags = 0;
    // The two bits are independent: releasing 0x25 gives 0x0001 | 0x0002 = 0x0003.
    if (isExtendedKey(vk))
        flags |= keyeventfExtendedKey;
    if (release)
        flags |= keyeventfKeyUp;
    return flags;
}

kbInput keyRecord(std::uint16_t vk, bool release) {
    kbInput in;
    in.Vk = vk;
    in.Flags = keyboardFlags(vk, release);
    return in;
}

Result<msInput> buttonRecord(std::string_view button, bool press) {
    msInput in;
    if (button == "left")
        in.Flags = press ? mouseeventfLeftDown : mouseeventfLeftUp;
    else if (button == "right")
        in.Flags = press ? mouseeventfRightDown : mouseeventfRightUp;
    else if (button == "middle")
        in.Flags = press ? mouseeventfMiddleDown : mouseeventfMiddleUp;
    else
        return fail("unknown mouse button " + std::string(button));
    return in;
}

Result<msInput> wheelRecord(int delta) {
    // Widened first: delta x 120 overflows an int long before delta does.
    const long long amount = static_cast<long long>(delta) * wheelDelta;
    // Accepts deltas from -17895697 to 17895697; one more notch either way passes the 32-bit
    // limit.
    if (amount < std::numeric_limits<std::int32_t>::min() ||
        amount > std::numeric_limits<std::int32_t>::max())
        return fail("wheel delta " + std::to_string(delta) + " is out of range");
    msInput in;
    in.Flags = mouseeventfWheel;
    // The sign survives as two's complement: delta -1 gives -120, stored as 0xFFFFFF88.
    in.Data = static_cast<std::uint32_t>(static_cast<std::int32_t>(amount));
    return in;
}

}  // namespace zolt::wininput
