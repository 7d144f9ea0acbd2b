// The sign-in and account dialogs on the real main window, in-process, against a real
// quenmora-zolt-service on 127.0.0.1 with its own data folder and certificate.

#include "gui/login_dialog.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include <filesystem>
#include <fstream>

#include "auth/auth.h"
#include "auth/service_config.h"
#include "gui/account_dialog.h"
#include "gui_fixture.h"
#include "local_service.h"
#include "settings/settings.h"

using namespace zolt;
using namespace zolt::testing;

namespace {

// Each account in these tests starts out with this password. The first test also searches the
// settings file and the log for it, so it has to be text that would not turn up there by chance.
const std::string password = "Secret-Pass-123";

QString qs(const std::string& s) {
    return QString::fromStdString(s);
}

// Runs `drive` inside the loop of the next modal dialog of type D, once it is up.
template <class D>
void whenModal(std::function<void(D*)> drive) {
    // The timer lives on the heap because this function returns before the dialog exists. Arm it
    // before the click that opens the dialog: a modal dialog runs its own loop inside that click,
    // and the ticks are delivered there.
    auto* poll = new QTimer;
    QObject::connect(poll, &QTimer::timeout, [poll, drive] {
        // The cast gives null both when no modal widget is up and when it is of another type, so
        // the timer simply polls again 5 ms later.
        if (auto* d = qobject_cast<D*>(QApplication::activeModalWidget())) {
            // Stopped before `drive` runs, because anything in there that turns the event loop
            // would otherwise let another tick drive the same dialog again. deleteLater is needed
            // since this code runs inside the timer's own signal.
            poll->stop();
            poll->deleteLater();
            drive(d);
        }
    });
    poll->start(5);
}

// The dialog as "Login" opens it, but shown without its own loop so the test drives it.
QPointer<LoginDialog> openLogin(WindowRig& rig) {
    MainWindow* w = rig.w.get();
    // The callback holds the bare window pointer, so the rig must outlive both the dialog and a
    // call still running when the dialog goes; closingDuringTheCallStillSignsIn depends on that.
    auto* d = new LoginDialog(*w, w->welcomeLabel, [w] { w->onSignedIn(); });
    d->show();
    return d;
}

// Replaces the field's text through key events rather than setText, so a length limit or
// upper-casing acts as it does for a user: "abcd" typed into the org code ends as "ABC". An empty
// `text` just clears the field.
void type(QLineEdit* field, const QString& text) {
    field->clear();
    QTest::keyClicks(field, text);
}

// Keeps a picture of `w` for the README when the build asks for them.
void snapshot(QWidget* w, const char* name) {
#ifdef ZOLT_SCREENSHOT_DIR
    std::filesystem::create_directories(ZOLT_SCREENSHOT_DIR);
    // Layouts changed by the last mode switch settle at the next turn of the loop.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    // By default a failed check in a helper returns from the helper alone: the test is marked as
    // failed but its next line still runs. The same holds for checkLook and makeAccount.
    QVERIFY(w->grab().save(QString(ZOLT_SCREENSHOT_DIR "/") + name, "PNG"));
#else
    (void)w;
    (void)name;
#endif
}

// Settings that do not decode come back as defaults, so the caller's comparison fails with a
// readable difference instead of an empty result being dereferenced.
userSettings savedSettings(const WindowRig& rig) {
    auto d = decodeSettings(readAll(rig.settingsFile()));
    return d ? *d : userSettings{};
}

// What the dialog must show in one mode. The constants below fill it by position, so swapping two
// of the bools here would swap their expectations without a compile error.
struct look {
    QString title;
    QSize size;
    bool password, account, reset, login, second, third;
    QString secondText, thirdText;
    // A pointer to member, because the constants are built before any dialog exists; checkLook
    // applies it to the dialog at hand.
    QPushButton* LoginDialog::*defaultButton;
};

// Call it on a dialog that is already shown: isVisible() is false for each child of a hidden
// window, whatever its own setting.
void checkLook(LoginDialog* d, const look& l) {
    QCOMPARE(d->windowTitle(), l.title);
    QCOMPARE(d->size(), l.size);
    QCOMPARE(d->passwordRow->isVisible(), l.password);
    QCOMPARE(d->accountGroup->isVisible(), l.account);
    QCOMPARE(d->resetGroup->isVisible(), l.reset);
    QCOMPARE(d->loginButton->isVisible(), l.login);
    QCOMPARE(d->secondButton->isVisible(), l.second);
    QCOMPARE(d->thirdButton->isVisible(), l.third);
    // A hidden button's text is not compared, so the empty strings in the constants mean "not
    // checked" and not "must be empty".
    if (l.second)
        QCOMPARE(d->secondButton->text(), l.secondText);
    if (l.third)
        QCOMPARE(d->thirdButton->text(), l.thirdText);
    // The default button is the one Enter presses, so this also backs the tests that submit with
    // Key_Return.
    QVERIFY((d->*l.defaultButton)->isDefault());
    QVERIFY(d->closeButton->isVisible());
}

// The dialog reuses its buttons from mode to mode. Here secondButton reads "Create" and
// thirdButton "Reset"; each leads to a mode where the same button submits.
const look signInLook{"Login",
                      {400, 210},
                      true,
                      false,
                      false,
                      true,
                      true,
                      true,
                      "Create",
                      "Reset",
                      &LoginDialog::loginButton};
// secondButton has turned into "Save" and is the default, while loginButton and thirdButton are
// hidden. The password row stays, since it supplies the new account's password.
const look createLook{
    "Create account",          {400, 400}, true, true, false, false, true, false, "Save", "",
    &LoginDialog::secondButton};
// Both reset steps have the same title, so the height, the reset group and the text of thirdButton
// tell them apart: 200 and "Send code" here, 300 and "Save" in the next one.
const look askCodeLook{
    "Reset password",         {400, 200}, false, false, false, false, false, true, "", "Send code",
    &LoginDialog::thirdButton};
const look newPasswordLook{
    "Reset password",         {400, 300}, false, false, true, false, false, true, "", "Save",
    &LoginDialog::thirdButton};

}  // namespace

