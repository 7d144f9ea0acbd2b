// A macro of a million characters dispatched twice: ours (parsed once into compact steps,
// step log capped) beside the plain way in the same run (parsed into a list of Steps on every
// dispatch, every step logged). Each runs in a child of its own, so that its peak resident
// memory (wait4's rusage) is its alone. The log goes nowhere, as with a closed console.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "core/log.h"
#include "macros/macros.h"
#include "parse/parser.h"

namespace {

using namespace zolt;

class CountingExecutor : public StepExecutor {
  public:
    Status exec(const Step&) override {
        ++count;
        return {};
    }
    std::atomic<std::size_t> count{0};
};

struct Figures {
    double first = 0, second = 0;  // seconds per dispatch
    double peakMiB = 0;
    bool ok = false;
};

const std::string bigValue(1'000'000, 'a');

// The plain way: parse into Steps, log the whole value and every step, then play.
bool plainDispatch(StepExecutor& exec) {
    auto steps = Parse(bigValue, 100, 20);
    if (!steps)
        return false;
    logf("play {} {}  {}", "macro:1", "big", bigValue);
    for (const Step& s : *steps) {
        logf("  {}", s.String());
        if (!exec.exec(s))
            return false;
    }
    return true;
}

Figures measure(bool ours) {
    int fds[2];
    if (pipe(fds) != 0)
        return {};
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        setLogOutput([](std::string_view) {});
        auto exec = std::make_shared<CountingExecutor>();
        auto app = std::make_shared<App>();
        app->FileID = "big";
        app->Macros[1] = Macro{1, bigValue, "big"};
        app->Player = std::make_shared<loggingPlayer>(exec);
        double t[2] = {0, 0};
        bool ok = true;
        for (double& took : t) {
            auto start = std::chrono::steady_clock::now();
            ok = ok && (ours ? bool(app->Dispatch("macro:1")) : plainDispatch(*exec));
            took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        }
        ok = ok && exec->count == 8'000'000;
        double out[3] = {t[0], t[1], ok ? 1.0 : 0.0};
        (void)!write(fds[1], out, sizeof out);
        _exit(0);
    }
    close(fds[1]);
    Figures f;
    double in[3] = {0, 0, 0};
    bool got = read(fds[0], in, sizeof in) == static_cast<ssize_t>(sizeof in);
    close(fds[0]);
    int status = 0;
    struct rusage ru {};
    wait4(pid, &status, 0, &ru);
    f.first = in[0];
    f.second = in[1];
    f.ok = got && in[2] == 1.0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    f.peakMiB = ru.ru_maxrss / 1024.0;
    return f;
}

}  // namespace

int main() {
    Figures a = measure(true);
    Figures b = measure(false);
    if (!a.ok || !b.ok) {
        std::fprintf(stderr, "macro_size: a run failed (ours %d, baseline %d)\n", a.ok, b.ok);
        return 1;
    }
    std::printf("macro 1 MB first dispatch: ours %.3f s, baseline %.3f s, ratio %.3f\n", a.first,
                b.first, a.first / b.first);
    std::printf("macro 1 MB second dispatch: ours %.3f s, baseline %.3f s, ratio %.3f\n", a.second,
                b.second, a.second / b.second);
    std::printf("macro 1 MB peak RSS over both: ours %.1f MiB, baseline %.1f MiB, ratio %.3f\n",
                a.peakMiB, b.peakMiB, a.peakMiB / b.peakMiB);
    return 0;
}
