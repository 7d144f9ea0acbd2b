// The QR code window: its image read back by a real QR decoder (zbar), the encoder's refusal,
// and a real tablet connection closing the open window.

#include "gui/qr_dialog.h"

#include <QDialog>
#include <QLabel>
#include <QLineEdit>

#include <zbar.h>

#include <atomic>
#include <thread>

#include "agent/runtime.h"
#include "gui_fixture.h"
#include "link/link.h"

using namespace zolt;
using namespace zolt::testing;
using namespace zbar;
using namespace std::chrono_literals;

namespace {

// Every symbol zbar finds in the image.
std::vector<std::string> decode(const QImage& image) {
    // One byte per pixel is the layout that the Y800 format below promises to zbar.
    QImage gray = image.convertToFormat(QImage::Format_Grayscale8);
    std::vector<unsigned char> y8(static_cast<std::size_t>(gray.width() * gray.height()));
    // Copied row by row because QImage pads each scan line to a multiple of four bytes, while zbar
    // expects the rows packed: a width of 281 would take 284 bytes a row.
    for (int row = 0; row < gray.height(); ++row)
        std::memcpy(y8.data() + row * gray.width(), gray.constScanLine(row),
                    static_cast<std::size_t>(gray.width()));
    zbar_image_scanner_t* scanner = zbar_image_scanner_create();
    // Every symbol type is switched off first and then QR alone switched on, so no other kind of
    // barcode can be found by chance.
    zbar_image_scanner_set_config(scanner, ZBAR_NONE, ZBAR_CFG_ENABLE, 0);
    zbar_image_scanner_set_config(scanner, ZBAR_QRCODE, ZBAR_CFG_ENABLE, 1);
    zbar_image_scanner_set_config(scanner, ZBAR_QRCODE, ZBAR_CFG_BINARY,
                                  1);  // the bytes as encoded
    zbar_image_t* img = zbar_image_create();
    zbar_image_set_format(img, zbar_fourcc('Y', '8', '0', '0'));
    zbar_image_set_size(img, static_cast<unsigned>(gray.width()),
                        static_cast<unsigned>(gray.height()));
    // The null handler leaves the buffer with y8, which therefore has to outlive the image.
    zbar_image_set_data(img, y8.data(), y8.size(), nullptr);
    zbar_scan_image(scanner, img);
    std::vector<std::string> out;
    // The symbols belong to zbar, so their bytes are copied into strings before the image and
    // scanner are destroyed.
    for (const zbar_symbol_t* s = zbar_image_first_symbol(img); s; s = zbar_symbol_next(s))
        out.emplace_back(zbar_symbol_get_data(s), zbar_symbol_get_data_length(s));
    zbar_image_destroy(img);
    zbar_image_scanner_destroy(scanner);
    return out;
}

// Runs `body` on a thread of its own once a QR code window is open, while the UI thread sits
// in the window's own loop.
std::thread whenOpen(WindowState& st, std::function<void(QDialog*)> body) {
    // The body is copied into the thread but st is only referenced, so the caller must join before
    // st goes away.
    return std::thread([&st, body] {
        QDialog* d = nullptr;
        // Tries for at least 20 seconds, one millisecond apart. If no window opens, body is still
        // called, with a null pointer that it must check for.
        for (int i = 0; i < 20000 && !(d = st.qrDialog.load()); ++i)
            std::this_thread::sleep_for(1ms);
        body(d);
    });
}

}  // namespace

// showQR and showQRNow do not return while their window is open, so these tests arrange
// beforehand, with a timer or a thread, for whatever will close it.
class QRTest : public QObject {
    Q_OBJECT

  private slots:
    void imageDecodesToTheLink_data() {
        QTest::addColumn<QString>("link");
        QTest::newRow("http") << "http://192.168.1.20:8080?hostip=192.168.1.20:8010&fileid=demo";
        // The 300-character id needs a much denser code, which must still be readable in the same
        // 280-pixel image.
        QTest::newRow("https, long id")
            << "https://10.0.0.5:8443?hostip=10.0.0.5:8010&fileid=" + QString(300, 'z');
        QTest::newRow("non-ASCII id")
            << QString::fromUtf8("http://10.0.0.5:1?hostip=10.0.0.5:2&fileid=Ãé");
    }
    void imageDecodesToTheLink() {
        QFETCH(QString, link);
        auto img = renderQR(link.toStdString());
        QVERIFY(img.has_value());
        QCOMPARE(img->size(), QSize(280, 280));
        auto found = decode(*img);
        // Exactly one symbol, so the link is neither split nor found twice.
        QCOMPARE(found.size(), std::size_t(1));
        QCOMPARE(QString::fromStdString(found[0]), link);
        // The quiet zone: the outer rows and columns are white.
        for (int i = 0; i < 280; ++i)
            for (int edge : {0, 1, 278, 279}) {
                QCOMPARE(img->pixelColor(i, edge), QColor(Qt::white));
                QCOMPARE(img->pixelColor(edge, i), QColor(Qt::white));
            }
    }

