// The built agent in window mode as a user runs it: a private X server, the demo panel zip,
// the main window and the QR code window found by title and photographed, a tap from
// headless Chromium that closes the QR code window and arrives as a key, and SIGTERM ending
// the process with 0 and no unpacked panel left behind; and, against a real panel service, an
// account made with the mouse and keyboard in the sign-in dialog, then the demo panel hosted
// from the community panels window.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>

#include "../listen/test_client.h"
#include "agent_process.h"
#include "local_service.h"
#include "process.h"
#include "xserver.h"

// Last: Xlib defines macros (Status, None) that would rename names above.
#include <X11/Xlib.h>

namespace zolt {
namespace {

using namespace std::chrono_literals;
using testing::AgentProcess;
using testing::XObserver;
using testing::XServer;

// The middle of the first row's thumbnail in the community panels window: inside the dialog's
// margins, below the filter row, the status line and the header band.
constexpr int firstThumbX = 16 + 8 + 36;
constexpr int firstThumbY = 14 + 30 + 8 + 18 + 8 + 26 + 8 + 2 + 28;

std::string which(const std::string& name) {
    auto r = testing::runProcess("/bin/sh", {"-c", "command -v \"$0\"", name});
    std::string p = r.out;
    while (!p.empty() && (p.back() == '\n' || p.back() == '\r'))
        p.pop_back();
    return p;
}

std::vector<std::string> panelFolders(const std::string& dir) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        if (e.path().filename().string().starts_with("quenmora-zolt-"))
            out.push_back(e.path().filename().string());
    return out;
}

// What the close box of a window manager sends: WM_DELETE_WINDOW in a WM_PROTOCOLS message.
bool sendCloseBox(const std::string& display, const std::string& windowId) {
    Display* d = XOpenDisplay(display.c_str());
    if (!d)
        return false;
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = std::stoul(windowId);
    ev.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
    ev.xclient.data.l[1] = CurrentTime;
    Status ok = XSendEvent(d, ev.xclient.window, False, NoEventMask, &ev);
    XCloseDisplay(d);
    return ok != 0;
}

// A service on 127.0.0.1 that takes connections and never answers them.
class SilentPeer {
  public:
    SilentPeer() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::listen(fd_, 16) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len))
            return;
        port_ = ntohs(a.sin_port);
    }
    ~SilentPeer() {
        for (int c : held_)
            ::close(c);
        if (fd_ >= 0)
            ::close(fd_);
    }
    int port() const { return port_; }
    // Takes one connection and holds it open; false when none came within `limit`.
    bool holdOne(std::chrono::milliseconds limit) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(limit.count())) != 1)
            return false;
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0)
            return false;
        held_.push_back(c);
        return true;
    }

  private:
    int fd_ = -1;
    int port_ = 0;
    std::vector<int> held_;
};

