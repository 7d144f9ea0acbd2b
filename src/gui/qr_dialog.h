#pragma once
// The QR code window: the tablet link as a QR code that the tablet's camera can read. It
// closes itself when a tablet connects (the main window's client hook).

#include <QImage>
#include <QPixmap>

#include <string>
#include <string_view>

#include "core/error.h"

class QLabel;
class QWidget;

namespace zolt {

struct WindowState;

// Side of the rendered image in pixels.
inline constexpr int qrImageSize = 280;

// The text's UTF-8 bytes as a QR code (level M, smallest version, level not raised) with a
// 4-module quiet zone, drawn black on white at 280 x 280: pixel i shows module
// i * width / 280. Fails with the encoder's error when the text does not fit.
Result<QImage> renderQR(std::string_view text);

// Draws `text` into the image view, replacing the pixmap in `slot`; logs "qr code: %v" and
// leaves the view empty on failure.
void setQR(QLabel* view, QPixmap& slot, std::string_view text);

// Opens the QR code window for the link (with "&amp;" made "&") owned by `owner` and runs
// it modally until "Close", Esc, the close box or a connecting tablet closes it. The open
// dialog is kept in st.qrDialog meanwhile.
void showQR(QWidget* owner, const std::string& linkText, WindowState& st);

}  // namespace zolt
