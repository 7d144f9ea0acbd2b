#include "panels/catalog_window.h"
#include "panels/queued_call.h"

#include <QComboBox>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>

#include <exception>
#include <filesystem>
#include <thread>

#include "bundle/zip.h"
#include "core/log.h"
#include "core/quote.h"
#include "core/strings.h"
#include "macros/macros.h"
#include "panels/download.h"
#include "panels/panel_fonts.h"
#include "panels/run_answers.h"
#include "panels/upload.h"
#include "panels/vote.h"

namespace zolt {

namespace {

QString qs(std::string_view s) {
    return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}

// Starts from the label's own palette, so its other colours stay as they were.
void setColour(QLabel* l, const QColor& c) {
    QPalette pal = l->palette();
    pal.setColor(QPalette::WindowText, c);
    l->setPalette(pal);
}

// A loaded source on its way to the UI thread. If the call that should hand it over is
// dropped (the dialog ended first), its temporary folder goes with it.
struct pendingSource {
    macroSource src;
    explicit pendingSource(macroSource s) : src(std::move(s)) {}
    // A second copy would remove the same folder again, so the struct is shared by pointer
    // instead.
    pendingSource(const pendingSource&) = delete;
    ~pendingSource() {
        if (!src.tmpDir.empty())
            removeTempDir(src.tmpDir);
    }
    // Leaves a default source behind, so the destructor has no folder to remove and the receiver
    // becomes responsible for it.
    macroSource take() { return std::exchange(src, macroSource{}); }
};

}  // namespace

// An exception that leaves a thread's function ends the whole program, hence the catch. Nobody
// waits for the thread, so the function must own or share everything it uses.
void runDetached(std::function<void()> fn) {
    std::thread([fn = std::move(fn)] {
        try {
            fn();
        } catch (...) {
        }
    }).detach();
}

// May be called from any thread. The lock covers both the test and the queuing, so the destructor,
// which clears the pointer under the same lock, cannot get in between them.
void PanelCatalogDialog::shared::post(std::function<void()> fn) {
    std::lock_guard lock(mu);
    if (!dialog)
        return;
    queueGuarded(dialog, std::move(fn));
}

RunEntryQuestion::RunEntryQuestion(QWidget* owner, const std::string& zip, const App& app)
    : QDialog(owner) {
    setObjectName("runEntryQuestion");
    setWindowTitle("Allow commands of this panel?");
    setModal(true);
    auto* box = new QVBoxLayout(this);
    box->setContentsMargins(16, 14, 16, 14);
    box->setSpacing(10);

    // Every text from the panel goes through the log's escaping: a command cannot spread
    // over several lines, push the buttons away or hide behind control characters.
    intro_ = new QLabel(qs("The panel " + escapeText(zip, 200) +
                           " comes with commands that it can start on this computer:"),
                        this);
    intro_->setTextFormat(Qt::PlainText);
    intro_->setWordWrap(true);
    box->addWidget(intro_);

    commands_ = new QPlainTextEdit(this);
    commands_->setObjectName("runEntryCommands");
    commands_->setReadOnly(true);
    commands_->setLineWrapMode(QPlainTextEdit::NoWrap);
    commands_->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    commands_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    QStringList lines;
    for (const auto& [number, entry] : app.Runs)
        lines << qs("run:" + std::to_string(number) + "   " +
                    escapeText(entry.Value, std::string::npos));
    commands_->setPlainText(lines.join('\n'));
    // As wide as the longest command within the screen's room; a longer one scrolls
    // sideways, with its bar always shown so that nobody misses that there is more.
    int maxWidth = 760;
    if (QScreen* screen = owner ? owner->screen() : QGuiApplication::primaryScreen())
        maxWidth = std::max(400, std::min(maxWidth, screen->availableGeometry().width() - 40));
    QFontMetrics fm(commands_->font());
    int longest = 0;
    for (const QString& line : lines)
        longest = std::max(longest, fm.horizontalAdvance(line.left(2000)));
    int frame =
        2 * commands_->frameWidth() + static_cast<int>(commands_->document()->documentMargin() * 2);
    int room = maxWidth - 32;
    int wanted = longest + frame + commands_->verticalScrollBar()->sizeHint().width() + 8;
    commands_->setMinimumWidth(std::clamp(wanted, 480, room));
    if (wanted > room)
        commands_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    int shown = std::clamp(static_cast<int>(lines.size()), 1, 10);
    int scrollBar = commands_->horizontalScrollBar()->sizeHint().height();
    commands_->setFixedHeight(shown * fm.lineSpacing() + frame + scrollBar + 4);
    box->addWidget(commands_);

    ask_ = new QLabel(
        "May this panel start these commands? Without them its key macros still work.", this);
    ask_->setTextFormat(Qt::PlainText);
    ask_->setWordWrap(true);
    box->addWidget(ask_);

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Yes | QDialogButtonBox::No, this);
    yes_ = buttons->button(QDialogButtonBox::Yes);
    no_ = buttons->button(QDialogButtonBox::No);
    yes_->setAutoDefault(false);
    no_->setDefault(true);
    no_->setFocus();
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    box->addWidget(buttons);

