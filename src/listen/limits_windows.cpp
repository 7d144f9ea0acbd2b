#include "listen/server.h"

namespace zolt {

// Windows has no per-process ceiling on sockets to raise: handles are limited by memory.
void raiseOpenFileLimit() {}

}  // namespace zolt
