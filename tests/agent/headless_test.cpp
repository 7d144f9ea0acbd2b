// The agent binary in headless mode, as a process: real clients on loopback, real signals.

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../listen/test_client.h"
#include "../web/web_client.h"
#include "agent_process.h"
#include "listen/server.h"
#include "process.h"
#include "tls_peer.h"
#include "web/website.h"

namespace zolt {
namespace {

using namespace std::chrono_literals;
using testing::Client;
using testing::PortHolder;

// The agent as a child process with a fresh configuration folder of the test's
// (XDG_CONFIG_HOME) unless `extraEnv` names another.
class Agent {
  public:
    Agent(const std::vector<std::string>& args, std::vector<std::string> extraEnv,
          const std::string& cwd = {}, const std::string& binary = ZOLT_AGENT_BINARY)
        : proc_(binary, args, withConfig(std::move(extraEnv)), cwd) {}

    std::string err() { return proc_.err(); }
    bool logged(const std::string& text) { return proc_.logged(text); }
    bool waitFor(const std::string& text, std::chrono::milliseconds limit = 15s) {
        return proc_.waitFor(text, limit);
    }
    void signal(int sig) { proc_.signal(sig); }
    // The agent's own configuration folder ("Quenmora-ZOLT" in XDG_CONFIG_HOME).
    std::string configFolder() const { return conf_.path() + "/Quenmora-ZOLT"; }
    // Exit status, or -1 while it runs after `limit`.
    int wait(std::chrono::milliseconds limit = 15s) { return proc_.wait(limit); }

  private:
    // The default goes in front so that an XDG_CONFIG_HOME in `extraEnv` overrides it.
    // configFolder() still names conf_ in that case.
    std::vector<std::string> withConfig(std::vector<std::string> env) const {
        env.insert(env.begin(), "XDG_CONFIG_HOME=" + conf_.path());  // a later entry wins
        return env;
    }

    testing::TempDir conf_;  // made before the process starts, removed after it ends
    testing::AgentProcess proc_;
};

// The names in `dir` without "." and "..", in the order readdir gives them. A folder that cannot
// be opened yields the same empty list as an empty one.
std::vector<std::string> entries(const std::string& dir) {
    std::vector<std::string> out;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            std::string n = e->d_name;
            if (n != "." && n != "..")
                out.push_back(n);
        }
        closedir(d);
    }
    return out;
}

// The whole file as text; a missing file gives an empty string rather than an error.
std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The code of the last pairing link the agent wrote to its console.
std::string lastPairingCode(const std::string& err) {
    auto at = err.rfind("&pair=");
    if (at == std::string::npos)
        return "";
    auto end = err.find('\n', at);
    return err.substr(at + 6, end == std::string::npos ? std::string::npos : end - at - 6);
}

// Opens the start page with the console's code, as a tablet does with the link: the
// "Cookie" header line its WebSocket handshake then carries.
std::string pairTablet(const std::string& err, int web, const std::string& crt = {}) {
    std::string code = lastPairingCode(err);
    EXPECT_EQ(code.size(), 22u) << err;
    std::vector<std::string> args;
    if (!crt.empty())
        args = {"--cacert", crt};
    args.push_back((crt.empty() ? "http" : "https") + std::string("://127.0.0.1:") +
                   std::to_string(web) + "/?fileid=4f2a&pair=" + code);
    testing::Response r = testing::curl(args);
    EXPECT_EQ(r.status, 303) << err;
    std::string sc = r.header("set-cookie");
    EXPECT_FALSE(sc.empty()) << err;
    return "Cookie: " + sc.substr(0, sc.find(';')) + "\r\n";
}

