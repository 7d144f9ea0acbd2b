// What a stranger controls in pairing: the Cookie header of a handshake, the start page's
// query and the User-Agent. Tokens found lie inside the header and are never empty; the
// query without its code never holds a "pair" member and is a part of the input; a name is
// one of the fixed words.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "pairing/pairing.h"
#include "web/website.h"

namespace {

void check(bool ok) {
    if (!ok)
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    for (std::string_view t : zolt::deviceTokens(in)) {
        check(!t.empty());
        check(t.data() >= in.data() && t.data() + t.size() <= in.data() + in.size());
    }
    zolt::PairQuery q = zolt::splitPairQuery(in);
    check(q.rest.size() <= in.size());
    check(zolt::splitPairQuery(q.rest).code == std::nullopt);
    std::string name = zolt::deviceName(in);
    check(!name.empty() && name.size() <= 32);
    return 0;
}
