#include "gui/main_window.h"

#include <QApplication>
#include <QCloseEvent>
#include <QEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include <cstdio>
#include <exception>

#include "agent/runtime.h"
#include "auth/http.h"
#include "core/log.h"
#include "core/strings.h"
#include "gui/account_dialog.h"
#include "gui/fonts.h"
#include "gui/icons.h"
#include "gui/log_box.h"
#include "gui/login_dialog.h"
#include "gui/qr_dialog.h"
#include "gui/tablets_dialog.h"
#include "gui/window_place.h"
#include "link/link.h"

namespace zolt {

// Queues fn for a later turn of the window's loop, even when called on the UI thread, and drops it
// silently once the window is closing.
void WindowState::postToUI(std::function<void()> fn) {
    if (!alive.load())
        return;
    // Held until the event is queued: the destructor clears `win` under the same lock, so the
    // window cannot go away between the test and the post.
    std::lock_guard lock(winMu);
    if (!win)
        return;
    // The event dies with the window, so `this` (owned by the window) is valid when it runs.
    QMetaObject::invokeMethod(
        win,
        [this, fn = std::move(fn)] {
            // Checked a second time because finish may have run while the call sat in the queue.
            if (!alive.load())
                return;
            try {
                fn();
            } catch (...) {
                // A posted call never takes the window down.
            }
        },
        Qt::QueuedConnection);
}

// Returns a copy so that callers can read several fields that belong together without holding the
// lock.
userSettings WindowState::settingsCopy() {
    std::lock_guard lock(settingsMu);
    return settings;
}

namespace {

QHBoxLayout* row(QWidget* container, int spacing = 6) {
    auto* l = new QHBoxLayout(container);
    l->setContentsMargins(0, 0, 0, 0);
    l->setSpacing(spacing);
    return l;
}

QLabel* label(const QString& text, const QFont& font, QWidget* parent) {
    auto* l = new QLabel(text, parent);
    l->setFont(font);
    return l;
}

// Passes the length explicitly, since a string_view need not end in a zero byte.
QString qs(std::string_view s) {
    return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}

// Asks for an existing file. The flag is false when the user cancels; otherwise the path comes
// back absolute and in UTF-8.
std::pair<std::string, bool> fileDialogChoice(QWidget* owner, const QString& title,
                                              const QString& filter, const std::string& current) {
    // "Description|pattern" pairs become Qt's "Description (pattern)" list.
    QStringList parts = filter.split('|');
    QStringList qtFilters;
    // Steps through the parts in pairs: "Zip|*.zip|All|*" becomes "Zip (*.zip);;All (*)". A
    // description that already has a parenthesis, such as "Zip (*.zip)", is used alone, and an
    // unpaired last part is ignored.
    for (int i = 0; i + 1 < parts.size(); i += 2) {
        QString desc = parts[i];
        qtFilters << (desc.contains('(') ? desc : desc + " (" + parts[i + 1] + ")");
    }
    QString start = qs(current);
    QString chosen = QFileDialog::getOpenFileName(owner, title, start, qtFilters.join(";;"));
    if (chosen.isEmpty())
        return {"", false};
    QFileInfo fi(chosen);
    QString abs = fi.absoluteFilePath();
    return {(abs.isEmpty() ? chosen : abs).toStdString(), true};
}

}  // namespace

MainWindow::MainWindow(windowArgs args) : st_(std::make_shared<WindowState>()) {
    initIcons();
    st_->rt = args.rt;
    st_->dryRun = args.dryRun;
    st_->zipArg = args.zipPath;
    st_->place = args.place;
    st_->openSource = openMacroSource;
    st_->settings = args.settings;
    st_->macroPath = args.macroPath;
    st_->zipPath = args.zipPath;
    st_->alive = true;
    {
        std::lock_guard lock(st_->winMu);
        st_->win = this;
    }
    attachLog_ = std::move(args.attachLog);
    lanAddress = args.lanAddress;
    if (args.passwordSealed) {
        // Queued first: the automatic start and every handler find the password unsealed.
        QTimer::singleShot(0, this, [st = st_.get()] {
            std::lock_guard lock(st->settingsMu);
            unsealSavedPassword(st->settings, st->place);
        });
    }

    auto [lp, wp] = st_->rt ? st_->rt->ports() : std::pair<int, int>{0, 0};
    listenPortShown = lp != 0 ? lp : args.settings.ListenPort;
    webPortShown = wp != 0 ? wp : args.settings.WebPort;

    buildControls(args.hostName,
                  clientURL(lanAddress, webPortShown, listenPortShown, "none", false));

    if (accountButton) {
        QFont f = iconFont(16);
        if (f != accountButton->font())
            accountButton->setFont(f);
    }
    // Two things wait for the event loop's first turn, when the window is on the screen: the
    // window icon, which is not drawn inside the window and costs its five sizes drawn and
    // handed to the window system, and the question whether the icon font exists (a font
    // search), until which our own gear shows.
    QTimer::singleShot(0, this, [this] {
        QIcon icon = appIcon();
        if (!icon.isNull())
            setWindowIcon(icon);
        if (accountButton)
            useIconFontGear();
    });
    prepareLogBox(logBox);
    showHosted();
    // Where the window was last time; Qt moves it onto a screen that is still there.
    if (auto place = loadWindowPlace(st_->place))
        restoreGeometry(*place);
    fitURLBox();

    if (st_->rt) {
        std::weak_ptr<WindowState> weak = st_;
        st_->rt->setOnClient([weak] {
            auto st = weak.lock();
            if (!st)
                return;
            QDialog* d = st->qrDialog.load();
            if (!d)
                return;
            try {
                st->postToUI([st = st.get(), d] {
                    QDialog* expected = d;
                    // Cleared here, not after exec returns, so a second client queued before
                    // the dialog's loop has ended finds no dialog.
                    if (st->qrDialog.compare_exchange_strong(expected, nullptr)) {
                        logLine("client connected");
                        d->accept();
                    }
                });
            } catch (...) {
            }
        });
    }

    if (attachLog_) {
        struct pending {
            std::mutex mu;
            std::string text;
        };
        auto queue = std::make_shared<pending>();
        std::weak_ptr<WindowState> weak = st_;
        attachLog_([weak, queue](std::string_view text) {
            auto st = weak.lock();
            if (!st || !st->alive.load())
                return;
            bool first;
            {
                std::lock_guard lock(queue->mu);
                first = queue->text.empty();
                queue->text.append(text);
            }
            // Lines that arrive while an append is queued ride along with it, in order, so a
            // flood of lines costs the UI one append per turn of its loop, not one per line.
            if (first)
                st->postToUI([st = st.get(), queue] {
                    std::string all;
                    {
                        std::lock_guard lock(queue->mu);
                        all.swap(queue->text);
                    }
                    // Runs on the UI thread, where `win` is set and cleared.
                    if (st->win)
                        appendLogLines(st->win->logBox, all);
                });
        });
    }

    onLogin = [](MainWindow& w) { showLogin(w, w.welcomeLabel, [&w] { w.onSignedIn(); }); };
    onAccount = [](MainWindow& w) {
        userSettings s = w.state()->settingsCopy();
        showAccount(w, s.Username, s.Password);
    };

    chooseFile = [this](const QString& title, const QString& filter, const std::string& current) {
        return fileDialogChoice(this, title, filter, current);
    };
}

MainWindow::~MainWindow() {
    finish();
    {
        std::lock_guard lock(st_->winMu);
        st_->win = nullptr;
    }
    std::vector<task> tasks;
    {
        std::lock_guard lock(tasksMu_);
        tasks.swap(tasks_);
    }
    tasks.clear();  // joins: a load that finishes now removes its own folder
}

void MainWindow::finish() {
    cancel_->store(true);
    if (!st_->alive.exchange(false))
        return;
    if (st_->rt)
        st_->rt->setOnClient(nullptr);
}

void MainWindow::reapTasksLocked() {
    // A finished std::jthread stays joinable (and keeps its stack mapped) until joined.
    std::erase_if(tasks_, [](task& t) { return t.done->load(); });
}

std::size_t MainWindow::liveTasks() {
    std::lock_guard lock(tasksMu_);
    reapTasksLocked();
    return tasks_.size();
}

void MainWindow::runTask(std::function<void()> fn) {
    std::lock_guard lock(tasksMu_);
    // Finished tasks are joined as new ones start, so the list stays short.
    reapTasksLocked();
    auto done = std::make_shared<std::atomic<bool>>(false);
    tasks_.push_back(task{done, std::jthread([fn = std::move(fn), done, cancel = cancel_] {
                              {
                                  cancelScope scope(cancel);
                                  try {
                                      fn();
                                  } catch (...) {
                                  }
                              }
                              done->store(true);
                          })});
}

void MainWindow::buildControls(const std::string& hostName, const std::string& link) {
    setWindowTitle(qs(productTitle));
    setFont(uiFont(10));
    resize(1040, 640);
    setMinimumSize(920, 480);
    auto* main = new QVBoxLayout(this);
    main->setContentsMargins(14, 12, 14, 12);
    main->setSpacing(10);

    auto* header = new QWidget(this);
    auto* hl = row(header);
    titleLabel = label(qs(productTitle), uiFont(20), header);
    hl->addWidget(titleLabel);
    hl->addStretch(1);
    welcomeLabel = label("welcome", uiFont(12), header);
    hl->addWidget(welcomeLabel);
    accountButton = new QPushButton(header);
    accountButton->setFont(iconFont(14));
    // Our own gear until the icon font is known to be there (see useIconFontGear).
    accountButton->setIcon(gearIcon());
    accountButton->setIconSize(QSize(18, 18));
    accountButton->setToolTip("Account");
    accountButton->setFixedSize(36, 28);
    accountButton->setEnabled(false);
    hl->addWidget(accountButton);
    loginButton = new QPushButton("Login", header);
    hl->addWidget(loginButton);
    main->addWidget(header);

    auto* actions = new QWidget(this);
    auto* al = row(actions, 8);
    communityButton = new QPushButton("Community Panels", actions);
    communityButton->setMinimumWidth(168);
    al->addWidget(communityButton);
    uploadButton = new QPushButton("Upload", actions);
    uploadButton->setMinimumWidth(110);
    al->addWidget(uploadButton);
    auto* gap = new QWidget(actions);
    gap->setFixedWidth(18);
    al->addWidget(gap);
    localZipButton = new QPushButton("Local panel/zip", actions);
    localZipButton->setMinimumWidth(150);
    localZipButton->setToolTip("Host a panel zip from this PC. Same as -zipfile.");
    al->addWidget(localZipButton);
    keyMappingButton = new QPushButton("Key mappings (JSON) override", actions);
    keyMappingButton->setMinimumWidth(248);
    keyMappingButton->setToolTip(
        "Use this JSON for the key mappings. Same as -macrofile. The panel zip still supplies "
        "the website.");
    al->addWidget(keyMappingButton);
    clearKeyMappingButton = new QPushButton("Clear override", actions);
    clearKeyMappingButton->setToolTip("Use the panel's own key mappings again.");
    clearKeyMappingButton->setEnabled(false);
    al->addWidget(clearKeyMappingButton);
    al->addStretch(1);
    main->addWidget(actions);

    // Which panel is hosted and whose key mappings it plays (the full paths in the tool tip).
    hostedLabel = new QLabel(this);
    hostedLabel->setTextFormat(Qt::PlainText);
    QPalette grey = hostedLabel->palette();
    grey.setColor(QPalette::WindowText, QColor(80, 80, 80));
    hostedLabel->setPalette(grey);
    main->addWidget(hostedLabel);

    connectionTitle = label("Tablet connection", uiFont(12, true), this);
    main->addWidget(connectionTitle);

    auto* conn = new QWidget(this);
    auto* cl = row(conn);
    schemeLabel = label(qs("http://" + lanAddress + ":"), uiFont(12), conn);
    cl->addWidget(schemeLabel);
    webPortEdit = new QLineEdit(QString::number(webPortShown), conn);
    webPortEdit->setMinimumWidth(64);
    webPortEdit->setMaximumWidth(72);
    cl->addWidget(webPortEdit);
    hostIPLabel = label(qs("?hostip=" + lanAddress + ":"), uiFont(12), conn);
    cl->addWidget(hostIPLabel);
    listenPortEdit = new QLineEdit(QString::number(listenPortShown), conn);
    listenPortEdit->setMinimumWidth(64);
    listenPortEdit->setMaximumWidth(72);
    cl->addWidget(listenPortEdit);
    // Qt labels show "&" as it is, so the one ampersand the user sees is written once.
    fileIDLabel = label(qs("&fileid=" + fileID), uiFont(12), conn);
    fileIDLabel->setTextFormat(Qt::PlainText);
    cl->addWidget(fileIDLabel);
    applyButton = new QPushButton("Apply", conn);
    cl->addWidget(applyButton);
    cl->addStretch(1);
    main->addWidget(conn);

    linkRow = new QWidget(this);
    auto* ll = row(linkRow);
    linkBox = new QLineEdit(qs(link), linkRow);
    linkBox->setReadOnly(true);
    linkBox->setCursorPosition(0);
    ll->addWidget(linkBox);
    qrButton = new QPushButton("Show QR code", linkRow);
    ll->addWidget(qrButton);
    ll->addStretch(1);
    linkRow->installEventFilter(this);
    main->addWidget(linkRow);

    hostNameLabel = label(qs("Host name: " + hostName), uiFont(12, true), this);
    QPalette pal = hostNameLabel->palette();
    pal.setColor(QPalette::WindowText, QColor(180, 0, 0));
    hostNameLabel->setPalette(pal);
    main->addWidget(hostNameLabel);

    logBox = new QPlainTextEdit(this);
    main->addWidget(logBox, 1);

    connect(accountButton, &QPushButton::clicked, this, [this] {
        if (st_->signedIn.load() && onAccount)
            onAccount(*this);
        else if (!st_->signedIn.load())
            logLine("sign in to edit your account");
    });
    connect(loginButton, &QPushButton::clicked, this, [this] {
        if (onLogin)
            onLogin(*this);
    });
    connect(communityButton, &QPushButton::clicked, this, [this] {
        if (!st_->signedIn.load())
            logLine("sign in to choose a panel");
        else if (onCommunityPanels)
            onCommunityPanels(*this);
    });
    connect(uploadButton, &QPushButton::clicked, this, [this] {
        if (!st_->signedIn.load())
            logLine("sign in to upload a panel");
        else if (onUpload)
            onUpload(*this);
    });
    connect(localZipButton, &QPushButton::clicked, this, [this] { localZipFlow(); });
    connect(keyMappingButton, &QPushButton::clicked, this, [this] { keyMappingFlow(); });
    connect(clearKeyMappingButton, &QPushButton::clicked, this, [this] { clearKeyMappingFlow(); });
    connect(applyButton, &QPushButton::clicked, this, [this] { applyHandler(); });
    connect(qrButton, &QPushButton::clicked, this, [this] {
        // Before anything is hosted the link may be shown; once hosting has begun, a link
        // whose ports another program holds leads the tablet there, so it gets no QR code.
        if (hostingTried_ && !ownsShownPorts()) {
            tellUser("No QR code",
                     "This agent does not serve the ports of this link (another program holds "
                     "them). Type free ports in the Tablet connection row and press Apply.");
            return;
        }
        showQRNow();
    });
}

// Without the icon font the drawn gear simply stays.
void MainWindow::useIconFontGear() {
    if (!hasIconFont())
        return;
    // The drawn icon is removed first, or it would stand beside the glyph. The character lies in
    // Unicode's private-use area, so it means nothing in a font that does not define it.
    accountButton->setIcon(QIcon());
    accountButton->setText(QString(QChar(0xE713)));
}

void MainWindow::onSignedIn() {
    st_->signedIn = true;
    accountButton->setEnabled(!accountBusy_);
    autoStart();
}

void MainWindow::setAccountBusy(bool busy) {
    accountBusy_ = busy;
    accountButton->setEnabled(!busy && st_->signedIn.load());
    accountButton->setToolTip(busy ? "Account (loading your profile...)" : "Account");
    if (busy)
        accountButton->setCursor(Qt::BusyCursor);
    else
        accountButton->unsetCursor();
}

// An empty id is stored and shown as "none", giving "&fileid=none", the same word the constructor
// puts in the first link. The link box is not touched here.
void MainWindow::setFileID(const std::string& id) {
    fileID = id.empty() ? "none" : id;
    fileIDLabel->setText(qs("&fileid=" + fileID));
}

void MainWindow::showQRNow() {
    if (!st_->alive.load() || !linkBox)
        return;
    // A link whose ports another program holds leads the tablet there: no QR code for it.
    if (hostingTried_ && !ownsShownPorts())
        return;
    // Every QR code shown carries a fresh pairing code.
    renewPairingCode(st_->rt.get());
    refreshLink();
    showQR(this, linkBox->text().toStdString(), *st_);
}

void MainWindow::tellUser(const QString& title, const QString& text) {
    if (!problemBox) {
        problemBox = new QMessageBox(QMessageBox::Warning, title, text, QMessageBox::Ok, this);
        problemBox->setAttribute(Qt::WA_DeleteOnClose);
        problemBox->setTextFormat(Qt::PlainText);
        problemBox->open();  // window-modal, and returns at once: posted calls keep running
        return;
    }
    problemBox->setWindowTitle(title);
    problemBox->setText(text);
    problemBox->raise();
}

bool MainWindow::eventFilter(QObject* watched, QEvent* event) {
    if (watched == linkRow && event->type() == QEvent::Resize)
        fitURLBox();
    // Passes the event on rather than consuming it, so the row still handles its own resize.
    return QWidget::eventFilter(watched, event);
}

void MainWindow::closeEvent(QCloseEvent* event) {
    if (auto saved = saveWindowPlace(saveGeometry(), st_->place); !saved)
        logf("could not remember the window's place: {}", saved.error().message);
    // A modal dialog still open (the QR code window) would keep its own loop running.
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* d = qobject_cast<QDialog*>(w); d && d->isVisible() && d->parent() == this)
            d->reject();
    QWidget::closeEvent(event);
}

bool runWindow(windowArgs args, std::function<void(MainWindow&)> beforeLoop,
               std::function<void()> afterLoop) {
    std::unique_ptr<MainWindow> w;
    try {
        w = std::make_unique<MainWindow>(std::move(args));
    } catch (const std::exception& e) {
        writeAll(2, std::string(e.what()) + "\n");
        return false;
    }
    w->show();
    if (!trimSpace(w->state()->zipArg).empty())
        QTimer::singleShot(0, w.get(), [win = w.get()] { win->autoStart(); });
    if (beforeLoop)
        beforeLoop(*w);
    QApplication::exec();
    w->finish();
    if (afterLoop)
        afterLoop();
    w.reset();  // joins the background tasks
    return true;
}

}  // namespace zolt
