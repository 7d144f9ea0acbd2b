#pragma once
// File names that Windows reads differently from Linux. Linux takes every byte of a name
// literally; Windows strips trailing dots and spaces, opens a device for CON or aux.txt,
// an alternate data stream for "a:b", and finds a long name through its 8.3 alias. These
// rules are pure, so each platform can be tested on the other.

#include <string_view>

namespace zolt {

enum class WinNameTrap {
    none,
    stream,     // ':': an alternate data stream ("a:b", "x::$DATA") or a drive ("C:")
    device,     // CON, PRN, AUX, NUL, COM0-9, LPT0-9, COM¹²³, LPT¹²³, CONIN$, CONOUT$, with
                // any extension and in any case
    trailing,   // ends in "." or " ", which Windows drops
    shortName,  // shaped like an 8.3 alias ("MACROS~1.JSO"), which may name another file
    character,  // < > " | ? * \ /, a control character or bytes that are not UTF-8
};

// What Windows would make of one path element; `none` when it reads it as Linux does.
// "." and ".." are left to the callers' path cleaning and count as `none`.
WinNameTrap winNameTrap(std::string_view element);

// The first trap among the elements of a path with "/" separators (empty elements skipped).
WinNameTrap winPathTrap(std::string_view path);

}  // namespace zolt
