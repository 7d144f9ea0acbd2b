#pragma once
// The window's fonts: the families the window asks for first, then ones that exist on this
// system, so a missing family falls back without changing the point sizes.

#include <QFont>

#include <thread>

namespace zolt {

// "Segoe UI", then the system's general font.
QFont uiFont(int points, bool bold = false);
// "Consolas", then the system's fixed-width font.
QFont logFont(int points = 10);
// "Segoe MDL2 Assets", the icon font of the account button.
QFont iconFont(int points);
// Whether the icon font is installed, so its gear character can be drawn.
bool hasIconFont();

// Loads the system's font configuration (fontconfig's files and caches, a few milliseconds)
// on a thread of its own, so it is ready when the window's first text asks for a font instead
// of being read then. Start it before the QApplication is made and let it join once that
// stands; where there is no fontconfig the thread is empty.
std::jthread warmUpFontConfiguration();

}  // namespace zolt
