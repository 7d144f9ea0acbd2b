#pragma once
// The desktop window: title and account row, panel actions, the tablet connection with its
// link and QR code, the host name and the live log. The state that background tasks share
// with the window lives in WindowState, which they hold by shared reference, so a task that
// finishes after the window has gone still finds valid locks and flags.

#include <QPointer>
#include <QWidget>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bundle/source.h"
#include "core/error.h"
#include "settings/settings.h"

class QDialog;
class QMessageBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;

namespace zolt {

class runtime;
class MainWindow;

inline constexpr std::string_view productTitle = "Quenmora-ZOLT v2.0";

// Receives log text; attaching hands it everything logged so far.
using LogSink = std::function<void(std::string_view)>;
using LogAttach = std::function<void(LogSink)>;

// What runWindow is given, kept for the window's lifetime.
struct windowArgs {
    std::shared_ptr<runtime> rt;
    LogAttach attachLog;  // the log pipe's attach; none leaves the log where it goes
    std::string lanAddress = "127.0.0.1";
    std::string hostName = "unknown";
    std::string macroPath;  // -macrofile
    bool dryRun = false;
    userSettings settings;  // ListenPort and WebPort hold the ports of this start
    // settings.Password is still as the file holds it (loadSettingsSealed): the window unseals
    // it on the first turn of its event loop, after it has shown and before anything else
    // reads the record.
    bool passwordSealed = false;
    std::string zipPath;  // -zipfile
    settingsPlace place;  // where the settings file lives; the real place when empty
};

// Opens a macro source (openMacroSource's signature); a seam for tests.
using sourceOpener = std::function<Result<macroSource>(const std::string& macroFile,
                                                       const std::string& zip, bool dry)>;

// The state shared by the UI thread, background loads and server threads.
struct WindowState {
    std::shared_ptr<runtime> rt;
    bool dryRun = false;
    std::string zipArg;  // the -zipfile value; never changes
    settingsPlace place;
    sourceOpener openSource;

    std::atomic<bool> alive{false};
    std::atomic<bool> started{false};
    std::atomic<bool> signedIn{false};
    std::atomic<bool> autoStarting{false};

    std::mutex settingsMu;
    userSettings settings;  // guarded by settingsMu

    std::mutex pathsMu;  // guards the four paths
    std::string macroPath;
    std::string zipPath;
    std::string localZip;
    std::string catalogZip;

    std::atomic<QDialog*> qrDialog{nullptr};

    // The window calls are queued on; cleared (under winMu) when the window goes.
    std::mutex winMu;
    MainWindow* win = nullptr;

    // Queues `fn` for the UI thread; dropped when the window is not alive or has gone. A
    // failure inside `fn` is caught and dropped.
    void postToUI(std::function<void()> fn);

    // A settings copy taken under settingsMu.
    userSettings settingsCopy();
};

class MainWindow : public QWidget {
    Q_OBJECT

  public:
    explicit MainWindow(windowArgs args);
    ~MainWindow() override;

    const std::shared_ptr<WindowState>& state() const { return st_; }
    void postToUI(std::function<void()> fn) { st_->postToUI(std::move(fn)); }

    // The handlers of the account and catalog buttons; each is called on the UI thread and
    // gets the window. "Login" and the account button start as the sign-in and account
    // dialogs; the others, unset, do what the signed-out window does.
    std::function<void(MainWindow&)> onLogin;
    std::function<void(MainWindow&)> onAccount;
    std::function<void(MainWindow&)> onCommunityPanels;
    std::function<void(MainWindow&)> onUpload;
    // The catalog kinds of the automatic start ("dialog" or "catalog" with its zip name);
    // called on the UI thread. Unset, nothing more happens.
    std::function<void(MainWindow&, const panelChoice&)> onCatalogStart;
    // Downloads and opens a catalog panel again with other key mappings (background thread).
    std::function<Result<macroSource>(const std::string& macroFile, const std::string& catalogZip,
                                      bool dry)>
        openCatalogSource;

    // Called after a successful sign-in: enables the account button, then the automatic start.
    void onSignedIn();

    // While the profile is fetched the account button is disabled and says so, so that one
    // click makes one fetch and one dialog. UI thread.
    void setAccountBusy(bool busy);
    bool accountBusy() const { return accountBusy_; }

    // Ends the window's life for posted calls and the client hook (the end of runWindow).
    void finish();

