// Putting a panel into service from the window: a local panel zip, a key-mapping override,
// and the automatic start. Loads run on background threads (std::jthread, joined when the
// window goes); what they load reaches the UI thread through postToUI.

#include <QDir>
#include <QLabel>
#include <QPushButton>

#include <filesystem>
#include <system_error>

#include "agent/runtime.h"
#include "bundle/zip.h"
#include "core/log.h"
#include "core/strings.h"
#include "gui/main_window.h"
#include "gui/qr_dialog.h"

namespace zolt {

namespace {

// A loaded source on its way to the UI thread. If the call that should install it is dropped
// (the window closed first), its temporary folder goes with it.
struct pendingSource {
    macroSource src;
    explicit pendingSource(macroSource s) : src(std::move(s)) {}
    // Runs when the last copy of the queued call is gone. After take the folder name is empty, so
    // the folder of an installed panel is left alone.
    ~pendingSource() {
        if (!src.tmpDir.empty())
            removeTempDir(src.tmpDir);
    }
    // Leaves an empty source behind, which hands the temporary folder over to the caller.
    macroSource take() { return std::exchange(src, macroSource{}); }
};

// For a source that will not be installed. Clearing the name makes a second call harmless.
void dropSource(macroSource& src) {
    if (!src.tmpDir.empty())
        removeTempDir(src.tmpDir);
    src.tmpDir.clear();
}

QString cannotHost(const std::string& zip, const std::string& why) {
    return QString::fromStdString("The panel " + zip + " could not be hosted:\n\n" + why);
}

// Makes a path independent of the working directory and folds its dots: "a/../b.zip" in /home
// becomes /home/b.zip. If that fails, the path is returned unchanged.
std::string absolutePath(const std::string& p) {
    std::error_code ec;
    auto abs = std::filesystem::absolute(p, ec);
    return ec ? p : abs.lexically_normal().string();
}

}  // namespace

void MainWindow::localZipFlow() {
    std::string start;
    {
        std::lock_guard lock(st_->pathsMu);
        start = st_->localZip.empty() ? st_->zipPath : st_->localZip;
    }
    // With no panel yet the dialog opens in the user's home, not wherever the program was
    // started from (the root folder, for a menu entry or a service).
    if (start.empty())
        start = QDir::homePath().toStdString();
    auto [chosen, ok] = chooseFile("Local panel/zip", "Zip files (*.zip)|*.zip", start);
    if (!ok)
        return;
    auto st = st_;
    runTask([this, st, chosen] {
        logf("hosting local panel {}", chosen);
        std::string macro;
        {
            std::lock_guard lock(st->pathsMu);
            macro = st->macroPath;
        }
        auto opened = st->openSource(macro, chosen, st->dryRun);
        if (!opened) {
            logf("{}", opened.error().message);
            st->postToUI([this, chosen, why = opened.error().message] {
                tellUser("Cannot host the panel", cannotHost(chosen, why));
            });
            return;
        }
        if (!st->alive.load()) {
            dropSource(*opened);
            return;
        }
        auto pending = std::make_shared<pendingSource>(std::move(*opened));
        st->postToUI([this, pending, chosen] {
            adoptPanel(pending->take(), chosen, "");
            showQRNow();
        });
    });
}

void MainWindow::keyMappingFlow() {
    std::string start;
    {
        std::lock_guard lock(st_->pathsMu);
        start = st_->macroPath;
    }
    auto [chosen, ok] =
        chooseFile("Key mappings (JSON) override", "JSON files (*.json)|*.json", start);
    if (!ok)
        return;
    if (auto app = LoadFile(chosen); !app) {
        logf("{}", app.error().message);
        tellUser("Cannot use these key mappings",
                 QString::fromStdString(app.error().message +
                                        "\n\nThe key mappings in use stay as they were."));
        return;
    }
    std::string local, catalog;
    {
        std::lock_guard lock(st_->pathsMu);
        st_->macroPath = chosen;
        local = st_->localZip;
        catalog = st_->catalogZip;
    }
    showHosted();
    if (local.empty() && catalog.empty()) {
        logf("key mappings {} will override the next panel", chosen);
        return;
    }
    reloadHosted(chosen, local, catalog, "Cannot use these key mappings");
}

void MainWindow::clearKeyMappingFlow() {
    std::string local, catalog, was;
    {
        std::lock_guard lock(st_->pathsMu);
        was = std::exchange(st_->macroPath, std::string());
        local = st_->localZip;
        catalog = st_->catalogZip;
    }
    showHosted();
    if (was.empty())
        return;
    if (local.empty() && catalog.empty()) {
        logf("key mappings {} no longer override the next panel", was);
        return;
    }
    logf("key mappings {} no longer override the panel", was);
    reloadHosted("", local, catalog, "Cannot reload the panel");
}

void MainWindow::reloadHosted(const std::string& chosen, const std::string& local,
                              const std::string& catalog, const QString& failureTitle) {
    auto st = st_;
    auto reopenCatalog = openCatalogSource;
    runTask([this, st, chosen, local, catalog, reopenCatalog, failureTitle] {
        Result<macroSource> opened = fail("no panel to reload");
        if (!local.empty())
            opened = st->openSource(chosen, local, st->dryRun);
        else if (reopenCatalog)
            opened = reopenCatalog(chosen, catalog, st->dryRun);
        else
            opened = fail("the community catalog is not available in this build");
        if (!opened) {
            logf("{}", opened.error().message);
            st->postToUI([this, failureTitle, why = opened.error().message] {
                tellUser(failureTitle,
                         QString::fromStdString("The hosted panel could not be loaded again:\n\n" +
                                                why + "\n\nThe panel stays as it was."));
            });
            return;
        }
        if (!st->alive.load()) {
            dropSource(*opened);
            return;
        }
        auto pending = std::make_shared<pendingSource>(std::move(*opened));
        st->postToUI([this, pending, local, catalog] {
            adoptPanel(pending->take(), local, catalog);
            showQRNow();
        });
    });
}

void MainWindow::showHosted() {
    std::string macro, local, catalog;
    {
        std::lock_guard lock(st_->pathsMu);
        macro = st_->macroPath;
        local = st_->localZip;
        catalog = st_->catalogZip;
    }
    auto name = [](const std::string& path) {
        std::string n = std::filesystem::path(path).filename().string();
        return n.empty() ? path : n;
    };
    std::string text, tip;
    if (!local.empty()) {
        text = "Hosting " + name(local) + " from this PC";
        tip = local;
    } else if (!catalog.empty()) {
        text = "Hosting " + catalog + " from the community catalog";
        tip = catalog;
    } else {
        text = "No panel hosted yet";
    }
    if (!macro.empty()) {
        text += (local.empty() && catalog.empty() ? "; the next panel plays the key mappings of "
                                                  : ", playing the key mappings of ") +
                name(macro);
        tip += (tip.empty() ? "" : "\n") + std::string("Key mappings: ") + macro;
    }
    hostedLabel->setText(QString::fromStdString(text));
    hostedLabel->setToolTip(QString::fromStdString(tip));
    clearKeyMappingButton->setEnabled(!macro.empty());
}

void MainWindow::adoptPanel(macroSource src, std::string localZip, std::string catalogZip) {
    if (!st_->alive.load()) {
        dropSource(src);
        return;
    }
    localZip = std::string(trimSpace(localZip));
    catalogZip = std::string(trimSpace(catalogZip));
    {
        std::lock_guard lock(st_->pathsMu);
        if (!localZip.empty()) {
            st_->localZip = localZip;
            st_->catalogZip.clear();
            st_->zipPath = localZip;
        } else {
            st_->localZip.clear();
            st_->catalogZip = catalogZip;
        }
    }
    {
        std::lock_guard lock(st_->settingsMu);
        rememberPanel(st_->settings, localZip, catalogZip, st_->place);
    }
    runtime& rt = *st_->rt;
    rt.setSecure(src.ssl);
    bool hasWebsite = !src.webRoot.empty();
    std::string id = src.app ? src.app->FileID : "";
    rt.adoptSource(src.app, src.webRoot, src.webIndex, src.tmpDir);
    setFileID(id);
    st_->started = true;
    showHosted();
    startHosting(hasWebsite);
}

// Installs the first panel from a background task. The runtime is set up here, while the file ID,
// the ports and the QR code touch widgets and are queued for the UI thread.
void hostFirst(MainWindow& w, macroSource src) {
    WindowState& st = *w.st_;
    if (!st.alive.load()) {
        dropSource(src);
        st.autoStarting = false;
        return;
    }
    if (!src.app)
        logLine("no macro file loaded. Pass -macrofile or -zipfile");
    st.rt->setSecure(src.ssl);
    bool hasWebsite = !src.webRoot.empty();
    // A source without an app or with an empty ID is shown as "none", whereas adoptPanel passes an
    // empty ID on.
    std::string id = src.app && !src.app->FileID.empty() ? src.app->FileID : "none";
    st.rt->setSource(src.app, src.webRoot, src.webIndex, src.tmpDir);
    st.started = true;
    st.postToUI([win = &w, id, hasWebsite] { win->hostFirstOnUI(id, hasWebsite); });
}

void MainWindow::hostFirstOnUI(const std::string& id, bool hasWebsite) {
    setFileID(id);
    showHosted();
    startHosting(hasWebsite);
    showQRNow();
}

void MainWindow::autoStart() {
    if (st_->started.load())
        return;
    bool idle = false;
    // Tests and sets the flag in one step, so of two calls close together one starts the task and
    // the other returns.
    if (!st_->autoStarting.compare_exchange_strong(idle, true))
        return;
    runTask([this] { autoStartTask(); });
}

void MainWindow::autoStartTask() {
    auto st = st_;
    std::string zipArg(trimSpace(st->zipArg));
    std::string savedFile, savedZip;
    {
        std::lock_guard lock(st->settingsMu);
        savedFile = st->settings.LastPanelFile;
        savedZip = st->settings.LastPanelZip;
    }
    panelChoice choice = panelToHost(st->zipArg, savedFile, savedZip, isExistingFile);
    if (zipArg.empty() && !trimSpace(savedFile).empty() && choice.kind != "file")
        logf("saved panel {} is not available", savedFile);
    if (choice.kind != "file") {
        st->postToUI([this, choice] {
            if (onCatalogStart)
                onCatalogStart(*this, choice);
        });
        return;
    }
    std::string path = absolutePath(choice.value);
    if (zipArg.empty())
        logf("reloading panel {}", path);
    std::string macro;
    {
        std::lock_guard lock(st->pathsMu);
        macro = st->macroPath;
    }
    auto opened = st->openSource(macro, path, st->dryRun);
    if (!opened) {
        logf("{}", opened.error().message);
        st->postToUI([this, path, why = opened.error().message] {
            tellUser("Cannot host the panel", cannotHost(path, why));
        });
        if (!zipArg.empty()) {
            st->autoStarting = false;  // a later sign-in tries the same zip again
        } else {
            st->postToUI([this] {
                if (onCatalogStart)
                    onCatalogStart(*this, panelChoice{"dialog", ""});
            });
        }
        return;
    }
    if (!st->alive.load()) {
        dropSource(*opened);
        st->autoStarting = false;
        return;
    }
    {
        std::lock_guard lock(st->pathsMu);
        st->localZip = path;
        st->catalogZip.clear();
        st->zipPath = path;
    }
    {
        std::lock_guard lock(st->settingsMu);
        rememberPanel(st->settings, path, "", st->place);
    }
    hostFirst(*this, std::move(*opened));
}

}  // namespace zolt
