// Putting panels into service from the real window with real zips: the -zipfile start, a
// second local zip, the key-mapping override and a window closed while a zip is loading.

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include <filesystem>
#include <future>

#include "agent/runtime.h"
#include "gui_fixture.h"
#include "settings/settings.h"

using namespace zolt;
using namespace zolt::testing;

namespace {

// Returns whatever the server sent back for a plain GET. A failed connection gives an empty
// string, so a caller searching for page text fails its check instead of hanging.
std::string pageAt(int port) {
    Client c(port);
    if (!c.connected())
        return "";
    // Connection: close asks the server to end the connection after this response rather than keep
    // it open for another request.
    c.send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    return c.readAll().data;
}

// Folds success and failure into one string, so a test can compare either with a literal. A
// refused command becomes, for example, "ERR no macro file loaded".
std::string reply(runtime& rt, const std::string& command) {
    auto r = rt.dispatch(command);
    return r ? *r : "ERR " + r.error().message;
}

// The chooser hands out these paths in turn instead of asking the user.
void chooseInTurn(MainWindow& w, std::vector<std::string> paths) {
    // The queue is shared because the lambda outlives this function and its call operator is
    // const; through the pointer it can still remove paths.
    auto queue = std::make_shared<std::vector<std::string>>(std::move(paths));
    w.chooseFile = [queue](const QString&, const QString&, const std::string&) {
        // An exhausted queue answers like a cancelled dialog. Tests use this by clicking once more
        // than they supplied paths.
        if (queue->empty())
            return std::pair<std::string, bool>{"", false};
        std::string p = queue->front();
        queue->erase(queue->begin());
        return std::pair<std::string, bool>{p, true};
    };
}

}  // namespace

// Each test builds its own window and runtime, but all share one temporary folder. The counts of
// panel folders therefore hold only if every earlier window removed its folder when it closed.
class HostingTest : public QObject {
    Q_OBJECT

    std::unique_ptr<TempDir> tmp;  // the temporary panel folders of this process

  private slots:
    // TMPDIR must point at the private folder before a test unpacks a panel, or panelFolders would
    // look in the wrong place.
    void initTestCase() {
        tmp = std::make_unique<TempDir>();
        qputenv("TMPDIR", QByteArray::fromStdString(tmp->path()));
    }

    void zipArgumentIsHostedAtStart() {
        TempDir files;
        std::string zip = writePanel(files, "one.zip", "one");
        WindowRig rig(zip);
        rig.w->autoStart();  // the window's starting event
        // The QR code window is the signal that hosting has finished. QTRY_COMPARE keeps the event
        // loop running, which the rig's timer needs to close and count that window.
        QTRY_COMPARE(rig.qrOpened, 1);
        QVERIFY(!rig.log.any("reloading panel"));
        QCOMPARE(rig.w->fileIDLabel->text(), QString("&fileid=one"));
        int web = rig.rt->ports().second;
        QVERIFY(pageAt(web).find("page of one") != std::string::npos);
        QCOMPARE(panelFolders(tmp->path()).size(), std::size_t(1));
        auto saved = decodeSettings(readAll(rig.settingsFile()));
        QVERIFY(saved.has_value());
        QCOMPARE(saved->LastPanelFile, zip);
        // Hosting has started: another automatic start does nothing.
        rig.w->autoStart();
        // An unwanted second start needs time to show itself. The wait runs the event loop for
        // several ticks of the rig's 5 ms timer.
        QTest::qWait(20);
        QCOMPARE(rig.qrOpened, 1);
    }

    void failedZipArgumentIsTriedAgain() {
        WindowRig rig("/nonexistent/panel.zip");
        rig.w->autoStart();
        // Waiting for the flag to drop keeps the first attempt from overlapping the second.
        QTRY_VERIFY(!rig.st().autoStarting.load());
        QCOMPARE(rig.log.count("zip file: no such file"), 1);
        rig.w->autoStart();
        QTRY_COMPARE(rig.log.count("zip file: no such file"), 2);
        QTRY_VERIFY(!rig.st().autoStarting.load());
        QCOMPARE(rig.qrOpened, 0);
        QVERIFY(!rig.st().started.load());
    }

