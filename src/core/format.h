/*
 * Builds Error values from fmt format strings, checked against their arguments at compile time;
 * failf wraps errorf's result for returning from a Result function.
 */
#pragma once
// fmt-based helpers for building error messages.

#include <fmt/format.h>

#include "core/error.h"

namespace zolt {

template <class... A>
Error errorf(fmt::format_string<A...> f, A&&... args) {
    return makeError(fmt::format(f, std::forward<A>(args)...));
}

template <class... A>
std::unexpected<Error> failf(fmt::format_string<A...> f, A&&... args) {
    return std::unexpected(errorf(f, std::forward<A>(args)...));
}

}  // namespace zolt
