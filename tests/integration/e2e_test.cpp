// One button press end to end, with real peers only: the agent binary hosts the demo panel in
// headless mode on a private X server, headless Chromium opens the panel page from 127.0.0.1
// and taps a button, and an observer on the X server sees the keys the agent injects.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../listen/test_client.h"
#include "agent_process.h"
#include "process.h"
#include "xserver.h"

namespace zolt {
namespace {

using namespace std::chrono_literals;
using testing::AgentProcess;
using ::testing::ElementsAre;
using testing::XDeviceEvent;
using testing::XObserver;
using testing::XServer;

std::string which(const std::string& name) {
    auto r = testing::runProcess("/bin/sh", {"-c", "command -v \"$0\"", name});
    std::string p = r.out;
    while (!p.empty() && (p.back() == '\n' || p.back() == '\r'))
        p.pop_back();
    return p;
}

// "name value" lines of the browser driver, by name.
std::map<std::string, std::vector<std::string>> driverLines(const std::string& out) {
    std::map<std::string, std::vector<std::string>> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        auto sp = line.find(' ');
        lines[line.substr(0, sp)].push_back(sp == std::string::npos ? "" : line.substr(sp + 1));
    }
    return lines;
}

std::vector<std::string> panelFolders(const std::string& dir) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        if (e.path().filename().string().starts_with("quenmora-zolt-"))
            out.push_back(e.path().filename().string());
    return out;
}

double heldMs(const std::vector<XDeviceEvent>& events, const std::string& keysym) {
    const XDeviceEvent* press = nullptr;
    for (const auto& e : events) {
        if (e.keysym != keysym)
            continue;
        if (e.kind == XDeviceEvent::Kind::keyPress)
            press = &e;
        else if (e.kind == XDeviceEvent::Kind::keyRelease && press)
            // The server's time stamps, not the observer's arrival times: a busy machine may
            // deliver both events to the observer at once.
            return static_cast<double>(e.serverTime - press->serverTime);
    }
    return -1;
}

class EndToEndTest : public ::testing::Test {
  protected:
    void SetUp() override {
        node = which("node");
        ASSERT_FALSE(node.empty()) << "node is not on PATH (CI installs nodejs)";
        ASSERT_FALSE(which("chromium").empty() && which("chromium-browser").empty())
            << "chromium is not on PATH (CI installs the chromium package)";
        ASSERT_TRUE(XServer::available()) << "Xvfb is not on PATH (CI installs xvfb)";
        auto server = XServer::start();
        ASSERT_TRUE(server) << server.error().message;
        x = std::move(*server);
        auto obs = XObserver::start(x->display());
        ASSERT_TRUE(obs) << obs.error().message;
        observer = std::move(*obs);
    }

    // Starts the agent on free ports and waits until both its listener and its website are up;
    // new ports are picked when one was taken in the meantime.
    void startAgent(const std::string& zip, std::vector<std::string> extraArgs = {},
                    std::vector<std::string> extraEnv = {}) {
        for (int attempt = 0; attempt < 3; ++attempt) {
            listenPort = testing::freePort();
            webPort = testing::freePort();
            if (webPort == listenPort)
                continue;
            std::vector<std::string> args{"-headless",
                                          "-zipfile",
                                          zip,
                                          "-listen",
                                          std::to_string(listenPort),
                                          "-webport",
                                          std::to_string(webPort)};
            args.insert(args.end(), extraArgs.begin(), extraArgs.end());
            std::vector<std::string> env{"DISPLAY=" + x->display(), "TMPDIR=" + tmp.path(),
                                         "XDG_CONFIG_HOME=" + config.path()};
            env.insert(env.end(), extraEnv.begin(), extraEnv.end());
            agent = std::make_unique<AgentProcess>(ZOLT_AGENT_BINARY, args, env);
            ASSERT_TRUE(agent->started());
            if (agent->waitFor("website http") && agent->waitFor("listening for the client on "))
                return;
            if (agent->err().find("in use") == std::string::npos)
                break;
        }
        FAIL() << "the agent did not start hosting:\n" << (agent ? agent->err() : "no free ports");
    }

