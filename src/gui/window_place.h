#pragma once
// Where the main window was on the screen and how large, kept between runs in "window.json"
// beside the settings file.

#include <QByteArray>

#include "core/error.h"
#include "settings/settings.h"

namespace zolt {

inline constexpr std::string_view windowPlaceFileName = "window.json";

// The window's saved geometry (QWidget::saveGeometry), or an error when there is none usable.
Result<QByteArray> loadWindowPlace(const settingsPlace& place = {});

// Replaces the saved geometry; the old file stays unless the new one was written whole.
Status saveWindowPlace(const QByteArray& geometry, const settingsPlace& place = {});

}  // namespace zolt
