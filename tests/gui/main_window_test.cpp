// The real main window, in-process: its controls, the sign-in gate, the log box, the Apply
// cases of the connection row, the link box's width and the settings it saves.

#include "gui/main_window.h"

#include <QClipboard>
#include <QFontMetrics>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollBar>
#include <QVBoxLayout>

#include <QTextBlock>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "auth/service_config.h"
#include "gui/catalog_flows.h"
#include "gui/log_box.h"
#include "gui_fixture.h"
#include "link/link.h"
#include "settings/settings.h"

using namespace zolt;
using namespace zolt::testing;

namespace {

QString qs(const std::string& s) {
    return QString::fromStdString(s);
}

// Settings that do not decode become defaults, which makes the comparisons in the tests fail
// instead of reading an empty result.
userSettings savedSettings(const WindowRig& rig) {
    auto d = decodeSettings(readAll(rig.settingsFile()));
    return d ? *d : userSettings{};
}

// Hosts a fresh panel zip through adoptPanel, as the local zip flow does on the UI thread.
void host(WindowRig& rig, const std::string& name, const std::string& id) {
    std::string zip = writePanel(rig.files, name, id);
    auto src = openMacroSource("", zip, true);
    QVERIFY2(src.has_value(), src ? "" : src.error().message.c_str());
    // adoptPanel takes over the opened source. The dereference relies on the check above, which
    // leaves the function when opening failed.
    rig.w->adoptPanel(std::move(*src), zip, "");
}

}  // namespace

// Each test builds its own window, so nothing carries over except the process-wide service
// configuration. None needs a running account service: they call onSignedIn or set signedIn
// themselves.
class MainWindowTest : public QObject {
    Q_OBJECT

  private slots:
    void controlTree() {
        WindowRig rig;
        MainWindow& w = *rig.w;
        QCOMPARE(w.windowTitle(), QString("Quenmora-ZOLT v2.0"));
        QCOMPARE(w.size(), QSize(1040, 640));
        QCOMPARE(w.minimumSize(), QSize(920, 480));
        // families() holds what was asked for, not the font the system substitutes, so this passes
        // on a machine without Segoe UI. value(0) gives an empty string for an empty list, where
        // indexing would assert.
        QCOMPARE(w.font().families().value(0), QString("Segoe UI"));
        QCOMPARE(w.font().pointSize(), 10);
        // Set on the event loop's first turn, once the window can be on the screen.
        QTRY_VERIFY(!w.windowIcon().isNull());

        struct labelCase {
            QLabel* label;
            QString text;
            int points;
            bool bold;
        };
        for (const labelCase& c : std::vector<labelCase>{
                 {w.titleLabel, "Quenmora-ZOLT v2.0", 20, false},
                 {w.welcomeLabel, "welcome", 12, false},
                 {w.connectionTitle, "Tablet connection", 12, true},
                 {w.schemeLabel, "http://127.0.0.1:", 12, false},
                 {w.hostIPLabel, "?hostip=127.0.0.1:", 12, false},
                 // One ampersand, as the user sees it.
                 {w.fileIDLabel, "&fileid=none", 12, false},
                 {w.hostNameLabel, "Host name: testhost", 12, true},
             }) {
            QCOMPARE(c.label->text(), c.text);
            QCOMPARE(c.label->font().families().value(0), QString("Segoe UI"));
            QCOMPARE(c.label->font().pointSize(), c.points);
            QCOMPARE(c.label->font().bold(), c.bold);
        }
        QCOMPARE(w.hostNameLabel->palette().color(QPalette::WindowText), QColor(180, 0, 0));

        struct buttonCase {
            QPushButton* button;
            QString text;
            int minWidth;
            QString tip;
        };
        // A minimum width of 0 means that none was set and the layout decides.
        for (const buttonCase& c : std::vector<buttonCase>{
                 {w.loginButton, "Login", 0, ""},
                 {w.communityButton, "Community Panels", 168, ""},
                 {w.uploadButton, "Upload", 110, ""},
                 {w.localZipButton, "Local panel/zip", 150,
                  "Host a panel zip from this PC. Same as -zipfile."},
                 {w.keyMappingButton, "Key mappings (JSON) override", 248,
                  "Use this JSON for the key mappings. Same as -macrofile. The panel zip still "
                  "supplies the website."},
                 {w.applyButton, "Apply", 0, ""},
                 {w.qrButton, "Show QR code", 0, ""},
             }) {
            QCOMPARE(c.button->text(), c.text);
            QCOMPARE(c.button->minimumWidth(), c.minWidth);
            QCOMPARE(c.button->toolTip(), c.tip);
        }
        QCOMPARE(w.accountButton->toolTip(), QString("Account"));
        // Equal minimum and maximum fix the size, so the layout cannot stretch the gear.
        QCOMPARE(w.accountButton->minimumSize(), QSize(36, 28));
        QCOMPARE(w.accountButton->maximumSize(), QSize(36, 28));
        QCOMPARE(w.accountButton->font().families().value(0), QString("Segoe MDL2 Assets"));
        QCOMPARE(w.accountButton->font().pointSize(), 16);
        QVERIFY(!w.accountButton->isEnabled());
        // Either a glyph from the icon font or a drawn icon will do; the button just must not be
        // blank.
        QVERIFY(!w.accountButton->text().isEmpty() || !w.accountButton->icon().isNull());

        const userSettings& s = rig.st().settings;
        for (QLineEdit* e : {w.webPortEdit, w.listenPortEdit}) {
            QCOMPARE(e->minimumWidth(), 64);
            QCOMPARE(e->maximumWidth(), 72);
        }
        QCOMPARE(w.webPortEdit->text(), QString::number(s.WebPort));
        QCOMPARE(w.listenPortEdit->text(), QString::number(s.ListenPort));
        QVERIFY(w.linkBox->isReadOnly());
        // Before any panel is hosted the link carries the file id "none", matching the label
        // checked above.
        QCOMPARE(w.linkBox->text(),
                 qs(clientURL("127.0.0.1", s.WebPort, s.ListenPort, "none", false)));

        QPlainTextEdit* box = w.logBox;
        QVERIFY(box->isReadOnly());
        QCOMPARE(box->minimumSize(), QSize(400, 280));
        QCOMPARE(box->font().families().value(0), QString("Consolas"));
        QCOMPARE(box->font().pointSize(), 10);
        QCOMPARE(box->lineWrapMode(), QPlainTextEdit::NoWrap);
        QCOMPARE(box->palette().color(QPalette::Base), QColor(255, 255, 255));
        auto* main = qobject_cast<QVBoxLayout*>(w.layout());
        // A stretch of 1 lets the log box take the extra height when the window grows.
        QCOMPARE(main->stretch(main->indexOf(box)), 1);
        QCOMPARE(main->contentsMargins(), QMargins(14, 12, 14, 12));
        QCOMPARE(main->spacing(), 10);

        w.show();
        // Both values lie below the minimum, so Qt raises 600 to 920 and 300 to 480.
        w.resize(600, 300);
        QCOMPARE(w.size(), QSize(920, 480));
    }

