#pragma once
// The Linux input backend: synthetic events through the X server's XTest extension.

#include <cstdint>
#include <memory>

#include "input/player.h"

namespace zolt {

// The X keysym of the key a virtual-key code of the key table stands for (US layout), or 0
// when the code has none. Needs no display.
std::uint32_t keysymForVk(std::uint16_t vk);

// How every step is handed to the server: XSync waits until the server has processed the
// event (and reports a refused request as that step's error); XFlush only writes it.
enum class XFlushMode { sync, flush };

// A backend with its own connection, opened on first use from $DISPLAY; if that fails, every
// call fails naming the display problem, and the next call tries again.
std::shared_ptr<InputBackend> makeXTestBackend(XFlushMode mode = XFlushMode::sync);

}  // namespace zolt
