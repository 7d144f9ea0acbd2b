// Macro texts come from panel files: whatever the bytes, Parse returns steps or an error,
// never crashes, and a successful result is non-empty and internally consistent.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "parse/parser.h"

namespace {

[[noreturn]] void broken(const char* what, const zolt::Step& s) {
    std::fprintf(stderr, "inconsistent step (%s): %s\n", what, s.String().c_str());
    std::abort();
}

bool isButton(const std::string& b) {
    return b == "left" || b == "right" || b == "middle";
}

void check(const zolt::Step& s, std::int64_t hold, std::int64_t gap) {
    if (s.Kind == "down" || s.Kind == "up") {
        if (s.Key.empty() || s.VK == 0 || !s.Button.empty() || s.Delta != 0 || s.MS != 0)
            broken("key", s);
    } else if (s.Kind == "buttonDown" || s.Kind == "buttonUp") {
        if (!isButton(s.Button) || s.Key != s.Button || s.VK != 0 || s.Delta != 0 || s.MS != 0)
            broken("button", s);
    } else if (s.Kind == "wheel") {
        const bool up = s.Key == "wheelup" && s.Delta == 1;
        const bool down = s.Key == "wheeldown" && s.Delta == -1;
        if (!(up || down) || s.VK != 0 || !s.Button.empty() || s.MS != 0)
            broken("wheel", s);
    } else if (s.Kind == "sleep") {
        // Every sleep is the hold, the gap or whole seconds.
        const bool whole = s.MS % 1000 == 0;
        if (s.MS <= 0 || !(whole || s.MS == hold || s.MS == gap) || !s.Key.empty() || s.VK != 0 ||
            !s.Button.empty() || s.Delta != 0)
            broken("sleep", s);
    } else {
        broken("kind", s);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The first byte picks the hold and gap, so zero and negative defaults are covered too.
    std::int64_t hold = 100, gap = 20;
    if (size > 0) {
        const std::uint8_t sel = data[0];
        hold = (sel & 0x0F) == 0x0F ? -7 : (sel & 0x0F) * 37;
        gap = (sel >> 4) == 0x0F ? -3 : (sel >> 4) * 11;
        ++data;
        --size;
    }
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto r = zolt::Parse(text, hold, gap);
    // The compact list the dispatcher plays holds exactly the same steps, or the same error.
    auto compact = zolt::ParseSteps(text, hold, gap);
    if (compact.has_value() != r.has_value())
        std::abort();
    if (r ? compact->toVector() != *r : compact.error().message != r.error().message)
        std::abort();
    if (!r) {
        if (r.error().message.empty())
            std::abort();
        return 0;
    }
    if (r->empty())
        std::abort();
    for (const auto& s : *r)
        check(s, hold < 0 ? 0 : hold, gap < 0 ? 0 : gap);
    return 0;
}
