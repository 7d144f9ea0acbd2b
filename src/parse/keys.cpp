/*
 * Turns the names and characters of macro text into tokens, and steps into log text. resolveName()
 * tries the mouse names first, then the key table, then plainKey() for a single byte, so an entry
 * in an earlier list wins. The key table is built once and then only read, which lets threads
 * share it without a lock.
 */
#include "parse/keys.h"

#include <array>
#include <utility>

#include <fmt/format.h>

#include "core/format.h"
#include "core/quote.h"
#include "core/strings.h"

namespace zolt {

namespace {

// Fills the table in groups: 20 digit names, 52 letter names, 10 numpad keys, 12 function keys and
// 68 listed names make 162. emplace() keeps the first entry, so a repeated name would be ignored
// silently. Names must be upper case, because resolveName() looks them up in that form.
std::unordered_map<std::string, std::uint16_t> buildKeyNames() {
    std::unordered_map<std::string, std::uint16_t> t;
    t.reserve(162);
    for (char c = '0'; c <= '9'; ++c) {
        // The code of a digit or letter key equals its ASCII value, so VK_7 and 7 both map to
        // 0x37.
        t.emplace(std::string("VK_") + c, static_cast<std::uint16_t>(c));
        t.emplace(std::string(1, c), static_cast<std::uint16_t>(c));
    }
    for (char c = 'A'; c <= 'Z'; ++c) {
        t.emplace(std::string("VK_") + c, static_cast<std::uint16_t>(c));
        t.emplace(std::string(1, c), static_cast<std::uint16_t>(c));
    }
    for (int i = 0; i <= 9; ++i)
        t.emplace(fmt::format("NUMPAD{}", i), static_cast<std::uint16_t>(0x60 + i));
    // F1 is 0x70, so F12 becomes 0x70 + 12 - 1 = 0x7B.
    for (int i = 1; i <= 12; ++i)
        t.emplace(fmt::format("F{}", i), static_cast<std::uint16_t>(0x70 + i - 1));

    // Several names may share a code: ALT and MENU both give 0x12. The token keeps the name that
    // was looked up, so the two compare unequal despite the equal code.
    static constexpr std::pair<const char*, std::uint16_t> named[] = {
        {"BACK", 0x08},
        {"BACKSPACE", 0x08},
        {"TAB", 0x09},
        {"RETURN", 0x0D},
        {"ENTER", 0x0D},
        {"MENU", 0x12},
        {"ALT", 0x12},
        {"CAPITAL", 0x14},
        {"CAPSLOCK", 0x14},
        {"SPACE", 0x20},
        {"PRIOR", 0x21},
        {"PGUP", 0x21},
        {"NEXT", 0x22},
        {"PGDN", 0x22},
        {"END", 0x23},
        {"HOME", 0x24},
        {"LEFT", 0x25},
        {"UP", 0x26},
        {"RIGHT", 0x27},
        {"DOWN", 0x28},
        {"SNAPSHOT", 0x2C},
        {"INSERT", 0x2D},
        {"DELETE", 0x2E},
        {"LWIN", 0x5B},
        {"RWIN", 0x5C},
        {"MULTIPLY", 0x6A},
        {"NUMPADMULTIPLY", 0x6A},
        {"ADD", 0x6B},
        {"NUMPADADD", 0x6B},
        {"SUBTRACT", 0x6D},
        {"NUMPADSUBTRACT", 0x6D},
        {"DECIMAL", 0x6E},
        {"NUMPADDECIMAL", 0x6E},
        {"DIVIDE", 0x6F},
        {"NUMPADDIVIDE", 0x6F},
        {"NUMLOCK", 0x90},
        {"SCROLL", 0x91},
        {"SCROLLLOCK", 0x91},
        {"LSHIFT", 0xA0},
        {"RSHIFT", 0xA1},
        {"LCONTROL", 0xA2},
        {"RCONTROL", 0xA3},
        {"LMENU", 0xA4},
        {"LALT", 0xA4},
        {"RMENU", 0xA5},
        {"RALT", 0xA5},
        {"OEM_1", 0xBA},
        {"SEMICOLON", 0xBA},
        {"OEM_PLUS", 0xBB},
        {"EQUALS", 0xBB},
        {"OEM_COMMA", 0xBC},
        {"COMMA", 0xBC},
        {"OEM_MINUS", 0xBD},
        {"MINUS", 0xBD},
        {"OEM_PERIOD", 0xBE},
        {"PERIOD", 0xBE},
        {"OEM_2", 0xBF},
        {"FSLASH", 0xBF},
        {"OEM_3", 0xC0},
        {"TILDE", 0xC0},
        {"OEM_4", 0xDB},
        {"LBRACKET", 0xDB},
        {"OEM_5", 0xDC},
        {"BSLASH", 0xDC},
        {"OEM_6", 0xDD},
        {"RBRACKET", 0xDD},
        {"OEM_7", 0xDE},
        {"SINGLEQUOTE", 0xDE},
    };
    for (const auto& [name, vk] : named)
        t.emplace(name, vk);
    return t;
}

// One accepted spelling of a mouse input and the values resolveName() copies into its token. delta
// is 0 for buttons and gives the direction for the wheel.
struct mouseName {
    std::string_view name;
    std::string_view kind;
    std::string_view resolved;  // token name, and the button for buttons
    int delta;
};

constexpr std::array<mouseName, 18> mouseNames{{
    {"LBUTTON", "button", "left", 0},
    {"LEFTBUTTON", "button", "left", 0},
    {"LMOUSEBUTTON", "button", "left", 0},
    {"LEFTMOUSEBUTTON", "button", "left", 0},
    {"RBUTTON", "button", "right", 0},
    {"RIGHTBUTTON", "button", "right", 0},
    {"RMOUSEBUTTON", "button", "right", 0},
    {"RIGHTMOUSEBUTTON", "button", "right", 0},
    {"MBUTTON", "button", "middle", 0},
    {"CBUTTON", "button", "middle", 0},
    {"MIDDLEBUTTON", "button", "middle", 0},
    {"CENTERBUTTON", "button", "middle", 0},
    {"CMOUSEBUTTON", "button", "middle", 0},
    {"MMOUSECBUTTON", "button", "middle", 0},
    {"MIDDLEMOUSEBUTTON", "button", "middle", 0},
    {"CENTERMOUSEBUTTON", "button", "middle", 0},
    {"MOUSEWHEELUP", "wheel", "wheelup", +1},
    {"MOUSEWHEELDOWN", "wheel", "wheeldown", -1},
}};

// The byte as the character whose code point equals its value, so an error names a stray
// UTF-8 lead byte 0xC3 as "Ã" rather than as an invalid sequence.
std::string byteAsRune(unsigned char c) {
    if (c < 0x80)
        return std::string(1, static_cast<char>(c));
    // A code point from 0x80 to 0xFF takes two bytes in UTF-8, the top two bits in the first and
    // the low six in the second: 0xC3 becomes 0xC3 0x83.
    std::string out;
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
    return out;
}

token keyToken(std::string name, std::uint16_t vk) {
    token t;
    t.kind = "key";
    t.name = std::move(name);
    t.vk = vk;
    return t;
}

// Built during static initialisation, before any command thread can parse a macro.
[[maybe_unused]] const bool keyNamesBuilt = !keyNameTable().empty();

}  // namespace

std::string Step::String() const {
    if (Kind == "down" || Kind == "up")
        return Kind + " " + Key;
    if (Kind == "sleep")
        return fmt::format("sleep {}ms", MS);
    if (Kind == "wheel")
        return Delta > 0 ? "wheel up" : "wheel down";
    if (Kind == "buttonDown")
        return "down mouse-" + Button;
    if (Kind == "buttonUp")
        return "up mouse-" + Button;
    return Kind;
}

const std::unordered_map<std::string, std::uint16_t>& keyNameTable() {
    // A static inside the function is built on the first call, whichever initialiser or thread
    // makes it, and C++ holds other callers back until it is complete.
    static const std::unordered_map<std::string, std::uint16_t> table = buildKeyNames();
    return table;
}

// Case is dropped: a and A both yield the name A with code 0x41, and the token records no shift
// state. The four punctuation characters yield key names, so + comes back as EQUALS.
Result<token> plainKey(unsigned char c) {
    if (c >= 'a' && c <= 'z')
        c = static_cast<unsigned char>(c - 'a' + 'A');
    if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
        return keyToken(std::string(1, static_cast<char>(c)), c);
    switch (c) {
        case '+':
            return keyToken("EQUALS", 0xBB);
        case ',':
            return keyToken("COMMA", 0xBC);
        case '-':
            return keyToken("MINUS", 0xBD);
        case '.':
            return keyToken("PERIOD", 0xBE);
        default:
            return failf("unsupported key {}", quote(byteAsRune(c)));
    }
}

Result<token> resolveName(std::string_view name) {
    const std::string upper = toUpperUnicode(trimUnicodeSpace(name));
    for (const auto& m : mouseNames) {
        if (m.name != upper)
            continue;
        token t;
        t.kind = m.kind;
        t.name = m.resolved;
        if (m.kind == "button")
            t.button = m.resolved;
        t.delta = m.delta;
        return t;
    }
    const auto& keys = keyNameTable();
    if (auto it = keys.find(upper); it != keys.end())
        return keyToken(upper, it->second);
    // Digits and letters were already found in the table, so this serves punctuation such as {+}.
    // The size counts bytes, so a non-ASCII character, longer in UTF-8, falls through to the
    // error, which shows the name as written.
    if (upper.size() == 1)
        return plainKey(static_cast<unsigned char>(upper[0]));
    return failf("unknown key {{{}}}", name);
}

}  // namespace zolt