    // However long the commands, the dialog stays within the screen; the box scrolls.
    setMaximumWidth(maxWidth);
    box->setSizeConstraint(QLayout::SetDefaultConstraint);
}

QString RunEntryQuestion::text() const {
    return intro_->text() + "\n\n" + commands_->toPlainText() + "\n\n" + ask_->text();
}

bool allowRunEntries(QWidget* owner, const std::string& zip, const App& app) {
    RunEntryQuestion q(owner, zip, app);
    return q.exec() == QDialog::Accepted;
}

std::optional<bool> recalledRunEntries(const std::string& answersFile, const std::string& zip,
                                       const App& app) {
    return recalledRunAnswer(answersFile, zip, app.Runs);
}

PanelCatalogDialog::PanelCatalogDialog(QWidget* owner, catalogWindowArgs args)
    : QDialog(owner), args_(std::move(args)), st_(std::make_shared<shared>()) {
    setObjectName("communityPanels");
    setWindowTitle("Community Panels");
    setMinimumSize(1160, 520);
    resize(1280, 640);
    auto* main = new QVBoxLayout(this);
    main->setContentsMargins(16, 14, 16, 14);
    main->setSpacing(8);

    auto* top = new QHBoxLayout;
    top->setContentsMargins(0, 0, 0, 0);
    auto* hint = new QLabel("Click the picture or the game name to host that panel.", this);
    hint->setFont(panelFont(11));
    top->addWidget(hint);
    top->addStretch(1);
    search_ = new QLineEdit(this);
    search_->setObjectName("search");
    search_->setPlaceholderText("Search game, panel or author");
    search_->setClearButtonEnabled(true);
    search_->setMinimumWidth(240);
    top->addWidget(search_);
    game_ = new QLineEdit(this);
    game_->setObjectName("gameFilter");
    game_->setPlaceholderText("Game");
    game_->setClearButtonEnabled(true);
    game_->setMinimumWidth(140);
    top->addWidget(game_);
    top->addWidget(new QLabel("Show", this));
    filter_ = new QComboBox(this);
    filter_->setEditable(false);
    filter_->addItems({"Live", "Reviewing", "Personal", "All"});
    filter_->setCurrentIndex(0);
    filter_->setMinimumWidth(140);
    top->addWidget(filter_);
    main->addLayout(top);

    status_ = new QLabel("Loading panels...", this);
    status_->setObjectName("status");
    status_->setTextFormat(Qt::PlainText);
    setColour(status_, statusColour);
    main->addWidget(status_);

    auto* header = new QWidget(this);
    header->setObjectName("headerBand");
    header->setAutoFillBackground(true);
    QPalette hp = header->palette();
    hp.setColor(QPalette::Window, headerColour);
    header->setPalette(hp);
    auto* hl = new QHBoxLayout(header);
    hl->setContentsMargins(8, 4, 8, 4);
    hl->setSpacing(12);
    auto* space = new QWidget(header);
    space->setFixedSize(thumbWidth, 8);
    hl->addWidget(space);
    std::pair<const char*, int> titles[] = {
        {"Game", gameColumn},    {"Game version", versionColumn},
        {"Panel", panelColumn},  {"Author", authorColumn},
        {"SSL", sslColumn},      {"Downloads", downloadsColumn},
        {"Status", statusColumn}};
    for (auto [text, width] : titles) {
        auto* t = new QLabel(text, header);
        t->setFont(panelFont(10, true));
        t->setFixedWidth(width);
        t->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
        hl->addWidget(t);
    }
    hl->addStretch(1);
    main->addWidget(header);

    scroll_ = new QScrollArea(this);
    scroll_->setObjectName("panelRows");
    scroll_->setWidgetResizable(true);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll_->setMinimumHeight(360);
    preparePanelRows(scroll_);
    setPanelThumbnailFetcher(scroll_, args_.fetchThumb);
    main->addWidget(scroll_, 1);

    auto* bottom = new QHBoxLayout;
    bottom->setContentsMargins(0, 0, 0, 0);
    bottom->addStretch(1);
    auto* close = new QPushButton("Close", this);
    close->setAutoDefault(false);
    bottom->addWidget(close);
    main->addLayout(bottom);

    connect(close, &QPushButton::clicked, this, [this] {
        st_->closed = true;
        reject();
    });
    connect(filter_, &QComboBox::currentIndexChanged, this, [this](int) {
        if (st_->ready.load())
            load();
    });
    pause_ = new QTimer(this);
    pause_->setSingleShot(true);
    pause_->setInterval(400);
    connect(pause_, &QTimer::timeout, this, [this] {
        if (st_->ready.load())
            load();
    });
    for (QLineEdit* field : {search_, game_}) {
        connect(field, &QLineEdit::textChanged, this, [this](const QString&) { pause_->start(); });
        connect(field, &QLineEdit::returnPressed, this, [this] {
            pause_->stop();
            if (st_->ready.load())
                load();
        });
    }
    // The next page comes as the rows near their end.
    connect(scroll_->verticalScrollBar(), &QScrollBar::valueChanged, this, [this](int value) {
        QScrollBar* bar = scroll_->verticalScrollBar();
        if (value >= bar->maximum() - 2 * bar->pageStep())
            loadMore();
    });
    if (!args_.uploadVersion)
        args_.uploadVersion = [](const std::string& path, const std::string& replaces,
                                 std::string_view user, std::string_view password) {
            return uploadPanelZip(path, user, password, nullptr, replaces);
        };
    if (!args_.report)
        args_.report = [](const std::string& zip, const std::string& reason, std::string_view user,
                          std::string_view password) {
            return reportPanel(zip, reason, user, password);
        };
    if (!args_.pickZip)
        args_.pickZip = [](QWidget* owner) {
            return QFileDialog::getOpenFileName(owner, "Choose the new version of the panel",
                                                QString(), "Panel zips (*.zip)")
                .toStdString();
        };
    if (!args_.askReason)
        args_.askReason = [](QWidget* owner, const std::string& zip) {
            bool ok = false;
            QString text = QInputDialog::getText(
                owner, "Report panel",
                qs("Why should " + escapeText(zip, 200) + " be reviewed again?"), QLineEdit::Normal,
                QString(), &ok);
            return ok ? text.trimmed().toStdString() : std::string();
        };
    connect(this, &QDialog::finished, this, [this](int) { end(); });

    std::lock_guard lock(st_->mu);
    st_->dialog = this;
}

