#include "core/win_names.h"

#include "core/quote.h"
#include "core/strings.h"

namespace zolt {

namespace {

bool isDeviceName(std::string_view base) {
    // Windows matches the part before the first dot with its trailing spaces dropped, so
    // "con .txt" and "Aux.tar.gz" are devices as well.
    base = base.substr(0, base.find('.'));
    while (!base.empty() && base.back() == ' ')
        base.remove_suffix(1);
    for (std::string_view d : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"})
        if (equalFoldAscii(base, d))
            return true;
    if (base.size() < 4)
        return false;
    std::string_view stem = base.substr(0, 3);
    if (!equalFoldAscii(stem, "COM") && !equalFoldAscii(stem, "LPT"))
        return false;
    std::string_view n = base.substr(3);
    // A digit, or the superscripts one to three that Windows also takes for 1-3.
    return (n.size() == 1 && n[0] >= '0' && n[0] <= '9') || n == "\xc2\xb9" || n == "\xc2\xb2" ||
           n == "\xc2\xb3";
}

// The aliases NTFS makes for long names: a base of at most eight characters ending in "~"
// and digits, and an extension of at most three.
bool isShortNameShape(std::string_view e) {
    std::size_t dot = e.find('.');
    std::string_view base = e.substr(0, dot);
    std::string_view ext = dot == std::string_view::npos ? "" : e.substr(dot + 1);
    if (base.size() > 8 || ext.size() > 3 || ext.find('.') != std::string_view::npos)
        return false;
    std::size_t tilde = base.rfind('~');
    if (tilde == std::string_view::npos || tilde == 0 || tilde + 1 == base.size())
        return false;
    for (char c : base.substr(tilde + 1))
        if (c < '0' || c > '9')
            return false;
    return true;
}

}  // namespace

WinNameTrap winNameTrap(std::string_view e) {
    if (e.empty() || e == "." || e == "..")
        return WinNameTrap::none;
    for (std::string_view rest = e; !rest.empty();) {
        Rune r = decodeRune(rest);
        if (!r.valid)
            return WinNameTrap::character;
        rest.remove_prefix(r.size);
    }
    if (e.find(':') != std::string_view::npos)
        return WinNameTrap::stream;
    for (unsigned char c : e)
        if (c < 0x20 || c == '<' || c == '>' || c == '"' || c == '|' || c == '?' || c == '*' ||
            c == '\\' || c == '/')
            return WinNameTrap::character;
    if (e.back() == '.' || e.back() == ' ')
        return WinNameTrap::trailing;
    if (isDeviceName(e))
        return WinNameTrap::device;
    if (isShortNameShape(e))
        return WinNameTrap::shortName;
    return WinNameTrap::none;
}

WinNameTrap winPathTrap(std::string_view path) {
    while (!path.empty()) {
        std::size_t slash = path.find('/');
        WinNameTrap t = winNameTrap(path.substr(0, slash));
        if (t != WinNameTrap::none)
            return t;
        if (slash == std::string_view::npos)
            break;
        path.remove_prefix(slash + 1);
    }
    return WinNameTrap::none;
}

}  // namespace zolt
