#pragma once
// The macro text parser: a macro entry's text becomes the flat list of steps the player sends.

#include <cstdint>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "parse/keys.h"
#include "parse/step_list.h"

namespace zolt {

// All or nothing: the whole text is valid and every step is returned, or an error names the
// fault. `hold` and `gap` are milliseconds; negative values count as 0. Never empty on success.
Result<std::vector<Step>> Parse(std::string_view text, std::int64_t hold, std::int64_t gap);

// The same steps (or the same error), held compactly.
Result<StepList> ParseSteps(std::string_view text, std::int64_t hold, std::int64_t gap);

}  // namespace zolt
