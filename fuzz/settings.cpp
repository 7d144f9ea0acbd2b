// The settings reader on arbitrary bytes: never crashes; what it accepts writes back and reads
// again as the same record, and no stored password unseals without a key.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "settings/seal.h"
#include "settings/settings.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    auto s = zolt::decodeSettings(bytes);
    if (!s) {
        if (s.error().message.empty())
            __builtin_trap();
        return 0;
    }
    std::string text = zolt::encodeSettings(*s);
    if (text.empty() || text.back() != '\n')
        __builtin_trap();
    auto again = zolt::decodeSettings(text);
    if (!again || !(*again == *s))
        __builtin_trap();
    zolt::sealPlace nowhere{"/nonexistent/quenmora-zolt-fuzz", "/nonexistent/machine-id"};
    if (zolt::unsealPassword(s->Password, nowhere))
        __builtin_trap();
    return 0;
}