// One service process serves the whole class, so accounts made by one test are still there in the
// next. Each test therefore registers a name of its own, and request counts are compared with a
// count taken earlier in the same test, not with fixed numbers.
class LoginTest : public QObject {
    Q_OBJECT

    std::unique_ptr<LocalService> svc;

    // Registers straight through the auth client, without a dialog, so the account exists before
    // any window is opened. It needs the service configuration that initTestCase sets.
    void makeAccount(const std::string& name, const std::string& first = "") {
        auto made = registerAccount(name, password, first, "", "", "");
        // error() may be read only when there is no value, hence the conditional around the
        // message.
        QVERIFY2(made.has_value(), made ? "" : made.error().message.c_str());
    }

  private slots:
    void initTestCase() {
        svc = std::make_unique<LocalService>(ZOLT_SERVICE_BINARY);
        QVERIFY2(svc->up(), svc->log().c_str());
        serviceConfig cfg;
        // The configuration is shared by the whole process: the dialogs and the tests' direct
        // calls such as signIn and fetchProfile take no address of their own and reach the local
        // service through it.
        cfg.BaseURL = svc->baseURL();
        cfg.CAFile = svc->certificate();
        setServiceConfig(cfg);
    }
    void cleanupTestCase() {
        // The configuration is dropped before the service stops, so it does not go on naming an
        // address where nothing answers.
        setServiceConfig({});
        svc.reset();
    }

    void enterSignsInWithTheSavedNameAndPassword() {
        makeAccount("alice");
        userSettings saved;
        saved.Username = "alice";
        saved.Password = password;
        WindowRig rig({}, {}, saved);
        rig.w->show();
        // Guards against an empty pass: if no LoginDialog came up, none of the checks in the
        // lambda would have run.
        bool opened = false;
        whenModal<LoginDialog>([&](LoginDialog* d) {
            opened = true;
            checkLook(d, signInLook);
            QCOMPARE(d->userEdit->text(), QString("alice"));
            QCOMPARE(d->passwordEdit->text(), qs(password));
            QCOMPARE(d->passwordEdit->echoMode(), QLineEdit::Password);
            QVERIFY(d->statusLabel->text().isEmpty());
            snapshot(d, "login-dialog.png");
            // Enter in the password field presses the default button, which checkLook has just
            // shown to be loginButton.
            QTest::keyClick(d->passwordEdit, Qt::Key_Return);
        });
        // Returns when the dialog has closed, which only a successful sign-in does here.
        QTest::mouseClick(rig.w->loginButton, Qt::LeftButton);
        QVERIFY(opened);
        QCOMPARE(rig.w->welcomeLabel->text(), QString("welcome alice"));
        QVERIFY(rig.st().signedIn.load());
        QVERIFY(rig.w->accountButton->isEnabled());
        QCOMPARE(rig.log.count("signed in as alice"), 1);
        QCOMPARE(savedSettings(rig).Username, "alice");
        // Two views of the same saved file: loadSettings gives the password back in plain form,
        // while the raw text searched on the next line must not contain it.
        QCOMPARE(loadSettings(rig.st().place).Password, password);
        QVERIFY(readAll(rig.settingsFile()).find(password) == std::string::npos);
        QVERIFY(!rig.log.any(password));
    }