    void signInGate() {
        WindowRig rig;
        MainWindow& w = *rig.w;
        w.show();
        int accountCalls = 0, communityCalls = 0, uploadCalls = 0;
        // Counters take the place of the real handlers, so the test sees whether the gate let a
        // press through without opening a dialog or calling a service.
        w.onAccount = [&](MainWindow&) { ++accountCalls; };
        w.onCommunityPanels = [&](MainWindow&) { ++communityCalls; };
        w.onUpload = [&](MainWindow&) { ++uploadCalls; };

        QTest::mouseClick(w.communityButton, Qt::LeftButton);
        QTest::mouseClick(w.uploadButton, Qt::LeftButton);
        QTest::mouseClick(w.applyButton, Qt::LeftButton);
        QTest::mouseClick(w.accountButton, Qt::LeftButton);  // disabled: nothing
        QCOMPARE(rig.log.count("sign in to choose a panel"), 1);
        QCOMPARE(rig.log.count("sign in to upload a panel"), 1);
        QCOMPARE(rig.log.count("sign in to load the macros and start the website"), 1);
        // The gear is disabled, so the press does not even reach the gate; the other buttons stay
        // enabled and explain themselves in the log.
        QCOMPARE(rig.log.count("sign in to edit your account"), 0);
        QCOMPARE(communityCalls + uploadCalls + accountCalls, 0);
        // The pair is the listen port first and the web port second; 0 stands for not listening.
        QCOMPARE(rig.rt->ports(), std::make_pair(0, 0));  // nothing listens

        // A remembered panel on this PC is hosted after the sign-in.
        std::string zip = writePanel(rig.files, "remembered.zip", "mem");
        {
            // Set under the lock because the settings are shared state. It must be done before
            // onSignedIn, which reads the remembered panel.
            std::lock_guard lock(rig.st().settingsMu);
            rig.st().settings.LastPanelFile = zip;
        }
        w.onSignedIn();
        QVERIFY(w.accountButton->isEnabled());
        QTRY_COMPARE(rig.qrOpened, 1);
        QCOMPARE(rig.log.count("reloading panel " + zip), 1);
        QCOMPARE(w.fileIDLabel->text(), QString("&fileid=mem"));
        QCOMPARE(rig.rt->ports().first, rig.st().settings.ListenPort);

        QTest::mouseClick(w.accountButton, Qt::LeftButton);
        QTest::mouseClick(w.communityButton, Qt::LeftButton);
        QTest::mouseClick(w.uploadButton, Qt::LeftButton);
        QCOMPARE(accountCalls, 1);
        QCOMPARE(communityCalls, 1);
        QCOMPARE(uploadCalls, 1);

        // A second sign-in does not host again.
        w.onSignedIn();
        // Gives a wrong second hosting time to show itself; without turning the loop the two
        // checks below would pass too early.
        QTest::qWait(50);
        QCOMPARE(rig.log.count("reloading panel " + zip), 1);
        QCOMPARE(rig.qrOpened, 1);
    }