    void dialogShowsTheCanonicalLink() {
        WindowRig rig;
        // Otherwise the rig would close the window before the test could look at it.
        rig.autoCloseQR = false;
        std::string escaped = "http://127.0.0.1:8080?hostip=127.0.0.1:8010&amp;amp;fileid=x";
        // The expected text comes from canonicalLink itself, so this test checks that the window
        // follows that function, not how the function treats the doubly escaped ampersand.
        std::string plain = canonicalLink(escaped);
        QImage shown;
        QString field, title;
        QSize size;
        // Queued before showQR, this runs inside the window's own loop. It copies what it needs
        // into locals, and the comparisons wait until the window has closed.
        QTimer::singleShot(0, [&] {
            QTRY_VERIFY(rig.st().qrDialog.load());
            QDialog* d = rig.st().qrDialog.load();
            shown = d->findChild<QLabel*>("qrImage")->pixmap().toImage();
            field = d->findChild<QLineEdit*>("qrLink")->text();
            title = d->windowTitle();
            size = d->size();
            d->resize(size + QSize(100, 100));
            // Holds the change, not the size: a window that could be resized would give 100 by
            // 100, a fixed one 0 by 0.
            size = d->size() - size;
            QTest::keyClick(d, Qt::Key_Escape);
        });
        showQR(rig.w.get(), escaped, rig.st());
        QCOMPARE(title, QString("Scan with the tablet"));
        QCOMPARE(field.toStdString(), plain);
        QCOMPARE(decode(shown), std::vector<std::string>{plain});
        QCOMPARE(size, QSize(0, 0));  // fixed size
        QCOMPARE(rig.st().qrDialog.load(), nullptr);
        // Closing the window by hand must not be logged as a tablet connecting.
        QCOMPARE(rig.log.count("client connected"), 0);
    }

    void tooLongForAnyVersion() {
        WindowRig rig;
        // The largest QR code holds 2953 bytes, and "~" is outside the denser alphanumeric set, so
        // 8000 of them cannot fit.
        std::string huge(8000, '~');
        auto img = renderQR(huge);
        QVERIFY(!img.has_value());
        QLabel view;
        QPixmap slot;
        setQR(&view, slot, huge);
        QVERIFY(view.pixmap().isNull());
        QVERIFY(slot.isNull());
        auto m = rig.log.messages();
        // One line for two attempts: renderQR only returns its error, and setQR is the one that
        // logs it.
        QCOMPARE(m.size(), std::size_t(1));
        QCOMPARE(m[0], "qr code: " + img.error().message);
        QVERIFY(!img.error().message.empty());
    }

    // Either kind of connection must close the window alone, and the two together must still count
    // as one.
    void aTabletClosesTheWindow_data() {
        QTest::addColumn<bool>("websocket");
        QTest::addColumn<bool>("startPage");
        QTest::newRow("websocket handshake") << true << false;
        QTest::newRow("start page request") << false << true;
        QTest::newRow("both at once") << true << true;
    }
    void aTabletClosesTheWindow() {
        QFETCH(bool, websocket);
        QFETCH(bool, startPage);
        TempDir files;
        WindowRig rig;
        rig.autoCloseQR = false;
        auto src = openMacroSource("", writePanel(files, "p.zip", "p"), true);
        QVERIFY(src.has_value());
        rig.w->adoptPanel(std::move(*src), files.path() + "/p.zip", "");
        auto [listen, web] = rig.rt->ports();

        std::atomic<bool> answered{false};
        // Must start before showQRNow, which holds this thread until the window closes. The lambda
        // refers to locals of the test, so it is joined before they are used again.
        std::thread tablet = whenOpen(rig.st(), [&](QDialog* d) {
            if (!d)
                return;
            std::thread page;
            // The page request gets a thread of its own so that it can overlap with the handshake
            // in the "both at once" row.
            if (startPage)
                page = std::thread([web] {
                    Client c(web);
                    c.send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
                    c.readAll();
                });
            if (websocket) {
                Client c(listen);
                c.send(upgradeRequest());
                // Reading the full length of the expected reply makes sure the handshake was
                // answered before the connection is dropped.
                c.readN(expected101().size());
            }
            // Only the rows with a start page have a thread to join, and destroying one that was
            // not joined would end the program.
            if (page.joinable())
                page.join();
            answered = true;
        });
        rig.w->showQRNow();  // returns when the dialog has closed
        tablet.join();
        QVERIFY(answered.load());
        QCOMPARE(rig.st().qrDialog.load(), nullptr);
        // Lets queued work run first, so that a second "client connected" line would be counted.
        QApplication::processEvents();
        QCOMPARE(rig.log.count("client connected"), 1);
    }

    // The same handshake with no QR window open must log nothing.
    void noWindowNoLine() {
        TempDir files;
        WindowRig rig;
        auto src = openMacroSource("", writePanel(files, "p.zip", "p"), true);
        QVERIFY(src.has_value());
        rig.w->adoptPanel(std::move(*src), files.path() + "/p.zip", "");
        {
            // The command's reply comes after the connection was noted.
            Client c(rig.rt->ports().first);
            c.send(upgradeRequest());
            c.readN(expected101().size());
            c.send(clientFrame(1, "macro:1"));
            QVERIFY(!c.readAll(5s).data.empty());
        }
        // Gives the UI thread a moment in which an unwanted line could still arrive.
        QTest::qWait(20);
        QCOMPARE(rig.log.count("client connected"), 0);
    }
};

ZOLT_QTEST_MAIN(QRTest)
#include "qr_test.moc"