    // Hosting (hosting.cpp).
    void localZipFlow();
    void keyMappingFlow();
    // Drops the key-mapping override: the hosted panel is loaded again with its own macro
    // file, and later panels use theirs.
    void clearKeyMappingFlow();
    // The line that names the hosted panel and the override in use; the clear button follows
    // whether there is an override. UI thread.
    void showHosted();
    void adoptPanel(macroSource src, std::string localZip, std::string catalogZip);
    void autoStart();
    // Opens the QR code window on the current link, if the window is alive.
    void showQRNow();

    // Connection (connection.cpp).
    void startHosting(bool hasWebsite);
    void applyHandler();
    void applyConnection();
    void fitURLBox();
    void refreshLink();
    // Shows `link` in the link box from its start and refits the box.
    void setLinkText(const std::string& link);
    // Whether the runtime serves the ports shown in the link (false when another program holds
    // them): only then is there a QR code to show.
    bool ownsShownPorts() const;

    // Tells the user of a failure in a message box beside the log line, without waiting for
    // it to be closed; a later failure replaces the text of a box still open. UI thread.
    void tellUser(const QString& title, const QString& text);
    QPointer<QMessageBox> problemBox;

    // Where the chooser asks for a file; replaced by tests. Returns (path, chosen).
    std::function<std::pair<std::string, bool>(const QString& title, const QString& filter,
                                               const std::string& current)>
        chooseFile;

    // Starts a background task; all are joined when the window goes. Service calls of a task
    // give up once the window has ended (finish), so the join waits for none of them.
    void runTask(std::function<void()> fn);
    // Joins the tasks that have finished and returns how many still run.
    std::size_t liveTasks();

    // Controls (the UI thread only).
    QLabel* welcomeLabel = nullptr;
    QPushButton* accountButton = nullptr;
    QPushButton* loginButton = nullptr;
    QPushButton* communityButton = nullptr;
    QPushButton* uploadButton = nullptr;
    QPushButton* localZipButton = nullptr;
    QPushButton* keyMappingButton = nullptr;
    QPushButton* clearKeyMappingButton = nullptr;
    QLabel* hostedLabel = nullptr;
    QLabel* connectionTitle = nullptr;
    QLabel* schemeLabel = nullptr;
    QLineEdit* webPortEdit = nullptr;
    QLabel* hostIPLabel = nullptr;
    QLineEdit* listenPortEdit = nullptr;
    QLabel* fileIDLabel = nullptr;
    QPushButton* applyButton = nullptr;
    QWidget* linkRow = nullptr;
    QLineEdit* linkBox = nullptr;
    QPushButton* qrButton = nullptr;
    QLabel* hostNameLabel = nullptr;
    QPlainTextEdit* logBox = nullptr;
    QLabel* titleLabel = nullptr;

    // UI-thread state.
    std::string lanAddress;
    int listenPortShown = 0;
    int webPortShown = 0;
    std::string fileID = "none";

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

  private:
    void buildControls(const std::string& hostName, const std::string& link);
    void setFileID(const std::string& id);
    // Shows the icon font's gear (U+E713) on the account button when that font is installed.
    void useIconFontGear();
    void hostFirstOnUI(const std::string& id, bool hasWebsite);
    // Loads the hosted panel again with `macroFile` (empty: its own) and installs it.
    void reloadHosted(const std::string& macroFile, const std::string& local,
                      const std::string& catalog, const QString& failureTitle);
    void autoStartTask();

    std::shared_ptr<WindowState> st_;
    LogAttach attachLog_;
    bool fitting_ = false;
    bool accountBusy_ = false;
    bool hostingTried_ = false;  // startHosting has run
    bool hostsWebsite_ = false;  // the last startHosting was for a panel with a website
    struct task {
        std::shared_ptr<std::atomic<bool>> done;
        std::jthread thread;
    };
    void reapTasksLocked();
    // Set by finish: the service calls of every task give up.
    std::shared_ptr<std::atomic<bool>> cancel_ = std::make_shared<std::atomic<bool>>(false);
    std::mutex tasksMu_;
    std::vector<task> tasks_;

    friend void hostFirst(MainWindow& w, macroSource src);
};

// The automatic start's install of the first panel; runs on the background task.
void hostFirst(MainWindow& w, macroSource src);

// Builds the window, runs the event loop until it closes, then ends the window's life: posted
// calls are dropped and service calls in flight give up; `afterLoop` runs next (the caller
// stops the players and closes the runtime there), and only then are the window's background
// tasks joined. The QApplication must exist. Returns false (the error written to the standard
// error stream) when the window could not be made.
bool runWindow(windowArgs args, std::function<void(MainWindow&)> beforeLoop = {},
               std::function<void()> afterLoop = {});

}  // namespace zolt