// A panel zip: start page, conf and macro file in the root folder "site".
std::string makePanel(const testing::TempDir& dir, const std::string& ssl) {
    // The head is empty so that the served page is easy to predict: the script lands directly
    // between "<head>" and "</head>".
    dir.write("src/site/index.html", "<html><head></head><body>panel</body></html>");
    // `ssl` is pasted into the JSON unescaped, so it must be a plain word such as "enabled".
    dir.write("src/site/panel.conf", R"({"htmlname": "index.html", "ssl": ")" + ssl + R"("})");
    dir.write(
        "src/site/macros.json",
        R"({"fileid": {"value": "4f2a"}, "macro11": {"value": "a", "description": "Press a"}})");
    std::string zip = dir.path() + "/panel.zip";
    // zip runs inside src, so the entries are named "site/..." and not after the temporary path.
    // The single quotes hold only while that path contains no quote itself.
    auto r = testing::runProcess(
        "/bin/sh", {"-c", "cd '" + dir.path() + "/src' && zip -qr '" + zip + "' site"});
    // ASSERT_ macros need a function that returns void, so a failed zip is only recorded here and
    // the path is returned regardless.
    EXPECT_EQ(r.status, 0) << r.err;
    return zip;
}

TEST(HeadlessTest, HostsAPanelAnswersBothProtocolsAndCleansUpOnSigterm) {
    testing::TempDir work, tmp;
    std::string zip = makePanel(work, "disabled");
    int port = testing::freePort(), web = testing::freePort();
    // A relative zip path is remembered as the full one.
    Agent agent({"-headless", "-zipfile", "panel.zip", "-dry-run", "-listen", std::to_string(port),
                 "-webport", std::to_string(web)},
                {"TMPDIR=" + tmp.path()}, work.path());
    ASSERT_TRUE(agent.waitFor("tablet link ")) << agent.err();
    EXPECT_TRUE(agent.logged(":" + std::to_string(web) + "?hostip=")) << agent.err();
    EXPECT_TRUE(agent.logged(":" + std::to_string(port) + "&fileid=4f2a\n")) << agent.err();
    EXPECT_TRUE(agent.logged("tablet link http://")) << agent.err();
    EXPECT_TRUE(agent.logged("tablet opens ws://")) << agent.err();
    EXPECT_TRUE(agent.logged("/echo and sends fileid:<file id>_macro:<n>\n")) << agent.err();
    EXPECT_TRUE(agent.logged("listening for the client on ")) << agent.err();
    EXPECT_TRUE(agent.logged(":" + std::to_string(web) + "/\n")) << agent.err();
    EXPECT_TRUE(agent.logged("website http://")) << agent.err();
    // The panel is unpacked while it is hosted.
    EXPECT_EQ(entries(tmp.path()).size(), 1u);

    testing::Response page = testing::curl(
        {"http://127.0.0.1:" + std::to_string(web) + "/?hostip=127.0.0.1:1&fileid=4f2a"});
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.body, "<html><head>" + std::string(ampersandFixScript) +
                             "</head><body>panel</body></html>");
    {
        Client line(port);
        ASSERT_TRUE(line.connected());
        line.send("fileid:4f2a_macro:11\n");
        EXPECT_EQ(line.readAll(10s).data, "OK macro:11 Press a\n");
    }
    // The code is shown on the console, never in a log line.
    {
        std::istringstream lines(agent.err());
        for (std::string l; std::getline(lines, l);) {
            if (l.find("pair=") != std::string::npos) {
                EXPECT_EQ(l.rfind("pairing link http://", 0), 0u) << l;
            }
        }
    }
    std::string code = lastPairingCode(agent.err());
    {
        Client ws(port);
        ws.send(testing::upgradeRequest() + testing::clientFrame(1, "macro:11"));
        EXPECT_EQ(ws.readAll(10s).data,
                  testing::expected101() + testing::serverText(std::string(notPairedReply)));
    }
    std::string cookie = pairTablet(agent.err(), web);
    EXPECT_TRUE(agent.waitFor("127.0.0.1 paired as unknown device")) << agent.err();
    // A used code is replaced by a new one on the console.
    EXPECT_TRUE(agent.waitFor("pairing link ")) << agent.err();
    EXPECT_NE(lastPairingCode(agent.err()), code) << agent.err();
    {
        Client ws(port);
        ws.send(testing::upgradeRequest("Origin: http://127.0.0.1:" + std::to_string(web) + "\r\n" +
                                        cookie) +
                testing::clientFrame(1, "macro:11"));
        EXPECT_EQ(ws.readAll(10s).data,
                  testing::expected101() + testing::serverText("OK macro:11 Press a"));
    }
    EXPECT_TRUE(agent.waitFor("client connected")) << agent.err();

    std::string settings = readFile(agent.configFolder() + "/settings.json");
    EXPECT_NE(settings.find("\"lastPanelFile\": \"" + zip + "\""), std::string::npos) << settings;
    EXPECT_EQ(settings.find("lastPanelZip"), std::string::npos) << settings;

    agent.signal(SIGTERM);
    EXPECT_EQ(agent.wait(), 0) << agent.err();
    EXPECT_TRUE(entries(tmp.path()).empty());
}