    void wrongPasswordShowsTheServicesDetailAndKeepsTheDialog() {
        makeAccount("bruno");
        WindowRig rig;
        auto d = openLogin(rig);
        type(d->userEdit, "bruno");
        type(d->passwordEdit, "Not-The-Password");
        QTest::mouseClick(d->loginButton, Qt::LeftButton);
        // These checks count on the reply being applied from the event loop. The loop has not
        // turned since the click, so the dialog is still busy here however fast the service
        // answers.
        QVERIFY(d->busy());
        QCOMPARE(d->statusLabel->text(), QString("Contacting the account service..."));
        for (QPushButton* b : {d->loginButton, d->secondButton, d->thirdButton})
            QVERIFY(!b->isEnabled());
        // Close stays usable during a call, so a slow service cannot trap the user in the dialog.
        QVERIFY(d->closeButton->isEnabled());
        // A second press while the call runs sends nothing.
        QTest::keyClick(d->passwordEdit, Qt::Key_Return);

        QTRY_COMPARE(d->statusLabel->text(), QString("wrong user name or password"));
        QVERIFY(!d->busy());
        QVERIFY(d->loginButton->isEnabled());
        QVERIFY(d->isVisible());
        // Mode 0 is signing in, 1 creating an account, 2 asking for a reset code and 3 setting the
        // new password.
        QCOMPARE(d->mode(), 0);
        QCOMPARE(d->statusLabel->palette().color(QPalette::WindowText), QColor(180, 0, 0));
        QVERIFY(!rig.st().signedIn.load());
        QCOMPARE(rig.w->welcomeLabel->text(), QString("welcome"));
        // The rig started without a settings file, so its absence shows that a refused name and
        // password are not saved.
        QVERIFY(!std::filesystem::exists(rig.settingsFile()));
        delete d;
    }

    void createAccountSendsTheFieldsAsTypedAndSignsIn() {
        WindowRig rig;
        auto d = openLogin(rig);
        // The first press of secondButton only switches to mode 1. The same button pressed again
        // further down submits the form.
        QTest::mouseClick(d->secondButton, Qt::LeftButton);
        QCOMPARE(d->mode(), 1);
        checkLook(d, createLook);
        QCOMPARE(d->statusLabel->text(), QString("Fill in the account fields, then click Save."));

        // The name goes as typed, spaces and all, and the service refuses those.
        type(d->userEdit, " carol ");
        type(d->passwordEdit, qs(password));
        type(d->firstNameEdit, "Carol");
        type(d->lastNameEdit, " Lima ");
        type(d->emailEdit, "carol@example.org");
        type(d->mobileEdit, "+351 900");
        snapshot(d, "create-account-dialog.png");
        QTest::mouseClick(d->secondButton, Qt::LeftButton);
        // Waits for the end of the call before reading the label, which would otherwise still hold
        // the text shown while contacting the service.
        QTRY_VERIFY(!d->busy());
        QCOMPARE(d->statusLabel->text(),
                 QString("user name may contain only letters, digits, \".\", \"_\" and \"-\""));
        QCOMPARE(d->mode(), 1);

        // Only the name is typed again. The profile checks at the end therefore also show that the
        // refusal left the other fields as they were.
        type(d->userEdit, "carol");
        QTest::keyClick(d->mobileEdit, Qt::Key_Return);  // Enter is "Save" in this mode
        // Creating the account leads on to a sign-in with no further input, so the test waits for
        // the final state and not for the registration.
        QTRY_VERIFY(rig.st().signedIn.load());
        QCOMPARE(d->result(), int(QDialog::Accepted));
        QCOMPARE(rig.log.count("signed in as carol"), 1);
        userSettings kept = rig.st().settingsCopy();
        QCOMPARE(kept.Username, "carol");
        QCOMPARE(kept.Password, password);  // the one typed in the password row
        // Read back from the service, so the values compared are the stored ones and not what the
        // dialog still holds.
        auto profile = fetchProfile("carol", password);
        QVERIFY(profile.status.has_value());
        QCOMPARE(profile.profile.FirstName, "Carol");
        QCOMPARE(profile.profile.Email, "carol@example.org");
        QCOMPARE(profile.profile.Mobile, "+351 900");
        delete d;
    }

