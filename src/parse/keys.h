#pragma once
// The vocabulary of the macro language: key names and their virtual-key codes, mouse names,
// the plain characters that can be typed directly, and the Step that the parser produces.

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/error.h"

namespace zolt {

// A resolved key, button or wheel name.
struct token {
    std::string kind;    // "key", "button" or "wheel"
    std::string name;    // key name (upper case) or character; "left"/"right"/"middle"; "wheelup"/"wheeldown"
    std::uint16_t vk = 0;
    std::string button;  // "left", "right" or "middle" for a button
    int delta = 0;       // +1 wheelup, -1 wheeldown

    bool operator==(const token&) const = default;
};

// One input action.
struct Step {
    std::string Kind;    // "down", "up", "buttonDown", "buttonUp", "wheel", "sleep"
    std::string Key;
    std::uint16_t VK = 0;
    std::string Button;
    int Delta = 0;
    std::int64_t MS = 0;

    // The log form: "down LALT", "sleep 1500ms", "wheel down", "down mouse-left".
    std::string String() const;

    bool operator==(const Step&) const = default;
};

// The 162 key names (upper case) and their virtual-key codes; built once, read-only.
const std::unordered_map<std::string, std::uint16_t>& keyNameTable();

// A name as written between braces.
Result<token> resolveName(std::string_view name);

// One byte of macro text typed as a plain character.
Result<token> plainKey(unsigned char c);

}  // namespace zolt
