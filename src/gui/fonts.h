#pragma once
// The window's fonts: the families the window asks for first, then ones that exist on this
// system, so a missing family falls back without changing the point sizes.

#include <QFont>

namespace zolt {

// "Segoe UI", then the system's general font.
QFont uiFont(int points, bool bold = false);
// "Consolas", then the system's fixed-width font.
QFont logFont(int points = 10);
// "Segoe MDL2 Assets", the icon font of the account button.
QFont iconFont(int points);
// Whether the icon font is installed, so its gear character can be drawn.
bool hasIconFont();

}  // namespace zolt