    void resetCodeThenNewPasswordSignsIn() {
        makeAccount("dave");
        WindowRig rig;
        auto d = openLogin(rig);
        QTest::mouseClick(d->thirdButton, Qt::LeftButton);
        QCOMPARE(d->mode(), 2);
        checkLook(d, askCodeLook);
        QCOMPARE(d->statusLabel->text(),
                 QString("Enter your user name or email, then click Send code."));

        // Counted before the blank attempt, so that the `asked + 1` below proves two things: three
        // spaces were refused without a request, and the padded name was sent once.
        int asked = svc->requests("POST", "/auth/forgot");
        type(d->userEdit, "   ");
        QTest::mouseClick(d->thirdButton, Qt::LeftButton);
        QCOMPARE(d->statusLabel->text(), QString("Enter a user name or email."));
        QVERIFY(!d->busy());

        // Trimmed for the code request.
        type(d->userEdit, "  dave  ");
        QTest::keyClick(d->userEdit, Qt::Key_Return);
        QVERIFY(d->busy());
        // Mode 3 is entered when the reply has arrived, not when the button is pressed; until then
        // the dialog is busy in mode 2.
        QTRY_COMPARE(d->mode(), 3);
        QVERIFY(!d->busy());
        checkLook(d, newPasswordLook);
        QVERIFY(d->statusLabel->text().startsWith("If that account exists"));
        QCOMPARE(svc->requests("POST", "/auth/forgot"), asked + 1);
        QCOMPARE(d->newPasswordEdit->echoMode(), QLineEdit::Password);
        QCOMPARE(d->confirmEdit->echoMode(), QLineEdit::Password);

        // The code is taken straight from the test service, in place of the user receiving it.
        std::string code = svc->resetCode("dave");
        QVERIFY(!code.empty());
        type(d->codeEdit, qs(code));
        type(d->newPasswordEdit, "New-Pass-789");
        type(d->confirmEdit, "New-Pass-789");
        snapshot(d, "reset-password-dialog.png");
        // Taken before the refused cases and compared after them: the dialog must turn each of
        // them down itself, without a request.
        int resets = svc->requests("POST", "/auth/reset");
        // Each row has one thing wrong. A code of two spaces counts as empty although the
        // passwords match; "New-Pass-78" is one character short; "new-pass-789" differs only in
        // case, so the comparison must be case-sensitive.
        struct {
            QString code, fresh, confirm, want;
        } refused[] = {
            {"  ", "New-Pass-789", "New-Pass-789", "Enter the reset code."},
            {qs(code), "New-Pass-789", "New-Pass-78", "Those passwords do not match."},
            {qs(code), "New-Pass-789", "new-pass-789", "Those passwords do not match."},
        };
        for (const auto& c : refused) {
            type(d->codeEdit, c.code);
            type(d->newPasswordEdit, c.fresh);
            type(d->confirmEdit, c.confirm);
            QTest::mouseClick(d->thirdButton, Qt::LeftButton);
            // Compared at once, without waiting, because a refusal made by the dialog has to be on
            // show when the click returns.
            QCOMPARE(d->statusLabel->text(), c.want);
            QVERIFY(!d->busy());
        }
        QCOMPARE(svc->requests("POST", "/auth/reset"), resets);

        // Spaces around a pasted code must not make it fail. The new password is still in its
        // field from the last row; the confirmation is typed again because that row left it in
        // lower case.
        type(d->codeEdit, qs(" " + code + " "));
        type(d->confirmEdit, "New-Pass-789");
        QTest::keyClick(d->confirmEdit, Qt::Key_Return);
        QTRY_VERIFY(rig.st().signedIn.load());
        QCOMPARE(savedSettings(rig).Username, "dave");
        QCOMPARE(rig.st().settingsCopy().Password, "New-Pass-789");
        QCOMPARE(rig.log.count("signed in as dave"), 1);
        QVERIFY(!d->isVisible());
        QCOMPARE(d->result(), int(QDialog::Accepted));
        // The service must accept the new password and refuse the old one, which shows that the
        // reset reached the account and not just the local settings.
        QVERIFY(signIn("dave", "New-Pass-789").has_value());
        QVERIFY(!signIn("dave", password).has_value());
        delete d;
    }