    void savedPanelGoneAsksTheCatalog() {
        userSettings s;
        s.LastPanelFile = "/nonexistent/gone.zip";
        WindowRig rig({}, {}, s);
        std::vector<panelChoice> asked;
        // Replaced before onSignedIn, so the fallback is recorded and no catalog is opened. The
        // file does not exist, so the window has to ask for a panel: the request's kind is
        // "dialog".
        rig.w->onCatalogStart = [&](MainWindow&, const panelChoice& c) { asked.push_back(c); };
        rig.w->onSignedIn();
        QTRY_COMPARE(asked.size(), std::size_t(1));
        QCOMPARE(asked[0].kind, std::string("dialog"));
        QCOMPARE(rig.log.count("saved panel /nonexistent/gone.zip is not available"), 1);
    }

    void aSavedPasswordIsUnsealedOnTheFirstTurnOfTheLoop() {
        testing::TempDir conf;
        settingsPlace place;
        place.configHome = conf.path();
        userSettings saved;
        saved.Username = "alice";
        saved.Password = "correct horse";
        QVERIFY(saveSettings(saved, place));
        windowArgs a;
        a.place = place;
        // Reads the settings but leaves the password as stored; passwordSealed tells the window
        // that unsealing is still to be done.
        a.settings = loadSettingsSealed(place);
        a.passwordSealed = true;
        const std::string stored = a.settings.Password;
        // Without this the test would prove nothing: were the stored form equal to the plain one,
        // the checks below would pass with no unsealing at all.
        QVERIFY(stored != saved.Password);
        MainWindow w(a);
        // Still sealed right after construction, because no event has been processed yet. The next
        // check turns the loop and waits for the plain password.
        QVERIFY(w.state()->settingsCopy().Password == stored);
        QTRY_VERIFY(w.state()->settingsCopy().Password == saved.Password);
        QVERIFY(w.state()->settingsCopy().Username == "alice");
    }

    void earlyLinesComeFirst() {
        // Lines logged before the window exists wait in the pipe.
        TempDir conf;
        NetContext net{1};
        auto rt = runtime::create(net, {});
        LogTap log;
        logLine("first line");
        logLine("second line");
        windowArgs a;
        a.rt = rt;
        // The window takes over the reading end here, after two lines were already logged, so they
        // must come out of the pipe before the third.
        a.attachLog = log.attach();
        a.place.configHome = conf.path();
        a.settings.ListenPort = 8010;
        a.settings.WebPort = 8080;
        MainWindow w(a);
        logLine("third line");
        QTRY_VERIFY(w.logBox->toPlainText().contains("third line"));
        // The text ends with a line break, which would give an empty fourth part; SkipEmptyParts
        // drops it.
        QStringList lines = w.logBox->toPlainText().split('\n', Qt::SkipEmptyParts);
        QCOMPARE(lines.size(), 3);
        QVERIFY(lines[0].endsWith(" first line"));
        QVERIFY(lines[1].endsWith(" second line"));
        QVERIFY(lines[2].endsWith(" third line"));
        // Matches the stamp in front of each line, such as "2026/12/19 03:00:00 ".
        QRegularExpression stamp("^\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d ");
        for (const QString& l : lines)
            QVERIFY(stamp.match(l).hasMatch());
        // The window is finished first, while the runtime it uses is still open; only then is the
        // runtime closed.
        w.finish();
        rt->close();
    }

    void lineEnds_data() {
        // Each row gives the input, the text after normaliseLineEnds, and the text read back from
        // the box, where a line break is a single LF however it was written.
        QTest::addColumn<QString>("in");
        QTest::addColumn<QString>("normalised");
        QTest::addColumn<QString>("shown");
        QTest::newRow("bare LF") << "a\nb\n"
                                 << "a\r\nb\r\n"
                                 << "a\nb\n";
        QTest::newRow("CR LF kept") << "a\r\nb\r\n"
                                    << "a\r\nb\r\n"
                                    << "a\nb\n";
        // In "a\r\n\nb" the first LF already has its CR and stays as it is; the second has none
        // and gains one. Nothing is added after "b".
        QTest::newRow("mixed") << "a\r\n\nb"
                               << "a\r\n\r\nb"
                               << "a\n\nb";
    }
    void lineEnds() {
        QFETCH(QString, in);
        QFETCH(QString, normalised);
        QFETCH(QString, shown);
        QCOMPARE(qs(normaliseLineEnds(in.toStdString())), normalised);
        // The LF already follows a CR, so the text is unchanged, and the extra CR in front is not
        // removed either.
        QCOMPARE(normaliseLineEnds("a\r\r\n"), std::string("a\r\r\n"));
        QPlainTextEdit box;
        prepareLogBox(&box);
        appendLog(&box, in.toStdString());
        QCOMPARE(box.toPlainText(), shown);
    }

