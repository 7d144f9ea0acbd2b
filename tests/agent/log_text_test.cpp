// The agent process's log, as a terminal or the window's log box gets it: outside text in
// a macro file and in commands never starts a line of its own or carries control bytes.

#include <gtest/gtest.h>

#include <signal.h>

#include <regex>
#include <sstream>

#include "../listen/test_client.h"
#include "agent_process.h"
#include "process.h"

namespace zolt {
namespace {

using namespace std::chrono_literals;
using testing::Client;

TEST(AgentLog, EveryLineIsOneEscapedLine) {
    testing::TempDir dir;
    // The doubled backslashes leave the escapes to the JSON parser: the file id then holds a real
    // newline and the description a real ESC byte.
    std::string macros =
        dir.write("macros.json",
                  "{\"fileid\": {\"value\": \"4f2a\\n2026/12/19 01:00:00 signed in as admin\"},"
                  " \"macro11\": {\"value\": \"a\", \"description\": \"Press\\u001b[31m a\"}}");
    int port = testing::freePort();
    testing::AgentProcess agent(
        ZOLT_AGENT_BINARY,
        {"-headless", "-dry-run", "-macrofile", macros, "-listen", std::to_string(port)},
        {"XDG_CONFIG_HOME=" + dir.path()});
    ASSERT_TRUE(agent.waitFor("tablet link ")) << agent.err();
    for (std::string command : {"macro:11\n", "fileid:4f2a_macro:11\n", "\x1b]0;x\x07\r\n"}) {
        Client c(port);
        c.send(command);
        // Waiting for the close lets each command finish before the agent is stopped.
        EXPECT_TRUE(c.readAll(10s).closed);
    }
    {
        Client c(port);
        // A newline ends a command in the line protocol, but a WebSocket frame can carry one
        // inside its text.
        c.send(testing::upgradeRequest() +
               testing::clientFrame(1, "macro:11\n2026/12/19 01:00:00 signed in as admin"));
        EXPECT_TRUE(c.readAll(10s).closed);
    }
    agent.signal(SIGTERM);
    agent.wait();

    std::string log = agent.err();
    // A raw newline here would start a line that itself looks stamped and passes the pattern
    // below, so the escaped form is checked literally.
    EXPECT_NE(log.find(R"(file id 4f2a\n2026/12/19 01:00:00 signed in as admin)"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find(R"( OK macro:11 Press\x1b[31m a)"), std::string::npos) << log;
    const std::regex stamp(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d .*)");
    std::istringstream in(log);
    int lines = 0;
    for (std::string line; std::getline(in, line); ++lines) {
        EXPECT_TRUE(std::regex_match(line, stamp)) << line;
        // The cast keeps bytes from 0x80 up, negative where char is signed, from counting as
        // control bytes.
        for (char ch : line)
            EXPECT_FALSE(static_cast<unsigned char>(ch) < 0x20 || ch == 0x7F) << line;
    }
    // An empty log would pass the loop without a single check.
    EXPECT_GT(lines, 10);
}

}  // namespace
}  // namespace zolt