    void closingDuringTheCallStillSignsIn() {
        makeAccount("erin");
        WindowRig rig;
        rig.w->show();
        auto d = openLogin(rig);
        type(d->userEdit, "erin");
        type(d->passwordEdit, qs(password));
        QTest::mouseClick(d->loginButton, Qt::LeftButton);
        QVERIFY(d->busy());
        // Close rejects the dialog but does not cancel the request already on its way.
        QTest::mouseClick(d->closeButton, Qt::LeftButton);
        QCOMPARE(d->result(), int(QDialog::Rejected));
        delete d;  // as showLogin does once the dialog has closed

        // With the dialog deleted, the result can only show on the window and its state: the
        // label, the account button, the log and the settings file must all change without it.
        QTRY_VERIFY(rig.st().signedIn.load());
        QCOMPARE(rig.w->welcomeLabel->text(), QString("welcome erin"));
        QVERIFY(rig.w->accountButton->isEnabled());
        QCOMPARE(rig.log.count("signed in as erin"), 1);
        QCOMPARE(savedSettings(rig).Username, "erin");
    }

    void aSettingsFileThatCannotBeWrittenKeepsTheDialogOpen() {
        makeAccount("fred");
        WindowRig rig;
        // A file where the settings folder should be.
        std::ofstream(rig.conf.path() + "/Quenmora-ZOLT") << "in the way";
        auto d = openLogin(rig);
        // Typed in capitals on purpose, so that the name kept at the end can be told apart: "FRED"
        // would be the typed text, "fred" the service's answer.
        type(d->userEdit, "FRED");
        type(d->passwordEdit, qs(password));
        QTest::mouseClick(d->loginButton, Qt::LeftButton);
        QTRY_VERIFY(!d->busy());
        QVERIFY(d->isVisible());
        // The text depends on the error met while writing, so the test asks just that some message
        // has replaced the waiting text.
        QVERIFY(!d->statusLabel->text().isEmpty());
        QVERIFY(d->statusLabel->text() != "Contacting the account service...");
        // The service accepted the password, yet this does not count as signed in: saving the
        // settings is part of the sign-in, and its failure leaves the window as it was.
        QVERIFY(!rig.st().signedIn.load());
        QCOMPARE(rig.w->welcomeLabel->text(), QString("welcome"));
        QVERIFY(!rig.log.any("signed in as"));
        // The service's spelling of the name is what was kept.
        QCOMPARE(rig.st().settingsCopy().Username, "fred");
        delete d;
    }

