/*
 * Pins down how key and mouse names, and single bytes, turn into tokens, and how a Step prints.
 * expectedKeyNames builds the full list of names and codes by hand; one test holds the table
 * against it in both directions, and another feeds the same list through resolveName. The
 * remaining tests are tables of inputs with the exact token or error text wanted.
 */
#include "parse/keys.h"

#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace zolt {
namespace {

struct nameCode {
    std::string name;
    std::uint16_t vk;
};

// Every name the table must hold, written out independently of how keys.cpp builds it.
std::vector<nameCode> expectedKeyNames() {
    // The loops give 20 digit names, 52 letter names, 10 numpad names and 12 function keys, 94 in
    // all; the 68 below bring it to 162.
    std::vector<nameCode> v;
    for (char c = '0'; c <= '9'; ++c) {
        // Each digit and letter is listed twice, with and without the prefix, under one code.
        v.push_back({std::string("VK_") + c, static_cast<std::uint16_t>(0x30 + (c - '0'))});
        v.push_back({std::string(1, c), static_cast<std::uint16_t>(0x30 + (c - '0'))});
    }
    for (char c = 'A'; c <= 'Z'; ++c) {
        v.push_back({std::string("VK_") + c, static_cast<std::uint16_t>(0x41 + (c - 'A'))});
        v.push_back({std::string(1, c), static_cast<std::uint16_t>(0x41 + (c - 'A'))});
    }
    for (int i = 0; i <= 9; ++i)
        v.push_back({fmt::format("NUMPAD{}", i), static_cast<std::uint16_t>(0x60 + i)});
    // The base is one below F1's code because i starts at 1: F1 is 0x70 and F12 is 0x7B.
    for (int i = 1; i <= 12; ++i)
        v.push_back({fmt::format("F{}", i), static_cast<std::uint16_t>(0x6F + i)});
    // Names that share a code are separate entries, as resolveName gives back the name that was
    // asked for and not one preferred spelling.
    const std::vector<nameCode> named = {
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
    // EXPECT rather than ASSERT, because ASSERT macros return without a value and so do not
    // compile in a function that returns one.
    EXPECT_EQ(named.size(), 68u);
    v.insert(v.end(), named.begin(), named.end());
    return v;
}

// Equal sizes plus a successful lookup of each expected name leave no room for an extra entry in
// the table.
TEST(KeyNameTable, HoldsExactlyTheKnownNames) {
    const auto& table = keyNameTable();
    const auto expected = expectedKeyNames();
    EXPECT_EQ(table.size(), 162u);
    EXPECT_EQ(expected.size(), 162u);
    for (const auto& [name, vk] : expected) {
        // The ASSERT must come before the iterator is used, since end() cannot be dereferenced.
        auto it = table.find(name);
        ASSERT_NE(it, table.end()) << name;
        EXPECT_EQ(it->second, vk) << name;
    }
    // The last entry, "lalt", shows that the table itself is case-sensitive; folding case is the
    // work of resolveName.
    for (const char* absent :
         {"ESC", "ESCAPE", "PAUSE", "APPS", "F13", "SHIFT", "CONTROL", "CTRL", "VOLUME_UP", "lalt"})
        EXPECT_FALSE(table.contains(absent)) << absent;
}

// Every key name resolves to itself in any case and with white space around it.
TEST(ResolveName, EveryTableNameResolves) {
    for (const auto& [name, vk] : expectedKeyNames()) {
        std::string lower;
        // Adding 32 lowers ASCII capitals only, so digits and underscores stay: "VK_A" becomes
        // "vk_a".
        for (char c : name)
            lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
        auto t = resolveName(" " + lower + "\t");
        ASSERT_TRUE(t) << name << ": " << t.error().message;
        // The token holds the table's upper-case name, not the spelling passed in. Its last two
        // values, for mouse buttons and the wheel, stay empty and 0 for a key.
        EXPECT_EQ(*t, (token{"key", name, vk, "", 0})) << name;
    }
}

TEST(ResolveName, MouseNames) {
    struct row {
        std::vector<std::string> names;
        token want;
    };
    // Mouse tokens have no key code. All spellings of a button collapse to one name, which is
    // repeated as the button value; a wheel token leaves that empty and carries +1 for up or -1
    // for down.
    const std::vector<row> rows = {
        {{"LBUTTON", "LEFTBUTTON", "LMOUSEBUTTON", "LEFTMOUSEBUTTON"},
         {"button", "left", 0, "left", 0}},
        {{"RBUTTON", "RIGHTBUTTON", "RMOUSEBUTTON", "RIGHTMOUSEBUTTON"},
         {"button", "right", 0, "right", 0}},
        {{"MBUTTON", "CBUTTON", "MIDDLEBUTTON", "CENTERBUTTON", "CMOUSEBUTTON", "MMOUSECBUTTON",
          "MIDDLEMOUSEBUTTON", "CENTERMOUSEBUTTON"},
         {"button", "middle", 0, "middle", 0}},
        {{"MOUSEWHEELUP", "mousewheelup"}, {"wheel", "wheelup", 0, "", +1}},
        {{"MOUSEWHEELDOWN", "MouseWheelDown"}, {"wheel", "wheeldown", 0, "", -1}},
    };
    for (const auto& r : rows) {
        for (const auto& n : r.names) {
            auto t = resolveName(n);
            ASSERT_TRUE(t) << n;
            EXPECT_EQ(*t, r.want) << n;
        }
    }
}

TEST(ResolveName, Cases) {
    struct row {
        std::string in;
        std::string want;  // "kind name vk" or the error message
    };
    // Unknown names are reported as typed, with their case and spaces, but an unsupported single
    // character is shown trimmed: " ; " gives ";". A lone supported sign resolves to its named
    // key, so "+" is EQUALS. "é" is two bytes in UTF-8 and is reported as an unknown name, not as
    // an unsupported character.
    const std::vector<row> rows = {
        {" lalt ", "key LALT 0xa4"},
        {"Alt", "key ALT 0x12"},
        {"vk_q", "key VK_Q 0x51"},
        {"q", "key Q 0x51"},
        {" q ", "key Q 0x51"},
        {"\u00a0numpad7\u3000", "key NUMPAD7 0x67"},  // Unicode white space is trimmed
        {"+", "key EQUALS 0xbb"},
        {"-", "key MINUS 0xbd"},
        {",", "key COMMA 0xbc"},
        {".", "key PERIOD 0xbe"},
        {"/", "unsupported key \"/\""},
        {" ; ", "unsupported key \";\""},
        {"Esc", "unknown key {Esc}"},
        {" Escape ", "unknown key { Escape }"},
        {"é", "unknown key {é}"},
        {"{A", "unknown key {{A}"},
        {" ", "unknown key { }"},
        {"F13", "unknown key {F13}"},
        {"lalt\n", "key LALT 0xa4"},
    };
    for (const auto& r : rows) {
        auto t = resolveName(r.in);
        // Success and failure are folded into one string so that a single comparison covers both;
        // {:#x} prints 0xA4 as 0xa4.
        std::string got =
            t ? fmt::format("{} {} {:#x}", t->kind, t->name, t->vk) : t.error().message;
        EXPECT_EQ(got, r.want) << "name " << r.in;
    }
}

TEST(PlainKey, Table) {
    // The counter is an int because an unsigned char could never reach 256 and the loop would not
    // end.
    for (int c = 0; c < 256; ++c) {
        auto t = plainKey(static_cast<unsigned char>(c));
        const bool upper = c >= 'A' && c <= 'Z', lower = c >= 'a' && c <= 'z',
                   digit = c >= '0' && c <= '9';
        if (upper || digit) {
            ASSERT_TRUE(t) << c;
            EXPECT_EQ(*t, (token{"key", std::string(1, char(c)), std::uint16_t(c), "", 0}));
        } else if (lower) {
            ASSERT_TRUE(t) << c;
            // Lower-case letters give the same token as capitals: 'a' is 97, and 97 - 32 = 65 is
            // both 'A' and its key code.
            EXPECT_EQ(*t,
                      (token{"key", std::string(1, char(c - 32)), std::uint16_t(c - 32), "", 0}));
        } else if (c == '+' || c == ',' || c == '-' || c == '.') {
            // Only success is checked here; the names and codes of these four follow after the
            // loop.
            ASSERT_TRUE(t) << c;
        } else {
            ASSERT_FALSE(t) << c;
            EXPECT_TRUE(t.error().message.starts_with("unsupported key \"")) << c;
        }
    }
    EXPECT_EQ(plainKey('+')->name, "EQUALS");
    EXPECT_EQ(plainKey('+')->vk, 0xBB);
    EXPECT_EQ(plainKey(',')->name, "COMMA");
    EXPECT_EQ(plainKey(',')->vk, 0xBC);
    EXPECT_EQ(plainKey('-')->name, "MINUS");
    EXPECT_EQ(plainKey('-')->vk, 0xBD);
    EXPECT_EQ(plainKey('.')->name, "PERIOD");
    EXPECT_EQ(plainKey('.')->vk, 0xBE);
}

// The byte is shown as the character with that code point, quoted.
TEST(PlainKey, ErrorShowsTheByteAsACharacter) {
    const std::vector<std::pair<unsigned char, std::string>> rows = {
        {'/', R"(unsupported key "/")"},       {'"', R"(unsupported key "\"")"},
        {'\\', R"(unsupported key "\\")"},     {' ', R"(unsupported key " ")"},
        {'\n', R"(unsupported key "\n")"},     {0x00, R"(unsupported key "\x00")"},
        {0x7F, R"(unsupported key "\x7f")"},   {0xC3, "unsupported key \"\u00c3\""},
        {0xFF, "unsupported key \"\u00ff\""},  {0x85, R"(unsupported key "\u0085")"},
        {0xA0, R"(unsupported key "\u00a0")"},
    };
    for (const auto& [c, want] : rows) {
        auto t = plainKey(c);
        // Cast to int so that a failure prints the number and not a raw byte.
        ASSERT_FALSE(t) << int(c);
        EXPECT_EQ(t.error().message, want) << int(c);
    }
}

TEST(StepString, Forms) {
    // Only a positive wheel delta prints as up, so 0 prints as down. An unknown kind prints alone
    // and its key is dropped.
    const std::vector<std::pair<Step, std::string>> rows = {
        {{"down", "LALT", 0xA4, "", 0, 0}, "down LALT"},
        {{"up", "A", 0x41, "", 0, 0}, "up A"},
        {{"sleep", "", 0, "", 0, 1500}, "sleep 1500ms"},
        {{"sleep", "", 0, "", 0, 9223372036854775000}, "sleep 9223372036854775000ms"},
        {{"wheel", "wheeldown", 0, "", -1, 0}, "wheel down"},
        {{"wheel", "wheelup", 0, "", 1, 0}, "wheel up"},
        {{"wheel", "", 0, "", 0, 0}, "wheel down"},
        {{"buttonDown", "left", 0, "left", 0, 0}, "down mouse-left"},
        {{"buttonUp", "middle", 0, "middle", 0, 0}, "up mouse-middle"},
        {{"other", "X", 0, "", 0, 0}, "other"},
    };
    for (const auto& [step, want] : rows)
        EXPECT_EQ(step.String(), want);
}

}  // namespace
}  // namespace zolt
