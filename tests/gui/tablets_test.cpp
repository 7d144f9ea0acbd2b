// Paired tablets in the real main window: the pairing code in the link box and the QR code,
// the list with "Forget" and "Forget all", and the note about an unpaired tablet.

#include "gui/tablets_dialog.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTableWidget>

#include <thread>

#include "../web/web_client.h"
#include "bundle/source.h"
#include "gui_fixture.h"
#include "pairing/pairing.h"

using namespace zolt;
using namespace zolt::testing;
using namespace std::chrono_literals;

namespace {

// The address that pairOne also gives as text, so the later admission checks come from where the
// cookie was issued.
const IPAddr tabletIP = *IPAddr::parse("192.168.1.30");

// The window with a runtime whose pairing keeps its list in the test's folder.
struct PairedRig {
    // Members are destroyed in reverse order, so the folder outlasts the pairing, the runtime and
    // the window that work with it.
    TempDir conf;
    NetContext net{2};
    std::shared_ptr<Pairing> pairing;
    std::shared_ptr<runtime> rt;
    LogTap log;
    std::unique_ptr<MainWindow> w;

    // The order matters: the pairing goes into the runtime's options, the runtime into the
    // window's arguments, and installTablets needs the finished window. The arguments are moved
    // into the window and must not be read afterwards.
    PairedRig() {
        PairingOptions po;
        po.folder = conf.path() + "/Quenmora-ZOLT";
        pairing = Pairing::open(po);
        RuntimeOptions ro;
        ro.bindHost = "127.0.0.1";
        ro.pairing = pairing;
        rt = runtime::create(net, ro);
        windowArgs a;
        a.rt = rt;
        a.attachLog = log.attach();
        a.lanAddress = "127.0.0.1";
        a.dryRun = true;
        a.settings.ListenPort = freePort();
        a.settings.WebPort = freePort();
        a.place.configHome = conf.path();
        w = std::make_unique<MainWindow>(std::move(a));
        installTablets(*w);
    }
    // Callbacks are cleared first, while the window still exists: pairing and rt both outlive w,
    // so a callback left set could reach a destroyed window. The runtime is closed only once the
    // window is gone.
    ~PairedRig() {
        pairing->setOnCodeUsed(nullptr);
        pairing->setOnListChanged(nullptr);
        pairing->setOnRefused(nullptr);
        w->finish();
        w.reset();
        rt->close();
    }
    // Takes everything after "&pair=" (6 characters) to the end of the link, so the code must be
    // the last parameter: "...&pair=abc" gives "abc". A link without a code gives an empty string.
    std::string linkCode() const {
        std::string link = w->linkBox->text().toStdString();
        auto at = link.find("&pair=");
        return at == std::string::npos ? "" : link.substr(at + 6);
    }
    // Pairs directly on the Pairing object, without HTTP, and keeps only the part of Set-Cookie
    // before the first ';', which is what a client sends back. The code is asked for on each call
    // because a used one is not accepted for the next tablet.
    std::string pairOne(const char* ua) {
        std::string sc = pairing->pair(pairing->code(), ua, "192.168.1.30", false).setCookie;
        return sc.substr(0, sc.find(';'));
    }
};

// Runs `body` once a dialog of that title is the active modal one, then closes it.
void whenModal(const QString& title, std::function<void(QDialog*)> body) {
    // Call this before the blocking call that opens the dialog: the dialog's own event loop is
    // what fires the timer. The timer is on the heap because this function returns long before
    // that.
    auto* timer = new QTimer;
    QObject::connect(timer, &QTimer::timeout, [timer, title, body] {
        auto* d = qobject_cast<QDialog*>(QApplication::activeModalWidget());
        if (!d || d->windowTitle() != title)
            return;
        // Stopped before the body runs, since a QTRY_ macro in the body spins the event loop and
        // would otherwise start the body again.
        timer->stop();
        timer->deleteLater();
        body(d);
        // Ends the modal loop so that the test's blocking call returns, even when a failed check
        // left the body early.
        d->reject();
    });
    timer->start(5);
}

// One WebSocket command with this Cookie header value; the reply frame's text.
std::string wsAsk(int port, const std::string& cookie) {
    Client c(port);
    // The upgrade request and the command go out together, without waiting for the handshake
    // reply. An empty cookie sends no Cookie header at all.
    c.send(upgradeRequest(cookie.empty() ? "" : "Cookie: " + cookie + "\r\n") +
           clientFrame(1, "macro:1"));
    std::string data = c.readAll(5s).data;
    auto end = data.find("\r\n\r\n");
    // Skips the 4 bytes of the blank line and the 2-byte header of a short unmasked frame: with
    // the blank line at 100, the text starts at 106. Shorter data is returned whole, so a failed
    // comparison shows what came back.
    return end == std::string::npos || data.size() < end + 6 ? data : data.substr(end + 6);
}

// Compares the whole text, so "Forget" does not find "Forget all". The dialog keeps ownership of
// the button.
QPushButton* button(QDialog* d, const QString& text) {
    for (auto* b : d->findChildren<QPushButton*>())
        if (b->text() == text)
            return b;
    return nullptr;
}

}  // namespace

