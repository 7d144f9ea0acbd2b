#include "entry/console.h"

namespace zolt {

// A POSIX process already writes to the terminal that started it.
void attachParentConsole() {}

}  // namespace zolt