TEST(HeadlessTest, AnSslPanelIsHostedOverTlsOnBothPorts) {
    testing::TempDir work, tmp;
    std::string zip = makePanel(work, "enabled");
    int port = testing::freePort(), web = testing::freePort();
    Agent agent({"-headless", "-zipfile", zip, "-dry-run", "-listen", std::to_string(port),
                 "-webport", std::to_string(web)},
                {"TMPDIR=" + tmp.path()});
    ASSERT_TRUE(agent.waitFor("tablet link ")) << agent.err();
    EXPECT_TRUE(agent.logged("tablet link https://")) << agent.err();
    EXPECT_TRUE(agent.logged("tablet opens wss://")) << agent.err();
    EXPECT_TRUE(agent.logged("website https://")) << agent.err();
    std::string crt = agent.configFolder() + "/websocket.crt";
    // Both listeners share the one certificate.
    EXPECT_TRUE(agent.logged("self-signed certificate " + crt + "\n")) << agent.err();

    testing::Response page =
        testing::curl({"--cacert", crt, "https://127.0.0.1:" + std::to_string(web) + "/"});
    EXPECT_EQ(page.status, 200);
    EXPECT_NE(page.body.find(std::string(ampersandFixScript)), std::string::npos) << page.body;
    EXPECT_EQ(testing::curl({"http://127.0.0.1:" + std::to_string(web) + "/"}).status, 0);

    std::string cookie = pairTablet(agent.err(), web, crt);
    EXPECT_EQ(cookie.rfind("Cookie: __Secure-zolt_device=", 0), 0u) << cookie;
    auto wss = testing::opensslAsk(port,
                                   testing::upgradeRequest("Origin: https://127.0.0.1:" +
                                                           std::to_string(web) + "\r\n" + cookie) +
                                       testing::clientFrame(1, "fileid:4f2a_macro:11"),
                                   crt);
    EXPECT_EQ(wss.data, testing::expected101() + testing::serverText("OK macro:11 Press a"))
        << wss.log << agent.err();

    agent.signal(SIGTERM);
    EXPECT_EQ(agent.wait(), 0) << agent.err();
    EXPECT_TRUE(entries(tmp.path()).empty());
}

