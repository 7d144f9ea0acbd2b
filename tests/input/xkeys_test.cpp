/*
 * Checks the mapping from key names through virtual key codes to X keysyms against a second,
 * hand-written list. One test walks the whole name table and compares the two answers; the other
 * tries codes that must have no keysym. Both work on names and numbers alone, so no X display is
 * opened.
 */
#include "input/xtest_x11.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "parse/keys.h"

// After gtest: Xlib's None, Bool and Status macros clash with names there.
#include <X11/Xlib.h>
#undef Status
#undef Bool
#undef None

namespace zolt {
namespace {

// The keysym each key name stands for, written independently of the code table.
std::string expectedKeysym(const std::string& name) {
    static const std::map<std::string, std::string> named = {
        {"BACK", "BackSpace"},
        {"BACKSPACE", "BackSpace"},
        {"TAB", "Tab"},
        {"RETURN", "Return"},
        {"ENTER", "Return"},
        {"MENU", "Alt_L"},
        {"ALT", "Alt_L"},
        {"CAPITAL", "Caps_Lock"},
        {"CAPSLOCK", "Caps_Lock"},
        {"SPACE", "space"},
        {"PRIOR", "Prior"},
        {"PGUP", "Prior"},
        {"NEXT", "Next"},
        {"PGDN", "Next"},
        {"END", "End"},
        {"HOME", "Home"},
        {"LEFT", "Left"},
        {"UP", "Up"},
        {"RIGHT", "Right"},
        {"DOWN", "Down"},
        {"SNAPSHOT", "Print"},
        {"INSERT", "Insert"},
        {"DELETE", "Delete"},
        {"LWIN", "Super_L"},
        {"RWIN", "Super_R"},
        {"MULTIPLY", "KP_Multiply"},
        {"NUMPADMULTIPLY", "KP_Multiply"},
        {"ADD", "KP_Add"},
        {"NUMPADADD", "KP_Add"},
        {"SUBTRACT", "KP_Subtract"},
        {"NUMPADSUBTRACT", "KP_Subtract"},
        {"DECIMAL", "KP_Decimal"},
        {"NUMPADDECIMAL", "KP_Decimal"},
        {"DIVIDE", "KP_Divide"},
        {"NUMPADDIVIDE", "KP_Divide"},
        {"NUMLOCK", "Num_Lock"},
        {"SCROLL", "Scroll_Lock"},
        {"SCROLLLOCK", "Scroll_Lock"},
        {"LSHIFT", "Shift_L"},
        {"RSHIFT", "Shift_R"},
        {"LCONTROL", "Control_L"},
        {"RCONTROL", "Control_R"},
        {"LMENU", "Alt_L"},
        {"LALT", "Alt_L"},
        {"RMENU", "Alt_R"},
        {"RALT", "Alt_R"},
        {"OEM_1", "semicolon"},
        {"SEMICOLON", "semicolon"},
        {"OEM_PLUS", "equal"},
        {"EQUALS", "equal"},
        {"OEM_COMMA", "comma"},
        {"COMMA", "comma"},
        {"OEM_MINUS", "minus"},
        {"MINUS", "minus"},
        {"OEM_PERIOD", "period"},
        {"PERIOD", "period"},
        {"OEM_2", "slash"},
        {"FSLASH", "slash"},
        {"OEM_3", "grave"},
        {"TILDE", "grave"},
        {"OEM_4", "bracketleft"},
        {"LBRACKET", "bracketleft"},
        {"OEM_5", "backslash"},
        {"BSLASH", "backslash"},
        {"OEM_6", "bracketright"},
        {"RBRACKET", "bracketright"},
        {"OEM_7", "apostrophe"},
        {"SINGLEQUOTE", "apostrophe"},
    };
    // Exact names come first because the patterns below would catch some of them: FSLASH starts
    // with F and would otherwise be returned unchanged.
    if (auto it = named.find(name); it != named.end())
        return it->second;
    // VK_A and A both end up as "a". The stripped form serves the two single-character rules; the
    // later ones look at the full name.
    std::string base = name.starts_with("VK_") ? name.substr(3) : name;
    if (base.size() == 1 && base[0] >= 'A' && base[0] <= 'Z')
        return std::string(1, static_cast<char>(base[0] - 'A' + 'a'));
    if (base.size() == 1 && base[0] >= '0' && base[0] <= '9')
        return base;
    // Seven characters means NUMPAD plus one more, so NUMPAD7 becomes KP_7 while NUMPADADD has
    // been answered by the map.
    if (name.starts_with("NUMPAD") && name.size() == 7)
        return "KP_" + name.substr(6);
    if (name.size() >= 2 && name[0] == 'F')
        return name;  // F1 to F12
    // No keysym has this name, so a key name that no rule covers stops the test at its NoSymbol
    // check.
    return "?";
}

TEST(XKeys, EveryKeyNameMapsToItsKeysym) {
    const auto& table = keyNameTable();
    // Adding or removing a name changes this count, which is a reminder to extend the expected
    // list too.
    EXPECT_EQ(table.size(), 162u);
    for (const auto& [name, vk] : table) {
        const std::string want = expectedKeysym(name);
        const KeySym sym = XStringToKeysym(want.c_str());
        // Without this check, a misspelt expected name would give NoSymbol, which is zero, and
        // could match a code that has no mapping.
        ASSERT_NE(sym, NoSymbol) << name << " -> " << want;
        EXPECT_EQ(keysymForVk(vk), sym) << name << " expected " << want;
    }
}

TEST(XKeys, CodesOutsideTheTableHaveNoKeysym) {
    // 0x141 has the low byte 0x41, the code of A, so a lookup that cut the code to eight bits
    // would wrongly find a key.
    for (std::uint16_t vk : {0x00, 0x01, 0x10, 0x11, 0x13, 0x1B, 0x5D, 0x6C, 0x7C, 0xFF, 0x141})
        EXPECT_EQ(keysymForVk(vk), 0u) << std::hex << vk;
}

}  // namespace
}  // namespace zolt