    void accountButtonFetchesTheProfileThenOpensTheDialog() {
        makeAccount("gina", "Gina");
        auto set = updateProfile("gina", password,
                                 {"", "Gina", "Lopes", "g@example.org", "77", "QZA", "Quenmora"});
        QVERIFY(set.status.has_value());
        userSettings saved;
        saved.Username = "GINA";  // the service finds the account in any case
        saved.Password = password;
        WindowRig rig({}, {}, saved);
        rig.w->show();
        // Puts the window into its signed-in state without the login dialog, which enables the
        // account button. The password has not been checked at this point.
        rig.w->onSignedIn();
        bool opened = false;
        // Unlike the login test, the click below returns before the dialog is up, since the
        // profile is fetched first. That is why `opened` is waited for and not simply checked.
        whenModal<AccountDialog>([&](AccountDialog* d) {
            opened = true;
            QCOMPARE(d->windowTitle(), QString("Account"));
            QCOMPARE(d->size(), QSize(520, 300));
            QCOMPARE(d->userLabel->text(), QString("GINA"));
            QVERIFY(d->userLabel->font().bold());
            QCOMPARE(d->firstNameEdit->text(), QString("Gina"));
            QCOMPARE(d->lastNameEdit->text(), QString("Lopes"));
            QCOMPARE(d->emailEdit->text(), QString("g@example.org"));
            QCOMPARE(d->phoneEdit->text(), QString("77"));
            QCOMPARE(d->orgCodeEdit->text(), QString("QZA"));
            QCOMPARE(d->orgCodeEdit->alignment(), Qt::AlignCenter);
            QCOMPARE(d->orgNameEdit->text(), QString("Quenmora"));
            QCOMPARE(d->statusLabel->text(),
                     QString("User name cannot be changed. Org code is 3 characters."));
            QCOMPARE(d->statusLabel->palette().color(QPalette::WindowText), QColor(80, 80, 80));
            QVERIFY(d->saveButton->isDefault());
            snapshot(d, "account-dialog.png");
            QTest::keyClick(d, Qt::Key_Escape);
        });
        QTest::mouseClick(rig.w->accountButton, Qt::LeftButton);
        QTRY_VERIFY(opened);
        // The dialog is a child of the window, so an empty list means it has been deleted and not
        // merely hidden.
        QTRY_VERIFY(rig.w->findChildren<AccountDialog*>().isEmpty());

        // A fetch that fails opens nothing and says why in the log.
        {
            // The settings are shared state guarded by settingsMu. The braces release the lock
            // before the click, whose work needs the settings as well.
            std::lock_guard lock(rig.st().settingsMu);
            rig.st().settings.Password = "Not-The-Password";
        }
        QTest::mouseClick(rig.w->accountButton, Qt::LeftButton);
        QTRY_VERIFY(rig.log.any("account: wrong user name or password"));
        QVERIFY(rig.w->findChildren<AccountDialog*>().isEmpty());
    }

    // Clicks while the profile loads make neither another fetch nor a second dialog behind the
    // first; the gear shows that it is busy meanwhile.
    void clicksWhileTheProfileLoadsOpenOneDialog() {
        makeAccount("hugo");
        userSettings saved;
        saved.Username = "hugo";
        saved.Password = password;
        WindowRig rig({}, {}, saved);
        rig.w->show();
        rig.w->onSignedIn();
        int fetches = svc->requests("POST", "/auth/profile");
        // Every dialog that comes up is counted and closed, so a second one cannot hang the test.
        int opened = 0;
        QPointer<AccountDialog> last;
        QTimer closer;
        QObject::connect(&closer, &QTimer::timeout, [&] {
            if (auto* d = qobject_cast<AccountDialog*>(QApplication::activeModalWidget())) {
                // The timer can tick more than once for the same dialog, so a dialog is counted
                // when it differs from the last one. `last` is a QPointer and turns null when its
                // dialog is deleted, so a new dialog at a reused address still counts.
                if (d != last)
                    ++opened;
                last = d;
                d->reject();
            }
        });
        closer.start(5);
        QPushButton* gear = rig.w->accountButton;
        // The loop does not turn between the clicks, so the second and third arrive while the
        // first fetch is still open. The first click must have disabled the button by then.
        for (int i = 0; i < 3; ++i)
            QTest::mouseClick(gear, Qt::LeftButton);
        QVERIFY(!gear->isEnabled());
        QVERIFY(gear->toolTip().contains("loading"));
        QTRY_COMPARE(opened, 1);
        QTRY_VERIFY(rig.w->findChildren<AccountDialog*>().isEmpty());
        QTest::qWait(300);  // a second dialog would open now
        QCOMPARE(opened, 1);
        QCOMPARE(svc->requests("POST", "/auth/profile"), fetches + 1);
        QVERIFY(gear->isEnabled());
        QCOMPARE(gear->toolTip(), QString("Account"));
    }

