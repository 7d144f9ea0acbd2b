// The tablet connection row: starting to host on the shown ports, moving a port with Apply,
// and the link box fitted to its text.

#include <QFontMetrics>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>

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

void saveSettingsCopy(WindowState& st) {
    userSettings copy = st.settingsCopy();
    if (auto saved = saveSettings(copy, st.place); !saved)
        logf("could not remember ports: {}", saved.error().message);
}

}  // namespace

// The width of `text` in the control's font, in device-independent pixels.
int measureTextWidth(const QWidget* w, const QString& text) {
    if (!w || text.isEmpty())
        return 0;
    return QFontMetrics(w->font()).horizontalAdvance(text);
}

void MainWindow::refreshLink() {
    bool tls = st_->rt && st_->rt->isSecure();
    schemeLabel->setText(qs(std::string(tls ? "https" : "http") + "://" + lanAddress + ":"));
    linkBox->setText(qs(linkForTablet(
        st_->rt.get(), clientURL(lanAddress, webPortShown, listenPortShown, fileID, tls))));
    fitURLBox();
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

    if (auto st = rt.listen(listenPort); !st) {
        logf("listener: {}", st.error().message);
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
    linkBox->setText(qs(linkForTablet(st_->rt.get(), link)));
    fitURLBox();
    logf("tablet link {}", link);
    saveSettingsCopy(*st_);
}

void MainWindow::applyHandler() {
    std::string zip;
    {
        std::lock_guard lock(st_->pathsMu);
        zip = st_->zipPath;
    }
    if (!trimSpace(zip).empty() || st_->started.load())
        applyConnection();
    else
        logLine("sign in to load the macros and start the website");
}

void MainWindow::applyConnection() {
    runtime& rt = *st_->rt;
    auto newWeb = parsePort(fieldText(webPortEdit));
    if (!newWeb) {
        logf("{}", newWeb.error().message);
        return;
    }
    auto newListen = parsePort(fieldText(listenPortEdit));
    if (!newListen) {
        logf("{}", newListen.error().message);
        return;
    }
    bool changed = false;
    if (*newWeb != webPortShown) {
        if (auto st = rt.serveWeb(*newWeb); !st) {
            logf("web port {}: {}", *newWeb, st.error().message);
            webPortEdit->setText(QString::number(webPortShown));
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
}

void MainWindow::fitURLBox() {
    if (fitting_ || !linkBox || !linkRow)
        return;
    fitting_ = true;
    QString text = linkBox->text();
    int textWidth = measureTextWidth(linkBox, text.isEmpty() ? QStringLiteral(" ") : text);
    QMargins m = linkBox->textMargins();
    int wanted = textWidth + m.left() + m.right() + 12;
    int cap = linkRow->width() - 140;
    if (cap < 80)
        cap = 80;
    int width = std::min(wanted, cap);
    linkBox->setMinimumWidth(width);
    linkBox->setMaximumWidth(width);
    if (layout())
        layout()->activate();
    fitting_ = false;
}

}  // namespace zolt
