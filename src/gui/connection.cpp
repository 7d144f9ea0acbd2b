// The tablet connection row: starting to host on the shown ports, moving a port with Apply,
// and the link box fitted to its text.

#include <QFontMetrics>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>

#include <fmt/format.h>

#include <vector>

#include "agent/runtime.h"
#include "core/log.h"
#include "core/port.h"
#include "core/strings.h"
#include "gui/main_window.h"
#include "gui/tablets_dialog.h"
#include "link/link.h"

namespace zolt {

namespace {

QString qs(const std::string& s) {
    return QString::fromStdString(s);
}

std::string fieldText(QLineEdit* e) {
    return e->text().toStdString();
}

// Writes a copy of the settings to disk. A failure is logged and the ports already in use stay as
// they are.
void saveSettingsCopy(WindowState& st) {
    userSettings copy = st.settingsCopy();
    if (auto saved = saveSettings(copy, st.place); !saved)
        logf("could not remember ports: {}", saved.error().message);
}

}  // namespace

// The width of `text` in the control's font, in device-independent pixels.
int measureTextWidth(const QWidget* w, const QString& text) {
    // Returns 0 without a control or text; fitURLBox passes a space for an empty link to avoid
    // that.
    if (!w || text.isEmpty())
        return 0;
    return QFontMetrics(w->font()).horizontalAdvance(text);
}

void MainWindow::setLinkText(const std::string& link) {
    linkBox->setText(qs(link));
    // setText leaves the caret at the end, which scrolls a link too long for its box to its
    // end; the start (scheme, address, port) is what the user reads.
    linkBox->setCursorPosition(0);
    fitURLBox();
}

bool MainWindow::ownsShownPorts() const {
    if (!st_->rt)
        return false;
    auto [listen, web] = st_->rt->ports();
    return listen != 0 && listen == listenPortShown &&
           (hostsWebsite_ ? web == webPortShown : web == 0 || web == webPortShown);
}

namespace {

bool inUse(const std::string& message) {
    return message.find("in use") != std::string::npos;
}

}  // namespace

void MainWindow::refreshLink() {
    bool tls = st_->rt && st_->rt->isSecure();
    schemeLabel->setText(qs(std::string(tls ? "https" : "http") + "://" + lanAddress + ":"));
    setLinkText(linkForTablet(
        st_->rt.get(), clientURL(lanAddress, webPortShown, listenPortShown, fileID, tls)));
}

void MainWindow::startHosting(bool hasWebsite) {
    runtime& rt = *st_->rt;
    int listenPort = listenPortShown;
    if (auto p = parsePort(fieldText(listenPortEdit)))
        listenPort = *p;
    else
        logf("{}", p.error().message);
    int webPort = webPortShown;
    if (auto p = parsePort(fieldText(webPortEdit)))
        webPort = *p;
    else
        logf("{}", p.error().message);

    int previousListen = rt.ports().first;
    bool previousTLS = rt.listenerIsSecure();
    bool tls = rt.isSecure();

    hostingTried_ = true;
    hostsWebsite_ = hasWebsite;
    std::vector<std::string> taken;   // "port 8010 (tablet commands)"
    std::vector<std::string> broken;  // other failures, as logged
    if (auto st = rt.listen(listenPort); !st) {
        logf("listener: {}", st.error().message);
        if (inUse(st.error().message))
            taken.push_back(fmt::format("port {} (tablet commands)", listenPort));
        else
            broken.push_back("listener: " + st.error().message);
    } else {
        listenPortShown = listenPort;
        {
            std::lock_guard lock(st_->settingsMu);
            st_->settings.ListenPort = listenPort;
        }
        listenPortEdit->setText(QString::number(listenPort));
        if (listenPort != previousListen || previousTLS != tls) {
            logf("listening for the client on {}:{}", lanAddress, listenPort);
            logf("tablet opens {}://{}:{}/echo and sends fileid:<file id>_macro:<n>",
                 tls ? "wss" : "ws", lanAddress, listenPort);
        }
    }
    if (hasWebsite) {
        if (auto st = rt.serveWeb(webPort); !st) {
            logf("web server: {}", st.error().message);
            if (inUse(st.error().message))
                taken.push_back(fmt::format("port {} (panel website)", webPort));
            else
                broken.push_back("web server: " + st.error().message);
        } else {
            webPortShown = webPort;
            {
                std::lock_guard lock(st_->settingsMu);
                st_->settings.WebPort = webPort;
            }
            webPortEdit->setText(QString::number(webPort));
            logf("website {}://{}:{}/", tls ? "https" : "http", lanAddress, webPort);
        }
    }
    schemeLabel->setText(qs(std::string(tls ? "https" : "http") + "://" + lanAddress + ":"));
    std::string link = clientURL(lanAddress, webPortShown, listenPortShown, fileID, tls);
    // The box shows the link with the pairing code; the log never does.
    setLinkText(linkForTablet(st_->rt.get(), link));
    logf("tablet link {}", link);
    saveSettingsCopy(*st_);
    if (!taken.empty()) {
        std::string ports = taken.size() == 2 ? taken[0] + " and " + taken[1] : taken[0];
        tellUser(
            "Ports in use",
            qs(fmt::format("Another program already uses {}, perhaps another Quenmora-ZOLT agent. "
                           "Close it and host the panel again, or type free ports in the Tablet "
                           "connection row and press Apply. Until then tablets cannot reach this "
                           "agent, so it shows no QR code.",
                           ports)));
    } else if (!broken.empty()) {
        std::string all = broken[0] + (broken.size() > 1 ? "\n" + broken[1] : "");
        tellUser("Cannot host the panel", qs("Tablets cannot reach this agent yet:\n\n" + all));
    }
}

void MainWindow::applyHandler() {
    std::string zip;
    {
        std::lock_guard lock(st_->pathsMu);
        zip = st_->zipPath;
    }
    // Either a zip path is known or hosting has been started, as askForPanel does before a panel
    // is chosen. The path is copied first so that pathsMu is not held while ports move.
    if (!trimSpace(zip).empty() || st_->started.load())
        applyConnection();
    else
        logLine("sign in to load the macros and start the website");
}

void MainWindow::applyConnection() {
    runtime& rt = *st_->rt;
    // A field that holds no port is named to the user and gets its port back.
    auto refuse = [this](QLineEdit* field, int shown, const char* name, const Error& e) {
        logf("{}", e.message);
        field->setText(QString::number(shown));
        field->selectAll();
        field->setFocus();
        tellUser("Invalid port",
                 qs(fmt::format("The {} port must be a number from 1 to 65535; it is back "
                                "at {}.",
                                name, shown)));
    };
    auto newWeb = parsePort(fieldText(webPortEdit));
    if (!newWeb) {
        refuse(webPortEdit, webPortShown, "web", newWeb.error());
        return;
    }
    auto newListen = parsePort(fieldText(listenPortEdit));
    if (!newListen) {
        refuse(listenPortEdit, listenPortShown, "listen", newListen.error());
        return;
    }
    bool changed = false;
    std::vector<std::string> failed;
    if (*newWeb != webPortShown) {
        if (auto st = rt.serveWeb(*newWeb); !st) {
            logf("web port {}: {}", *newWeb, st.error().message);
            webPortEdit->setText(QString::number(webPortShown));
            failed.push_back(fmt::format("web port {}: {}", *newWeb, st.error().message));
        } else {
            webPortShown = *newWeb;
            {
                std::lock_guard lock(st_->settingsMu);
                st_->settings.WebPort = *newWeb;
            }
            webPortEdit->setText(QString::number(*newWeb));
            logf("website {}://{}:{}/", rt.isSecure() ? "https" : "http", lanAddress, *newWeb);
            changed = true;
        }
    }
    if (*newListen != listenPortShown) {
        if (auto st = rt.listen(*newListen); !st) {
            logf("client port {}: {}", *newListen, st.error().message);
            listenPortEdit->setText(QString::number(listenPortShown));
            failed.push_back(fmt::format("listen port {}: {}", *newListen, st.error().message));
        } else {
            listenPortShown = *newListen;
            {
                std::lock_guard lock(st_->settingsMu);
                st_->settings.ListenPort = *newListen;
            }
            listenPortEdit->setText(QString::number(*newListen));
            logf("listening for the client on {}:{}", lanAddress, *newListen);
            changed = true;
        }
    }
    refreshLink();
    if (changed) {
        logf("tablet link {}",
             clientURL(lanAddress, webPortShown, listenPortShown, fileID, rt.isSecure()));
        saveSettingsCopy(*st_);
    }
    if (!failed.empty()) {
        std::string all = failed[0] + (failed.size() > 1 ? "\n" + failed[1] : "");
        tellUser("Port not changed", qs("The old port stays in service:\n\n" + all));
    }
}

// Fixes the box to the width of its text, limited by the row. A 300 pixel text without margins
// wants 312; in a 400 pixel row the cap is 260, so the box gets 260. In a 200 pixel row the cap
// would be 60 and is raised to 80.
void MainWindow::fitURLBox() {
    if (fitting_ || !linkBox || !linkRow)
        return;
    // Activating the layout can resize widgets and lead back here; the flag ends that recursion.
    fitting_ = true;
    QString text = linkBox->text();
    int textWidth = measureTextWidth(linkBox, text.isEmpty() ? QStringLiteral(" ") : text);
    QMargins m = linkBox->textMargins();
    int wanted = textWidth + m.left() + m.right() + 12;
    int cap = linkRow->width() - 140;
    if (cap < 80)
        cap = 80;
    int width = std::min(wanted, cap);
    // Equal minimum and maximum leave the layout no room to stretch or shrink the box.
    linkBox->setMinimumWidth(width);
    linkBox->setMaximumWidth(width);
    if (layout())
        layout()->activate();
    fitting_ = false;
}

}  // namespace zolt
