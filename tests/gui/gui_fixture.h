#pragma once
// The real main window in-process, with a real runtime on 127.0.0.1, a real log pipe, a
// private settings folder and panel zips built for the test.

#include <QApplication>
#include <QDialog>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "../bundle/zip_builder.h"
#include "../listen/test_client.h"
#include "agent/runtime.h"
#include "core/log.h"
#include "entry/logpipe.h"
#include "gui/main_window.h"
#include "process.h"

namespace zolt::testing {

// Every log line reaches the window through a real log pipe and is kept here too.
class LogTap {
  public:
    LogTap() {
        setLogOutput([this](std::string_view line) {
            {
                std::lock_guard lock(mu_);
                std::string m(line.size() > 20 ? line.substr(20) : line);
                while (!m.empty() && m.back() == '\n')
                    m.pop_back();
                messages_.push_back(m);
            }
            pipe_.Write(line);
        });
    }
    ~LogTap() {
        setLogOutput([](std::string_view) {});
    }

    LogAttach attach() {
        return [this](LogSink sink) { pipe_.attach(std::move(sink)); };
    }
    std::vector<std::string> messages() const {
        std::lock_guard lock(mu_);
        return messages_;
    }
    int count(const std::string& message) const {
        auto m = messages();
        return static_cast<int>(std::count(m.begin(), m.end(), message));
    }
    bool any(const std::string& part) const {
        for (const auto& m : messages())
            if (m.find(part) != std::string::npos)
                return true;
        return false;
    }
    void clear() {
        std::lock_guard lock(mu_);
        messages_.clear();
    }

  private:
    mutable std::mutex mu_;
    std::vector<std::string> messages_;
    logPipe pipe_;
};

// A panel zip with one root folder "panel/": a conf file, a start page naming `fileID`, and a
// macro file with the file id and one macro.
inline std::string writePanel(const TempDir& dir, const std::string& name,
                              const std::string& fileID) {
    std::string path = dir.path() + "/" + name;
    writeZip(
        path,
        {file("panel/panel.conf",
              R"({"htmlname": "index.html", "macroname": "macros.json", "ssl": "disabled"})"),
         file("panel/index.html", "<html><body>page of " + fileID + "</body></html>"),
         file("panel/macros.json", R"({"fileid": {"value": ")" + fileID +
                                       R"("}, "macro1": {"value": "a", "description": "from )" +
                                       fileID + R"("}})")});
    return path;
}

inline std::string macroFile(const TempDir& dir, const std::string& name, const std::string& id,
                             const std::string& description) {
    return dir.write(name, R"({"fileid": {"value": ")" + id +
                               R"("}, "macro1": {"value": "b", "description": ")" + description +
                               R"("}})");
}

inline std::string readAll(const std::string& path) {
    return detail::readAll(path);
}

// Folders named like temporary panel folders directly in `dir`.
inline std::vector<std::string> panelFolders(const std::string& dir) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        if (e.path().filename().string().starts_with("quenmora-zolt-"))
            out.push_back(e.path().string());
    return out;
}

// One window with its runtime. QR code windows that open are closed at once and counted,
// unless `autoCloseQR` is cleared.
struct WindowRig {
    TempDir conf;
    TempDir files;
    NetContext net{2};
    std::shared_ptr<runtime> rt;
    LogTap log;
    std::unique_ptr<MainWindow> w;
    QTimer qrCloser;
    int qrOpened = 0;
    bool autoCloseQR = true;

    explicit WindowRig(std::string zipPath = {}, std::string macroPath = {},
                       userSettings settings = {}) {
        RuntimeOptions ro;
        ro.bindHost = "127.0.0.1";
        rt = runtime::create(net, ro);
        windowArgs a;
        a.rt = rt;
        a.attachLog = log.attach();
        a.lanAddress = "127.0.0.1";
        a.hostName = "testhost";
        a.dryRun = true;  // steps are logged, never sent
        a.macroPath = std::move(macroPath);
        a.zipPath = std::move(zipPath);
        if (settings.ListenPort == 0)
            settings.ListenPort = freePort();
        if (settings.WebPort == 0)
            do
                settings.WebPort = freePort();
            while (settings.WebPort == settings.ListenPort);
        a.settings = settings;
        a.place.configHome = conf.path();
        w = std::make_unique<MainWindow>(std::move(a));
        QObject::connect(&qrCloser, &QTimer::timeout, [this] {
            if (QDialog* d = w ? w->state()->qrDialog.load() : nullptr; d && autoCloseQR) {
                ++qrOpened;
                d->reject();
            }
        });
        qrCloser.start(5);
    }
    ~WindowRig() {
        qrCloser.stop();
        w.reset();
        rt->close();
    }
    WindowState& st() { return *w->state(); }
    std::string settingsFile() const { return conf.path() + "/Quenmora-ZOLT/settings.json"; }
};

}  // namespace zolt::testing

// Qt Test's main on the offscreen platform unless another one was chosen.
#define ZOLT_QTEST_MAIN(TestClass)                          \
    int main(int argc, char** argv) {                       \
        if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) \
            qputenv("QT_QPA_PLATFORM", "offscreen");        \
        QApplication app(argc, argv);                       \
        TestClass t;                                        \
        return QTest::qExec(&t, argc, argv);                \
    }
