#pragma once
// The user's answers to the question about a catalog panel's run entries, remembered per
// panel together with the entries they were given for: the same panel with the same
// commands is not asked about again, and any change to its commands asks again. Kept in
// "run-answers.json" beside the settings file.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "macros/macros.h"
#include "settings/settings.h"

namespace zolt {

inline constexpr std::string_view runAnswersFileName = "run-answers.json";
// A larger file is not read (and then starts again empty).
inline constexpr std::size_t runAnswersFileLimit = 4 << 20;

// The file of `place`; empty when the configuration folder cannot be determined.
std::string runAnswersPath(const settingsPlace& place);

// The answer given for panel `zip` with exactly these run entries; none when there is none
// (or the file cannot be read). An empty path remembers nothing.
std::optional<bool> recalledRunAnswer(const std::string& file, std::string_view zip,
                                      const std::map<std::int64_t, Macro>& runs);

// Records the answer for `zip` and these entries, replacing what the panel had.
Status rememberRunAnswer(const std::string& file, std::string_view zip,
                         const std::map<std::int64_t, Macro>& runs, bool allowed);

}  // namespace zolt
