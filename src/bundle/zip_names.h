#pragma once
// Entry names that a Windows unpacking refuses on top of safeZipPath's rules: names that
// Windows would write as another file than Linux does (a device, a stream, a name it trims,
// an 8.3 alias of another entry). Linux writes such names as they are.

#include <string_view>

#include "core/error.h"

namespace zolt {

// "zip entry %q is not allowed" (the name with backslashes as slashes) when any element of
// the name is one that Windows reads differently; success otherwise.
Status checkWindowsEntryName(std::string_view name);

}  // namespace zolt
