#pragma once
// The account dialog: the signed-in user's profile as the account service keeps it, editable
// except for the user name. The profile is fetched before the dialog opens; "Save" sends it
// back and closes the dialog once the service has taken it. Both calls run on background
// tasks of the main window and come back through its queue.

#include <QDialog>
#include <QPointer>

#include <atomic>
#include <string>

#include "auth/auth.h"

class QLabel;
class QLineEdit;
class QPushButton;

namespace zolt {

class MainWindow;

class AccountDialog : public QDialog {
    Q_OBJECT

  public:
    AccountDialog(MainWindow& owner, std::string username, std::string password,
                  const accountProfile& profile);

    bool saving() const { return saving_.load(); }

    QLabel* userLabel = nullptr;
    QLineEdit* firstNameEdit = nullptr;
    QLineEdit* lastNameEdit = nullptr;
    QLineEdit* emailEdit = nullptr;
    QLineEdit* phoneEdit = nullptr;
    QLineEdit* orgCodeEdit = nullptr;
    QLineEdit* orgNameEdit = nullptr;
    QLabel* statusLabel = nullptr;
    QPushButton* saveButton = nullptr;
    QPushButton* closeButton = nullptr;

  private:
    void saveClicked();
    // UI thread, from the main window's queue; `dialog` may be gone.
    static void saved(QPointer<AccountDialog> dialog, const profileOutcome& outcome);

    MainWindow& owner_;
    std::string username_;
    std::string password_;
    std::atomic<bool> saving_{false};
};

// Fetches the profile on a background task, then opens the dialog on the UI thread; returns
// at once. A failed fetch is only logged.
void showAccount(MainWindow& owner, std::string username, std::string password);

// Opens the dialog with `profile` and returns when it has closed. UI thread.
void showAccountDialog(MainWindow& owner, const std::string& username, const std::string& password,
                       const accountProfile& profile);

// Logs "account: TEXT" and, when `status` exists, shows TEXT in it in dark red.
void showAccountError(QLabel* status, const std::string& text);

}  // namespace zolt
