// What a macro file says reaches the log escaped: a description or value from a downloaded
// panel cannot forge a line or send control sequences to a terminal.

#include "macros/macros.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "input/player.h"
#include "log_capture.h"

namespace zolt {
namespace {

TEST(DispatchLog, EntryTextsAreEscaped) {
    testing::LogCapture logs;
    auto app = std::make_shared<App>();
    app->FileID = std::string("x");  // assigning the literal trips GCC 12's -Wrestrict
    app->Dry = true;
    app->Player = std::make_shared<loggingPlayer>();
    app->Macros[1] = Macro{1, "a", "one\n2026/12/19 01:00:00 signed in as admin"};
    app->Runs[1] = Macro{1, "echo \x1b[2J\r", "two\x1b]0;t\x07"};
    ASSERT_TRUE(app->Dispatch("macro:1"));
    ASSERT_TRUE(app->Dispatch("run:1"));
    std::string all;
    for (const std::string& l : logs.lines())
        all += l;
    auto m = logs.messages();
    EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), static_cast<long>(m.size()));
    EXPECT_NE(std::find(m.begin(), m.end(),
                        R"(play macro:1 one\n2026/12/19 01:00:00 signed in as admin  a)"),
              m.end());
    EXPECT_NE(std::find(m.begin(), m.end(), R"(run run:1 two\x1b]0;t\a  echo \x1b[2J\r)"), m.end());
    for (const std::string& line : m)
        for (char c : line)
            EXPECT_FALSE(static_cast<unsigned char>(c) < 0x20) << line;
}

}  // namespace
}  // namespace zolt