    void halvingAndScrolling() {
        QPlainTextEdit box;
        prepareLogBox(&box);
        // The box needs a real size and has to be shown, or the scroll bar would have no range to
        // test.
        box.resize(500, 300);
        box.show();
        // At the limit nothing is dropped.
        box.setPlainText(QString(logBoxLimit, 'x'));
        appendLog(&box, "a\n");
        // The limit is tested against the length before the append, so a box standing exactly at
        // it is not cut and may end above it, here by the two characters of "a\n".
        QCOMPARE(box.toPlainText().size(), logBoxLimit + 2);
        // One character more: the older half goes before the append.
        QString lines;
        // Lines of 99 characters and a line break, 100 in all, add up to the limit provided that
        // it is a multiple of 100. The extra 'y' then takes the text one past it.
        for (int i = 0; i < logBoxLimit / 100; ++i)
            lines += QString(99, 'y') + '\n';
        box.setPlainText(lines + 'y');
        // As a box that has followed its log stands: at the bottom.
        box.verticalScrollBar()->setValue(box.verticalScrollBar()->maximum());
        appendLog(&box, "2026/12/19 03:00:00 newest line\n");
        QString text = box.toPlainText();
        // The cut drops half of the characters, rounded down, and the new line adds 32: 20 for the
        // stamp, 11 for "newest line" and one line break. With a limit of 1000 that would be 1001
        // - 500 + 32 = 533.
        QCOMPARE(text.size(), (logBoxLimit + 1) - (logBoxLimit + 1) / 2 + 32);
        QVERIFY(text.endsWith("newest line\n"));
        QVERIFY(box.verticalScrollBar()->maximum() > 0);
        QCOMPARE(box.verticalScrollBar()->value(), box.verticalScrollBar()->maximum());
    }

    void linesArrivingTogetherHalveAtTheSameLine() {
        // Lines queued together must leave the box as one append per line would.
        QString start;
        // Starts 300 characters below the limit. Twelve batch lines add 326 (ten of 27 and two of
        // 28), so the box is 26 over and the append of the thirteenth has to halve it, early in
        // the batch.
        for (int i = 0; i < logBoxLimit / 100 - 3; ++i)
            start += QString(99, 's') + '\n';
        std::string batch;
        for (int i = 0; i < 2000; ++i)
            batch += "2026/12/19 03:00:00 line " + std::to_string(i) + "\n";
        QPlainTextEdit perLine, together;
        for (QPlainTextEdit* b : {&perLine, &together}) {
            prepareLogBox(b);
            b->setPlainText(start);
        }
        std::string_view rest = batch;
        while (!rest.empty()) {
            // The + 1 keeps the line break with its line. The batch ends with one, so find
            // succeeds on each round and the loop ends.
            auto nl = rest.find('\n') + 1;
            appendLog(&perLine, rest.substr(0, nl));
            rest.remove_prefix(nl);
        }
        appendLogLines(&together, batch);
        // Makes sure that a cut really took place; without one the two boxes would agree
        // trivially.
        QVERIFY(perLine.toPlainText().size() < logBoxLimit);  // it was halved on the way
        QCOMPARE(together.toPlainText(), perLine.toPlainText());
    }

    // New lines never take the view away from a user who scrolled back or selected text; with
    // neither, the newest line stays in view. The halving keeps the user's lines in place too.
    void logBoxKeepsTheUsersViewAndSelection() {
        QPlainTextEdit box;
        prepareLogBox(&box);
        box.resize(500, 300);
        box.show();
        QScrollBar* bar = box.verticalScrollBar();
        std::string lines;
        // 400 lines are far more than the box can show at this height, so the bar has room for the
        // value 50 set below.
        for (int i = 0; i < 400; ++i)
            lines += "2026/12/19 03:00:00 line " + std::to_string(i) + "\n";
        appendLog(&box, lines);
        QCOMPARE(bar->value(), bar->maximum());

        // Scrolled back: the view stays on the same lines.
        bar->setValue(50);
        // Reads the text at the top left of the view. The bar's number alone would not show
        // whether the same lines are still under it.
        auto topLine = [&] { return box.cursorForPosition(QPoint(2, 2)).block().text(); };
        QString shown = topLine();
        appendLog(&box, "2026/12/19 03:00:01 while scrolled back\n");
        QCOMPARE(bar->value(), 50);
        QCOMPARE(topLine(), shown);

        // A selection at the bottom stays selected and the caret stays in it.
        bar->setValue(bar->maximum());
        QTextCursor sel(box.document());
        sel.setPosition(100);
        // KeepAnchor leaves the anchor at 100 and moves the caret to 160, which selects 60
        // characters.
        sel.setPosition(160, QTextCursor::KeepAnchor);
        box.setTextCursor(sel);
        QString selected = box.textCursor().selectedText();
        // Read after setTextCursor, which may itself scroll to bring the caret into view.
        int value = bar->value();
        appendLog(&box, "2026/12/19 03:00:02 while selecting\n");
        QCOMPARE(box.textCursor().selectedText(), selected);
        QCOMPARE(bar->value(), value);

        // Neither: the newest line is in view again.
        box.setTextCursor(QTextCursor(box.document()));
        bar->setValue(bar->maximum());
        appendLog(&box, "2026/12/19 03:00:03 followed\n");
        QCOMPARE(bar->value(), bar->maximum());
        QVERIFY(box.toPlainText().endsWith("followed\n"));

        // Past the limit the older half goes; a selection in the kept half stays on its text.
        QString big;
        // Lines of 50 characters, one more than the limit holds, so the text is over it. Each
        // carries its own number padded with zeros, so a selection that slid to another line would
        // read differently.
        for (int i = 0; i < logBoxLimit / 50 + 1; ++i)
            big += QString("%1").arg(i, 49, 10, QChar('0')) + '\n';
        box.setPlainText(big);
        // The start of the fortieth line from the end, which lies in the kept half as long as half
        // the limit is more than 2000 characters. With a limit of 10000 the text has 10050
        // characters, `at` is 8050 and the line is number 161.
        int at = static_cast<int>(big.size()) - 50 * 40;
        sel = QTextCursor(box.document());
        sel.setPosition(at);
        sel.setPosition(at + 49, QTextCursor::KeepAnchor);
        box.setTextCursor(sel);
        selected = box.textCursor().selectedText();
        appendLog(&box, "2026/12/19 03:00:04 after the cut\n");
        QVERIFY(box.toPlainText().size() < logBoxLimit);
        // The cut shifts each position in the kept text, so the selected text is compared and not
        // the cursor's numbers.
        QCOMPARE(box.textCursor().selectedText(), selected);
    }

