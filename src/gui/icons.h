#pragma once
// The window's own pictures: the application icon and the account button's gear (shown until
// the icon font is known to be installed).

#include <QIcon>

namespace zolt {

// Registers the compiled-in pictures; the window calls it before it asks for one.
void initIcons();
// The application icon at the sizes a desktop asks for (16 to 256).
QIcon appIcon();
// The gear at the account button's sizes (16, 20, 32).
QIcon gearIcon();

}  // namespace zolt