// Once the pointer is cleared, tasks still running can post without reaching a dead dialog; their
// own copies of the shared pointer keep the state alive.
PanelCatalogDialog::~PanelCatalogDialog() {
    end();
    std::lock_guard lock(st_->mu);
    st_->dialog = nullptr;
}

void PanelCatalogDialog::begin() {
    st_->ready = true;
    load();
}

void PanelCatalogDialog::end() {
    st_->closed = true;
    // The rows go with their pictures; their cards are of no use any more either.
    clearPanelRows(scroll_, bitmaps_);
}

// Goes by the filter's text, trimmed and in lower case, and falls back to its index. Without a
// filter, or with an index outside the cases, the view is "live".
std::string PanelCatalogDialog::currentView() const {
    if (!filter_)
        return "live";
    std::string text = toLowerAscii(trimSpace(filter_->currentText().toStdString()));
    if (text == "all" || text == "live" || text == "personal" || text == "reviewing")
        return text;
    switch (filter_->currentIndex()) {
        case 1:
            return "reviewing";
        case 2:
            return "personal";
        case 3:
            return "all";
        default:
            return "live";
    }
}

// A null colour keeps the one set last.
void PanelCatalogDialog::setStatus(const std::string& text, const QColor* colour) {
    if (colour)
        setColour(status_, *colour);
    status_->setText(qs(text));
}