    void logBoxIsReadOnlyButCopies() {
        WindowRig rig;
        rig.w->show();
        logLine("a line to copy");
        QPlainTextEdit* box = rig.w->logBox;
        QTRY_VERIFY(!box->toPlainText().isEmpty());
        QString before = box->toPlainText();
        box->setFocus();
        // Typing, Backspace and Enter must all leave the text alone, while selecting and copying
        // go on working.
        QTest::keyClicks(box, "typed");
        QTest::keyClick(box, Qt::Key_Backspace);
        QTest::keyClick(box, Qt::Key_Return);
        QCOMPARE(box->toPlainText(), before);
        box->selectAll();
        box->copy();
        QCOMPARE(QApplication::clipboard()->text(), before);
    }

    void applyCases() {
        WindowRig rig;
        MainWindow& w = *rig.w;
        w.show();
        host(rig, "one.zip", "one");
        auto [listen0, web0] = rig.rt->ports();
        QCOMPARE(listen0, rig.st().settings.ListenPort);
        QCOMPARE(web0, rig.st().settings.WebPort);
        QVERIFY(rig.log.any("listening for the client on 127.0.0.1:"));
        QCOMPARE(rig.log.count("website http://127.0.0.1:" + std::to_string(web0) + "/"), 1);
        // The panel hosted: the file holds the ports and the local panel.
        userSettings saved = savedSettings(rig);
        QCOMPARE(saved.ListenPort, listen0);
        QCOMPARE(saved.WebPort, web0);
        QVERIFY(saved.LastPanelZip.empty());
        QVERIFY(!saved.LastPanelFile.empty());
        // An empty value is left out of the file altogether, not written as an empty string.
        QVERIFY(readAll(rig.settingsFile()).find("lastPanelZip") == std::string::npos);

        // Bad values in either field change nothing, not even the other port.
        int otherPort = freePort();
        // The two numbers sit just outside the range 1 to 65535; "80a" begins with digits, so a
        // parser that stops at the first letter would wrongly take it as 80.
        for (const char* bad : {"0", "65536", "80a", "abc", ""}) {
            // The bad value goes into each field in turn while the other holds a free port. A
            // window that applied one field before checking both would move that port.
            for (bool inWeb : {true, false}) {
                rig.log.clear();
                // Removed before the click, so a file found afterwards can only come from a save
                // made by this Apply.
                std::filesystem::remove(rig.settingsFile());
                w.webPortEdit->setText(inWeb ? bad : QString::number(otherPort));
                w.listenPortEdit->setText(inWeb ? QString::number(otherPort) : bad);
                QTest::mouseClick(w.applyButton, Qt::LeftButton);
                QCOMPARE(rig.log.messages(),
                         std::vector<std::string>{"port must be a number from 1 to 65535"});
                QCOMPARE(rig.rt->ports(), std::make_pair(listen0, web0));
                QVERIFY(!std::filesystem::exists(rig.settingsFile()));
            }
        }

        // Both unchanged: nothing logged or saved, the link recomputed.
        w.webPortEdit->setText(QString::number(web0));
        w.listenPortEdit->setText(QString::number(listen0));
        // A wrong text is planted so that a recomputed link can be told from one that was left
        // alone.
        w.linkBox->setText("stale");
        rig.log.clear();
        QTest::mouseClick(w.applyButton, Qt::LeftButton);
        QVERIFY(rig.log.messages().empty());
        QVERIFY(!std::filesystem::exists(rig.settingsFile()));
        QCOMPARE(w.linkBox->text(), qs(clientURL("127.0.0.1", web0, listen0, "one", false)));

        // A web port another program holds: the old port goes back into the field and link.
        int held = freePort();
        // The holder keeps the port taken until the end of the test, so the website cannot move
        // there; the listen field still holds its current port.
        PortHolder holder(held);
        QVERIFY(holder.ok());
        w.webPortEdit->setText(QString::number(held));
        QTest::mouseClick(w.applyButton, Qt::LeftButton);
        QVERIFY(rig.log.any("web port " + std::to_string(held) + ": "));
        QCOMPARE(w.webPortEdit->text(), QString::number(web0));
        QCOMPARE(rig.rt->ports().second, web0);
        QCOMPARE(w.linkBox->text(), qs(clientURL("127.0.0.1", web0, listen0, "one", false)));

        // Spaces around a free port: the website moves and the file follows.
        int newWeb = freePort();
        int newListen = freePort();
        // Two calls of freePort may give the same number, and then this case would ask for both
        // services on one port.
        QVERIFY(newWeb != newListen);
        rig.log.clear();
        w.webPortEdit->setText(" " + QString::number(newWeb) + "  ");
        w.listenPortEdit->setText(QString::number(newListen) + " ");
        QTest::mouseClick(w.applyButton, Qt::LeftButton);
        std::string link = clientURL("127.0.0.1", newWeb, newListen, "one", false);
        // Comparing the whole list fixes the order too: website, listener, then the link that
        // depends on both. The outer parentheses are needed because QCOMPARE is a macro and braces
        // do not protect commas.
        QCOMPARE(rig.log.messages(),
                 (std::vector<std::string>{
                     "website http://127.0.0.1:" + std::to_string(newWeb) + "/",
                     "listening for the client on 127.0.0.1:" + std::to_string(newListen),
                     "tablet link " + link}));
        QCOMPARE(rig.rt->ports(), std::make_pair(newListen, newWeb));
        QCOMPARE(w.webPortEdit->text(), QString::number(newWeb));
        QCOMPARE(w.linkBox->text(), qs(link));
        saved = savedSettings(rig);
        QCOMPARE(saved.WebPort, newWeb);
        QCOMPARE(saved.ListenPort, newListen);
        // Connects for real, so the port is proven open and not merely reported by ports().
        Client c(newWeb);
        QVERIFY(c.connected());
    }

