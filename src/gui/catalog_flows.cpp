// The catalog flows run their downloads on the window's background tasks (MainWindow::runTask,
// joined when the window goes) and install what they load with adoptPanel or hostFirst.

#include "gui/catalog_flows.h"

#include <chrono>
#include <filesystem>
#include <future>
#include <system_error>

#include "core/log.h"
#include "core/quote.h"
#include "core/strings.h"
#include "macros/macros.h"
#include "panels/catalog_window.h"
#include "panels/download.h"
#include "panels/run_answers.h"
#include "panels/upload_dialog.h"

namespace zolt {

namespace {

// Returns a copy taken under the lock, so that callers on other threads hold no reference into the
// shared state.
std::string macroPathOf(WindowState& st) {
    std::lock_guard lock(st.pathsMu);
    return st.macroPath;
}

// The run-entry question asked from a background task: shown on the UI thread, answered no
// when the window is gone or goes before an answer.
bool askFromBackground(MainWindow& w, const std::string& zip, std::shared_ptr<App> app) {
    // Carries one yes or no from the UI thread to the waiting task. A promise accepts a single
    // value and throws on a second, hence `given`.
    struct answer {
        std::promise<bool> promise;
        bool given = false;
        void give(bool yes) {
            if (!given) {
                given = true;
                promise.set_value(yes);
            }
        }
        // Answers no if the queued call is destroyed without having run or throws before
        // answering; after a real answer it does nothing.
        ~answer() { give(false); }
    };
    auto a = std::make_shared<answer>();
    std::future<bool> result = a->promise.get_future();
    WindowState& st = *w.state();
    // Moves the last local reference into the queued call. A copy kept here would hold the promise
    // open, and dropping the call would not wake the wait below.
    st.postToUI([a = std::move(a), win = &w, zip, app = std::move(app)]() mutable {
        a->give(allowRunEntries(win, zip, *app));
    });
    // The queued call may sit in the queue of a window that is ending; it never runs then.
    while (result.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready)
        if (!st.alive.load())
            return false;
    return result.get();
}

}  // namespace

void installCatalogFlows(MainWindow& w) {
    w.onCommunityPanels = [](MainWindow& win) { openCatalog(win); };
    w.onUpload = [](MainWindow& win) {
        userSettings s = win.state()->settingsCopy();
        uploadArgs a;
        a.username = s.Username;
        a.password = s.Password;
        a.runTask = [&win](std::function<void()> fn) { win.runTask(std::move(fn)); };
        if (win.chooseFile)
            a.chooseFile = [&win](const QString& title, const QString& filter) {
                return win.chooseFile(title, filter, "");
            };
        uploadPanel(&win, std::move(a));
    };
    w.onCatalogStart = [](MainWindow& win, const panelChoice& choice) {
        // A "catalog" choice carries the zip to download, which would block the UI thread and so
        // goes to a task. Other kinds, such as the "dialog" sent after a failed start, let the
        // user choose.
        if (choice.kind == "catalog") {
            std::string zip = choice.value;
            win.runTask([&win, zip] { catalogReload(win, zip); });
        } else {
            askForPanel(win);
        }
    };
    // The hook may be copied into a background task, so it holds the state weakly and does not
    // prolong its life between calls.
    std::weak_ptr<WindowState> weak = w.state();
    w.openCatalogSource = [weak](const std::string& macroFile, const std::string& catalogZip,
                                 bool dry) -> Result<macroSource> {
        auto st = weak.lock();
        if (!st)
            return fail("the window has closed");
        // The empty local path makes openHostedSource take its catalog branch.
        return openHostedSource(st->openSource, macroFile, "", catalogZip, dry);
    };
}

void askForPanel(MainWindow& w) {
    // Set before a panel is chosen: from here autoStart returns at once and Apply moves ports
    // instead of asking for a sign-in.
    w.state()->started = true;
    logLine("choose a panel to host");
    w.postToUI([win = &w] { openCatalog(*win); });
}

void openCatalog(MainWindow& w) {
    auto st = w.state();
    bool hosted = false;
    userSettings s = st->settingsCopy();
    catalogWindowArgs a;
    a.macroPath = macroPathOf(*st);
    a.dryRun = st->dryRun;
    a.alive = std::shared_ptr<const std::atomic<bool>>(st, &st->alive);
    a.username = s.Username;
    a.password = s.Password;
    a.host = [&w, &hosted](macroSource src, const std::string& zip) {
        w.adoptPanel(std::move(src), "", zip);
        hosted = true;
    };
    a.runTask = [&w](std::function<void()> fn) { w.runTask(std::move(fn)); };
    a.openSource = st->openSource;
    a.runAnswersFile = runAnswersPath(st->place);
    showPanelCatalog(&w, std::move(a));
    if (hosted)
        w.showQRNow();
}

void catalogReload(MainWindow& w, const std::string& zip) {
    auto st = w.state();
    logf("reloading panel {}", escapeText(zip));
    std::string macro = macroPathOf(*st);
    auto opened = openCatalogPanel(st->openSource, macro, zip, st->dryRun);
    if (!opened) {
        logf("{}", opened.error().message);
        askForPanel(w);
        return;
    }
    std::shared_ptr<App> app = opened->app;
    if (app && !app->Runs.empty() && macroPathOf(*st).empty()) {
        // An answer given before for these very commands stands; a new one is remembered.
        std::string answers = runAnswersPath(st->place);
        std::optional<bool> allowed = recalledRunEntries(answers, zip, *app);
        if (!allowed) {
            allowed = askFromBackground(w, zip, app);
            // A window closed before the answer is no answer to remember.
            if (st->alive.load()) {
                if (auto saved = rememberRunAnswer(answers, zip, app->Runs, *allowed); !saved)
                    logf("{}", saved.error().message);
            }
        }
        if (!*allowed)
            app->Runs.clear();
    }
    {
        std::lock_guard lock(st->pathsMu);
        st->localZip.clear();
        st->catalogZip = zip;
    }
    {
        std::lock_guard lock(st->settingsMu);
        rememberPanel(st->settings, "", zip, st->place);
    }
    hostFirst(w, std::move(*opened));
}

Result<macroSource> openCatalogPanel(const sourceOpener& open, const std::string& macroFile,
                                     const std::string& zip, bool dry) {
    auto path = downloadPanelZip(trimSpace(zip));
    if (!path)
        return fail(path.error());
    // An empty opener stands for openMacroSource. A caller can pass its own to replace how the zip
    // is opened.
    auto opened = (open ? open : sourceOpener(openMacroSource))(macroFile, *path, dry);
    std::error_code ec;
    // The error_code form does not throw, so a zip that cannot be deleted does not turn an opened
    // panel into a failure.
    std::filesystem::remove(*path, ec);
    return opened;
}

Result<macroSource> openHostedSource(const sourceOpener& open, const std::string& macroFile,
                                     const std::string& localZip, const std::string& catalogZip,
                                     bool dry) {
    // A path of blanks counts as none. When both are given, the local zip wins and nothing is
    // downloaded.
    std::string local(trimSpace(localZip));
    if (!local.empty())
        return (open ? open : sourceOpener(openMacroSource))(macroFile, local, dry);
    return openCatalogPanel(open, macroFile, catalogZip, dry);
}

}  // namespace zolt
