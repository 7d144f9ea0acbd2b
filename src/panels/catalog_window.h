#pragma once
// The community panels window: a modal dialog over the main window that shows the catalog by
// view, hosts the panel the user picks (downloaded, loaded, then handed to the main window)
// and sends review votes. Service calls and downloads run on background tasks; their results
// are queued to the dialog and applied only if it is still open (and, for loads, only the
// newest load's).

#include <QDialog>
#include <QPointer>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bundle/source.h"
#include "core/error.h"
#include "panels/catalog.h"
#include "panels/catalog_rows.h"
#include "panels/vote.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QTimer;
class QPlainTextEdit;
class QPushButton;
class QScrollArea;
class QWidget;

namespace zolt {

struct App;

// Starts a background task. The main window passes its own, which it joins when it goes.
using taskRunner = std::function<void(std::function<void()>)>;
// A detached thread; for callers without a task owner of their own.
void runDetached(std::function<void()> fn);

inline const QColor statusColour{40, 70, 120};
inline const QColor errorColour{180, 0, 0};
inline const QColor headerColour{232, 238, 245};

struct catalogWindowArgs {
    std::string macroPath;  // the key-mapping file in use, or empty
    bool dryRun = false;
    // The main window's alive flag; none counts as alive.
    std::shared_ptr<const std::atomic<bool>> alive;
    std::string username;
    std::string password;
    // Gets the chosen panel's source (and, with it, its temporary folder) and its zip name.
    std::function<void(macroSource, const std::string& zip)> host;

    // Where the answers to the run-entry question are remembered; empty remembers nothing.
    std::string runAnswersFile;

    taskRunner runTask = runDetached;
    // Seams for tests; the defaults are the real calls.
    std::function<Result<macroSource>(const std::string& macroFile, const std::string& zip,
                                      bool dry)>
        openSource = openMacroSource;
    std::function<Result<std::vector<panelCard>>(std::string_view view, std::string_view user,
                                                 std::string_view password)>
        loadCatalog = loadPanelCatalogFor;
    // Pages of cards; used while loadCatalog is the real one (a loadCatalog of a test is
    // shown as one page).
    std::function<Result<catalogPage>(std::string_view view, std::string_view user,
                                      std::string_view password, const catalogQuery& query)>
        loadPage = loadPanelCardPage;
    thumbFetcher fetchThumb = fetchPanelThumbnail;
    // The zip for "Update" (empty: none chosen) and the reason for "Report" (empty: not
    // sent); the defaults ask the user.
    std::function<std::string(QWidget* owner)> pickZip;
    std::function<std::string(QWidget* owner, const std::string& zip)> askReason;
    // The author's new version and withdrawal, and a report.
    std::function<Result<std::string>(const std::string& zipPath, const std::string& replaces,
                                      std::string_view user, std::string_view password)>
        uploadVersion;
    std::function<Status(const std::string& zip, std::string_view user, std::string_view password)>
        withdraw = withdrawPanel;
    std::function<Result<std::string>(const std::string& zip, const std::string& reason,
                                      std::string_view user, std::string_view password)>
        report;
};

// The question before a catalog panel's own run entries are hosted: a yes/no dialog owned by
// `owner`, naming the panel and listing each entry's number and command, escaped as the log
// escapes outside text (one line each, control characters visible) in a scrolling box of
// bounded height, so that the buttons always stay on screen. The default answer is no.
class RunEntryQuestion : public QDialog {
    Q_OBJECT

  public:
    RunEntryQuestion(QWidget* owner, const std::string& zip, const App& app);
    QString text() const;  // the question and the commands, as shown
    QPlainTextEdit* commands() const { return commands_; }
    QPushButton* yesButton() const { return yes_; }
    QPushButton* noButton() const { return no_; }