catalogQuery PanelCatalogDialog::currentQuery() const {
    catalogQuery q;
    q.q = trimSpace(search_->text().toStdString());
    q.game = trimSpace(game_->text().toStdString());
    q.limit = catalogPageSize;
    return q;
}

void PanelCatalogDialog::load() {
    std::string view = currentView();
    std::int32_t gen = ++st_->generation;
    setStatus("Loading panels...", &statusColour);
    fetchingMore_ = false;
    auto st = st_;
    auto loader = args_.loadCatalog;
    // The real catalog comes in pages; a test's loader gives its cards at once.
    auto* plain = loader.target<decltype(&loadPanelCatalogFor)>();
    auto pages = plain && *plain == &loadPanelCatalogFor ? args_.loadPage : nullptr;
    catalogQuery query = currentQuery();
    std::string user = args_.username, password = args_.password;
    args_.runTask([st, loader, pages, query, view, user, password, gen, this] {
        Result<catalogPage> page = catalogPage{};
        if (pages) {
            page = pages(view, user, password, query);
        } else if (auto cards = loader(view, user, password)) {
            page->total = static_cast<std::int64_t>(cards->size());
            page->cards = std::move(*cards);
            page->paged = false;
        } else {
            page = fail(cards.error());
        }
        // Asked once per window: a service that does not say is not asked at every view.
        bool moderator = page && !page->cards.empty() &&
                         (st->moderatorAsked.exchange(true) ? panelModerator(user)
                                                            : panelModeratorAsking(user, password));
        auto result = std::make_shared<Result<catalogPage>>(std::move(page));
        st->post([st, result, view, gen, moderator, this] {
            ++st->loadsArrived;
            if (st->closed.load() || st->generation.load() != gen)
                return;  // a newer load owns the window
            paged_ = *result && (*result)->paged;
            total_ = *result ? (*result)->total : 0;
            nextOffset_ = catalogPageSize;
            loaded_ = 0;
            moderator_ = moderator;
            Result<std::vector<panelCard>> cards = std::vector<panelCard>{};
            if (*result)
                cards = std::move((*result)->cards);
            else
                cards = fail(result->error());
            showCards(gen, view, std::move(cards), moderator);
        });
    });
}

