// The website's path cleaning on any request target: a cleaned path starts with "/", has no
// "." or ".." or empty element, no NUL and no backslash, and cleaning it again changes nothing.
// What Windows may open of it has no stream and no element that Windows would trim, and it
// is accepted as opened only under its own name.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "web/http_text.h"
#include "web/path_rules.h"

namespace {

void check(bool ok) {
    if (!ok)
        std::abort();
}

void checkWindows(const std::string& p) {
    if (!zolt::windowsMayOpen(p))
        return;
    check(p.find(':') == std::string::npos);
    std::string_view rest(p);
    while (!rest.empty()) {
        std::size_t slash = rest.find('/');
        std::string_view seg = rest.substr(0, slash);
        check(seg.empty() || (seg.back() != '.' && seg.back() != ' '));
        if (slash == std::string_view::npos)
            break;
        rest.remove_prefix(slash + 1);
    }
    const std::string root = "C:\\panel\\site";
    std::string opened = root;
    if (p != "/")
        for (char c : p)
            opened += c == '/' ? '\\' : c;
    check(zolt::openedAsRequested(p, root, opened));
    if (p != "/") {
        opened.back() ^= 0x20;  // the same name in another case, or another name
        check(!zolt::openedAsRequested(p, root, opened));
    }
}

void checkClean(const std::string& p) {
    check(!p.empty() && p[0] == '/');
    check(p.find('\0') == std::string::npos && p.find('\\') == std::string::npos);
    check(p == "/" || p.back() != '/');
    std::string_view rest(p);
    rest.remove_prefix(1);
    while (!rest.empty()) {
        std::size_t slash = rest.find('/');
        std::string_view seg = rest.substr(0, slash);
        check(!seg.empty() && seg != "." && seg != "..");
        if (slash == std::string_view::npos)
            break;
        rest.remove_prefix(slash + 1);
    }
    check(zolt::cleanURLPath(p) == p);
    checkWindows(p);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    if (auto t = zolt::parseRequestTarget(in)) {
        check(!t->path.empty() && t->path[0] == '/');
        if (auto clean = zolt::cleanURLPath(t->path))
            checkClean(*clean);
    }
    if (auto clean = zolt::cleanURLPath(in))
        checkClean(*clean);
    std::string esc = zolt::escapeURLPath(in);
    check(zolt::percentDecode(esc) == std::string(in));
    return 0;
}
