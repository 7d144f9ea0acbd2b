#pragma once
// The upload dialog: the user picks a panel zip, which is sent to the catalog for review in
// parts while a small progress dialog counts them. The outcome goes to the log.

#include <QDialog>
#include <QPointer>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "panels/catalog_window.h"

class QLabel;
class QProgressBar;

namespace zolt {

struct uploadArgs {
    std::string username;
    std::string password;
    taskRunner runTask = runDetached;
    // Asks for the zip: (title, filter "Description|pattern") -> (absolute path, chosen).
    // Unset, the system's open-file dialog asks.
    std::function<std::pair<std::string, bool>(const QString& title, const QString& filter)>
        chooseFile;
    // Called with the progress dialog once it is built, before its loop runs (tests).
    std::function<void(QDialog&)> onShown;
};

// A failed upload in a message box on `owner` (which must exist), beside its log line; the
// box does not wait to be closed. UI thread.
void showUploadFailure(QWidget* owner, const std::string& fileName, const std::string& why);

// Runs the whole interaction on the UI thread; returns when the progress dialog has closed,
// or at once when no file was chosen.
void uploadPanel(QWidget* owner, uploadArgs args);

class UploadProgressDialog : public QDialog {
    Q_OBJECT

  public:
    struct shared {
        std::atomic<bool> closed{false};
        std::mutex mu;
        QDialog* dialog = nullptr;
        QPointer<QWidget> owner;  // told of a failed upload; used on the UI thread only
        void post(std::function<void()> fn);
    };

    UploadProgressDialog(QWidget* owner, const std::string& fileName);
    ~UploadProgressDialog() override;

    // One progress step on the UI thread.
    void progress(std::int64_t done, std::int64_t total);

    const std::shared_ptr<shared>& state() const { return st_; }
    QProgressBar* bar() const { return bar_; }
    QLabel* statusLabel() const { return status_; }

  private:
    std::shared_ptr<shared> st_;
    QProgressBar* bar_ = nullptr;
    QLabel* status_ = nullptr;
};

}  // namespace zolt
