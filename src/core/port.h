#pragma once

#include <string_view>

#include "core/error.h"

namespace zolt {

// A port number from text: blanks around it, an optional sign and leading zeros allowed;
// anything else, or a number outside 1..65535, is "port must be a number from 1 to 65535".
Result<int> parsePort(std::string_view text);

}  // namespace zolt
