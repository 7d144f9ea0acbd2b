// Log flood into the real main window (offscreen): four threads log 50,000 lines per second
// in all for 10 seconds through the process-wide logger and the log pipe, while a 10 ms UI
// timer measures how late it fires. Beside it, the same timer for 3 seconds with nothing
// logged. Also the box's largest size and the resident memory at the first halving and at
// the end.
#include <QApplication>
#include <QElapsedTimer>
#include <QPlainTextEdit>
#include <QTextDocument>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/runtime.h"
#include "core/log.h"
#include "entry/logpipe.h"
#include "gui/main_window.h"

namespace {

using namespace std::chrono_literals;

// Opens one main window and calls measure() on it twice, first quiet and then while logger threads
// write, so both lateness samples come from the same window and timer. Each logged line goes
// through the logger's output function into a static pipe, to which the window attaches its own
// sink. The timer callback runs inside the event loop, so a busy UI shows up as gaps between its
// firings. main then joins the loggers, prints the figures and removes the temporary directory.
constexpr int threads = 4;
constexpr int linesPerSecond = 50000;
constexpr auto floodTime = 10s;
constexpr auto idleTime = 3s;
constexpr int tickMs = 10;

long rssKiB() {
    std::ifstream in("/proc/self/status");
    // The number after the six characters of "VmRSS:" is in KiB; atol skips the padding and stops
    // at the unit. Without such a line the result is -1.
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmRSS:", 0) == 0)
            return std::atol(line.c_str() + 6);
    return -1;
}

double p99(std::vector<double> v) {
    if (v.empty())
        return 0;
    // Sorts its own copy, so the caller's samples keep their order. With 300 samples the index is
    // 297.
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, v.size() * 99 / 100)];
}

struct Sample {
    std::vector<double> lateMs;
    int maxChars = 0;
    long rssAtFirstHalving = -1;
};

// Runs the event loop for `length`, ticking every 10 ms.
Sample measure(zolt::MainWindow& w, std::chrono::milliseconds length) {
    Sample s;
    QTimer tick;
    tick.setTimerType(Qt::PreciseTimer);
    QElapsedTimer clock;
    clock.start();
    qint64 last = clock.nsecsElapsed();
    int lastChars = 0;
    QObject::connect(&tick, &QTimer::timeout, [&] {
        qint64 now = clock.nsecsElapsed();
        // Lateness is the gap since the previous firing less the 10 ms period: a gap of 13.5 ms
        // counts as 3.5, and an early firing as 0.
        s.lateMs.push_back(std::max(0.0, (now - last) / 1e6 - tickMs));
        last = now;
        // Qt counts the final paragraph separator too, so an empty box would otherwise read as 1.
        int chars = w.logBox->document()->characterCount() - 1;
        s.maxChars = std::max(s.maxChars, chars);
        // A box shorter than at the previous tick has dropped old text; the negative start value
        // lets only the first such drop be recorded.
        if (chars < lastChars && s.rssAtFirstHalving < 0)
            s.rssAtFirstHalving = rssKiB();
        lastChars = chars;
        if (clock.elapsed() >= length.count())
            QApplication::quit();
    });
    tick.start(tickMs);
    QApplication::exec();
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    // Must come before QApplication, which loads the platform plugin as it is constructed.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    static zolt::logPipe pipe;
    zolt::setLogOutput([](std::string_view line) { pipe.Write(line); });
    zolt::NetContext net(1);
    auto rt = zolt::runtime::create(net);
    char conf[] = "/tmp/zolt-bench-flood-XXXXXX";
    zolt::windowArgs a;
    a.rt = rt;
    a.attachLog = [](zolt::LogSink sink) { pipe.attach(std::move(sink)); };
    a.place.configHome = mkdtemp(conf) ? conf : "/tmp";
    a.settings.ListenPort = 8010;
    a.settings.WebPort = 8080;
    zolt::MainWindow w(a);
    w.show();

    Sample idle = measure(w, idleTime);

    std::atomic<bool> stop{false};
    std::atomic<long> written{0};
    std::vector<std::thread> loggers;
    for (int t = 0; t < threads; ++t)
        loggers.emplace_back([&, t] {
            // Paced per millisecond, so the rate holds whatever the UI does.
            const double perMs = static_cast<double>(linesPerSecond) / threads / 1000.0;
            auto start = std::chrono::steady_clock::now();
            long n = 0;
            while (!stop.load()) {
                auto elapsed = std::chrono::duration<double, std::milli>(
                                   std::chrono::steady_clock::now() - start)
                                   .count();
                // Counts from the thread's start, so a late wake-up is made up for: at 12.5 lines
                // per ms, 3 ms make 37 due, and a thread that has written 25 writes 12 more.
                long due = static_cast<long>(elapsed * perMs);
                for (; n < due; ++n)
                    zolt::logf("127.0.0.1:{} command fileid:demo_macro:{} from thread {}",
                               40000 + t, n % 97, t);
                std::this_thread::sleep_for(1ms);
            }
            written += n;
        });
    long rssBefore = rssKiB();
    Sample flood = measure(w, floodTime);
    stop = true;
    for (auto& th : loggers)
        th.join();
    long rssEnd = rssKiB();
    w.finish();

    double seconds = std::chrono::duration<double>(floodTime).count();
    std::printf(
        "log_flood_ui_p99_lateness_ms: ours %.2f, baseline %.2f (idle UI), ratio %.2f "
        "(goal < 50 ms)\n",
        p99(flood.lateMs), p99(idle.lateMs),
        p99(idle.lateMs) > 0 ? p99(flood.lateMs) / p99(idle.lateMs) : 0);
    std::printf("log_flood_lines_per_second: ours %.0f, baseline %d (asked), ratio %.2f\n",
                written.load() / seconds, linesPerSecond,
                written.load() / seconds / linesPerSecond);
    std::printf("log_flood_max_box_chars: ours %d, baseline %d (limit), ratio %.2f\n",
                flood.maxChars, 300000 + 0, flood.maxChars / 300000.0);
    // If the box never shrank, the first-halving value is still -1 and the ratio prints as 0.
    std::printf(
        "log_flood_rss_mb: ours %.1f (end), baseline %.1f (first halving), ratio %.2f; "
        "%.1f before the flood\n",
        rssEnd / 1024.0, flood.rssAtFirstHalving / 1024.0,
        flood.rssAtFirstHalving > 0 ? static_cast<double>(rssEnd) / flood.rssAtFirstHalving : 0,
        rssBefore / 1024.0);
    zolt::setLogOutput([](std::string_view) {});
    rt->close();
    std::string rm = std::string("rm -rf '") + conf + "'";
    // The exit status reflects only the clean-up; a missed goal does not fail the run.
    return std::system(rm.c_str()) == 0 ? 0 : 1;
}