// The paired list outlives the process; -forget-tablets empties it, and -no-pairing is the
// open behaviour with a warning.
TEST(HeadlessTest, PairingSurvivesARestartUntilForgottenAndCanBeSwitchedOff) {
    testing::TempDir work, tmp, conf;
    std::string zip = makePanel(work, "disabled");
    int port = testing::freePort(), web = testing::freePort();
    std::vector<std::string> args = {"-headless", "-zipfile",         zip,
                                     "-dry-run",  "-listen",          std::to_string(port),
                                     "-webport",  std::to_string(web)};
    std::vector<std::string> env = {"TMPDIR=" + tmp.path(), "XDG_CONFIG_HOME=" + conf.path()};
    auto ask = [&](const std::string& cookie) {
        Client ws(port);
        ws.send(testing::upgradeRequest(cookie) + testing::clientFrame(1, "macro:11"));
        std::string data = ws.readAll(10s).data;
        return data.substr(std::min(data.size(), testing::expected101().size() + 2));
    };
    std::string cookie;
    {
        Agent agent(args, env);
        ASSERT_TRUE(agent.waitFor("pairing link ")) << agent.err();
        EXPECT_FALSE(agent.logged("pairing is off")) << agent.err();
        cookie = pairTablet(agent.err(), web);
        EXPECT_EQ(ask(cookie), "OK macro:11 Press a");
        agent.signal(SIGTERM);
        EXPECT_EQ(agent.wait(), 0) << agent.err();
    }
    {
        Agent agent(args, env);
        ASSERT_TRUE(agent.waitFor("pairing link ")) << agent.err();
        EXPECT_EQ(ask(cookie), "OK macro:11 Press a") << agent.err();
        agent.signal(SIGTERM);
        EXPECT_EQ(agent.wait(), 0) << agent.err();
    }
    {
        std::vector<std::string> forget = args;
        forget.push_back("-forget-tablets");
        Agent agent(forget, env);
        ASSERT_TRUE(agent.waitFor("pairing link ")) << agent.err();
        EXPECT_TRUE(agent.logged("every paired tablet is forgotten\n")) << agent.err();
        EXPECT_EQ(ask(cookie), notPairedReply) << agent.err();
        agent.signal(SIGTERM);
        EXPECT_EQ(agent.wait(), 0) << agent.err();
    }
    {
        std::vector<std::string> open = args;
        open.push_back("-no-pairing");
        Agent agent(open, env);
        ASSERT_TRUE(agent.waitFor("tablet link ")) << agent.err();
        EXPECT_TRUE(agent.logged("pairing is off: any device on the network can send commands\n"))
            << agent.err();
        EXPECT_FALSE(agent.logged("pairing link ")) << agent.err();
        EXPECT_EQ(ask(""), "OK macro:11 Press a") << agent.err();
        agent.signal(SIGTERM);
        EXPECT_EQ(agent.wait(), 0) << agent.err();
    }
}

TEST(HeadlessTest, SigintEndsAMacroFileHostWithZero) {
    int port = testing::freePort();
    Agent agent({"-headless", "-macrofile", std::string(ZOLT_SOURCE_DIR) + "/examples/macros.json",
                 "-dry-run", "-listen", std::to_string(port)},
                {});
    ASSERT_TRUE(agent.waitFor("tablet link ")) << agent.err();
    Client line(port);
    line.send("macro:1\n");
    // "Type gg" is the description of macro 1 in examples/macros.json, so editing that example can
    // break this test.
    EXPECT_EQ(line.readAll(10s).data, "OK macro:1 Type gg\n");
    agent.signal(SIGINT);
    EXPECT_EQ(agent.wait(), 0) << agent.err();
}

