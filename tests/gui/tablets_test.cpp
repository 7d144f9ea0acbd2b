// Paired tablets in the real main window: the pairing code in the link box and the QR code,
// the list with "Forget" and "Forget all", and the note about an unpaired tablet.

#include "gui/tablets_dialog.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTableWidget>

#include <thread>

#include "gui_fixture.h"
#include "pairing/pairing.h"

using namespace zolt;
using namespace zolt::testing;
using namespace std::chrono_literals;

namespace {

const IPAddr tabletIP = *IPAddr::parse("192.168.1.30");

// The window with a runtime whose pairing keeps its list in the test's folder.
struct PairedRig {
    TempDir conf;
    NetContext net{2};
    std::shared_ptr<Pairing> pairing;
    std::shared_ptr<runtime> rt;
    LogTap log;
    std::unique_ptr<MainWindow> w;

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
    ~PairedRig() {
        pairing->setOnCodeUsed(nullptr);
        pairing->setOnListChanged(nullptr);
        pairing->setOnRefused(nullptr);
        w->finish();
        w.reset();
        rt->close();
    }
    std::string linkCode() const {
        std::string link = w->linkBox->text().toStdString();
        auto at = link.find("&pair=");
        return at == std::string::npos ? "" : link.substr(at + 6);
    }
    std::string pairOne(const char* ua) {
        std::string sc = pairing->pair(pairing->code(), ua, "192.168.1.30", false).setCookie;
        return sc.substr(0, sc.find(';'));
    }
};

// Runs `body` once a dialog of that title is the active modal one, then closes it.
void whenModal(const QString& title, std::function<void(QDialog*)> body) {
    auto* timer = new QTimer;
    QObject::connect(timer, &QTimer::timeout, [timer, title, body] {
        auto* d = qobject_cast<QDialog*>(QApplication::activeModalWidget());
        if (!d || d->windowTitle() != title)
            return;
        timer->stop();
        timer->deleteLater();
        body(d);
        d->reject();
    });
    timer->start(5);
}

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
        rig.w->showQRNow();
        std::string renewed = rig.linkCode();
        QVERIFY(renewed != code);
        QVERIFY(shown.endsWith(QString::fromStdString("&pair=" + renewed)));
        QVERIFY(!rig.pairing->pair(code, "", "10.0.0.2", false).paired);

        // A tablet uses the code: the link box gets the next one.
        QVERIFY(rig.pairing->pair(renewed, "", "10.0.0.2", false).paired);
        QTRY_VERIFY(rig.linkCode() != renewed && rig.linkCode() == rig.pairing->code());
        for (const auto& m : rig.log.messages())
            QVERIFY2(m.find("pair=") == std::string::npos, m.c_str());
    }

    void forgetAndForgetAllTakeEffectOnTheNextCommand() {
        PairedRig rig;
        std::string phone = rig.pairOne("Mozilla/5.0 (Linux; Android 14) Chrome/120 Safari/537.36");
        std::string pad = rig.pairOne("Mozilla/5.0 (iPad; CPU OS 17_0) Version/17.0 Safari/604.1");
        QVERIFY(rig.pairing->admitWebSocket(phone, tabletIP));

        bool checked = false;
        whenModal("Paired tablets", [&](QDialog* d) {
            auto* table = d->findChild<QTableWidget*>();
            QCOMPARE(table->rowCount(), 2);
            QCOMPARE(table->item(0, 0)->text(), QString("Chrome on Android"));
            QCOMPARE(table->item(1, 0)->text(), QString("Safari on iPad"));
            QCOMPARE(table->item(0, 1)->text(), QString("192.168.1.30"));
            QCOMPARE(table->item(1, 3)->text(), QString("never"));
            QPushButton* forget = button(d, "Forget");
            QVERIFY(!forget->isEnabled());
            table->selectRow(0);
            QVERIFY(forget->isEnabled());
            QTest::mouseClick(forget, Qt::LeftButton);
            QTRY_COMPARE(table->rowCount(), 1);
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
        PairingOptions reread;
        reread.folder = rig.conf.path() + "/Quenmora-ZOLT";
        QVERIFY(Pairing::open(reread)->tablets().empty());
    }

    void anUnpairedTabletIsNoted() {
        PairedRig rig;
        QLabel* note = tabletsRow(*rig.w).note;
        QVERIFY(note && note->isHidden());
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