class WindowProcessTest : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const char* tool : {"xdotool", "import", "convert", "node"})
            ASSERT_FALSE(which(tool).empty())
                << tool << " is not on PATH (see scripts/install-deps)";
        auto server = XServer::start("1280x800x24");
        ASSERT_TRUE(server) << server.error().message;
        x = std::move(*server);
        auto obs = XObserver::start(x->display());
        ASSERT_TRUE(obs) << obs.error().message;
        observer = std::move(*obs);
        ::chmod(runtimeDir.path().c_str(), 0700);
    }

    std::vector<std::string> env() const {
        return {"DISPLAY=" + x->display(),
                "TMPDIR=" + tmp.path(),
                "XDG_CONFIG_HOME=" + config.path(),
                "XDG_RUNTIME_DIR=" + runtimeDir.path(),
                "QT_QPA_PLATFORM=xcb",
                "LSAN_OPTIONS=suppressions=" ZOLT_LSAN_SUPPRESSIONS};
    }

    // The ids of the visible windows with exactly this title.
    std::vector<std::string> windows(const std::string& title) {
        std::string pattern = "^";
        for (char c : title) {
            if (std::string_view(".[]()*+?{}|^$\\").find(c) != std::string_view::npos)
                pattern += '\\';
            pattern += c;
        }
        pattern += "$";
        auto r =
            testing::runProcess(which("xdotool"), {"search", "--onlyvisible", "--name", pattern},
                                {"DISPLAY=" + x->display()});
        std::vector<std::string> ids;
        std::istringstream in(r.out);
        for (std::string id; in >> id;)
            ids.push_back(id);
        return ids;
    }
    std::string waitForWindow(const std::string& title, int polls = 600) {
        for (int i = 0; i < polls; ++i) {
            if (auto ids = windows(title); !ids.empty())
                return ids.front();
            if (agent->exited())
                break;
            std::this_thread::sleep_for(50ms);
        }
        return "";
    }
    bool waitUntilGone(const std::string& title) {
        for (int i = 0; i < 600; ++i) {
            if (windows(title).empty())
                return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }
    bool waitForPort(int port) {
        for (int i = 0; i < 600; ++i) {
            if (testing::Client(port).connected())
                return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }

    // Photographs one window; the picture must show more than a blank area. The docs/ pictures
    // of the dialogs come from the in-process tests, with fuller data; these ("xvfb-*") show
    // the same dialogs as the built program draws them on a real X server.
    void screenshot(const std::string& id, const std::string& name, int minHeight = 150) {
        std::filesystem::create_directories(ZOLT_SCREENSHOT_DIR);
        std::string out = std::string(ZOLT_SCREENSHOT_DIR) + "/" + name;
        auto r =
            testing::runProcess(which("import"), {"-window", id, out}, {"DISPLAY=" + x->display()});
        ASSERT_EQ(r.status, 0) << r.err;
        auto colours = testing::runProcess(which("convert"), {out, "-format", "%k %w %h", "info:"});
        std::istringstream in(colours.out);
        int count = 0, w = 0, h = 0;
        in >> count >> w >> h;
        EXPECT_GT(count, 3) << name << " looks blank";
        EXPECT_GT(w, 250) << name;
        EXPECT_GT(h, minHeight) << name;
    }

    // A left click at (x, y) inside window `id`, as a user's mouse gives it.
    void click(const std::string& id, int px, int py) {
        auto r = testing::runProcess(
            which("xdotool"),
            {"mousemove", "--window", id, std::to_string(px), std::to_string(py), "click", "1"},
            {"DISPLAY=" + x->display()});
        ASSERT_EQ(r.status, 0) << r.err;
    }
    void key(const std::string& name) {
        auto r = testing::runProcess(which("xdotool"), {"key", name}, {"DISPLAY=" + x->display()});
        ASSERT_EQ(r.status, 0) << r.err;
    }
    struct Geometry {
        int w = 0, h = 0;
    };
    Geometry geometry(const std::string& id) {
        auto r = testing::runProcess(which("xdotool"), {"getwindowgeometry", "--shell", id},
                                     {"DISPLAY=" + x->display()});
        Geometry g;
        std::istringstream in(r.out);
        for (std::string line; std::getline(in, line);) {
            if (line.starts_with("WIDTH="))
                g.w = std::stoi(line.substr(6));
            else if (line.starts_with("HEIGHT="))
                g.h = std::stoi(line.substr(7));
        }
        return g;
    }
    // Types `text` into the focused field through the X server's keyboard.
    void type(const std::string& text) {
        auto r = testing::runProcess(which("xdotool"), {"type", "--delay", "20", text},
                                     {"DISPLAY=" + x->display()});
        ASSERT_EQ(r.status, 0) << r.err;
    }

    std::unique_ptr<XServer> x;
    std::unique_ptr<XObserver> observer;
    testing::TempDir tmp, config, runtimeDir;
    std::unique_ptr<AgentProcess> agent;
};

TEST_F(WindowProcessTest, TheWindowHostsTheDemoPanelAndATapClosesTheQRCodeWindow) {
    int listenPort = testing::freePort();
    int webPort = testing::freePort();
    while (webPort == listenPort)
        webPort = testing::freePort();
    // Saved ports are replaced by the ports of this start.
    std::filesystem::create_directories(config.path() + "/Quenmora-ZOLT");
    std::ofstream(config.path() + "/Quenmora-ZOLT/settings.json")
        << R"({"listenPort": 9100, "webPort": 9180})"
        << "\n";
    agent = std::make_unique<AgentProcess>(
        ZOLT_AGENT_BINARY,
        std::vector<std::string>{"-zipfile", DEMO_PANEL_ZIP, "-listen", std::to_string(listenPort),
                                 "-webport", std::to_string(webPort)},
        env());
    ASSERT_TRUE(agent->started());

    std::string main = waitForWindow("Quenmora-ZOLT v2.0");
    ASSERT_FALSE(main.empty()) << "no main window\n"
                               << agent->err() << "exited " << agent->exited() << "\n"
                               << testing::runProcess(which("xdotool"), {"search", "--name", "."},
                                                      {"DISPLAY=" + x->display()})
                                      .out;
    std::string qr = waitForWindow("Scan with the tablet");
    ASSERT_FALSE(qr.empty()) << "no QR code window\n" << agent->err();
    ASSERT_TRUE(waitForPort(webPort));
    EXPECT_EQ(panelFolders(tmp.path()).size(), 1u);
    std::this_thread::sleep_for(300ms);  // let the windows finish painting
    screenshot(qr, "qr-window.png");

    // The tablet scans the QR code: the link it reads carries the pairing code. Macro 1 of
    // the demo panel is "e".
    auto scan = testing::runProcess(
        which("zbarimg"),
        {"--quiet", "--raw", std::string(ZOLT_SCREENSHOT_DIR) + "/qr-window.png"});
    ASSERT_EQ(scan.status, 0) << scan.err;
    auto pairAt = scan.out.find("&pair=");
    ASSERT_NE(pairAt, std::string::npos) << scan.out;
    std::string code = scan.out.substr(pairAt + 6, 22);
    std::string url = "http://127.0.0.1:" + std::to_string(webPort) +
                      "/?hostip=127.0.0.1:" + std::to_string(listenPort) +
                      "&fileid=demo&pair=" + code;
    auto tap =
        testing::runProcess(which("node"), {ZOLT_TAP_SCRIPT, url, "[data-macro=\"1\"]"}, {}, 120s);
    EXPECT_EQ(tap.status, 0) << tap.out << tap.err;
    EXPECT_THAT(tap.out, ::testing::HasSubstr("reply OK macro:1"));
    EXPECT_TRUE(waitUntilGone("Scan with the tablet"));
    EXPECT_TRUE(observer->waitFor(2, 10s));
    EXPECT_THAT(observer->texts(), ::testing::IsSupersetOf({"press e", "release e"}));

    std::this_thread::sleep_for(300ms);
    screenshot(main, "main-window.png");

    agent->signal(SIGTERM);
    EXPECT_EQ(agent->wait(20s), 0) << agent->err();
    EXPECT_THAT(panelFolders(tmp.path()), ::testing::IsEmpty());
    std::ifstream in(config.path() + "/Quenmora-ZOLT/settings.json");
    std::string saved((std::istreambuf_iterator<char>(in)), {});
    EXPECT_THAT(saved, ::testing::HasSubstr("\"listenPort\": " + std::to_string(listenPort)));
    EXPECT_THAT(saved, ::testing::HasSubstr("\"webPort\": " + std::to_string(webPort)));
    EXPECT_THAT(saved, ::testing::HasSubstr("demo-panel.zip"));
}

TEST_F(WindowProcessTest, TheCloseBoxesCloseTheQRCodeWindowThenTheProgram) {
    agent = std::make_unique<AgentProcess>(
        ZOLT_AGENT_BINARY,
        std::vector<std::string>{"-zipfile", DEMO_PANEL_ZIP, "-listen",
                                 std::to_string(testing::freePort()), "-webport",
                                 std::to_string(testing::freePort())},
        env());
    std::string qr = waitForWindow("Scan with the tablet");
    ASSERT_FALSE(qr.empty()) << agent->err();
    ASSERT_TRUE(sendCloseBox(x->display(), qr));
    EXPECT_TRUE(waitUntilGone("Scan with the tablet"));
    EXPECT_FALSE(agent->exited());
    std::string main = waitForWindow("Quenmora-ZOLT v2.0");
    ASSERT_FALSE(main.empty());
    ASSERT_TRUE(sendCloseBox(x->display(), main));
    EXPECT_EQ(agent->wait(20s), 0) << agent->err();
    EXPECT_THAT(panelFolders(tmp.path()), ::testing::IsEmpty());
}

TEST_F(WindowProcessTest, SigintWithTheQRCodeWindowOpenEndsWithZero) {
    agent = std::make_unique<AgentProcess>(
        ZOLT_AGENT_BINARY,
        std::vector<std::string>{"-zipfile", DEMO_PANEL_ZIP, "-listen",
                                 std::to_string(testing::freePort()), "-webport",
                                 std::to_string(testing::freePort())},
        env());
    ASSERT_FALSE(waitForWindow("Scan with the tablet").empty()) << agent->err();
    agent->signal(SIGINT);
    EXPECT_EQ(agent->wait(20s), 0) << agent->err();
    EXPECT_THAT(panelFolders(tmp.path()), ::testing::IsEmpty());
}

// A service call that never gets an answer must not keep the agent serving after SIGTERM:
// the call gives up when the window has gone, and the process ends long before the call's
// own 20 s time-out.
TEST_F(WindowProcessTest, SigtermDuringAServiceCallThatGetsNoAnswerEndsTheAgentAtOnce) {
    SilentPeer silent;
    ASSERT_NE(silent.port(), 0);
    int listenPort = testing::freePort();
    std::vector<std::string> e = env();
    e.push_back("QUENMORA_ZOLT_SERVICE_URL=http://127.0.0.1:" + std::to_string(silent.port()) +
                "/qzapis");
    agent = std::make_unique<AgentProcess>(
        ZOLT_AGENT_BINARY,
        std::vector<std::string>{"-zipfile", DEMO_PANEL_ZIP, "-listen", std::to_string(listenPort),
                                 "-webport", std::to_string(testing::freePort())},
        e);
    std::string qr = waitForWindow("Scan with the tablet");
    ASSERT_FALSE(qr.empty()) << agent->err();
    ASSERT_TRUE(sendCloseBox(x->display(), qr));
    ASSERT_TRUE(waitUntilGone("Scan with the tablet"));
    std::string main = waitForWindow("Quenmora-ZOLT v2.0");
    ASSERT_FALSE(main.empty());
    std::this_thread::sleep_for(300ms);
    click(main, geometry(main).w - 14 - 40, 28);
    ASSERT_FALSE(waitForWindow("Login").empty()) << agent->err();
    key("Return");
    ASSERT_TRUE(silent.holdOne(60s)) << "the sign-in never reached the service";
    ASSERT_TRUE(testing::Client(listenPort).connected());

    auto before = std::chrono::steady_clock::now();
    agent->signal(SIGTERM);
    EXPECT_EQ(agent->wait(12s), 0) << agent->err();
    EXPECT_LT(std::chrono::steady_clock::now() - before, 12s)
        << "the agent waited for the unanswered call";
    EXPECT_THAT(panelFolders(tmp.path()), ::testing::IsEmpty());
}

// A second agent on the ports of the first: a message box names them and says what to do, and
// no QR code window offers a link that leads to the first agent.
TEST_F(WindowProcessTest, ASecondAgentOnTheSamePortsSaysSoAndShowsNoQRCode) {
    int listenPort = testing::freePort();
    int webPort = testing::freePort();
    while (webPort == listenPort)
        webPort = testing::freePort();
    std::vector<std::string> args{"-zipfile", DEMO_PANEL_ZIP,
                                  "-listen",  std::to_string(listenPort),
                                  "-webport", std::to_string(webPort)};
    agent = std::make_unique<AgentProcess>(ZOLT_AGENT_BINARY, args, env());
    std::string qr = waitForWindow("Scan with the tablet");
    ASSERT_FALSE(qr.empty()) << agent->err();
    ASSERT_TRUE(sendCloseBox(x->display(), qr));
    ASSERT_TRUE(waitUntilGone("Scan with the tablet"));

    testing::TempDir otherConfig;
    std::vector<std::string> e = env();
    e.push_back("XDG_CONFIG_HOME=" + otherConfig.path());
    AgentProcess second(ZOLT_AGENT_BINARY, args, e);
    std::string box = waitForWindow("Ports in use");
    ASSERT_FALSE(box.empty()) << second.err();
    std::this_thread::sleep_for(300ms);
    screenshot(box, "ports-in-use.png", 100);
    EXPECT_TRUE(windows("Scan with the tablet").empty());
    second.signal(SIGTERM);
    EXPECT_EQ(second.wait(20s), 0) << second.err();
    // The first agent still serves.
    EXPECT_TRUE(testing::Client(listenPort).connected());
    agent->signal(SIGTERM);
    EXPECT_EQ(agent->wait(20s), 0) << agent->err();
}

// Qt aborts on a display it cannot open; the agent says so itself, after the lines it had
// logged, and ends with 1.
TEST(WindowProcess, ADisplayThatCannotBeOpenedEndsWithOneAndSaysWhy) {
    testing::TempDir config;
    int n = 4093;
    while (std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(n)))
        ++n;
    for (std::string platform : {"", "xcb"}) {
        std::vector<std::string> env{"DISPLAY=:" + std::to_string(n),
                                     "XDG_CONFIG_HOME=" + config.path(),
                                     "QT_QPA_PLATFORM=" + platform, "WAYLAND_DISPLAY="};
        AgentProcess agent(ZOLT_AGENT_BINARY, {}, env);
        EXPECT_EQ(agent.wait(60s), 1) << platform << "\n" << agent.err();
        std::string err = agent.err();
        auto title = err.find("Quenmora-ZOLT v2.0");
        auto why = err.find("cannot open the desktop window: cannot connect to the X display :" +
                            std::to_string(n));
        EXPECT_NE(title, std::string::npos) << err;
        EXPECT_NE(why, std::string::npos) << err;
        EXPECT_LT(title, why) << err;
    }
}