    // The page address without the pairing code, with 127.0.0.1 in place of the LAN address.
    std::string pageURL(const std::string& scheme) const {
        return scheme + "://127.0.0.1:" + std::to_string(webPort) +
               "/?hostip=127.0.0.1:" + std::to_string(listenPort) + "&fileid=demo";
    }

    // The code of the last pairing link on the agent's console.
    std::string pairingCode() {
        std::string err = agent->err();
        auto at = err.rfind("&pair=");
        if (at == std::string::npos)
            return "";
        return err.substr(at + 6, err.find('\n', at) - at - 6);
    }

    // The tablet link as the agent shows it (its pairing code included).
    std::string pairingURL(const std::string& scheme) {
        EXPECT_TRUE(agent->waitFor("pairing link ")) << agent->err();
        return pageURL(scheme) + "&pair=" + pairingCode();
    }

    // `profile`: the browser profile to use and keep; a fresh one otherwise. `viaLink`: the
    // page is opened from a link on another site.
    std::map<std::string, std::vector<std::string>> tap(const std::string& url,
                                                        const std::string& selector,
                                                        const std::string& profile = {},
                                                        bool viaLink = false) {
        std::vector<std::string> env;
        if (!profile.empty())
            env.push_back("ZOLT_TAP_PROFILE=" + profile);
        if (viaLink)
            env.push_back("ZOLT_TAP_VIA_LINK=1");
        auto r = testing::runProcess(node, {ZOLT_TAP_SCRIPT, url, selector}, env, 120s);
        EXPECT_EQ(r.status, 0) << "browser driver failed:\n"
                               << r.out << r.err << "\nagent log:\n"
                               << agent->err();
        return driverLines(r.out);
    }

    // The key events of the tap: all of them once `count` have arrived, plus a short grace to
    // catch any event that should not be there.
    std::vector<XDeviceEvent> keyEvents(std::size_t count) {
        EXPECT_TRUE(observer->waitFor(count, 5s)) << ::testing::PrintToString(observer->texts());
        std::this_thread::sleep_for(150ms);
        return observer->events();
    }

    static std::vector<std::string> texts(const std::vector<XDeviceEvent>& events) {
        std::vector<std::string> out;
        for (const auto& e : events)
            out.push_back(e.text());
        return out;
    }

    // The demo panel with its conf switched to TLS, packed again with its single root folder.
    std::string sslPanelZip() {
        auto unzip =
            testing::runProcess(which("unzip"), {"-q", DEMO_PANEL_ZIP, "-d", work.path() + "/src"});
        EXPECT_EQ(unzip.status, 0) << unzip.err;
        const std::string conf = work.path() + "/src/demo-panel/demo-panel.conf";
        std::string text;
        {
            std::ifstream in(conf);
            text.assign(std::istreambuf_iterator<char>(in), {});
        }
        const std::string from = "\"ssl\": \"disabled\"";
        auto at = text.find(from);
        if (at == std::string::npos) {
            ADD_FAILURE() << text;
            return "";
        }
        text.replace(at, from.size(), "\"ssl\": \"enabled\"");
        std::ofstream(conf, std::ios::trunc) << text;
        const std::string zip = work.path() + "/ssl-panel.zip";
        auto pack = testing::runProcess(
            "/bin/sh", {"-c", "cd \"$0\" && zip -qr \"$1\" demo-panel", work.path() + "/src", zip});
        EXPECT_EQ(pack.status, 0) << pack.err;
        return zip;
    }