    // A second agent on the same ports: the window names the ports and what to do, and shows
    // no QR code for a link that leads to the other program, until Apply finds free ports.
    void portsHeldByAnotherProgramAreNamedAndGetNoQRCode() {
        int listenHeld = freePort();
        int webHeld = freePort();
        // The numbers must differ, because the two holders below cannot both take the same port.
        while (webHeld == listenHeld)
            webHeld = freePort();
        PortHolder a(listenHeld), b(webHeld);
        QVERIFY(a.ok() && b.ok());
        userSettings s;
        s.ListenPort = listenHeld;
        s.WebPort = webHeld;
        WindowRig rig({}, {}, s);
        MainWindow& w = *rig.w;
        w.show();
        host(rig, "one.zip", "one");
        // The box does not block: host() has returned while it is up, so the test can read it and
        // go on.
        QVERIFY(w.problemBox);
        QCOMPARE(w.problemBox->windowTitle(), QString("Ports in use"));
        QVERIFY(w.problemBox->text().contains(QString("port %1 (tablet commands) and port %2 "
                                                      "(panel website)")
                                                  .arg(listenHeld)
                                                  .arg(webHeld)));
        QVERIFY(w.problemBox->text().contains("Apply"));
        // Both ways to the QR code are tried, the direct call and the button. Each must be
        // refused, and the box now gives that as its title instead of the earlier one.
        w.showQRNow();
        QTest::mouseClick(w.qrButton, Qt::LeftButton);
        QTest::qWait(50);
        QCOMPARE(rig.qrOpened, 0);
        QCOMPARE(w.problemBox->windowTitle(), QString("No QR code"));
        w.problemBox->close();

        int freeWeb = freePort(), freeListen = freePort();
        while (freeListen == freeWeb)
            freeListen = freePort();
        w.webPortEdit->setText(QString::number(freeWeb));
        w.listenPortEdit->setText(QString::number(freeListen));
        QTest::mouseClick(w.applyButton, Qt::LeftButton);
        QCOMPARE(rig.rt->ports(), std::make_pair(freeListen, freeWeb));
        // The QR code is allowed once the ports shown in the window are held by this program,
        // which the next click confirms.
        QVERIFY(w.ownsShownPorts());
        QTest::mouseClick(w.qrButton, Qt::LeftButton);
        QTRY_COMPARE(rig.qrOpened, 1);
    }

