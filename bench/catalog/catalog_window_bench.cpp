// The community panels window opening a large catalog: 10,000 cards, each with a thumbnail of
// its own (160 x 120 PNG), five of them 4000 x 4000 pictures, handed to the real dialog as a
// finished load; measured from the load's start until the status line says the rows are
// there and the dialog has painted, then until the thumbnails in view are shown too, then the
// resident memory (now and at its peak). Beside
// it the same dialog opening an empty catalog. Each case runs in a fresh process (this
// program with "--case N"), so that one case's memory does not count for the other.
#include <QApplication>
#include <QBuffer>
#include <QElapsedTimer>
#include <QImage>
#include <QLabel>
#include <QPainter>
#include <QScrollArea>
#include <QScrollBar>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <sys/wait.h>
#include <unistd.h>

#include "panels/catalog_rows.h"
#include "panels/catalog_window.h"

namespace {

constexpr int panels = 10000;

long statusKiB(const char* field) {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind(field, 0) == 0)
            return std::atol(line.c_str() + std::string(field).size());
    return -1;
}

std::string png(int w, int h, int seed) {
    QImage img(w, h, QImage::Format_RGB32);
    img.fill(QColor::fromHsv(seed % 360, 160, 200));
    QPainter p(&img);
    p.setPen(Qt::black);
    p.drawText(img.rect(), Qt::AlignCenter, QString::number(seed));
    p.end();
    QByteArray bytes;
    QBuffer buf(&bytes);
    buf.open(QIODevice::WriteOnly);
    img.save(&buf, "PNG");
    return bytes.toStdString();
}

std::vector<zolt::panelCard> makeCards(int n) {
    std::vector<zolt::panelCard> cards;
    cards.reserve(n);
    std::string huge = n > 0 ? png(4000, 4000, 7) : std::string();
    for (int i = 0; i < n; ++i) {
        zolt::panelCard c;
        c.Zip = fmt::format("panel-{}.zip", i);
        c.Game = fmt::format("Game number {} with a longer name", i);
        c.Version = "1.6.1170.0 (Steam)";
        c.Panel = fmt::format("Panel {}", i);
        c.Author = fmt::format("author{}", i % 97);
        c.Status = i % 3 == 0 ? "reviewing" : "live";
        c.Approvals = i % 5;
        c.Rejects = i % 7;
        c.SSL = i % 2 == 0;
        c.Thumb = i < 5 ? huge : png(160, 120, i);
        cards.push_back(std::move(c));
    }
    return cards;
}

// One case: prints "milliseconds rssKiB peakKiB".
int runCase(int n, int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    auto cards = std::make_shared<std::vector<zolt::panelCard>>(makeCards(n));
    std::mutex mu;
    std::vector<std::thread> tasks;
    zolt::catalogWindowArgs a;
    a.username = "reviewer";
    a.password = "";
    a.runTask = [&](std::function<void()> fn) {
        std::lock_guard lock(mu);
        tasks.emplace_back(std::move(fn));
    };
    a.loadCatalog = [cards](std::string_view, std::string_view, std::string_view) {
        return zolt::Result<std::vector<zolt::panelCard>>(std::move(*cards));
    };
    long before = statusKiB("VmRSS:");
    QElapsedTimer clock;
    double ms = -1;
    {
        zolt::PanelCatalogDialog d(nullptr, a);
        clock.start();
        d.begin();
        d.show();
        QString want = n > 0 ? "Choose a panel to host." : "No panels are available.";
        while (d.statusLine()->text() != want)
            QApplication::processEvents(QEventLoop::AllEvents, 5);
        (void)d.grab();  // every visible row painted once
        ms = clock.nsecsElapsed() / 1e6;
        // Then the thumbnails of the rows in view, decoded off the UI thread.
        while (zolt::decodingThumbnails(d.rows()) > 0)
            QApplication::processEvents(QEventLoop::AllEvents, 5);
        (void)d.grab();
        double pictures = clock.nsecsElapsed() / 1e6;
        long rss = statusKiB("VmRSS:");
        std::printf("%.1f %.1f %ld %ld %ld\n", ms, pictures, rss, statusKiB("VmHWM:"), before);
        std::fflush(stdout);
        d.reject();
    }
    for (auto& t : tasks)
        t.join();
    return 0;
}

struct Figures {
    double ms = 0, pictures = 0;
    long rss = 0, peak = 0;
};

Figures child(const char* self, int n) {
    std::string cmd = fmt::format("'{}' --case {}", self, n);
    FILE* p = ::popen(cmd.c_str(), "r");
    Figures f;
    if (!p)
        return f;
    long before = 0;
    if (std::fscanf(p, "%lf %lf %ld %ld %ld", &f.ms, &f.pictures, &f.rss, &f.peak, &before) != 5)
        f = {};
    ::pclose(p);
    return f;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "--case")
        return runCase(std::atoi(argv[2]), argc, argv);
    Figures best, empty;
    // The best of three runs of each, so that a busy moment of the machine counts less.
    for (int run = 0; run < 3; ++run) {
        Figures f = child(argv[0], panels), e = child(argv[0], 0);
        if (f.ms <= 0 || e.ms <= 0) {
            std::fprintf(stderr, "a case failed to run\n");
            return 1;
        }
        if (run == 0 || f.ms < best.ms)
            best = f;
        if (run == 0 || e.ms < empty.ms)
            empty = e;
    }
    auto mb = [](long kib) { return kib / 1024.0; };
    std::printf("catalog window open, %d panels (ms): ours %.1f, baseline %.1f, ratio %.2f\n",
                panels, best.ms, empty.ms, best.ms / empty.ms);
    std::printf(
        "catalog window open with thumbnails, %d panels (ms): ours %.1f, baseline %.1f, "
        "ratio %.2f\n",
        panels, best.pictures, empty.pictures, best.pictures / empty.pictures);
    std::printf(
        "catalog window resident memory, %d panels (MB): ours %.1f, baseline %.1f, ratio "
        "%.2f\n",
        panels, mb(best.rss), mb(empty.rss), double(best.rss) / empty.rss);
    std::printf(
        "catalog window peak memory, %d panels (MB): ours %.1f, baseline %.1f, ratio "
        "%.2f\n",
        panels, mb(best.peak), mb(empty.peak), double(best.peak) / empty.peak);
    return 0;
}