    void orgCodeIsThreeCharactersInUpperCaseOrNone() {
        makeAccount("hanna");
        WindowRig rig;
        auto fetched = fetchProfile("hanna", password);
        QVERIFY(fetched.status.has_value());
        // Built directly from a fetched profile, so this test covers the dialog alone and not the
        // window's account button.
        QPointer<AccountDialog> d = new AccountDialog(*rig.w, "hanna", password, fetched.profile);
        d->show();
        int updates = svc->requests("POST", "/auth/profile/update");

        type(d->orgCodeEdit, "abcd");
        QCOMPARE(d->orgCodeEdit->text(), QString("ABC"));  // no room for a fourth
        for (QString shortCode : {"ab", "q"}) {
            // Cleared on each pass, so a count of 1 belongs to this code and not to the one
            // before.
            rig.log.clear();
            type(d->orgCodeEdit, shortCode);
            QCOMPARE(d->orgCodeEdit->text(), shortCode.toUpper());
            QTest::mouseClick(d->saveButton, Qt::LeftButton);
            QCOMPARE(d->statusLabel->text(), QString("Org code must be 3 characters."));
            QCOMPARE(d->statusLabel->palette().color(QPalette::WindowText), QColor(180, 0, 0));
            QCOMPARE(rig.log.count("account: Org code must be 3 characters."), 1);
            QVERIFY(!d->saving());
            QVERIFY(d->saveButton->isEnabled());
        }

        // Refused by the service: its detail in red, the edits kept, "Save" usable again.
        type(d->orgCodeEdit, "");
        type(d->emailEdit, "not an address");
        QTest::mouseClick(d->saveButton, Qt::LeftButton);
        QCOMPARE(d->statusLabel->text(), QString("Saving..."));
        QTRY_VERIFY(!d->saving());
        QCOMPARE(d->statusLabel->text(), QString("email is not a valid address"));
        QVERIFY(rig.log.any("account: email is not a valid address"));
        QVERIFY(d->saveButton->isEnabled());
        QVERIFY(d->isVisible());
        QCOMPARE(d->emailEdit->text(), QString("not an address"));
        // One update in the whole test: the two short codes were turned down by the dialog and
        // sent nothing.
        QTRY_COMPARE(svc->requests("POST", "/auth/profile/update"), updates + 1);
        delete d;
    }

    void saveTwiceSendsOneUpdateAndClosesOnSuccess() {
        makeAccount("ivan");
        // Gives the account an org code first, so that saving an empty one has something to clear.
        QVERIFY(updateProfile("ivan", password, {"", "", "", "", "", "OLD", "Old org"}).status);
        WindowRig rig;
        auto fetched = fetchProfile("ivan", password);
        QPointer<AccountDialog> d = new AccountDialog(*rig.w, "ivan", password, fetched.profile);
        d->show();
        int updates = svc->requests("POST", "/auth/profile/update");
        type(d->firstNameEdit, " Ivan ");
        type(d->orgCodeEdit, "");  // none is allowed
        QTest::mouseClick(d->saveButton, Qt::LeftButton);
        QVERIFY(d->saving());
        QVERIFY(!d->saveButton->isEnabled());
        // Two more attempts while the update runs, by mouse and by Enter; the request count below
        // shows that neither sent anything.
        QTest::mouseClick(d->saveButton, Qt::LeftButton);
        QTest::keyClick(d->firstNameEdit, Qt::Key_Return);
        QTRY_COMPARE(d->result(), int(QDialog::Accepted));
        QCOMPARE(rig.log.count("account updated for ivan"), 1);

        auto now = fetchProfile("ivan", password);  // one more round trip before counting
        // The spaces survive, so names are stored as typed. The next two lines show that clearing
        // the org code leaves the org name alone.
        QCOMPARE(now.profile.FirstName, " Ivan ");
        QCOMPARE(now.profile.PreferredOrgCode, "");
        QCOMPARE(now.profile.PreferredOrgName, "Old org");
        QTRY_COMPARE(svc->requests("POST", "/auth/profile/update"), updates + 1);
        QCOMPARE(rig.log.count("account updated for ivan"), 1);

        // Closed while an update runs: the update still lands and is logged.
        delete d;
        d = new AccountDialog(*rig.w, "ivan", password, now.profile);
        d->show();
        type(d->lastNameEdit, "Late");
        QTest::mouseClick(d->saveButton, Qt::LeftButton);
        QTest::mouseClick(d->closeButton, Qt::LeftButton);
        delete d;
        // The log is not cleared in this test, so the first save accounts for one line and the
        // save behind the closed dialog for the second.
        QTRY_COMPARE(rig.log.count("account updated for ivan"), 2);
        QCOMPARE(fetchProfile("ivan", password).profile.LastName, "Late");
    }
};

// LoginTest uses Q_OBJECT inside a .cpp file, so its moc output has to be included here, after the
// class is complete.
ZOLT_QTEST_MAIN(LoginTest)
#include "login_test.moc"
