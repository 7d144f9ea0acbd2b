#pragma once
// Fetches one catalog panel zip into a fresh temporary file, streamed, never into memory.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"

namespace zolt {

inline constexpr std::chrono::seconds downloadTimeout{180};
inline constexpr std::uint64_t downloadRefusalLimit = 65'536;
inline constexpr std::uint64_t panelZipLimit = 2'147'483'648ULL;

// The path of a new "quenmora-panel-*.zip" in the temporary folder holding the zip; the
// caller removes it once the bundle loader has read it. On failure no file is left.
Result<std::string> downloadPanelZip(std::string_view zipName);

// The same with another size limit, for tests of the limit's edges.
Result<std::string> downloadPanelZipWithLimit(std::string_view zipName, std::uint64_t limit);

}  // namespace zolt