TEST(HeadlessTest, NothingToHostEndsWithOne) {
    testing::TempDir work, tmp;
    struct Case {
        std::vector<std::string> args;
        std::string line;
    };
    int port = testing::freePort(), takenWeb = testing::freePort();
    // The holder keeps the web port occupied until the test ends, which the third case relies on.
    PortHolder holder(takenWeb);
    ASSERT_TRUE(holder.ok());
    // A macro file that does not exist ends with the same message as no file at all.
    std::vector<Case> cases = {
        {{"-headless"}, "-headless needs -macrofile or -zipfile\n"},
        {{"-headless", "-macrofile", work.path() + "/missing.json"},
         "-headless needs -macrofile or -zipfile\n"},
        // The web port is taken: the listener is closed again and the panel's folder goes.
        {{"-headless", "-zipfile", makePanel(work, "disabled"), "-dry-run", "-listen",
          std::to_string(port), "-webport", std::to_string(takenWeb)},
         "web server: listen on :" + std::to_string(takenWeb) + ": address already in use\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        Agent agent(c.args, {"TMPDIR=" + tmp.path()});
        // A result of 1 is the agent's own exit status; an agent that wrongly kept running would
        // give -1.
        EXPECT_EQ(agent.wait(), 1) << agent.err();
        EXPECT_TRUE(agent.logged(c.line)) << agent.err();
        EXPECT_TRUE(entries(tmp.path()).empty());
    }
    // Nothing was left listening on the command port.
    Client after(port);
    EXPECT_FALSE(after.connected());
}

TEST(HeadlessTest, InstalledAgentHostsItsDemoPanelWhenGivenNothing) {
    // The layout of an installed agent: PREFIX/bin/quenmora-zolt-agent and
    // PREFIX/share/quenmora-zolt-agent/demo-panel.zip.
    testing::TempDir work, tmp;
    std::string prefix = work.path() + "/usr";
    std::string demo = prefix + "/share/quenmora-zolt-agent/demo-panel.zip";
    std::string binary = prefix + "/bin/quenmora-zolt-agent";
    std::filesystem::create_directories(prefix + "/bin");
    std::filesystem::create_directories(prefix + "/share/quenmora-zolt-agent");
    std::filesystem::copy_file(makePanel(work, "disabled"), demo);
    std::error_code ec;
    std::filesystem::create_hard_link(ZOLT_AGENT_BINARY, binary, ec);
    if (ec)  // another file system
        std::filesystem::copy_file(ZOLT_AGENT_BINARY, binary,
                                   std::filesystem::copy_options::overwrite_existing);

    int port = testing::freePort(), web = testing::freePort();
    {
        Agent agent({"-headless", "-dry-run", "-listen", std::to_string(port), "-webport",
                     std::to_string(web)},
                    {"TMPDIR=" + tmp.path()}, {}, binary);
        ASSERT_TRUE(agent.waitFor("tablet link ")) << agent.err();
        EXPECT_TRUE(agent.logged("no -zipfile: hosting the demo panel " + demo + "\n"))
            << agent.err();
        {
            Client line(port);
            ASSERT_TRUE(line.connected());
            line.send("macro:11\n");
            EXPECT_EQ(line.readAll(10s).data, "OK macro:11 Press a\n");
        }
        agent.signal(SIGTERM);
        EXPECT_EQ(agent.wait(), 0) << agent.err();
    }
    // A macro file of one's own is never joined by the demo panel, even one that fails.
    Agent own({"-headless", "-macrofile", work.path() + "/missing.json"}, {"TMPDIR=" + tmp.path()},
              {}, binary);
    EXPECT_EQ(own.wait(), 1) << own.err();
    EXPECT_TRUE(own.logged("-headless needs -macrofile or -zipfile\n")) << own.err();
    EXPECT_FALSE(own.logged("demo panel")) << own.err();
    EXPECT_TRUE(entries(tmp.path()).empty());
}

TEST(HeadlessTest, PortInUseEndsWithOneAndRemovesThePanel) {
    testing::TempDir work, tmp;
    std::string zip = makePanel(work, "disabled");
    int port = testing::freePort();
    // Both agents get the same two ports. The second is expected to report the command listener
    // and not the web server.
    std::string web = std::to_string(testing::freePort());
    Agent first({"-headless", "-zipfile", zip, "-dry-run", "-listen", std::to_string(port),
                 "-webport", web},
                {"TMPDIR=" + tmp.path()});
    // The first agent must hold its ports before the second starts, or either one could win them.
    ASSERT_TRUE(first.waitFor("tablet link ")) << first.err();
    // The second agent unpacks into a folder of its own, since the first one's panel is still in
    // `tmp`.
    testing::TempDir tmp2;
    Agent second({"-headless", "-zipfile", zip, "-dry-run", "-listen", std::to_string(port),
                  "-webport", web},
                 {"TMPDIR=" + tmp2.path()});
    EXPECT_EQ(second.wait(), 1) << second.err();
    EXPECT_TRUE(second.logged("listener: listen on :" + std::to_string(port) +
                              ": address already in use\n"))
        << second.err();
    EXPECT_TRUE(entries(tmp2.path()).empty());
    first.signal(SIGTERM);
    // The first agent still ends normally, so the failed start beside it did not bring it down.
    EXPECT_EQ(first.wait(), 0);
}

}  // namespace
}  // namespace zolt