    void secondLocalZipKeepsTheListenPort() {
        TempDir files;
        std::string one = writePanel(files, "one.zip", "one");
        std::string two = writePanel(files, "two.zip", "two");
        WindowRig rig(one);
        rig.w->autoStart();
        QTRY_COMPARE(rig.qrOpened, 1);
        // Remembered before the second zip is loaded, since both ports must stay the same across
        // the change of panel.
        auto [listen, web] = rig.rt->ports();

        chooseInTurn(*rig.w, {two});
        QTest::mouseClick(rig.w->localZipButton, Qt::LeftButton);
        QTRY_COMPARE(rig.qrOpened, 2);
        QCOMPARE(rig.log.count("hosting local panel " + two), 1);
        QCOMPARE(rig.w->fileIDLabel->text(), QString("&fileid=two"));
        QCOMPARE(rig.rt->ports(), std::make_pair(listen, web));
        QVERIFY(pageAt(web).find("page of two") != std::string::npos);
        QCOMPARE(reply(*rig.rt, "macro:1"), std::string("OK macro:1 from two"));
        QCOMPARE(panelFolders(tmp->path()).size(), std::size_t(1));  // the first one retired
        QCOMPARE(decodeSettings(readAll(rig.settingsFile()))->LastPanelFile, two);

        // A cancelled chooser changes nothing.
        QTest::mouseClick(rig.w->localZipButton, Qt::LeftButton);
        QTest::qWait(20);
        QCOMPARE(rig.qrOpened, 2);
    }

    void localZipDialogStartsInHomeThenAtTheHostedZip() {
        TempDir home;
        TempDir files;
        std::string zip = writePanel(files, "one.zip", "one");
        struct HomeGuard {
            QByteArray old = qgetenv("HOME");
            ~HomeGuard() { qputenv("HOME", old); }
        } guard;
        // The guard has already read the old HOME. It is declared before the rig, so HOME is
        // restored after the window is gone, even when a failed check returns early.
        qputenv("HOME", QByteArray::fromStdString(home.path()));
        WindowRig rig;
        std::vector<std::string> starts;
        rig.w->chooseFile = [&](const QString&, const QString&, const std::string& current) {
            // The path is recorded before the size is tested, so the first call sees size 1 and
            // returns the zip, while the second sees 2 and cancels.
            starts.push_back(current);
            return std::pair<std::string, bool>{starts.size() == 1 ? zip : "", starts.size() == 1};
        };
        QTest::mouseClick(rig.w->localZipButton, Qt::LeftButton);
        QTRY_COMPARE(rig.qrOpened, 1);
        QTest::mouseClick(rig.w->localZipButton, Qt::LeftButton);
        QCOMPARE(starts, (std::vector<std::string>{home.path(), zip}));
    }

    void keyMappingOverride() {
        TempDir files;
        std::string zip = writePanel(files, "one.zip", "one");
        std::string a = macroFile(files, "a.json", "ka", "from a");
        std::string b = macroFile(files, "b.json", "kb", "from b");
        std::string bad = files.write("bad.json", "{ not json");
        WindowRig rig;

        // Before any panel: kept for the next one.
        chooseInTurn(*rig.w, {a, zip, b, bad});
        // Both buttons draw from the same queue, so the order of clicks matters: the mapping
        // button takes a, the zip button takes the zip, then the mapping button takes b and bad.
        QTest::mouseClick(rig.w->keyMappingButton, Qt::LeftButton);
        QCOMPARE(rig.log.count("key mappings " + a + " will override the next panel"), 1);
        QTest::mouseClick(rig.w->localZipButton, Qt::LeftButton);
        QTRY_COMPARE(rig.qrOpened, 1);
        QCOMPARE(reply(*rig.rt, "macro:1"), std::string("OK macro:1 from a"));
        QCOMPARE(rig.w->fileIDLabel->text(), QString("&fileid=ka"));

        // With a panel hosted: the panel is loaded again with the new mappings.
        QTest::mouseClick(rig.w->keyMappingButton, Qt::LeftButton);
        QTRY_COMPARE(rig.qrOpened, 2);
        QCOMPARE(reply(*rig.rt, "macro:1"), std::string("OK macro:1 from b"));
        // The override changes the mappings only; the remembered panel is still the zip.
        QCOMPARE(decodeSettings(readAll(rig.settingsFile()))->LastPanelFile, zip);
        QCOMPARE(panelFolders(tmp->path()).size(), std::size_t(1));

        // A file that does not load keeps the mappings in use.
        rig.log.clear();
        QTest::mouseClick(rig.w->keyMappingButton, Qt::LeftButton);
        QCOMPARE(rig.log.messages().size(), std::size_t(1));
        {
            // The inner block releases pathsMu before the wait below runs the event loop, where
            // window code on this same thread could need the lock.
            std::lock_guard lock(rig.st().pathsMu);
            QCOMPARE(rig.st().macroPath, b);
        }
        QTest::qWait(20);
        QCOMPARE(rig.qrOpened, 2);
        QCOMPARE(reply(*rig.rt, "macro:1"), std::string("OK macro:1 from b"));
    }