    // SIGTERM ends the agent with 0 and takes the unpacked panel with it.
    void stopAndCheckCleanUp() {
        EXPECT_EQ(panelFolders(tmp.path()).size(), 1u) << "the hosted panel is unpacked";
        agent->signal(SIGTERM);
        EXPECT_EQ(agent->wait(), 0) << agent->err();
        EXPECT_THAT(panelFolders(tmp.path()), ::testing::IsEmpty());
    }

    std::string node;
    std::unique_ptr<XServer> x;
    std::unique_ptr<XObserver> observer;
    testing::TempDir tmp, config, work;
    std::unique_ptr<AgentProcess> agent;
    int listenPort = 0;
    int webPort = 0;
};

TEST_F(EndToEndTest, TapOnTheHttpPanelPlaysTheKeyWithItsHold) {
    startAgent(DEMO_PANEL_ZIP);
    if (HasFatalFailure())
        return;
    EXPECT_TRUE(agent->logged("website http://")) << agent->err();

    // Macro 1 of the demo panel is "e" with the panel's default hold of 60 ms.
    auto seen = tap(pairingURL("http"), "[data-macro=\"1\"]");
    EXPECT_THAT(seen["protocol"], ElementsAre("http:"));
    EXPECT_THAT(seen["script-socket"], ElementsAre("ws"));
    EXPECT_THAT(seen["socket"],
                ElementsAre("ws://127.0.0.1:" + std::to_string(listenPort) + "/echo"));
    EXPECT_THAT(seen["reply"], ElementsAre("OK macro:1 Interact"));
    EXPECT_THAT(seen["pageerror"], ::testing::IsEmpty());

    EXPECT_TRUE(agent->logged(" command fileid:demo_macro:1\n")) << agent->err();
    EXPECT_TRUE(agent->logged("play macro:1 Interact")) << agent->err();
    EXPECT_TRUE(agent->logged(" OK macro:1 Interact\n")) << agent->err();

    auto events = keyEvents(2);
    EXPECT_THAT(texts(events), ElementsAre("press e", "release e"));
    const double held = heldMs(events, "e");
    EXPECT_GE(held, 50);
    EXPECT_LE(held, 150);

    stopAndCheckCleanUp();
}

TEST_F(EndToEndTest, SslPanelIsServedOverHttpsAndTapsOverWss) {
    const std::string zip = sslPanelZip();
    if (HasFatalFailure())
        return;
    startAgent(zip);
    if (HasFatalFailure())
        return;
    EXPECT_TRUE(agent->logged("website https://")) << agent->err();
    // The certificate goes to the configuration folder the agent was given, not to $HOME.
    EXPECT_TRUE(std::filesystem::exists(config.path() + "/Quenmora-ZOLT/websocket.crt"));

    // Macro 13 is the chord [{LCONTROL}s]: both down, s held 60 ms, released in reverse.
    auto seen = tap(pairingURL("https"), "[data-macro=\"13\"]");
    EXPECT_THAT(seen["protocol"], ElementsAre("https:"));
    EXPECT_THAT(seen["script-socket"], ElementsAre("wss"));
    EXPECT_THAT(seen["socket"],
                ElementsAre("wss://127.0.0.1:" + std::to_string(listenPort) + "/echo"));
    EXPECT_THAT(seen["target"], ElementsAre(::testing::StartsWith("wss://127.0.0.1:")));
    EXPECT_THAT(seen["reply"], ElementsAre("OK macro:13 Save game"));
    // Paired over TLS: the cookie only ever travels inside TLS.
    EXPECT_THAT(seen["cookie"], ElementsAre("__Secure-zolt_device Strict true true"));
    EXPECT_THAT(seen["pageerror"], ::testing::IsEmpty());
    EXPECT_TRUE(agent->logged(" command fileid:demo_macro:13\n")) << agent->err();

    auto events = keyEvents(4);
    EXPECT_THAT(texts(events),
                ElementsAre("press Control_L", "press s", "release s", "release Control_L"));
    const double held = heldMs(events, "s");
    EXPECT_GE(held, 50);
    EXPECT_LE(held, 150);

    stopAndCheckCleanUp();
}

