/*
 * Checks what the logger hands to its output: the form of a line, its local time prefix, and the
 * order and completeness of lines written from many threads or held in a LogBatch. Output is
 * caught either by a LogCapture or by a function given to setLogOutput.
 */
#include "core/log.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <regex>
#include <thread>
#include <vector>

#include "log_capture.h"

namespace zolt {
namespace {

TEST(Log, LineFormatAndOneWritePerLine) {
    testing::LogCapture capture;
    logLine("hello");
    logLine("already ends\n");
    logf("port {}", 8010);
    auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 3u);
    // The dot does not match a newline and the match covers the whole string, so a line with two
    // newlines, or one without any, fails.
    std::regex form(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} .*\n)");
    for (const auto& l : lines)
        EXPECT_TRUE(std::regex_match(l, form)) << l;
    EXPECT_EQ(capture.messages(), (std::vector<std::string>{"hello", "already ends", "port 8010"}));
}

TEST(Log, PrefixIsLocalTime) {
    struct tm tm {};
    tm.tm_year = 2026 - 1900;
    tm.tm_mon = 0;
    tm.tm_mday = 2;
    tm.tm_hour = 3;
    tm.tm_min = 4;
    tm.tm_sec = 5;
    // Lets mktime find out whether daylight saving applies; a fixed value would shift the hour in
    // zones where it is wrong.
    tm.tm_isdst = -1;
    auto when = std::chrono::system_clock::from_time_t(mktime(&tm));
    EXPECT_EQ(logPrefix(when), "2026/01/02 03:04:05 ");
}

// 8 threads with 200 lines each give 1600 messages. A torn or joined line breaks either that count
// or the pattern.
TEST(Log, ConcurrentLinesNeverMix) {
    testing::LogCapture capture;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < 200; ++i)
                logf("thread {} line {}", t, i);
        });
    for (auto& th : threads)
        th.join();
    auto msgs = capture.messages();
    ASSERT_EQ(msgs.size(), 1600u);
    std::regex form(R"(thread \d line \d+)");
    for (const auto& m : msgs)
        ASSERT_TRUE(std::regex_match(m, form)) << m;
}

// Threads that log at once hand their lines to whichever of them is writing; still every
// line is out by the time its logLine returns, and each thread's lines keep their order.
TEST(Log, EveryLineIsOutWhenLogReturnsInItsThreadsOrder) {
    constexpr int threadCount = 8, lines = 300;
    std::array<std::atomic<int>, threadCount> written{};
    std::atomic<int> misordered{0};
    setLogOutput([&](std::string_view line) {
        int t = 0, i = 0;
        auto at = line.find("thread ");
        if (at == std::string_view::npos ||
            std::sscanf(std::string(line.substr(at)).c_str(), "thread %d line %d", &t, &i) != 2)
            return;
        if (written[t].load() != i)
            ++misordered;
        written[t].store(i + 1);
    });
    std::atomic<int> early{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < threadCount; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < lines; ++i) {
                // Pairs in a batch alternate with single lines: i = 0 sends 0 and 1, then 2 goes
                // alone, then 3 and 4. The last pair is 297 and 298, so the inner increment never
                // passes the end.
                if (i % 3 == 0) {
                    LogBatch batch;
                    logf("thread {} line {}", t, i);
                    logf("thread {} line {}", t, ++i);
                } else {
                    logf("thread {} line {}", t, i);
                }
                // The batch has closed by now, and i already counts its second line, so both must
                // be out.
                if (written[t].load() != i + 1)
                    ++early;
            }
        });
    for (auto& th : threads)
        th.join();
    // The output function refers to locals of this test, so it is taken out before they end.
    setLogOutput(nullptr);
    EXPECT_EQ(misordered.load(), 0);
    EXPECT_EQ(early.load(), 0);
    for (int t = 0; t < threadCount; ++t)
        EXPECT_EQ(written[t].load(), lines) << "thread " << t;
}

TEST(Log, BatchHoldsLinesUntilItCloses) {
    testing::LogCapture capture;
    {
        LogBatch outer;
        logLine("one");
        {
            LogBatch inner;
            logLine("two");
        }
        EXPECT_TRUE(capture.lines().empty());  // only the outermost batch writes
        logf("three {}", 3);
    }
    // The output still hears one whole line per call, each with its own prefix.
    auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 3u);
    std::regex form(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} .*\n)");
    for (const auto& l : lines)
        EXPECT_TRUE(std::regex_match(l, form)) << l;
    EXPECT_EQ(capture.messages(), (std::vector<std::string>{"one", "two", "three 3"}));
    logLine("after");
    EXPECT_EQ(capture.lines().size(), 4u);  // no batch open: written at once
}

}  // namespace
}  // namespace zolt