// The whole product on one machine: a real panel service with the demo panel live in its
// catalog, an account made in the sign-in dialog, the community panels window that opens
// after the first sign-in, the demo panel chosen there and hosted, and its listener
// answering a macro over 127.0.0.1.
TEST_F(WindowProcessTest, ANewcomerMakesAnAccountAndHostsTheDemoPanelFromTheCatalog) {
    testing::LocalService svc(ZOLT_SERVICE_BINARY);
    ASSERT_TRUE(svc.up()) << svc.log();
    // The demo panel as a live panel of an account of its own, as scripts/run adds it.
    auto owner = testing::runProcess(
        which("curl"),
        {"-sS", "--cacert", svc.certificate(), "-H", "Content-Type: application/json", "-d",
         R"({"username":"demo-panels","password":"Demo-Owner-Pass-1"})",
         svc.baseURL() + "/auth/register"});
    ASSERT_EQ(owner.status, 0) << owner.err;
    auto added = testing::runProcess(
        ZOLT_SERVICE_BINARY,
        {"add-panel", "--data", svc.data(), "--owner", "demo-panels", "--live", DEMO_PANEL_ZIP});
    ASSERT_EQ(added.status, 0) << added.out << added.err;

    int listenPort = testing::freePort();
    int webPort = testing::freePort();
    while (webPort == listenPort)
        webPort = testing::freePort();
    std::vector<std::string> e = env();
    e.push_back("QUENMORA_ZOLT_SERVICE_URL=" + svc.baseURL());
    e.push_back("QUENMORA_ZOLT_SERVICE_CA=" + svc.certificate());
    agent = std::make_unique<AgentProcess>(
        ZOLT_AGENT_BINARY,
        std::vector<std::string>{"-listen", std::to_string(listenPort), "-webport",
                                 std::to_string(webPort)},
        e);
    std::string main = waitForWindow("Quenmora-ZOLT v2.0");
    ASSERT_FALSE(main.empty()) << agent->err();
    std::this_thread::sleep_for(300ms);  // let the window finish its first layout
    Geometry mainBox = geometry(main);

    // "Login" is the last button of the header, at its right end.
    click(main, mainBox.w - 14 - 40, 28);
    std::string dialog = waitForWindow("Login");
    ASSERT_FALSE(dialog.empty()) << agent->err();
    std::this_thread::sleep_for(300ms);
    screenshot(dialog, "xvfb-login-dialog.png");
    // In the dialog: "Create" in the button row at its foot, then the user name field and the
    // password field at its top.
    click(dialog, 141, geometry(dialog).h - 26);
    ASSERT_FALSE(waitForWindow("Create account").empty());
    std::this_thread::sleep_for(300ms);  // the rows of the new mode take their places
    click(dialog, 252, 25);
    type("newcomer");
    click(dialog, 252, 56);
    type("Newcomer-Pass-1");
    std::this_thread::sleep_for(300ms);
    screenshot(dialog, "xvfb-create-account-dialog.png");
    key("Return");

    EXPECT_TRUE(waitUntilGone("Create account")) << svc.log();
    EXPECT_EQ(svc.requests("POST", "/auth/register"), 2);
    {
        std::ifstream in(config.path() + "/Quenmora-ZOLT/settings.json");
        std::string saved((std::istreambuf_iterator<char>(in)), {});
        EXPECT_THAT(saved, ::testing::HasSubstr("\"username\": \"newcomer\""));
        EXPECT_THAT(saved, ::testing::Not(::testing::HasSubstr("Newcomer-Pass-1")));
    }

    // With no panel to reload, the first sign-in opens the catalog on its live view.
    std::string catalog = waitForWindow("Community Panels");
    ASSERT_FALSE(catalog.empty()) << agent->err();
    std::this_thread::sleep_for(1500ms);  // the rows and their thumbnails are painted
    screenshot(catalog, "xvfb-community-panels.png");

    // The first row's thumbnail, below the filter row, the status line and the header band;
    // clicked again while the rows may still be loading.
    std::string question;
    for (int i = 0; i < 20 && question.empty(); ++i) {
        click(catalog, firstThumbX, firstThumbY);
        question = waitForWindow("Allow commands of this panel?", 60);
    }
    if (question.empty())
        screenshot(catalog, "xvfb-community-panels-after-click.png");
    ASSERT_FALSE(question.empty()) << agent->err() << svc.log();
    key("Return");  // the default answer is no
    std::string qr = waitForWindow("Scan with the tablet");
    ASSERT_FALSE(qr.empty()) << agent->err();
    EXPECT_TRUE(waitUntilGone("Community Panels"));
    ASSERT_TRUE(waitForPort(listenPort));

    // One command a connection; the refused run entry is unknown, the macro is played.
    auto command = [listenPort](const std::string& line) {
        testing::Client c(listenPort);
        if (!c.connected() || !c.send(line + "\n"))
            return std::string("no connection");
        return c.readAll().data;
    };
    EXPECT_THAT(command("macro:1"), ::testing::StartsWith("OK macro:1"));
    EXPECT_THAT(command("run:1"), ::testing::StartsWith("ERR unknown run:1"));
    EXPECT_TRUE(observer->waitFor(2, 10s));
    EXPECT_THAT(observer->texts(), ::testing::IsSupersetOf({"press e", "release e"}));

    // The account dialog from the gear beside "Login", once signed in.
    ASSERT_TRUE(sendCloseBox(x->display(), qr));
    EXPECT_TRUE(waitUntilGone("Scan with the tablet"));
    click(main, mainBox.w - 14 - 80 - 6 - 18, 28);
    std::string account = waitForWindow("Account");
    ASSERT_FALSE(account.empty()) << agent->err();
    std::this_thread::sleep_for(500ms);
    screenshot(account, "xvfb-account-dialog.png");
    key("Escape");
    EXPECT_TRUE(waitUntilGone("Account"));

    agent->signal(SIGTERM);
    EXPECT_EQ(agent->wait(20s), 0) << agent->err();
    EXPECT_THAT(panelFolders(tmp.path()), ::testing::IsEmpty());
    // Nor the downloaded zip.
    for (const auto& entry : std::filesystem::directory_iterator(tmp.path()))
        EXPECT_FALSE(entry.path().filename().string().starts_with("quenmora-panel-"))
            << entry.path();
}

}  // namespace
}  // namespace zolt
