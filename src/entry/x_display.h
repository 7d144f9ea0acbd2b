#pragma once
// Whether an X display can be opened, asked before Qt tries (Qt aborts on failure).

#include <string>

namespace zolt {

// True when `name` opens, or when this build has no X11 to ask with.
bool xDisplayOpens(const std::string& name);

}  // namespace zolt
