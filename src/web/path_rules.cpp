/*
 * Checks a Windows path twice: its name before the open, and the path the system reports
 * afterwards.
 */
#include "web/path_rules.h"

#include <algorithm>
#include <string>

#include "core/win_names.h"

namespace zolt {

namespace {

std::string slashes(std::string_view p) {
    std::string s(p);
    std::replace(s.begin(), s.end(), '\\', '/');
    return s;
}

}  // namespace

bool windowsMayOpen(std::string_view cleanPath) {
    return winPathTrap(cleanPath) == WinNameTrap::none;
}

bool openedAsRequested(std::string_view cleanPath, std::string_view finalRoot,
                       std::string_view finalFile) {
    if (!cleanPath.starts_with('/'))
        return false;
    std::string root = slashes(finalRoot), file = slashes(finalFile);
    while (!root.empty() && root.back() == '/')
        root.pop_back();
    while (!file.empty() && file.back() == '/')
        file.pop_back();
    if (root.empty())
        return false;
    if (cleanPath == "/")
        return file == root;
    // The equal length leaves no gap or overlap between prefix and suffix: "C:/www" (6) and
    // "/a.txt" (6) match only the 12 bytes "C:/www/a.txt".
    return file.size() == root.size() + cleanPath.size() && file.starts_with(root) &&
           file.ends_with(cleanPath);
}

}  // namespace zolt