// Pairing with a real browser: only the Chromium profile that opened the link with its code
// plays keys, it stays paired when the agent restarts, and a second profile is refused
// without a code, with a used code and with an expired one, without a single key reaching
// the X server.
TEST_F(EndToEndTest, OnlyTheBrowserThatOpenedTheCodeLinkPlaysKeys) {
    const std::string button = "[data-macro=\"1\"]";
    const std::string refused = "ERR this tablet is not paired: scan the QR code on the PC";
    testing::TempDir first, second;
    auto keyCount = [&] {
        std::this_thread::sleep_for(300ms);  // a key that should not come has had its chance
        return observer->events().size();
    };

    startAgent(DEMO_PANEL_ZIP);
    if (HasFatalFailure())
        return;
    const std::string used = pairingURL("http");
    // Opened from a link on another site, as a scanner app hands it on: the cookie is set
    // all the same and the page's WebSocket carries it (SameSite=Strict).
    auto seen = tap(used, button, first.path(), true);
    EXPECT_THAT(seen["reply"], ElementsAre("OK macro:1 Interact"));
    EXPECT_THAT(seen["cookie"], ElementsAre("zolt_device Strict false true"));
    EXPECT_THAT(texts(keyEvents(2)), ElementsAre("press e", "release e"));
    EXPECT_TRUE(agent->logged("127.0.0.1 paired as Chrome on Linux\n")) << agent->err();

    std::size_t keys = keyCount();
    for (const std::string& url : {pageURL("http"), used}) {
        SCOPED_TRACE(url);
        auto stranger = tap(url, button, second.path());
        EXPECT_THAT(stranger["reply"], ElementsAre(refused));
        EXPECT_THAT(stranger["cookie"], ::testing::IsEmpty());
    }
    EXPECT_EQ(keyCount(), keys) << ::testing::PrintToString(observer->texts());
    EXPECT_TRUE(agent->logged(" refused: tablet not paired\n")) << agent->err();
    stopAndCheckCleanUp();

    // The same profile after a restart: still paired. A code that has expired pairs nothing.
    startAgent(DEMO_PANEL_ZIP, {}, {"ZOLT_PAIRING_CODE_LIFE_MS=0"});
    if (HasFatalFailure())
        return;
    EXPECT_THAT(tap(pageURL("http"), button, first.path())["reply"],
                ElementsAre("OK macro:1 Interact"));
    EXPECT_TRUE(observer->waitFor(keys + 2, 5s)) << ::testing::PrintToString(observer->texts());
    keys = keyCount();
    EXPECT_THAT(tap(pairingURL("http"), button, second.path())["reply"], ElementsAre(refused));
    EXPECT_EQ(keyCount(), keys);
    EXPECT_TRUE(agent->logged("127.0.0.1 pairing refused: wrong, used or expired code\n"))
        << agent->err();
    stopAndCheckCleanUp();

    // A panel over TLS on the same PC: the cookie of the pairing over HTTP goes with wss too.
    startAgent(sslPanelZip());
    if (HasFatalFailure())
        return;
    EXPECT_THAT(tap(pageURL("https"), button, first.path())["reply"],
                ElementsAre("OK macro:1 Interact"));
    EXPECT_TRUE(observer->waitFor(keys + 2, 5s)) << ::testing::PrintToString(observer->texts());
    keys = keyCount();
    stopAndCheckCleanUp();

    // Forgotten: the first profile's next tap is refused.
    startAgent(DEMO_PANEL_ZIP, {"-forget-tablets"});
    if (HasFatalFailure())
        return;
    EXPECT_THAT(tap(pageURL("http"), button, first.path())["reply"], ElementsAre(refused));
    EXPECT_EQ(keyCount(), keys);
    stopAndCheckCleanUp();
}

}  // namespace
}  // namespace zolt