    // The window names the hosted panel and the override; clearing the override loads the
    // panel again with its own macro file.
    void clearingTheOverrideBringsBackThePanelsOwnMappings() {
        TempDir files;
        std::string zip = writePanel(files, "one.zip", "one");
        std::string a = macroFile(files, "a.json", "ka", "from a");
        WindowRig rig;
        MainWindow& w = *rig.w;
        QCOMPARE(w.hostedLabel->text(), QString("No panel hosted yet"));
        QVERIFY(!w.clearKeyMappingButton->isEnabled());

        chooseInTurn(w, {a, zip});
        QTest::mouseClick(w.keyMappingButton, Qt::LeftButton);
        QCOMPARE(w.hostedLabel->text(),
                 QString("No panel hosted yet; the next panel plays the key mappings of a.json"));
        QVERIFY(w.clearKeyMappingButton->isEnabled());
        QTest::mouseClick(w.localZipButton, Qt::LeftButton);
        QTRY_COMPARE(rig.qrOpened, 1);
        QCOMPARE(w.hostedLabel->text(),
                 QString("Hosting one.zip from this PC, playing the key mappings of a.json"));
        // The label shows just the file name; the full path is in the tooltip.
        QVERIFY(w.hostedLabel->toolTip().contains(QString::fromStdString(zip)));
        QCOMPARE(reply(*rig.rt, "macro:1"), std::string("OK macro:1 from a"));

        // No chooser is involved here: the queue is already empty, and the reload uses the zip
        // that is being hosted.
        QTest::mouseClick(w.clearKeyMappingButton, Qt::LeftButton);
        QTRY_COMPARE(rig.qrOpened, 2);
        QCOMPARE(reply(*rig.rt, "macro:1"), std::string("OK macro:1 from one"));
        QCOMPARE(w.fileIDLabel->text(), QString("&fileid=one"));
        QCOMPARE(w.hostedLabel->text(), QString("Hosting one.zip from this PC"));
        QVERIFY(!w.clearKeyMappingButton->isEnabled());
        QCOMPARE(rig.log.count("key mappings " + a + " no longer override the panel"), 1);
        QCOMPARE(panelFolders(tmp->path()).size(), std::size_t(1));
    }

    void closingWhileLoadingRemovesTheFolder_data() {
        QTest::addColumn<bool>("autoStart");
        QTest::addColumn<bool>("closedBeforeTheLoadEnds");
        QTest::newRow("local zip, closed during the load") << false << true;
        QTest::newRow("local zip, closed before the install runs") << false << false;
        QTest::newRow("automatic start, closed during the load") << true << true;
    }
    // Three promises fix the order of events: entered says the loader has reached the hook,
    // release lets it go on, and loaded says the zip is unpacked. Each can be set once, so the
    // hook must run once per row.
    void closingWhileLoadingRemovesTheFolder() {
        QFETCH(bool, autoStart);
        QFETCH(bool, closedBeforeTheLoadEnds);
        TempDir files;
        std::string zip = writePanel(files, "slow.zip", "slow");
        WindowRig rig(autoStart ? zip : "");
        std::promise<void> entered, release, loaded;
        // A shared future can be copied, which lets the lambda holding it be copied too.
        auto releaseFuture = release.get_future().share();
        std::string unpacked;
        rig.st().openSource = [&, releaseFuture](const std::string& m, const std::string& z,
                                                 bool dry) {
            entered.set_value();
            releaseFuture.wait();
            auto r = openMacroSource(m, z, dry);
            if (r)
                unpacked = r->tmpDir;
            loaded.set_value();
            return r;
        };
        if (autoStart) {
            rig.w->autoStart();
        } else {
            chooseInTurn(*rig.w, {zip});
            QTest::mouseClick(rig.w->localZipButton, Qt::LeftButton);
        }
        // Blocks the test's thread, so the hook has to run on another one.
        entered.get_future().wait();
        if (closedBeforeTheLoadEnds) {
            rig.w->finish();  // the message loop has ended
            release.set_value();
        } else {
            release.set_value();
            // A plain wait, unlike QTRY, runs no events, so a queued install stays undelivered
            // until the window is destroyed.
            loaded.get_future().wait();  // its install call may be queued, never run
        }
        // Destroyed here, while the promises and the string captured by the hook still exist; they
        // are declared after the rig and would otherwise go first. Reading unpacked next relies on
        // the loader having ended.
        rig.w.reset();
        // Without this check an empty path would let the next one pass without testing a folder.
        QVERIFY(!unpacked.empty());
        QVERIFY(!std::filesystem::exists(unpacked));
        QVERIFY(panelFolders(tmp->path()).empty());
        // The runtime outlives the window, so it can still be asked whether the abandoned panel
        // was installed.
        QCOMPARE(reply(*rig.rt, "macro:1"), std::string("ERR no macro file loaded"));
    }
};

// The class uses Q_OBJECT inside a .cpp file, so the moc output has to be included below for its
// meta-object code to be built.
ZOLT_QTEST_MAIN(HostingTest)
#include "hosting_test.moc"