class TabletsTest : public QObject {
    Q_OBJECT

  private slots:
    void theLinkCarriesACodeThatEveryQRWindowRenews() {
        PairedRig rig;
        rig.w->refreshLink();
        std::string code = rig.linkCode();
        QCOMPARE(QString::fromStdString(code), QString::fromStdString(rig.pairing->code()));

        QString shown;
        whenModal("Scan with the tablet", [&](QDialog* d) {
            for (auto* e : d->findChildren<QLineEdit*>())
                shown = e->text();
        });
        // Blocks until the callback above has read the link and closed the dialog, so the local it
        // captures by reference is still alive.
        rig.w->showQRNow();
        std::string renewed = rig.linkCode();
        QVERIFY(renewed != code);
        QVERIFY(shown.endsWith(QString::fromStdString("&pair=" + renewed)));
        // Renewing has made the earlier code useless, although nobody had used it.
        QVERIFY(!rig.pairing->pair(code, "", "10.0.0.2", false).paired);

        // A tablet uses the code: the link box gets the next one.
        QVERIFY(rig.pairing->pair(renewed, "", "10.0.0.2", false).paired);
        // The box is updated through the event loop, so this waits until it differs from the used
        // code and matches the current one.
        QTRY_VERIFY(rig.linkCode() != renewed && rig.linkCode() == rig.pairing->code());
        for (const auto& m : rig.log.messages())
            QVERIFY2(m.find("pair=") == std::string::npos, m.c_str());
    }

    void forgetAndForgetAllTakeEffectOnTheNextCommand() {
        PairedRig rig;
        std::string phone = rig.pairOne("Mozilla/5.0 (Linux; Android 14) Chrome/120 Safari/537.36");
        std::string pad = rig.pairOne("Mozilla/5.0 (iPad; CPU OS 17_0) Version/17.0 Safari/604.1");
        // Shows that the cookie works beforehand, so the refusal further down can only come from
        // "Forget".
        QVERIFY(rig.pairing->admitWebSocket(phone, tabletIP));

        // A failing QVERIFY or QCOMPARE inside the lambda leaves only the lambda. The flag, set on
        // its last line, proves that every check in it was reached.
        bool checked = false;
        whenModal("Paired tablets", [&](QDialog* d) {
            auto* table = d->findChild<QTableWidget*>();
            QCOMPARE(table->rowCount(), 2);
            QCOMPARE(table->item(0, 0)->text(), QString("Chrome on Android"));
            QCOMPARE(table->item(1, 0)->text(), QString("Safari on iPad"));
            QCOMPARE(table->item(0, 1)->text(), QString("192.168.1.30"));
            // Only the phone has been admitted so far, so the pad's row still reads "never".
            QCOMPARE(table->item(1, 3)->text(), QString("never"));
            QPushButton* forget = button(d, "Forget");
            QVERIFY(!forget->isEnabled());
            table->selectRow(0);
            QVERIFY(forget->isEnabled());
            QTest::mouseClick(forget, Qt::LeftButton);
            QTRY_COMPARE(table->rowCount(), 1);
            // The pad moves up from row 1 to row 0, and its cookie must survive the phone's
            // removal.
            QCOMPARE(table->item(0, 0)->text(), QString("Safari on iPad"));
            QVERIFY(!rig.pairing->admitWebSocket(phone, tabletIP));
            QVERIFY(rig.pairing->admitWebSocket(pad, tabletIP));

            QTest::mouseClick(button(d, "Forget all"), Qt::LeftButton);
            QTRY_COMPARE(table->rowCount(), 0);
            QVERIFY(!rig.pairing->admitWebSocket(pad, tabletIP));
            QVERIFY(!button(d, "Forget all")->isEnabled());
            checked = true;
        });
        QTest::mouseClick(tabletsRow(*rig.w).button, Qt::LeftButton);
        QVERIFY(checked);
        QVERIFY(!openTabletsDialog(*rig.w));
        // Opens a second Pairing on the same folder to see that the removals reached the disk and
        // not just memory.
        PairingOptions reread;
        reread.folder = rig.conf.path() + "/Quenmora-ZOLT";
        QVERIFY(Pairing::open(reread)->tablets().empty());
    }

