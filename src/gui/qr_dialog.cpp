/*
 * Turns a link into a QR image and shows it in a modal dialog. The text passes from showQR through
 * setQR to renderQR, which encodes and scales it; setQR then converts the image to a pixmap for
 * the label. An encoding failure ends as a log line, so the dialog still opens with the link as
 * text. While the dialog runs, its address sits in the shared window state.
 */
#include "gui/qr_dialog.h"

#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include <qrcodegen/qrcodegen.hpp>

#include <exception>
#include <vector>

#include "core/log.h"
#include "gui/fonts.h"
#include "gui/main_window.h"
#include "link/link.h"

namespace zolt {

Result<QImage> renderQR(std::string_view text) {
    using qrcodegen::QrCode;
    using qrcodegen::QrSegment;
    try {
        std::vector<std::uint8_t> bytes(text.begin(), text.end());
        std::vector<QrSegment> segs;
        // Text the smaller modes can hold goes through the encoder's own segmentation; any
        // other text (non-ASCII included) is one byte segment of its UTF-8 form.
        std::string s(text);
        // makeSegments takes a C string and would cut the text at an embedded NUL, so such text
        // goes in as raw bytes.
        if (s.find('\0') == std::string::npos)
            segs = QrSegment::makeSegments(s.c_str());
        else
            segs.push_back(QrSegment::makeBytes(bytes));
        // The -1 lets the encoder choose the mask pattern itself.
        QrCode qr = QrCode::encodeSegments(segs, QrCode::Ecc::MEDIUM, QrCode::MIN_VERSION,
                                           QrCode::MAX_VERSION, -1, false);
        constexpr int quiet = 4;
        const int size = qr.getSize();
        const int full = size + 2 * quiet;
        QImage img(qrImageSize, qrImageSize, QImage::Format_Mono);
        // setPixel on a mono image takes an index into this colour table, so 1 below means black.
        img.setColor(0, qRgb(255, 255, 255));
        img.setColor(1, qRgb(0, 0, 0));
        img.setDotsPerMeterX(3780);  // 96 DPI
        img.setDotsPerMeterY(3780);
        std::vector<int> module(qrImageSize);
        // Maps a pixel to a module by integer scaling; the quiet zone gives numbers outside the
        // code. With 21 modules full is 29: pixel 0 gives -4, pixel 39 gives 0 and pixel 279 gives
        // 24, past the last module, 20.
        for (int i = 0; i < qrImageSize; ++i)
            module[i] = i * full / qrImageSize - quiet;
        for (int y = 0; y < qrImageSize; ++y) {
            int my = module[y];
            for (int x = 0; x < qrImageSize; ++x) {
                int mx = module[x];
                bool dark = mx >= 0 && my >= 0 && mx < size && my < size && qr.getModule(mx, my);
                img.setPixel(x, y, dark ? 1 : 0);
            }
        }
        return img;
    } catch (const std::exception& e) {
        return fail(e.what());
    }
}

void setQR(QLabel* view, QPixmap& slot, std::string_view text) {
    if (!view)
        return;
    auto img = renderQR(text);
    if (!img) {
        logf("qr code: {}", img.error().message);
        return;
    }
    QPixmap pm = QPixmap::fromImage(*img);
    if (pm.isNull()) {
        logLine("qr code: the image could not be made");
        return;
    }
    view->setPixmap(pm);
    slot = pm;  // the previous pixmap is released here
}

void showQR(QWidget* owner, const std::string& linkText, WindowState& st) {
    std::string link = canonicalLink(linkText);
    QDialog dlg(owner);
    dlg.setObjectName("qrDialog");
    dlg.setWindowTitle("Scan with the tablet");
    auto* v = new QVBoxLayout(&dlg);
    v->setContentsMargins(16, 14, 16, 14);
    v->setSpacing(10);
    v->setSizeConstraint(QLayout::SetFixedSize);  // the user cannot resize it
    auto* point = new QLabel("Point the tablet camera at this code.", &dlg);
    point->setFont(uiFont(12));
    v->addWidget(point);
    auto* closes = new QLabel("This window closes when the client connects.", &dlg);
    closes->setFont(uiFont(10));
    v->addWidget(closes);
    auto* view = new QLabel(&dlg);
    view->setObjectName("qrImage");
    view->setFixedSize(qrImageSize, qrImageSize);
    view->setAlignment(Qt::AlignCenter);
    view->setAutoFillBackground(true);
    QPalette pal = view->palette();
    pal.setColor(QPalette::Window, Qt::white);
    view->setPalette(pal);
    v->addWidget(view);
    auto* field = new QLineEdit(QString::fromStdString(link), &dlg);
    field->setObjectName("qrLink");
    field->setReadOnly(true);
    field->setCursorPosition(0);  // the start of the link, not its end
    field->setFocusPolicy(Qt::ClickFocus);
    v->addWidget(field);
    auto* buttons = new QHBoxLayout;
    buttons->setContentsMargins(0, 0, 0, 0);
    buttons->addStretch(1);
    auto* close = new QPushButton("Close", &dlg);
    close->setDefault(true);
    QObject::connect(close, &QPushButton::clicked, &dlg, &QDialog::reject);
    buttons->addWidget(close);
    v->addLayout(buttons);

    QPixmap bitmap;
    setQR(view, bitmap, link);
    // Stored before exec, which blocks until the dialog closes.
    st.qrDialog.store(&dlg);
    dlg.exec();
    QDialog* self = &dlg;
    // dlg lives on the stack, so its address must not stay behind. The exchange clears it only
    // while it still names this dialog, keeping a pointer that was stored meanwhile.
    st.qrDialog.compare_exchange_strong(self, nullptr);
}

}  // namespace zolt
