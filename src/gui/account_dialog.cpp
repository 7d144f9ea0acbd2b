/*
 * Shows the signed-in user's profile in a modal dialog and sends the edits back. showAccount
 * fetches the profile in a background task and posts the result to the UI queue, where
 * showAccountDialog builds the dialog and runs it until it closes. Save takes the same route:
 * saveClicked reads the fields, a task calls updateProfile, and saved runs back on the UI side.
 * Widgets are touched only on that side, and the dialog is reached through a QPointer because it
 * may be gone before the answer arrives.
 */
#include "gui/account_dialog.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>
#include <QValidator>

#include <exception>

#include "core/log.h"
#include "core/strings.h"
#include "gui/dialog_rows.h"
#include "gui/fonts.h"
#include "gui/main_window.h"

namespace zolt {

namespace {

// Shared by the hand-built rows and those of addFieldRow, so that the fields line up in one
// column.
constexpr int labelWidth = 160;
constexpr int fieldWidth = 240;
constexpr const char* statusHint = "User name cannot be changed. Org code is 3 characters.";

// Turns letters to upper case as they are typed or pasted.
class upperCase : public QValidator {
  public:
    using QValidator::QValidator;
    // Rewrites the input in place and accepts whatever it gets; the length of the code is checked
    // in saveClicked.
    State validate(QString& input, int&) const override {
        input = input.toUpper();
        return Acceptable;
    }
};

// Counts UTF-8 code points by skipping continuation bytes (10xxxxxx). "ÄBC" is four bytes, C3 84
// 42 43; 84 is skipped, which leaves 3, where size() would refuse a valid code.
std::size_t characters(std::string_view s) {
    std::size_t n = 0;
    for (unsigned char c : s)
        if ((c & 0xC0) != 0x80)
            ++n;
    return n;
}

}  // namespace

// Keeps the name and password because each save passes them to updateProfile again.
AccountDialog::AccountDialog(MainWindow& owner, std::string username, std::string password,
                             const accountProfile& profile)
    : QDialog(&owner),
      owner_(owner),
      username_(std::move(username)),
      password_(std::move(password)) {
    setWindowTitle("Account");
    setFont(uiFont(10));  // the main window's, which a separate window does not inherit
    auto* main = new QVBoxLayout(this);
    main->setContentsMargins(16, 14, 16, 14);
    main->setSpacing(8);

    auto* userRow = new QWidget(this);
    auto* ul = new QHBoxLayout(userRow);
    ul->setContentsMargins(0, 0, 0, 0);
    auto* userTitle = new QLabel("User name", userRow);
    userTitle->setMinimumWidth(labelWidth);
    ul->addWidget(userTitle);
    // The name the window signed in with, not the profile's spelling of it.
    userLabel = new QLabel(qstr(username_), userRow);
    // QLabel otherwise guesses the format, and a name that looks like markup would be rendered
    // instead of shown.
    userLabel->setTextFormat(Qt::PlainText);
    userLabel->setFont(uiFont(10, true));
    ul->addWidget(userLabel, 1);
    main->addWidget(userRow);

    firstNameEdit =
        addFieldRow(this, "First name", labelWidth, fieldWidth, qstr(profile.FirstName));
    lastNameEdit = addFieldRow(this, "Last name", labelWidth, fieldWidth, qstr(profile.LastName));
    emailEdit = addFieldRow(this, "Email", labelWidth, fieldWidth, qstr(profile.Email));
    phoneEdit = addFieldRow(this, "Phone", labelWidth, fieldWidth, qstr(profile.Mobile));

    auto* orgRow = new QWidget(this);
    auto* ol = new QHBoxLayout(orgRow);
    ol->setContentsMargins(0, 0, 0, 0);
    ol->setSpacing(8);
    auto* codeTitle = new QLabel("Org code", orgRow);
    codeTitle->setMinimumWidth(labelWidth);
    ol->addWidget(codeTitle);
    orgCodeEdit = new QLineEdit(orgRow);
    // Keeps a fourth character out, but one or two can still be entered; saveClicked catches
    // those.
    orgCodeEdit->setMaxLength(3);
    // The edit is the validator's parent and deletes it.
    orgCodeEdit->setValidator(new upperCase(orgCodeEdit));
    orgCodeEdit->setAlignment(Qt::AlignCenter);
    orgCodeEdit->setMinimumWidth(52);
    orgCodeEdit->setMaximumWidth(56);
    orgCodeEdit->setText(qstr(profile.PreferredOrgCode));
    codeTitle->setBuddy(orgCodeEdit);
    ol->addWidget(orgCodeEdit);
    auto* nameTitle = new QLabel("Name", orgRow);
    ol->addWidget(nameTitle);
    orgNameEdit = new QLineEdit(qstr(profile.PreferredOrgName), orgRow);
    orgNameEdit->setMinimumWidth(160);
    nameTitle->setBuddy(orgNameEdit);
    ol->addWidget(orgNameEdit, 1);
    main->addWidget(orgRow);

    statusLabel = new QLabel(statusHint, this);
    statusLabel->setTextFormat(Qt::PlainText);
    statusLabel->setWordWrap(true);
    statusLabel->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    setTextColour(statusLabel, hintColour);
    main->addWidget(statusLabel, 1);

    auto* buttons = new QWidget(this);
    auto* bl = new QHBoxLayout(buttons);
    bl->setContentsMargins(0, 0, 0, 0);
    saveButton = new QPushButton("Save", buttons);
    closeButton = new QPushButton("Close", buttons);
    bl->addWidget(saveButton);
    bl->addStretch(1);
    bl->addWidget(closeButton);
    main->addWidget(buttons);
    // Buttons in a QDialog are auto-default unless told otherwise, and a focused one would take
    // over Enter. With both turned off, Enter stays with Save.
    saveButton->setAutoDefault(false);
    closeButton->setAutoDefault(false);
    saveButton->setDefault(true);

    connect(saveButton, &QPushButton::clicked, this, [this] { saveClicked(); });
    connect(closeButton, &QPushButton::clicked, this, &QDialog::reject);

    setFixedSize(520, 300);
}

void AccountDialog::saveClicked() {
    // Set from the start of a save until it fails; after a success the dialog closes, so the flag
    // is not cleared there.
    if (saving_.load())
        return;
    std::string code(trimUnicodeSpace(text(orgCodeEdit)));
    // An empty code is allowed and is sent as empty. The check comes before saving_ is set, so a
    // refused code leaves the button usable for another try.
    if (!code.empty() && characters(code) != 3) {
        showAccountError(statusLabel, "Org code must be 3 characters.");
        return;
    }
    accountProfile p;
    p.FirstName = text(firstNameEdit);
    p.LastName = text(lastNameEdit);
    p.Email = text(emailEdit);
    p.Mobile = text(phoneEdit);
    p.PreferredOrgCode = code;
    p.PreferredOrgName = text(orgNameEdit);

    saving_ = true;
    saveButton->setEnabled(false);
    setTextColour(statusLabel, hintColour);
    statusLabel->setText("Saving...");

    auto st = owner_.state();
    QPointer<AccountDialog> self(this);
    // The task gets copies of the name, password and fields, so it needs nothing from the dialog,
    // which the user may close while the update runs.
    owner_.runTask([st, self, user = username_, password = password_, p] {
        profileOutcome outcome = updateProfile(user, password, p);
        // The main window's queue: an update taken after "Close" is still logged.
        st->postToUI([self, outcome = std::move(outcome)] { saved(self, outcome); });
    });
}

// The pointer is null once the dialog has been deleted; the outcome is then only logged.
// Exceptions stop here because this is called from Qt's event loop, which does not support them
// passing through.
void AccountDialog::saved(QPointer<AccountDialog> dialog, const profileOutcome& outcome) {
    try {
        if (!outcome.status) {
            if (dialog) {
                // Reopens the form with the typed values still in place, so the user can correct
                // them and save again.
                dialog->saving_ = false;
                dialog->saveButton->setEnabled(true);
            }
            showAccountError(dialog ? dialog->statusLabel : nullptr,
                             outcome.status.error().message);
            return;
        }
        logf("account updated for {}", outcome.profile.Username);
        if (dialog)
            dialog->accept();
    } catch (const std::exception& e) {
        logf("account: {}", e.what());
    } catch (...) {
    }
}

// Logs before looking at status, so the message is kept even when there is no label left to show
// it.
void showAccountError(QLabel* status, const std::string& text) {
    logf("account: {}", text);
    if (!status)
        return;
    setTextColour(status, errorColour);
    status->setText(qstr(text));
}

void showAccount(MainWindow& owner, std::string username, std::string password) {
    // One fetch at a time: clicks while it runs would each open a dialog after it.
    if (owner.accountBusy())
        return;
    owner.setAccountBusy(true);
    auto st = owner.state();
    MainWindow* win = &owner;
    owner.runTask([st, win, username = std::move(username), password = std::move(password)] {
        profileOutcome fetched = fetchProfile(username, password);
        // Posted calls run only while the window lives, so `win` is valid when this runs.
        st->postToUI([win, username, password, fetched = std::move(fetched)] {
            // Cleared before the outcome is examined, so a failed fetch does not block the next
            // click, and before the dialog opens, since that call returns only when the dialog
            // closes.
            win->setAccountBusy(false);
            if (!fetched.status) {
                logf("account: {}", fetched.status.error().message);
                return;
            }
            showAccountDialog(*win, username, password, fetched.profile);
        });
    });
}

void showAccountDialog(MainWindow& owner, const std::string& username, const std::string& password,
                       const accountProfile& profile) {
    // exec() runs a nested event loop in which the owner could be destroyed and take its child
    // dialog along. The QPointer is then null and the delete below does nothing, where a raw
    // pointer would be deleted twice.
    QPointer<AccountDialog> dialog;
    try {
        dialog = new AccountDialog(owner, username, password, profile);
    } catch (const std::exception& e) {
        logf("account: {}", e.what());
        return;
    }
    dialog->exec();
    delete dialog.data();
}

}  // namespace zolt