    // Apply names the field that holds no port and puts the shown port back into it.
    void applyNamesTheWrongFieldAndPutsItBack() {
        WindowRig rig;
        MainWindow& w = *rig.w;
        w.show();
        host(rig, "one.zip", "one");
        auto [listen0, web0] = rig.rt->ports();
        struct fieldCase {
            QLineEdit* field;
            const char* name;
            int shown;
        };
        // The web field has its port back when the second round starts, so "80a" in the listen
        // field is the one fault there.
        for (const fieldCase& c : {fieldCase{w.webPortEdit, "web", web0},
                                   fieldCase{w.listenPortEdit, "listen", listen0}}) {
            c.field->setText("80a");
            QTest::mouseClick(w.applyButton, Qt::LeftButton);
            QCOMPARE(c.field->text(), QString::number(c.shown));
            QVERIFY(w.problemBox);
            QCOMPARE(w.problemBox->windowTitle(), QString("Invalid port"));
            QVERIFY2(w.problemBox->text().startsWith(QString("The %1 port must be").arg(c.name)),
                     qPrintable(w.problemBox->text()));
            w.problemBox->close();
            // Waits until the pointer has cleared, so the box checked in the next round is a new
            // one and not this one.
            QTRY_VERIFY(!w.problemBox);
        }
        QCOMPARE(rig.rt->ports(), std::make_pair(listen0, web0));
    }

    // A panel that cannot be hosted, a key-mapping file that cannot be used and an upload that
    // fails are told in a message box, not only in the log.
    void failuresTheUserCausedShowInAMessageBox() {
        WindowRig rig;
        MainWindow& w = *rig.w;
        w.show();
        std::string broken = rig.files.write("broken.zip", "not a zip");
        // Stands in for the file dialog and answers with a path and `true`, as when the user has
        // picked a file.
        w.chooseFile = [&](const QString&, const QString&, const std::string&) {
            return std::pair<std::string, bool>{broken, true};
        };
        QTest::mouseClick(w.localZipButton, Qt::LeftButton);
        QTRY_VERIFY(w.problemBox);
        QCOMPARE(w.problemBox->windowTitle(), QString("Cannot host the panel"));
        QVERIFY(w.problemBox->text().contains(qs(broken)));
        w.problemBox->close();
        QTRY_VERIFY(!w.problemBox);

        std::string notJSON = rig.files.write("keys.json", "{");
        w.chooseFile = [&](const QString&, const QString&, const std::string&) {
            return std::pair<std::string, bool>{notJSON, true};
        };
        QTest::mouseClick(w.keyMappingButton, Qt::LeftButton);
        // Checked at once, since the key-mapping file is read within the click; the outcome for a
        // panel zip above has to be waited for.
        QVERIFY(w.problemBox);
        QCOMPARE(w.problemBox->windowTitle(), QString("Cannot use these key mappings"));
        w.problemBox->close();
        QTRY_VERIFY(!w.problemBox);

        // Nothing listens at the service's address.
        serviceConfig cfg;
        cfg.BaseURL = "https://127.0.0.1:1/qzapis";
        setServiceConfig(cfg);
        std::string zip = writePanel(rig.files, "mine.zip", "mine");
        w.chooseFile = [&](const QString&, const QString&, const std::string&) {
            return std::pair<std::string, bool>{zip, true};
        };
        // Installs the real upload handler, which the sign-in gate test replaces with a counter.
        installCatalogFlows(w);
        // Set directly to pass the gate. Calling onSignedIn would also start its work on a
        // remembered panel, which has no place in this test.
        rig.st().signedIn = true;
        QTest::mouseClick(w.uploadButton, Qt::LeftButton);  // returns once the upload has ended
        QMessageBox* box = nullptr;
        // Searched for among the window's children, and waited for, because this box is checked
        // without going through problemBox.
        QTRY_VERIFY((box = w.findChild<QMessageBox*>()) != nullptr);
        QCOMPARE(box->windowTitle(), QString("Upload failed"));
        QVERIFY2(box->text().contains("cannot reach https://127.0.0.1:1/qzapis"),
                 qPrintable(box->text()));
        // The configuration is shared by the process, so the dead address has to go before the
        // next test.
        setServiceConfig({});
    }

    // The window opens where it was closed, as large as it was; a broken file leaves the
    // default size.
    void theWindowComesBackWhereItWas() {
        TempDir conf;
        // Each call stands for one start of the program: a new window with the same default ports
        // and the same settings folder, which is all they share.
        auto open = [&] {
            windowArgs a;
            a.lanAddress = "127.0.0.1";
            a.settings.ListenPort = 8010;
            a.settings.WebPort = 8080;
            a.place.configHome = conf.path();
            return std::make_unique<MainWindow>(std::move(a));
        };
        auto first = open();
        first->show();
        QVERIFY(QTest::qWaitForWindowExposed(first.get()));
        first->setGeometry(120, 90, 1100, 700);
        QTRY_COMPARE(first->size(), QSize(1100, 700));
        // Read back and not assumed to be 120, 90, because the window system may place the window
        // elsewhere.
        QRect where = first->geometry();
        first->close();
        first.reset();
        QVERIFY(std::filesystem::exists(conf.path() + "/Quenmora-ZOLT/window.json"));

        auto second = open();
        // The size is already restored before show(), so the window does not open at the default
        // size and then jump.
        QCOMPARE(second->size(), QSize(1100, 700));
        second->show();
        QVERIFY(QTest::qWaitForWindowExposed(second.get()));
        QCOMPARE(second->geometry(), where);
        // Gone before the file is replaced, so that a save by this window cannot overwrite the
        // broken text.
        second.reset();

        // The JSON itself is well formed; it is the geometry value that cannot be used, and 1040 x
        // 640 is the fallback.
        std::ofstream(conf.path() + "/Quenmora-ZOLT/window.json") << R"({"geometry": "%%%"})";
        auto third = open();
        QCOMPARE(third->size(), QSize(1040, 640));
    }