    // Cookies belong to the host, not to a port: moving both ports with Apply keeps the
    // tablet paired, and the new link still carries a code.
    void aPortMovedWithApplyKeepsThePairing() {
        PairedRig rig;
        TempDir files;
        std::string zip = writePanel(files, "one.zip", "one");
        auto src = openMacroSource("", zip, true);
        QVERIFY(src.has_value());
        rig.w->adoptPanel(std::move(*src), zip, "");
        // The pair holds the listen port first and the web port second, the order the comparison
        // after Apply also relies on.
        auto [listen0, web0] = rig.rt->ports();
        QVERIFY(listen0 > 0 && web0 > 0);
        // Opening the link uses up its code; the redirect's Set-Cookie then serves on the listen
        // port as well.
        Response r = curl(
            {"http://127.0.0.1:" + std::to_string(web0) + "/?fileid=one&pair=" + rig.linkCode()});
        QCOMPARE(r.status, 303);
        std::string cookie = r.header("set-cookie").substr(0, r.header("set-cookie").find(';'));
        QCOMPARE(wsAsk(listen0, cookie), std::string("OK macro:1 from one"));

        int newWeb = freePort(), newListen = freePort();
        QVERIFY(newWeb != newListen);
        rig.w->webPortEdit->setText(QString::number(newWeb));
        rig.w->listenPortEdit->setText(QString::number(newListen));
        QTest::mouseClick(rig.w->applyButton, Qt::LeftButton);
        QCOMPARE(rig.rt->ports(), std::make_pair(newListen, newWeb));
        QCOMPARE(wsAsk(newListen, cookie), std::string("OK macro:1 from one"));
        // The counter-check: without a cookie the new port refuses, so the OK above was earned by
        // the cookie.
        QCOMPARE(wsAsk(newListen, ""), std::string(notPairedReply));
        QTRY_COMPARE(QString::fromStdString(rig.linkCode()),
                     QString::fromStdString(rig.pairing->code()));
        // With web port 8081, for example, the box must contain ":8081?hostip=".
        QVERIFY(rig.w->linkBox->text().contains(":" + QString::number(newWeb) + "?hostip="));
    }

    // A real browser: Chromium opens the window's link and taps; after "Forget" in the window
    // the same browser profile's next tap is refused and plays nothing.
    void aForgottenBrowserIsRefusedFromItsNextTap() {
        PairedRig rig;
        auto src = openMacroSource("", DEMO_PANEL_ZIP, true);
        QVERIFY2(src.has_value(), src ? "" : src.error().message.c_str());
        rig.w->adoptPanel(std::move(*src), DEMO_PANEL_ZIP, "");
        auto [listen, web] = rig.rt->ports();
        std::string page = "http://127.0.0.1:" + std::to_string(web) +
                           "/?hostip=127.0.0.1:" + std::to_string(listen) + "&fileid=demo";
        // Both taps share this profile folder, which is how the cookie from the first reaches the
        // second.
        TempDir profile;
        auto tap = [&](const std::string& url) {
            auto r =
                runProcess("/usr/bin/env", {"node", ZOLT_TAP_SCRIPT, url, "[data-macro=\"1\"]"},
                           {"ZOLT_TAP_PROFILE=" + profile.path()}, 120s);
            // Takes the rest of the line after "reply " (6 characters): "reply OK macro:1
            // Interact" gives "OK macro:1 Interact". Without such a line, all output is returned
            // so that the failed comparison explains itself.
            auto at = r.out.find("reply ");
            return at == std::string::npos ? r.out + r.err
                                           : r.out.substr(at + 6, r.out.find('\n', at) - at - 6);
        };
        QCOMPARE(tap(page + "&pair=" + rig.linkCode()), std::string("OK macro:1 Interact"));
        QCOMPARE(rig.log.count("play macro:1 Interact  e"), 1);

        bool forgot = false;
        whenModal("Paired tablets", [&](QDialog* d) {
            auto* table = d->findChild<QTableWidget*>();
            QCOMPARE(table->rowCount(), 1);
            QCOMPARE(table->item(0, 0)->text(), QString("Chrome on Linux"));
            table->selectRow(0);
            QTest::mouseClick(button(d, "Forget"), Qt::LeftButton);
            QTRY_COMPARE(table->rowCount(), 0);
            forgot = true;
        });
        QTest::mouseClick(tabletsRow(*rig.w).button, Qt::LeftButton);
        QVERIFY(forgot);
        // This address carries no code, so the tap depends on the stored cookie alone.
        QCOMPARE(tap(page), std::string(notPairedReply));
        // The count covers the whole log, so staying at 1 means the refused tap played nothing.
        QCOMPARE(rig.log.count("play macro:1 Interact  e"), 1);
    }

    void anUnpairedTabletIsNoted() {
        PairedRig rig;
        QLabel* note = tabletsRow(*rig.w).note;
        // isHidden reports the label's own state, whereas isVisible would also be false whenever
        // the window itself is not shown.
        QVERIFY(note && note->isHidden());
        // Reports the refusal from a thread other than the window's. The join keeps the captured
        // references valid, and the wait that follows lets the event loop bring the change to the
        // label.
        std::thread([&] { rig.pairing->refused("192.168.1.30:50000", tabletIP, true); }).join();
        QTRY_VERIFY(!note->isHidden());
        QVERIFY(note->text().contains("192.168.1.30"));
        // Opening the list has been seen: the note goes.
        whenModal("Paired tablets", [](QDialog*) {});
        showTablets(*rig.w);
        QVERIFY(note->isHidden());
    }
};

ZOLT_QTEST_MAIN(TabletsTest)
#include "tablets_test.moc"