void PanelCatalogDialog::loadMore() {
    // No rows: a reload is clearing them (which scrolls to the end of nothing).
    if (!paged_ || fetchingMore_ || st_->closed.load() || nextOffset_ >= total_ ||
        panelRowCount(scroll_) == 0)
        return;
    fetchingMore_ = true;
    std::int32_t gen = st_->generation.load();
    auto st = st_;
    auto pages = args_.loadPage;
    catalogQuery query = currentQuery();
    query.offset = nextOffset_;
    std::string view = currentView(), user = args_.username, password = args_.password;
    args_.runTask([st, pages, query, view, user, password, gen, this] {
        auto result = std::make_shared<Result<catalogPage>>(pages(view, user, password, query));
        st->post([st, result, gen, this] {
            if (st->closed.load() || st->generation.load() != gen)
                return;
            appendCards(gen, std::move(*result), moderator_);
        });
    });
}

void PanelCatalogDialog::appendCards(std::int32_t, Result<catalogPage> page, bool moderator) {
    fetchingMore_ = false;
    if (!page) {
        setStatus(page.error().message, &errorColour);
        return;
    }
    nextOffset_ += catalogPageSize;
    total_ = page->total;
    loaded_ += page->cards.size();
    auto filled = fillPanelRows(
        scroll_, std::move(page->cards), bitmaps_, [this](const std::string& zip) { choose(zip); },
        [this](const std::string& zip, const std::string& v) { vote(zip, v); }, moderator,
        args_.username);
    if (!filled)
        setStatus(filled.error().message, &errorColour);
    // Rows that still end inside the view call for the page after.
    QScrollBar* bar = scroll_->verticalScrollBar();
    if (bar->value() >= bar->maximum() - 2 * bar->pageStep())
        QTimer::singleShot(0, this, [this] { loadMore(); });
}

void PanelCatalogDialog::showCards(std::int32_t gen, const std::string& view,
                                   Result<std::vector<panelCard>> cards, bool moderator) {
    clearPanelRows(scroll_, bitmaps_);
    scroll_->verticalScrollBar()->setValue(0);
    // A vote's outcome stays in view with the reload it caused.
    std::string note = gen == voteNoteGen_ && !voteNote_.empty() ? voteNote_ + " " : "";
    voteNote_.clear();
    if (!cards) {
        setStatus(cards.error().message, &errorColour);
        return;
    }
    if (cards->empty()) {
        setStatus(note + (view == "reviewing" ? "There's nothing for review."
                                              : "No panels are available."));
        return;
    }
    loaded_ = cards->size();
    auto filled = fillPanelRows(
        scroll_, std::move(*cards), bitmaps_, [this](const std::string& zip) { choose(zip); },
        [this](const std::string& zip, const std::string& v) { vote(zip, v); }, moderator,
        args_.username);
    if (!filled)
        setStatus(filled.error().message, &errorColour);
    else
        setStatus(note + "Choose a panel to host.", &statusColour);
    if (paged_ && nextOffset_ < total_)
        QTimer::singleShot(0, this, [this] {
            QScrollBar* bar = scroll_->verticalScrollBar();
            if (bar->value() >= bar->maximum() - 2 * bar->pageStep())
                loadMore();
        });
}

namespace {

// A question that cannot be undone: plain text, and No both the default and Esc's answer.
bool askBeforeUndoable(QWidget* parent, QMessageBox::Icon icon, const char* title,
                       const std::string& text, const char* name) {
    QMessageBox box(icon, title, qs(text), QMessageBox::Yes | QMessageBox::No, parent);
    box.setObjectName(name);
    box.setTextFormat(Qt::PlainText);
    box.setDefaultButton(QMessageBox::No);
    box.setEscapeButton(QMessageBox::No);
    return box.exec() == QMessageBox::Yes;
}

}  // namespace

bool PanelCatalogDialog::confirmWithdraw(const std::string& zip) {
    return askBeforeUndoable(this, QMessageBox::Question, "Withdraw panel?",
                             "Withdraw your panel " + escapeText(zip, 200) +
                                 " from the catalog? This cannot be undone.",
                             "withdrawQuestion") &&
           !st_->closed.load();
}