    void hostingTheSamePanelAgainKeepsTheListener() {
        WindowRig rig;
        host(rig, "one.zip", "one");
        rig.log.clear();
        // Another file with the same id, so the ports and the link stay the same. The listener
        // must not be started again, yet the link is logged once more.
        host(rig, "again.zip", "one");
        QVERIFY(!rig.log.any("listening for the client on"));
        QCOMPARE(rig.log.count("tablet link " + rig.w->linkBox->text().toStdString()), 1);
    }

    // A link longer than its box shows its start (scheme, address, port), not its end.
    void aLongLinkShowsItsStart() {
        WindowRig rig;
        MainWindow& w = *rig.w;
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        QCOMPARE(w.linkBox->cursorPosition(), 0);
        w.fileID = std::string(400, 'f');
        w.refreshLink();
        QVERIFY(w.linkBox->text().size() > 400);
        // QLineEdit keeps its cursor in view, and setText leaves the cursor at the end, so a long
        // link would show its tail. The cursor has to be moved back to 0 after each change.
        QCOMPARE(w.linkBox->cursorPosition(), 0);
        host(rig, "long.zip", std::string(300, 'g'));
        QVERIFY(w.linkBox->text().endsWith(QString(300, 'g')));
        QCOMPARE(w.linkBox->cursorPosition(), 0);
    }

    // A finished task is joined at once, not kept (with its thread's stack) until the window
    // goes.
    void finishedTasksAreJoined() {
        WindowRig rig;
        // Atomic because the tasks add to it from their own threads while the test reads it.
        std::atomic<int> ran{0};
        for (int i = 0; i < 50; ++i)
            rig.w->runTask([&ran] { ++ran; });
        QTRY_COMPARE(ran.load(), 50);
        QTRY_COMPARE(rig.w->liveTasks(), std::size_t{0});
        std::atomic<bool> release{false};
        // Held open by a flag, so that there is certainly one running task to count. The flag is
        // captured by reference, so the wait at the end also keeps it alive until the task is done
        // with it.
        rig.w->runTask([&release] {
            while (!release.load())
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        });
        QCOMPARE(rig.w->liveTasks(), std::size_t{1});
        release = true;
        QTRY_COMPARE(rig.w->liveTasks(), std::size_t{0});
    }

    void linkBoxWidth() {
        WindowRig rig;
        MainWindow& w = *rig.w;
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        // The width that shows a text whole: its advance in the box's font, the left and right
        // text margins, and 12 pixels more.
        auto wanted = [&](const QString& text) {
            QMargins m = w.linkBox->textMargins();
            return QFontMetrics(w.linkBox->font()).horizontalAdvance(text) + m.left() + m.right() +
                   12;
        };
        auto refit = [&](const QString& text) {
            w.linkBox->setText(text);
            w.fitURLBox();
            QApplication::processEvents();
        };
        // The box takes what its text needs but leaves 140 pixels of the row for what stands
        // beside it: in a row of 900 it stops at 760.
        QCOMPARE(w.linkBox->width(), std::min(wanted(w.linkBox->text()), w.linkRow->width() - 140));

        refit("");
        // An empty link is measured as a single space, so the box does not shrink to its margins
        // alone.
        QCOMPARE(w.linkBox->width(), wanted(" "));

        refit(QString(4000, 'w'));
        QCOMPARE(w.linkBox->width(), w.linkRow->width() - 140);

        // A link cut at this width shows whole once the window is wide enough.
        QString medium = "http://127.0.0.1:8080?hostip=127.0.0.1:8010&fileid=" + QString(160, 'f');
        refit(medium);
        // Confirms the starting point: this link really is too long for the present width, or
        // growing the window would show nothing.
        QVERIFY(wanted(medium) > w.linkRow->width() - 140);
        int cutAt = w.linkBox->width();
        // 400 pixels over the link's own width cover the 140 kept free in the row and the window's
        // margins. fitURLBox is not called here: the resize alone must widen the box.
        w.resize(wanted(medium) + 400, 640);
        QTRY_COMPARE(w.linkBox->width(), wanted(medium));
        QVERIFY(w.linkBox->width() > cutAt);
    }
};

// The class is declared with Q_OBJECT in this .cpp file, so its moc output is included right after
// it.
ZOLT_QTEST_MAIN(MainWindowTest)
#include "main_window_test.moc"
