// Load on arbitrary bytes: never crashes, and a loaded App keeps its invariants.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "macros/macros.h"

// Traps unless a refused input carries a message and an accepted one has a FileID and at least one
// macro or run, with Dry, Player and Path still unset.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    auto app = zolt::Load(bytes);
    if (!app) {
        if (app.error().message.empty()) __builtin_trap();
        return 0;
    }
    const zolt::App& a = **app;
    if (a.FileID.empty() || (a.Macros.empty() && a.Runs.empty())) __builtin_trap();
    if (a.Dry || a.Player || !a.Path.empty()) __builtin_trap();
    // Each entry repeats its map key, so key 3 must hold Number 3.
    for (const auto* map : {&a.Macros, &a.Runs}) {
        for (const auto& [number, entry] : *map) {
            if (entry.Number != number || number < 0) __builtin_trap();
        }
    }
    return 0;
}