  private:
    QLabel* intro_ = nullptr;
    QPlainTextEdit* commands_ = nullptr;
    QLabel* ask_ = nullptr;
    QPushButton* yes_ = nullptr;
    QPushButton* no_ = nullptr;
};

// Asks the question; true for yes.
bool allowRunEntries(QWidget* owner, const std::string& zip, const App& app);

// The answer to the run-entry question as the background task of a load sees it: the one
// remembered in `answersFile` for this panel with these very run entries, else none, and the
// question must be asked (then rememberRunAnswer keeps its answer). Reads the disk.
std::optional<bool> recalledRunEntries(const std::string& answersFile, const std::string& zip,
                                       const App& app);

// Builds the dialog, loads the first view and runs it modally until it closes.
void showPanelCatalog(QWidget* owner, catalogWindowArgs args);

class PanelCatalogDialog : public QDialog {
    Q_OBJECT

  public:
    // What background tasks share with the dialog; outlives it.
    struct shared {
        std::atomic<bool> closed{false};
        std::atomic<bool> busy{false};
        std::atomic<bool> ready{false};
        std::atomic<std::int32_t> generation{0};
        // Load results that reached the UI thread, shown or not.
        std::atomic<int> loadsArrived{0};
        // Whether a load has asked the service whether the account moderates.
        std::atomic<bool> moderatorAsked{false};

        std::mutex mu;
        QDialog* dialog = nullptr;  // cleared when the dialog ends
        // Queues `fn` on the dialog's thread; dropped once the dialog has ended. A failure
        // inside `fn` is caught and dropped.
        void post(std::function<void()> fn);
    };

    PanelCatalogDialog(QWidget* owner, catalogWindowArgs args);
    ~PanelCatalogDialog() override;

    // Sets ready and runs the first load; the caller then runs or shows the dialog.
    void begin();
    // Sets closed and releases the thumbnails; connected to the dialog's end.
    void end();

    // The current view: "live", "reviewing", "personal" or "all".
    std::string currentView() const;
    void load();
    void choose(const std::string& zip);
    // A delete is confirmed first (asked from the event loop).
    void vote(const std::string& zip, const std::string& vote);

    const std::shared_ptr<shared>& state() const { return st_; }
    QLabel* statusLine() const { return status_; }
    QComboBox* filterBox() const { return filter_; }
    QLineEdit* searchField() const { return search_; }
    QLineEdit* gameField() const { return game_; }
    // The query the next load sends.
    catalogQuery currentQuery() const;
    // Cards the service has for the current view and search, and those loaded so far.
    std::int64_t totalCards() const { return total_; }
    std::size_t loadedCards() const { return loaded_; }
    // Loads the next page when the rows are scrolled near their end.
    void loadMore();
    QScrollArea* rows() const { return scroll_; }
    const bitmapList& bitmaps() const { return bitmaps_; }

  private:
    void setStatus(const std::string& text, const QColor* colour = nullptr);
    void showCards(std::int32_t gen, const std::string& view, Result<std::vector<panelCard>> cards,
                   bool moderator);
    bool confirmDelete(const std::string& zip);
    bool confirmWithdraw(const std::string& zip);
    void sendVote(const std::string& zip, const std::string& vote);
    // The author's and reporters' actions: a background call, then a reload with its note.
    void runAction(const std::string& busyText, std::function<Result<std::string>()> call);
    void appendCards(std::int32_t gen, Result<catalogPage> page, bool moderator);

    catalogWindowArgs args_;
    std::shared_ptr<shared> st_;
    bitmapList bitmaps_;
    QLabel* status_ = nullptr;
    QComboBox* filter_ = nullptr;
    QLineEdit* search_ = nullptr;
    QLineEdit* game_ = nullptr;
    QTimer* pause_ = nullptr;  // a short pause in typing searches
    QScrollArea* scroll_ = nullptr;
    bool paged_ = false;
    bool fetchingMore_ = false;
    bool moderator_ = false;
    std::int64_t total_ = 0;
    std::int64_t nextOffset_ = 0;
    std::size_t loaded_ = 0;
    // The outcome of the last vote, shown with the result of the load that follows it.
    std::string voteNote_;
    std::int32_t voteNoteGen_ = 0;
};

}  // namespace zolt
