#include "bundle/panel.h"

namespace zolt {

Result<macroSource> loadZip(const std::string&) {
    return fail("panel zips are not available in this build");
}

}  // namespace zolt
