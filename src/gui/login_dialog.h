#pragma once
// The sign-in dialog: sign in, create an account, ask for a password reset code and set a new
// password with it. Each service call runs on a background task of the main window and comes
// back through the main window's queue, so a call that finishes after the dialog has closed
// still completes the sign-in; the dialog itself is reached through a QPointer.

#include <QDialog>
#include <QPointer>

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "core/error.h"

class QLabel;
class QLineEdit;
class QPushButton;
class QWidget;

namespace zolt {

class MainWindow;
struct WindowState;

class LoginDialog : public QDialog {
    Q_OBJECT

  public:
    enum Mode { signInMode = 0, createMode = 1, askCodeMode = 2, newPasswordMode = 3 };

    // `welcomeLabel` and `onSignedIn` may be none.
    LoginDialog(MainWindow& owner, QLabel* welcomeLabel, std::function<void()> onSignedIn);

    int mode() const { return mode_; }
    bool busy() const { return busy_.load(); }

    QLineEdit* userEdit = nullptr;
    QWidget* passwordRow = nullptr;
    QLineEdit* passwordEdit = nullptr;
    QWidget* accountGroup = nullptr;
    QLineEdit* firstNameEdit = nullptr;
    QLineEdit* lastNameEdit = nullptr;
    QLineEdit* emailEdit = nullptr;
    QLineEdit* mobileEdit = nullptr;
    QWidget* resetGroup = nullptr;
    QLineEdit* codeEdit = nullptr;
    QLineEdit* newPasswordEdit = nullptr;
    QLineEdit* confirmEdit = nullptr;
    QLabel* statusLabel = nullptr;
    QPushButton* loginButton = nullptr;
    QPushButton* secondButton = nullptr;
    QPushButton* thirdButton = nullptr;
    QPushButton* closeButton = nullptr;

  private:
    void applyMode();
    void setBusy(bool on);
    void loginClicked();
    void secondClicked();
    void thirdClicked();
    // Runs `call` on a background task; its (account name, error) goes to the finish step
    // together with `password`.
    void signInWith(std::function<Result<std::string>()> call, std::string password);
    void askForCode(std::string username);

    // Both run on the UI thread from the main window's queue; `dialog` may be gone.
    static void finish(QPointer<LoginDialog> dialog, const std::shared_ptr<WindowState>& st,
                       QPointer<QLabel> welcome, const std::function<void()>& onSignedIn,
                       const Result<std::string>& name, const std::string& password);
    static void codeReply(QPointer<LoginDialog> dialog, const Result<std::string>& message);

    MainWindow& owner_;
    QPointer<QLabel> welcome_;
    std::function<void()> onSignedIn_;
    int mode_ = signInMode;
    std::atomic<bool> busy_{false};
};

// Opens the sign-in dialog on `owner` and returns when it has closed. UI thread.
void showLogin(MainWindow& owner, QLabel* welcomeLabel, std::function<void()> onSignedIn);

}  // namespace zolt
