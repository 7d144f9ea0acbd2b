#include "panels/upload_dialog.h"
#include "panels/queued_call.h"

#include <QApplication>
#include <QFileDialog>
#include <QFileInfo>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QVBoxLayout>

#include <exception>
#include <filesystem>

#include "core/log.h"
#include "core/quote.h"
#include "panels/panel_fonts.h"
#include "panels/upload.h"

namespace zolt {

namespace {

QString qs(std::string_view s) {
    return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}

// Qt wants just the description with its pattern in brackets, so "Zip files (*.zip)|*.zip" is cut
// to "Zip files (*.zip)". A cancelled dialog gives an empty string and false.
std::pair<std::string, bool> systemChooser(QWidget* owner, const QString& title,
                                           const QString& filter) {
    QStringList parts = filter.split('|');
    QString qtFilter = parts.size() >= 2 ? parts[0] : filter;
    QString chosen = QFileDialog::getOpenFileName(owner, title, QString(), qtFilter);
    if (chosen.isEmpty())
        return {"", false};
    QString abs = QFileInfo(chosen).absoluteFilePath();
    return {(abs.isEmpty() ? chosen : abs).toStdString(), true};
}

}  // namespace

void UploadProgressDialog::shared::post(std::function<void()> fn) {
    // The lock is held through the queueing, so the destructor, which takes the same lock, cannot
    // finish destroying the dialog between the check and the call.
    std::lock_guard lock(mu);
    if (!dialog)
        return;
    queueGuarded(dialog, std::move(fn));
}

UploadProgressDialog::UploadProgressDialog(QWidget* owner, const std::string& fileName)
    : QDialog(owner), st_(std::make_shared<shared>()) {
    setObjectName("uploadProgress");
    setWindowTitle("Uploading panel");
    auto* box = new QVBoxLayout(this);
    box->setContentsMargins(16, 14, 16, 14);
    box->setSpacing(10);
    auto* name = new QLabel(qs(fileName), this);
    name->setTextFormat(Qt::PlainText);
    name->setFont(panelFont(11));
    box->addWidget(name);
    bar_ = new QProgressBar(this);
    bar_->setMinimumSize(380, 22);
    bar_->setRange(0, 1);
    bar_->setValue(0);
    box->addWidget(bar_);
    status_ = new QLabel("Starting upload...", this);
    box->addWidget(status_);
    setMinimumSize(420, 130);
    // Fixed: as large as its contents need, never smaller than the minimum.
    QSize s = sizeHint().expandedTo(minimumSize());
    setFixedSize(s);
    std::lock_guard lock(st_->mu);
    st_->dialog = this;
}

UploadProgressDialog::~UploadProgressDialog() {
    st_->closed = true;
    std::lock_guard lock(st_->mu);
    st_->dialog = nullptr;
}

void UploadProgressDialog::progress(std::int64_t done, std::int64_t total) {
    // A total of 0 is refused because setRange(0, 0) would turn the bar into a busy indicator.
    if (st_->closed.load() || !bar_ || !status_ || total <= 0)
        return;
    // The bar counts in int; a count past its range is shown at its end.
    int t = static_cast<int>(std::min<std::int64_t>(total, INT32_MAX));
    int d = static_cast<int>(std::min<std::int64_t>(std::max<std::int64_t>(done, 0), t));
    bar_->setRange(0, t);
    bar_->setValue(d);
    status_->setText(d > 0 ? QString("Part %1 of %2").arg(d).arg(t)
                           : QStringLiteral("Starting upload..."));
}

void showUploadFailure(QWidget* owner, const std::string& fileName, const std::string& why) {
    auto* box = new QMessageBox(QMessageBox::Warning, "Upload failed",
                                QString::fromStdString(fileName + " was not uploaded:\n\n" + why),
                                QMessageBox::Ok, owner);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setTextFormat(Qt::PlainText);
    box->open();  // returns at once
}

void uploadPanel(QWidget* owner, uploadArgs args) {
    auto [path, chosen] = args.chooseFile
                              ? args.chooseFile("Upload a panel", "Zip files (*.zip)|*.zip")
                              : systemChooser(owner, "Upload a panel", "Zip files (*.zip)|*.zip");
    if (!chosen)
        return;
    logf("uploading {}", escapeText(path));
    std::string fileName = std::filesystem::path(path).filename().string();

    std::unique_ptr<UploadProgressDialog> d;
    try {
        d = std::make_unique<UploadProgressDialog>(owner, fileName);
    } catch (const std::exception& e) {
        logf("upload: {}", e.what());
        return;
    }
    auto st = d->state();
    st->owner = owner;
    UploadProgressDialog* dlg = d.get();
    args.runTask([st, dlg, path, fileName, user = args.username, password = args.password] {
        auto onProgress = [st, dlg](std::int64_t done, std::int64_t total) {
            // The dialog is valid whenever a call queued on it runs.
            st->post([dlg, done, total] { dlg->progress(done, total); });
        };
        auto id = uploadPanelZip(path, user, password, onProgress);
        st->post([st, dlg] {
            if (!st->closed.load())
                dlg->accept();
        });
        if (!id) {
            logf("upload: {}", escapeText(id.error().message));
            // Told in a box on the owner also when the progress dialog was closed early: queued
            // on the application, which outlives the owner.
            QMetaObject::invokeMethod(
                qApp,
                [owner = st->owner, fileName, why = id.error().message] {
                    if (owner)
                        showUploadFailure(owner, fileName, why);
                },
                Qt::QueuedConnection);
        } else
            logf("uploaded {} for review, file id {}", escapeText(fileName), escapeText(*id));
    });
    if (args.onShown)
        args.onShown(*d);
    d->exec();
    st->closed = true;
}

}  // namespace zolt
