// A macro of a million characters, played twice: its steps are parsed once and held compactly,
// and neither the memory it takes nor the log it writes grows with every dispatch. In an
// executable of its own, so that the process's peak memory is this test's alone.
#include "macros/macros.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <memory>
#include <string>

#include "log_capture.h"

namespace zolt {
namespace {

class CountingExecutor : public StepExecutor {
  public:
    Status exec(const Step&) override {
        ++count;
        return {};
    }
    std::atomic<std::size_t> count{0};
};

long peakKiB() {
    struct rusage ru {};
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_maxrss;
}

TEST(MacroSize, AMegabyteMacroPlayedTwiceStaysSmall) {
    auto exec = std::make_shared<CountingExecutor>();
    auto app = std::make_shared<App>();
    app->FileID = "big";
    app->Macros[1] = Macro{1, std::string(1'000'000, 'a'), "big"};
    app->Player = std::make_shared<loggingPlayer>(exec);

    testing::LogCapture log;
    const long before = peakKiB();
    for (int round = 1; round <= 2; ++round) {
        auto reply = app->Dispatch("macro:1");
        ASSERT_TRUE(reply) << reply.error().message;
        EXPECT_EQ(*reply, "OK macro:1 big");
        // down, hold, up, gap for every character
        EXPECT_EQ(exec->count, round * 4'000'000u);
    }
    const long grownMiB = (peakKiB() - before) / 1024;
    // A list of Steps alone took some 450 MB per dispatch; the compact steps take about 32 MB.
    EXPECT_LT(grownMiB, 200) << "peak memory grew by " << grownMiB << " MiB";

    // Per dispatch: the "play" line, the step lines up to the cap and the line counting the rest.
    auto lines = log.messages();
    EXPECT_EQ(lines.size(), 2 * (maxLoggedSteps + 2));
    std::size_t bytes = 0;
    for (const auto& l : lines)
        bytes += l.size();
    EXPECT_LT(bytes, 64u * 1024);
    EXPECT_TRUE(lines[0].starts_with("play macro:1 big  aaaa")) << lines[0].substr(0, 40);
    EXPECT_TRUE(lines[0].ends_with("... (998976 more bytes)"))
        << lines[0].substr(lines[0].size() - 40);
}

}  // namespace
}  // namespace zolt
