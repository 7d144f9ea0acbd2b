#pragma once

namespace zolt {

// Attaches the process to its parent's console and rebinds stdout and stderr to it, where the
// platform needs that (a windowed program on Windows has no console of its own). Silent on
// failure; nothing to do elsewhere.
void attachParentConsole();

}  // namespace zolt
