/*
 * Runs one dialog through four forms, sign in, create account, ask for a reset code and set a new
 * password, by switching mode_ and letting applyMode redraw from a table. The button handlers read
 * the fields on the UI thread, mark the dialog busy and pass copies to a background task of the
 * main window. The reply returns through the window's queue to finish or codeReply, static
 * functions that test a QPointer before touching the dialog, since it may have closed meanwhile.
 * finish stores the name and password in the shared settings, saves them, and then announces the
 * sign-in.
 */
#include "gui/login_dialog.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include <exception>

#include "auth/auth.h"
#include "core/log.h"
#include "core/strings.h"
#include "gui/dialog_rows.h"
#include "gui/fonts.h"
#include "gui/main_window.h"
#include "settings/settings.h"

namespace zolt {

namespace {

constexpr int labelWidth = 100;
constexpr int fieldWidth = 240;

// One row per Mode. The three flags say which buttons show; a hidden button still gets its text,
// so that text has no visible effect.
struct modeLook {
    const char* title;
    int width, height;
    bool login, second, third;
    const char* secondText;
    const char* thirdText;
    int defaultButton;  // 0 "Login", 1 the second button, 2 the third button
};

// Indexed by mode_, so the rows must stay in the order of the Mode enum. Row 2 (askCodeMode) shows
// just the third button, reads "Send code" and gives it Enter; a default button must be one its
// row shows.
constexpr modeLook modes[] = {
    {"Login", 400, 210, true, true, true, "Create", "Reset", 0},
    {"Create account", 400, 400, false, true, false, "Save", "Reset", 1},
    {"Reset password", 400, 200, false, false, true, "Create", "Send code", 2},
    {"Reset password", 400, 300, false, false, true, "Create", "Save", 2},
};

// Starts hidden and takes no room in the dialog's layout until applyMode shows it for the mode
// that needs it.
QWidget* group(QWidget* parent) {
    auto* g = new QWidget(parent);
    auto* l = new QVBoxLayout(g);
    l->setContentsMargins(0, 0, 0, 0);
    l->setSpacing(8);
    g->hide();
    return g;
}

}  // namespace

// Builds the widgets of the four forms once; changing mode later shows and hides them, so text
// already typed survives the switch.
LoginDialog::LoginDialog(MainWindow& owner, QLabel* welcomeLabel, std::function<void()> onSignedIn)
    : QDialog(&owner), owner_(owner), welcome_(welcomeLabel), onSignedIn_(std::move(onSignedIn)) {
    userSettings saved = owner.state()->settingsCopy();
    setFont(uiFont(10));  // the main window's, which a separate window does not inherit

    auto* main = new QVBoxLayout(this);
    main->setContentsMargins(16, 14, 16, 14);
    main->setSpacing(8);

    userEdit = addFieldRow(this, "User name", labelWidth, fieldWidth, qstr(saved.Username));
    passwordEdit =
        addFieldRow(this, "Password", labelWidth, fieldWidth, qstr(saved.Password), true);
    // applyMode hides this parent widget rather than the edit itself.
    passwordRow = passwordEdit->parentWidget();

    accountGroup = group(this);
    firstNameEdit = addFieldRow(accountGroup, "First name", labelWidth, fieldWidth);
    lastNameEdit = addFieldRow(accountGroup, "Last name", labelWidth, fieldWidth);
    emailEdit = addFieldRow(accountGroup, "Email", labelWidth, fieldWidth);
    mobileEdit = addFieldRow(accountGroup, "Mobile", labelWidth, fieldWidth);
    main->addWidget(accountGroup);

    resetGroup = group(this);
    codeEdit = addFieldRow(resetGroup, "Code", labelWidth, fieldWidth);
    newPasswordEdit = addFieldRow(resetGroup, "New password", labelWidth, fieldWidth, {}, true);
    confirmEdit = addFieldRow(resetGroup, "Confirm", labelWidth, fieldWidth, {}, true);
    main->addWidget(resetGroup);

    statusLabel = new QLabel(this);
    // Messages from the account service land here, and plain text keeps markup in them from being
    // interpreted.
    statusLabel->setTextFormat(Qt::PlainText);
    statusLabel->setWordWrap(true);
    statusLabel->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    setTextColour(statusLabel, errorColour);
    // The status takes the room the fixed size leaves, so the buttons stay at the bottom.
    main->addWidget(statusLabel, 1);

    auto* buttons = new QWidget(this);
    auto* bl = new QHBoxLayout(buttons);
    bl->setContentsMargins(0, 0, 0, 0);
    loginButton = new QPushButton("Login", buttons);
    secondButton = new QPushButton("Create", buttons);
    thirdButton = new QPushButton("Reset", buttons);
    closeButton = new QPushButton("Close", buttons);
    bl->addWidget(loginButton);
    bl->addWidget(secondButton);
    bl->addWidget(thirdButton);
    bl->addStretch(1);
    bl->addWidget(closeButton);
    main->addWidget(buttons);
    // Enter goes to the button the mode names, wherever the focus is.
    for (QPushButton* b : {loginButton, secondButton, thirdButton, closeButton})
        b->setAutoDefault(false);

    connect(loginButton, &QPushButton::clicked, this, [this] { loginClicked(); });
    connect(secondButton, &QPushButton::clicked, this, [this] { secondClicked(); });
    connect(thirdButton, &QPushButton::clicked, this, [this] { thirdClicked(); });
    // Close stays usable during a call. The task goes on without the dialog, and its reply finds
    // the QPointer null.
    connect(closeButton, &QPushButton::clicked, this, &QDialog::reject);

    // Must come last: it touches both groups, the password row and the three action buttons.
    applyMode();
}

// Makes the widgets match mode_, which must be 0 to 3 because it indexes the table unchecked. Call
// it after each change of mode_.
void LoginDialog::applyMode() {
    const modeLook& m = modes[mode_];
    setWindowTitle(m.title);
    setFixedSize(m.width, m.height);
    passwordRow->setVisible(mode_ == signInMode || mode_ == createMode);
    accountGroup->setVisible(mode_ == createMode);
    resetGroup->setVisible(mode_ == newPasswordMode);
    loginButton->setVisible(m.login);
    secondButton->setVisible(m.second);
    secondButton->setText(m.secondText);
    thirdButton->setVisible(m.third);
    thirdButton->setText(m.thirdText);
    // This order gives defaultButton its meaning: 0, 1 and 2 are positions in this array.
    QPushButton* buttons[] = {loginButton, secondButton, thirdButton};
    for (int i = 0; i < 3; ++i)
        buttons[i]->setDefault(i == m.defaultButton);
}

// Turning busy off leaves the waiting text in place, so the reply handlers write their own message
// or close the dialog.
void LoginDialog::setBusy(bool on) {
    busy_ = on;
    for (QPushButton* b : {loginButton, secondButton, thirdButton})
        b->setEnabled(!on);
    if (on)
        statusLabel->setText("Contacting the account service...");
}

void LoginDialog::loginClicked() {
    if (busy_.load())
        return;
    // Widgets belong to the UI thread, so the text is copied out before the task starts. The
    // password goes along twice: once for the call, once for finish to save.
    std::string user = text(userEdit), password = text(passwordEdit);
    signInWith([user, password] { return signIn(user, password); }, password);
}

void LoginDialog::secondClicked() {
    if (busy_.load())
        return;
    // In sign-in mode the button just opens the account form; the same button, now "Save", submits
    // it on the next click.
    if (mode_ == signInMode) {
        mode_ = createMode;
        applyMode();
        statusLabel->setText("Fill in the account fields, then click Save.");
        return;
    }
    if (mode_ != createMode)
        return;
    std::string user = text(userEdit), password = text(passwordEdit);
    std::string first = text(firstNameEdit), last = text(lastNameEdit);
    std::string email = text(emailEdit), mobile = text(mobileEdit);
    // The lambda copies the strings and never uses the dialog, so it can outlive it.
    signInWith([=] { return registerAccount(user, password, first, last, email, mobile); },
               password);
}

void LoginDialog::thirdClicked() {
    if (busy_.load())
        return;
    // The reset path takes three clicks: "Reset" opens the request form, "Send code" asks for the
    // code, and after codeReply has switched the mode, "Save" sends the new password.
    if (mode_ == signInMode) {
        mode_ = askCodeMode;
        applyMode();
        statusLabel->setText("Enter your user name or email, then click Send code.");
        return;
    }
    std::string user(trimUnicodeSpace(text(userEdit)));
    if (mode_ == askCodeMode) {
        if (user.empty()) {
            statusLabel->setText("Enter a user name or email.");
            return;
        }
        askForCode(user);
        return;
    }
    if (mode_ != newPasswordMode)
        return;
    // A code pasted with spaces around it still works, while the new password is passed on exactly
    // as typed.
    std::string code(trimUnicodeSpace(text(codeEdit)));
    std::string password = text(newPasswordEdit);
    if (code.empty()) {
        statusLabel->setText("Enter the reset code.");
        return;
    }
    if (password != text(confirmEdit)) {
        statusLabel->setText("Those passwords do not match.");
        return;
    }
    signInWith([=] { return resetPassword(user, code, password); }, password);
}

void LoginDialog::signInWith(std::function<Result<std::string>()> call, std::string password) {
    setBusy(true);
    auto st = owner_.state();
    // The task carries copies and guarded pointers in place of `this`, because the members it
    // needs may be destroyed before the call returns.
    QPointer<LoginDialog> self(this);
    owner_.runTask([st, self, welcome = welcome_, onSignedIn = onSignedIn_, call = std::move(call),
                    password = std::move(password)] {
        Result<std::string> name = call();
        // The main window's queue, not the dialog's: it outlives a dialog closed meanwhile.
        st->postToUI([st, self, welcome, onSignedIn, name = std::move(name), password] {
            finish(self, st, welcome, onSignedIn, name, password);
        });
    });
}

void LoginDialog::askForCode(std::string username) {
    setBusy(true);
    auto st = owner_.state();
    QPointer<LoginDialog> self(this);
    owner_.runTask([st, self, username = std::move(username)] {
        Result<std::string> message = requestPasswordReset(username);
        // The reply concerns the dialog alone, so unlike a sign-in it has no effect once the
        // dialog is gone.
        st->postToUI([self, message = std::move(message)] { codeReply(self, message); });
    });
}

void LoginDialog::codeReply(QPointer<LoginDialog> dialog, const Result<std::string>& message) {
    try {
        if (!dialog)
            return;
        dialog->setBusy(false);
        // On failure the mode stays askCodeMode with the buttons enabled again, so the user can
        // retry.
        if (!message) {
            dialog->statusLabel->setText(qstr(message.error().message));
            return;
        }
        dialog->mode_ = newPasswordMode;
        dialog->applyMode();
        dialog->statusLabel->setText(qstr(*message));
    } catch (...) {
    }
}

void LoginDialog::finish(QPointer<LoginDialog> dialog, const std::shared_ptr<WindowState>& st,
                         QPointer<QLabel> welcome, const std::function<void()>& onSignedIn,
                         const Result<std::string>& name, const std::string& password) {
    try {
        if (dialog)
            dialog->setBusy(false);
        if (!name) {
            if (dialog)
                dialog->statusLabel->setText(qstr(name.error().message));
            return;
        }
        userSettings copy;
        {
            // The lock covers just the update and the copy; the save below works from the copy, so
            // other users of the settings do not wait for it.
            std::lock_guard lock(st->settingsMu);
            st->settings.Username = *name;
            st->settings.Password = password;
            copy = st->settings;
        }
        // A failed save ends here, before the welcome text, onSignedIn and accept.
        if (auto saved = saveSettings(std::move(copy), st->place); !saved) {
            if (dialog)
                dialog->statusLabel->setText(qstr(saved.error().message));
            else
                logf("login: {}", saved.error().message);  // nobody is left to show it
            return;
        }
        if (welcome)
            welcome->setText(qstr("welcome " + *name));
        logf("signed in as {}", *name);
        if (onSignedIn)
            onSignedIn();
        // Tested again because onSignedIn has run in between.
        if (dialog)
            dialog->accept();
    } catch (...) {
    }
}

void showLogin(MainWindow& owner, QLabel* welcomeLabel, std::function<void()> onSignedIn) {
    QPointer<LoginDialog> dialog;
    try {
        dialog = new LoginDialog(owner, welcomeLabel, std::move(onSignedIn));
    } catch (const std::exception& e) {
        logf("login: {}", e.what());
        return;
    }
    // exec runs a nested event loop, which is what delivers the queued replies while this function
    // waits.
    dialog->exec();
    delete dialog.data();  // already gone if the main window went first
}

}  // namespace zolt