void PanelCatalogDialog::runAction(const std::string& busyText,
                                   std::function<Result<std::string>()> call) {
    if (st_->busy.exchange(true))
        return;
    setStatus(busyText);
    auto st = st_;
    args_.runTask([st, call, this] {
        Result<std::string> result = fail("panels: the action did not run");
        try {
            result = call();
        } catch (const std::exception& e) {
            result = fail(std::string("panels: ") + e.what());
        }
        st->post([st, result, this] {
            st->busy = false;
            if (st->closed.load())
                return;
            if (!result) {
                setStatus(result.error().message, &errorColour);
                return;
            }
            load();
            voteNote_ = *result;
            voteNoteGen_ = st->generation.load();
        });
    });
}

bool PanelCatalogDialog::confirmDelete(const std::string& zip) {
    return askBeforeUndoable(this, QMessageBox::Warning, "Delete panel?",
                             "Delete the panel " + escapeText(zip, 200) +
                                 " from the catalog? This cannot be undone.",
                             "deleteQuestion") &&
           !st_->closed.load();
}

void PanelCatalogDialog::choose(const std::string& zip) {
    if (st_->closed.load())
        return;
    if (st_->busy.exchange(true))
        return;  // a download or a vote is running
    setStatus("Downloading " + zip + "...");
    auto st = st_;
    catalogWindowArgs a = args_;
    a.host = nullptr;  // stays on the UI thread
    args_.runTask([st, a, zip, this] {
        auto failed = [st, this](std::string message) {
            st->post([st, message, this] {
                st->busy = false;
                if (!st->closed.load())
                    setStatus(message);
            });
        };
        auto path = downloadPanelZip(zip);
        if (!path) {
            failed(path.error().message);
            return;
        }
        auto opened = a.openSource(a.macroPath, *path, a.dryRun);
        std::error_code ec;
        std::filesystem::remove(*path, ec);
        if (!opened) {
            failed(opened.error().message);
            return;
        }
        auto pending = std::make_shared<pendingSource>(std::move(*opened));
        bool askFirst = a.macroPath.empty();
        std::optional<bool> recalled;
        if (askFirst && pending->src.app && !pending->src.app->Runs.empty())
            recalled = recalledRunEntries(a.runAnswersFile, zip, *pending->src.app);
        st->post([st, pending, zip, askFirst, recalled, alive = a.alive, this] {
            auto gone = [&] { return st->closed.load() || (alive && !alive->load()); };
            if (gone())
                return;  // the pending source removes its folder
            App* app = pending->src.app.get();
            if (app && !app->Runs.empty() && askFirst) {
                bool allowed = recalled ? *recalled : allowRunEntries(this, zip, *app);
                // Saved at once, as the settings are when a panel is hosted: the next choice
                // of this panel must find it.
                if (!recalled) {
                    if (auto saved =
                            rememberRunAnswer(args_.runAnswersFile, zip, app->Runs, allowed);
                        !saved)
                        logf("{}", saved.error().message);
                }
                if (!allowed)
                    app->Runs.clear();
                if (gone())
                    return;
            }
            logf("hosting panel {}", escapeText(zip));
            if (args_.host)
                args_.host(pending->take(), zip);
            accept();
        });
    });
}

