// Real WebSocket clients against the runtime's command listener: Node's built-in
// WebSocket, raw handshakes from Node, and headless Chromium driven by playwright-core.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>

#include "../listen/test_client.h"
#include "agent/runtime.h"
#include "input/player.h"
#include "log_capture.h"
#include "process.h"

namespace zolt {
namespace {

using namespace std::chrono_literals;

const std::string scripts = std::string(ZOLT_SOURCE_DIR) + "/tests/browser/";

// Asks the shell to look the name up on PATH. command -v prints nothing for an unknown name, so
// the result is then empty, which callers test for. The name is pasted into the shell line as it
// is, so pass a plain command word.
std::string which(const std::string& name) {
    auto r = testing::runProcess("/bin/sh", {"-c", "command -v " + name});
    std::string p = r.out;
    while (!p.empty() && (p.back() == '\n' || p.back() == '\r'))
        p.pop_back();
    return p;
}

class BrowserTest : public ::testing::Test {
  protected:
    void SetUp() override {
        node = which("node");
        ASSERT_FALSE(node.empty()) << "node is not on PATH (scripts/install-deps)";
        auto app = Load(
            R"({"fileid": {"value": "abc"}, "macro1": {"value": "a", "description": "Press a"}})");
        // A fatal assertion returns from SetUp at once and the test body is skipped, but TearDown
        // still runs. It then finds rt null, hence its check.
        ASSERT_TRUE(app);
        (*app)->Player = std::make_shared<loggingPlayer>();
        (*app)->Dry = true;
        RuntimeOptions o;
        // Supplies a default-constructed snapshot in place of one taken from the machine that runs
        // the test.
        o.serve.local = std::make_shared<LocalNetwork>([] { return LocalSnapshot{}; });
        rt = runtime::create(net, o);
        rt->setSource(*app, "", "", "");
        rt->setOnClient([this] { ++clients; });
        port = testing::freePort();
        ASSERT_TRUE(rt->listen(port));
    }
    void TearDown() override {
        if (rt)
            rt->close();
    }
    testing::ProcessResult runNode(const std::vector<std::string>& args) {
        return testing::runProcess(node, args, {}, 60s);
    }
    // Matches part of a message, so callers need not know what the logger puts around the text.
    bool logged(const std::string& text) {
        for (const auto& m : logs.messages())
            if (m.find(text) != std::string::npos)
                return true;
        return false;
    }

    testing::LogCapture logs;
    // Declared before rt and so destroyed after it: the runtime is created on this context. The
    // log capture above outlives both.
    NetContext net{2};
    std::shared_ptr<runtime> rt;
    int port = 0;
    std::string node;
    std::atomic<int> clients{0};
};

TEST_F(BrowserTest, NodeBuiltInWebSocketSendsACommand) {
    auto r = runNode({"--experimental-websocket", scripts + "node_ws_client.mjs",
                      std::to_string(port), "macro:1"});
    EXPECT_EQ(r.status, 0) << r.err;
    // The agent closes without a close frame; the client still has its reply.
    EXPECT_EQ(r.out, "reply OK macro:1 Press a\nclosed\n") << r.err;
    EXPECT_EQ(clients, 1);
}

TEST_F(BrowserTest, RawHandshakesByOrigin) {
    // In these raw strings \r\n is four visible characters, because the script prints the answer
    // as a quoted, escaped literal. The accept value is derived from the client's key, so this
    // constant holds as long as the script sends the same key every time.
    const std::string refused = R"("HTTP/1.1 403 Forbidden\r\nConnection: close\r\n\r\n")";
    const std::string served =
        R"("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n)"
        R"(Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n")";
    struct {
        std::string origin;
        std::string answer;
    } cases[] = {
        {"http://evil.example", refused},
        {"null", refused},
        {"http://localhost:8080", served},
        {"-", served},  // no Origin header: a tool, served
    };
    // The localhost origin names port 8080 while the listener takes whatever port was free, so a
    // differing port must not get an origin refused.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.origin);
        auto r = runNode({scripts + "raw_handshake.mjs", std::to_string(port), c.origin});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, c.answer + "\n");
    }
    EXPECT_TRUE(logged("websocket origin \"http://evil.example\" is not allowed"));
    EXPECT_TRUE(logged("websocket origin \"null\" is not allowed"));
}

TEST_F(BrowserTest, HeadlessChromiumSendsACommand) {
    struct stat st {};
    // Checked before Node starts, so a missing install fails with this hint and not with a module
    // error from the script.
    ASSERT_EQ(::stat((scripts + "../node_modules/playwright-core").c_str(), &st), 0)
        << "tests/node_modules is missing: run scripts/install-deps";
    ASSERT_FALSE(which("chromium").empty()) << "chromium is not on PATH (scripts/install-deps)";
    auto r = runNode({scripts + "chromium_client.mjs", std::to_string(port), "macro:1"});
    EXPECT_EQ(r.status, 0) << r.err;
    // A page served from this PC gets its reply; a sandboxed page ("null" origin) does not.
    EXPECT_EQ(r.out, "reply OK macro:1 Press a\nsandboxed null\n") << r.err;
    EXPECT_TRUE(logged("websocket origin \"null\" is not allowed"));
    EXPECT_TRUE(logged(" command macro:1"));
}

}  // namespace
}  // namespace zolt
