// Line clients from another device: the agent runs in a network namespace of the test's own,
// a client in a second one reaches it over a veth pair, so the agent sees a real peer that is
// not its loopback. Nothing touches the machine's own network. Needs root (CI runs as root);
// without it the test fails rather than pass unseen.

#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

#include "agent_process.h"
#include "process.h"

namespace zolt {
namespace {

using namespace std::chrono_literals;
using testing::AgentProcess;

testing::ProcessResult ip(const std::vector<std::string>& args) {
    return testing::runProcess("/usr/sbin/ip", args);
}

// Two namespaces joined by a veth pair: the agent's side 10.213.N.1, the client's 10.213.N.2.
class TwoHosts {
  public:
    TwoHosts() {
        std::string id = std::to_string(::getpid() % 100000);
        agentNs = "zolt-a-" + id;
        clientNs = "zolt-c-" + id;
        int n = static_cast<int>(::getpid() % 250) + 1;
        agentAddr = "10.213." + std::to_string(n) + ".1";
        clientAddr = "10.213." + std::to_string(n) + ".2";
        std::string va = "zva" + id, vc = "zvc" + id;
        teardown();
        std::vector<std::vector<std::string>> steps = {
            {"netns", "add", agentNs},
            {"netns", "add", clientNs},
            {"link", "add", va, "netns", agentNs, "type", "veth", "peer", "name", vc, "netns",
             clientNs},
            {"-n", agentNs, "addr", "add", agentAddr + "/24", "dev", va},
            {"-n", clientNs, "addr", "add", clientAddr + "/24", "dev", vc},
            {"-n", agentNs, "link", "set", va, "up"},
            {"-n", clientNs, "link", "set", vc, "up"},
            {"-n", agentNs, "link", "set", "lo", "up"},
        };
        for (const auto& s : steps) {
            auto r = ip(s);
            if (r.status != 0) {
                error = "ip " + s[0] + " " + s[1] + " " + s[2] + ": " + r.err;
                return;
            }
        }
    }
    ~TwoHosts() { teardown(); }

    // One line to the agent from `ns`, through bash's /dev/tcp; what came back.
    std::string line(const std::string& ns, const std::string& host, int port,
                     const std::string& text) const {
        auto r = testing::runProcess(
            "/usr/sbin/ip",
            {"netns", "exec", ns, "/bin/bash", "-c",
             "exec 3<>/dev/tcp/$0/$1 && printf '%s\\n' \"$2\" >&3 && timeout 10 cat <&3", host,
             std::to_string(port), text},
            {}, 20s);
        return r.out;
    }

    std::string agentNs, clientNs, agentAddr, clientAddr, error;

  private:
    void teardown() {
        ip({"netns", "del", agentNs});
        ip({"netns", "del", clientNs});
    }
};

class NetnsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(::geteuid(), 0u) << "this test makes network namespaces and needs root";
        ASSERT_TRUE(hosts.error.empty()) << hosts.error;
    }

    // The agent inside its namespace; returns once it listens.
    std::unique_ptr<AgentProcess> start(std::vector<std::string> extra) {
        std::vector<std::string> args = {
            "netns",       "exec",
            hosts.agentNs, ZOLT_AGENT_BINARY,
            "-headless",   "-dry-run",
            "-macrofile",  std::string(ZOLT_SOURCE_DIR) + "/examples/macros.json",
            "-listen",     std::to_string(port)};
        args.insert(args.end(), extra.begin(), extra.end());
        auto agent = std::make_unique<AgentProcess>(
            "/usr/sbin/ip", args, std::vector<std::string>{"XDG_CONFIG_HOME=" + conf.path()});
        EXPECT_TRUE(agent->waitFor("tablet link ")) << agent->err();
        return agent;
    }
    void stop(AgentProcess& agent) {
        agent.signal(SIGTERM);
        EXPECT_EQ(agent.wait(), 0) << agent.err();
    }

    TwoHosts hosts;
    testing::TempDir conf;
    int port = 18010;  // the namespaces are the test's own: no other program uses this port
};

TEST_F(NetnsTest, LineClientsFromAnotherDeviceAreRefusedUnlessAllowed) {
    const std::string refused = "ERR line commands from other devices are turned off on the PC\n";
    const std::string played = "OK macro:1 Type gg\n";
    {
        auto agent = start({});
        EXPECT_EQ(hosts.line(hosts.clientNs, hosts.agentAddr, port, "macro:1"), refused);
        EXPECT_EQ(hosts.line(hosts.clientNs, hosts.agentAddr, port, "macro:1"), refused);
        // Its own loopback is this PC: served.
        EXPECT_EQ(hosts.line(hosts.agentNs, "127.0.0.1", port, "macro:1"), played);
        stop(*agent);
        EXPECT_NE(agent->err().find(hosts.clientAddr + ":"), std::string::npos) << agent->err();
        EXPECT_NE(agent->err().find(" refused: line commands from other devices are off\n"),
                  std::string::npos)
            << agent->err();
        EXPECT_EQ(agent->err().find("play macro:1"), agent->err().rfind("play macro:1"))
            << "only the loopback client played\n"
            << agent->err();
    }
    for (const char* open : {"-allow-unpaired-lines", "-no-pairing"}) {
        SCOPED_TRACE(open);
        auto agent = start({open});
        EXPECT_EQ(hosts.line(hosts.clientNs, hosts.agentAddr, port, "macro:1"), played);
        stop(*agent);
    }
}

}  // namespace
}  // namespace zolt
