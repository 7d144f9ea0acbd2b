#pragma once
// Steps built by hand, as the parser would make them, for the player and backend tests.

#include <cstdint>

#include "parse/keys.h"

namespace zolt::testing {

inline Step keyStep(const char* kind, const char* key, std::uint16_t vk) {
    Step s;
    s.Kind = kind;
    s.Key = key;
    s.VK = vk;
    return s;
}
inline Step sleepStep(std::int64_t ms) {
    Step s;
    s.Kind = "sleep";
    s.MS = ms;
    return s;
}
inline Step buttonStep(const char* kind, const char* button) {
    Step s;
    s.Kind = kind;
    s.Key = button;
    s.Button = button;
    return s;
}
inline Step wheelStep(int delta) {
    Step s;
    s.Kind = "wheel";
    s.Key = delta > 0 ? "wheelup" : "wheeldown";
    s.Delta = delta;
    return s;
}

}  // namespace zolt::testing
