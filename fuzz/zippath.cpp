// Zip entry names against safeZipPath: every accepted name must map inside the destination,
// every refused one must say why. The Windows check refuses with the same words, and what it
// accepts has no stream and no element that Windows would trim.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "bundle/zip.h"
#include "bundle/zip_names.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::string dest = "/srv/zolt-fuzz/dest";
    std::string_view name(reinterpret_cast<const char*>(data), size);
    if (auto s = zolt::checkWindowsEntryName(name); !s) {
        const std::string& m = s.error().message;
        if (!m.starts_with("zip entry \"") || !m.ends_with("\" is not allowed"))
            std::abort();
    } else {
        std::string n(name);
        for (char& c : n)
            if (c == '\\')
                c = '/';
        if (n.find(':') != std::string::npos)
            std::abort();
        for (std::size_t i = 0; i <= n.size();) {
            std::size_t j = n.find('/', i);
            if (j == std::string::npos)
                j = n.size();
            std::string_view elem = std::string_view(n).substr(i, j - i);
            if (elem != "." && elem != ".." && !elem.empty() &&
                (elem.back() == '.' || elem.back() == ' '))
                std::abort();
            i = j + 1;
        }
    }
    auto target = zolt::safeZipPath(dest, name);
    if (!target) {
        const std::string& m = target.error().message;
        if (!m.starts_with("zip entry \"") ||
            !(m.ends_with("\" is not allowed") || m.ends_with("\" escapes the destination")))
            std::abort();
        return 0;
    }
    const std::string& t = *target;
    if (t == dest)
        return 0;
    if (!t.starts_with(dest + "/"))
        std::abort();
    // No element of what follows may climb, and the path is clean.
    std::string_view rel = std::string_view(t).substr(dest.size() + 1);
    if (rel.empty() || rel.back() == '/')
        std::abort();
    std::size_t i = 0;
    while (i <= rel.size()) {
        std::size_t j = rel.find('/', i);
        if (j == std::string_view::npos)
            j = rel.size();
        std::string_view elem = rel.substr(i, j - i);
        if (elem.empty() || elem == "." || elem == "..")
            std::abort();
        i = j + 1;
    }
    return 0;
}
