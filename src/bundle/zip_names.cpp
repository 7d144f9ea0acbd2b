#include "bundle/zip_names.h"

#include <algorithm>
#include <string>

#include "core/format.h"
#include "core/quote.h"
#include "core/win_names.h"

namespace zolt {

Status checkWindowsEntryName(std::string_view name) {
    std::string n(name);
    std::replace(n.begin(), n.end(), '\\', '/');
    // Every element counts, also one that a later ".." cancels: a name is refused for what
    // it says, not for what cleaning leaves of it.
    if (winPathTrap(n) != WinNameTrap::none)
        return failf("zip entry {} is not allowed", quote(n));
    return {};
}

}  // namespace zolt