void PanelCatalogDialog::vote(const std::string& zip, const std::string& vote) {
    if (st_->closed.load() || st_->busy.load())
        return;
    std::string user = args_.username, password = args_.password;
    std::string name = escapeText(zip);
    // Each asks first from the event loop (a load may replace the rows meanwhile).
    if (vote == "update") {
        QTimer::singleShot(0, this, [this, zip, user, password, name] {
            if (st_->closed.load() || st_->busy.load())
                return;
            std::string path = args_.pickZip(this);
            if (path.empty() || st_->closed.load())
                return;
            auto upload = args_.uploadVersion;
            runAction("Uploading a new version of " + name + "...",
                      [upload, path, zip, user, password, name]() -> Result<std::string> {
                          auto id = upload(path, zip, user, password);
                          if (!id)
                              return fail(id.error());
                          logf("new version of panel {} uploaded for review", name);
                          return "The new version of " + name + " was sent for review.";
                      });
        });
        return;
    }
    if (vote == "withdraw") {
        QTimer::singleShot(0, this, [this, zip, user, password, name] {
            if (st_->closed.load() || st_->busy.load() || !confirmWithdraw(zip))
                return;
            auto withdraw = args_.withdraw;
            runAction("Withdrawing " + name + "...",
                      [withdraw, zip, user, password, name]() -> Result<std::string> {
                          if (auto done = withdraw(zip, user, password); !done)
                              return fail(done.error());
                          logf("panel {} was withdrawn", name);
                          return "Panel " + name + " was withdrawn.";
                      });
        });
        return;
    }
    if (vote == "report") {
        QTimer::singleShot(0, this, [this, zip, user, password, name] {
            if (st_->closed.load() || st_->busy.load())
                return;
            std::string reason = args_.askReason(this, zip);
            if (reason.empty() || st_->closed.load())
                return;
            auto report = args_.report;
            runAction("Reporting " + name + "...",
                      [report, zip, reason, user, password, name]() -> Result<std::string> {
                          auto r = report(zip, reason, user, password);
                          if (!r)
                              return fail(r.error());
                          logf("panel {} reported", name);
                          return *r == "reviewing" ? "Panel " + name + " went back to review."
                                                   : "Your report of " + name + " was recorded.";
                      });
        });
        return;
    }
    if (vote != "delete") {
        sendVote(zip, vote);
        return;
    }
    // Asked from the event loop, not inside the button's click: a load that arrives while
    // the question is open replaces the rows, that button included.
    QTimer::singleShot(0, this, [this, zip] {
        if (!st_->closed.load() && !st_->busy.load() && confirmDelete(zip))
            sendVote(zip, "delete");
    });
}

void PanelCatalogDialog::sendVote(const std::string& zip, const std::string& vote) {
    if (st_->busy.exchange(true))
        return;
    setStatus("Saving " + vote + " for " + zip + "...");
    auto st = st_;
    std::string user = args_.username, password = args_.password;
    args_.runTask([st, zip, vote, user, password, this] {
        auto result = votePanel(zip, vote, user, password);
        st->post([st, zip, vote, result, this] {
            st->busy = false;
            if (st->closed.load())
                return;
            if (!result) {
                setStatus(result.error().message, &errorColour);
                return;
            }
            std::string name = escapeText(zip);
            std::string note;
            if (*result == "deleted" && vote == "delete") {
                logf("panel {} was deleted", name);
                note = "Panel " + name + " was deleted.";
            } else if (*result == "deleted") {
                logf("panel {} was rejected and removed", name);
                note = "Panel " + name + " was rejected and removed.";
            } else if (*result == "promoted" && vote == "elevate") {
                logf("panel {} was elevated", name);
                note = "Panel " + name + " was elevated.";
            } else if (*result == "promoted") {
                logf("panel {} is live", name);
                note = "Panel " + name + " is live now.";
            } else {
                logf("panel {} {} recorded", name, vote);
                note = "Your " + vote + " of " + name + " was recorded.";
            }
            load();
            voteNote_ = note;
            voteNoteGen_ = st->generation.load();
        });
    });
}

// A dialog that cannot be built is logged and the function returns. The first load starts before
// exec, whose event loop then delivers the result; the dialog is destroyed on return.
void showPanelCatalog(QWidget* owner, catalogWindowArgs args) {
    std::unique_ptr<PanelCatalogDialog> d;
    try {
        d = std::make_unique<PanelCatalogDialog>(owner, std::move(args));
    } catch (const std::exception& e) {
        logf("panels: {}", e.what());
        return;
    }
    d->begin();
    d->exec();
    d->end();
}

}  // namespace zolt
