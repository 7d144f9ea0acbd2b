// The Windows build's window and packages under Wine, on a private X server and in a fresh
// Wine prefix for each case: the window found by its title and size, the QR code window's
// picture decoded to the tablet link, a tap from headless Chromium on Linux closing it and
// its key reaching the Win32 receiver, the close box, Ctrl+C and the session's end each
// ending the program with 0 and no panel folder left, the account dialogs against a real
// panel service on 127.0.0.1, the installer and uninstaller run silently, and the portable
// zip run where it is unpacked.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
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
using testing::XServer;

std::string which(const std::string& name) {
    auto r = testing::runProcess("/bin/sh", {"-c", "command -v \"$0\"", name});
    std::string p = r.out;
    while (!p.empty() && (p.back() == '\n' || p.back() == '\r'))
        p.pop_back();
    return p;
}

// A Linux path as the Windows program sees it, through Wine's Z: drive.
std::string windowsPath(const std::string& path) {
    std::string out = "Z:" + path;
    for (char& c : out)
        if (c == '/')
            c = '\\';
    return out;
}

std::vector<std::string> panelFolders(const std::string& dir) {
    std::vector<std::string> out;
    if (!std::filesystem::is_directory(dir))
        return out;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        if (e.path().filename().string().starts_with("quenmora-zolt-"))
            out.push_back(e.path().filename().string());
    return out;
}

// The close box as Wine's X11 driver hears it: WM_DELETE_WINDOW, which it turns into the
// window's SC_CLOSE.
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

class WineWindowTest : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const char* tool :
             {"wine", "wineboot", "wineserver", "xdotool", "import", "convert", "zbarimg", "node"})
            ASSERT_FALSE(which(tool).empty())
                << tool << " is not on PATH (see scripts/install-deps)";
        const char* build = std::getenv("ZOLT_WINDOWS_BUILD");
        ASSERT_TRUE(build && *build) << "ZOLT_WINDOWS_BUILD is not set (scripts/test-windows)";
        exe = std::string(build) + "/quenmora-zolt-agent.exe";
        ASSERT_TRUE(std::filesystem::exists(exe))
            << exe << " is missing: scripts/build-windows builds it";
        auto server = XServer::start("1280x800x24");
        ASSERT_TRUE(server) << server.error().message;
        x = std::move(*server);
        auto boot = testing::runProcess(which("wineboot"), {"-i"}, wineEnv(), 180s);
        ASSERT_EQ(boot.status, 0) << boot.err;
        const char* user = std::getenv("USER");
        profile = prefix.path() + "/drive_c/users/" + (user && *user ? user : "root");
        ASSERT_TRUE(std::filesystem::is_directory(profile)) << profile;
        temp = profile + "/Temp";
        if (!std::filesystem::is_directory(temp))
            temp = profile + "/AppData/Local/Temp";
        settingsFile = profile + "/AppData/Roaming/Quenmora-ZOLT/settings.json";
    }

    void TearDown() override {
        if (agent && !agent->exited())
            agent->signal(SIGKILL);
        if (x)
            testing::runProcess(which("wineserver"), {"-k"}, wineEnv(), 60s);
    }

    std::vector<std::string> wineEnv() const {
        return {"DISPLAY=" + (x ? x->display() : std::string()), "WINEPREFIX=" + prefix.path(),
                "WINEDEBUG=-all", "WINEDLLOVERRIDES=mscoree,mshtml=", "WINEARCH=win64"};
    }

    void start(const std::vector<std::string>& args, std::vector<std::string> extra = {}) {
        std::vector<std::string> all{exe};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<std::string> env = wineEnv();
        env.insert(env.end(), extra.begin(), extra.end());
        agent = std::make_unique<AgentProcess>(which("wine"), all, env);
        ASSERT_TRUE(agent->started());
    }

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
    std::string waitForWindow(const std::string& title, int polls = 1200) {
        for (int i = 0; i < polls; ++i) {
            if (auto ids = windows(title); !ids.empty())
                return ids.front();
            if (agent && agent->exited())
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
        for (int i = 0; i < 1200; ++i) {
            if (testing::Client(port).connected())
                return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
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
    // Photographs window `id` into `path`; the picture must show more than a blank area.
    void screenshot(const std::string& id, const std::string& path) {
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        auto r = testing::runProcess(which("import"), {"-window", id, path},
                                     {"DISPLAY=" + x->display()});
        ASSERT_EQ(r.status, 0) << r.err;
        auto colours = testing::runProcess(which("convert"), {path, "-format", "%k", "info:"});
        EXPECT_GT(std::atoi(colours.out.c_str()), 3) << path << " looks blank";
    }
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
    void type(const std::string& text) {
        auto r = testing::runProcess(which("xdotool"), {"type", "--delay", "40", text},
                                     {"DISPLAY=" + x->display()});
        ASSERT_EQ(r.status, 0) << r.err;
    }
    std::string saved() {
        std::ifstream in(settingsFile);
        return std::string((std::istreambuf_iterator<char>(in)), {});
    }

    std::string exe;
    std::unique_ptr<XServer> x;
    testing::TempDir prefix, work;
    std::string profile, temp, settingsFile;
    std::unique_ptr<AgentProcess> agent;
    std::vector<std::unique_ptr<AgentProcess>> ended;
    std::unique_ptr<AgentProcess> receiver;
};

std::pair<int, int> twoPorts() {
    int a = testing::freePort();
    int b = testing::freePort();
    while (b == a)
        b = testing::freePort();
    return {a, b};
}

TEST_F(WineWindowTest, TheWindowShowsTheTabletLinkAndATapClosesTheQRCodeWindow) {
    auto [listenPort, webPort] = twoPorts();
    start({"-zipfile", windowsPath(DEMO_PANEL_ZIP), "-listen", std::to_string(listenPort),
           "-webport", std::to_string(webPort)});

    std::string main = waitForWindow("Quenmora-ZOLT v2.0");
    ASSERT_FALSE(main.empty()) << "no main window\n" << agent->err();
    Geometry box = geometry(main);
    EXPECT_GE(box.w, 920);
    EXPECT_GE(box.h, 480);
    std::string qr = waitForWindow("Scan with the tablet");
    ASSERT_FALSE(qr.empty()) << "no QR code window\n" << agent->err();
    ASSERT_TRUE(waitForPort(webPort)) << agent->err();
    EXPECT_EQ(panelFolders(temp).size(), 1u) << temp;
    std::this_thread::sleep_for(1s);  // let the windows finish painting
    screenshot(qr, ZOLT_SCREENSHOT_DIR "/wine-qr-window.png");
    std::string root = work.path() + "/root.png";
    auto shot = testing::runProcess(which("import"), {"-window", "root", root},
                                    {"DISPLAY=" + x->display()});
    ASSERT_EQ(shot.status, 0) << shot.err;
    auto decoded = testing::runProcess(which("zbarimg"), {"--quiet", "--raw", root});
    std::string link = decoded.out.substr(0, decoded.out.find('\n'));
    EXPECT_TRUE(std::regex_match(
        link, std::regex("http://[0-9.]+:" + std::to_string(webPort) +
                         "\\?hostip=[0-9.]+:" + std::to_string(listenPort) + "&fileid=demo")))
        << decoded.out << decoded.err;

    // The Win32 receiver: its low-level keyboard hook sees what SendInput presses, wherever
    // the focus is.
    std::string receiverLog = work.path() + "/receiver.log";
    auto built =
        testing::runProcess(ZOLT_SOURCE_DIR "/tests/windows/build", {ZOLT_RECEIVER_DIR}, {}, 600s);
    ASSERT_EQ(built.status, 0) << built.err;
    receiver =
        std::make_unique<AgentProcess>(which("wine"),
                                       std::vector<std::string>{ZOLT_RECEIVER_DIR "/receiver.exe",
                                                                windowsPath(receiverLog), "120000"},
                                       wineEnv());
    auto logged = [&](const std::string& text) {
        std::ifstream in(receiverLog);
        std::string all((std::istreambuf_iterator<char>(in)), {});
        return all.find(text) != std::string::npos;
    };
    for (int i = 0; i < 600 && !logged(" ready"); ++i)
        std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(logged(" ready")) << receiver->err();

    // Macro 1 of the demo panel ("e"), tapped in Chromium on this machine over 127.0.0.1.
    std::string url = "http://127.0.0.1:" + std::to_string(webPort) +
                      "/?hostip=127.0.0.1:" + std::to_string(listenPort) + "&fileid=demo";
    auto tap =
        testing::runProcess(which("node"), {ZOLT_TAP_SCRIPT, url, "[data-macro=\"1\"]"}, {}, 120s);
    EXPECT_EQ(tap.status, 0) << tap.out << tap.err;
    EXPECT_THAT(tap.out, ::testing::HasSubstr("reply OK macro:1"));
    EXPECT_TRUE(waitUntilGone("Scan with the tablet"));
    for (int i = 0; i < 200 && !logged(" hook up vk=45 "); ++i)
        std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(logged(" hook down vk=45 ") && logged(" hook up vk=45 "))
        << "the E key did not reach the receiver";
    // Its window goes, so the picture of ours shows ours.
    receiver->signal(SIGKILL);
    receiver->wait(20s);
    std::this_thread::sleep_for(1s);
    // Wine may give the window a new X window when the dialog above it goes: found again.
    main = waitForWindow("Quenmora-ZOLT v2.0");
    ASSERT_FALSE(main.empty()) << agent->err();
    screenshot(main, ZOLT_SCREENSHOT_DIR "/wine-main-window.png");

    // The close box ends the program as on Linux.
    ASSERT_TRUE(sendCloseBox(x->display(), main));
    EXPECT_EQ(agent->wait(60s), 0) << agent->err();
    EXPECT_THAT(panelFolders(temp), ::testing::IsEmpty());
    EXPECT_THAT(saved(), ::testing::HasSubstr("\"listenPort\": " + std::to_string(listenPort)));
}

// Ctrl+C on the console the agent was started from, and the session's end (what log-off and
// shutdown send every window), each close the window the way its close box does. One stop a
// case: each case has a Wine prefix of its own.
class WineStopTest : public WineWindowTest, public ::testing::WithParamInterface<std::string> {};

TEST_P(WineStopTest, EndsTheWindowWithZeroAndNoPanelFolder) {
    auto [listenPort, webPort] = twoPorts();
    start({"-zipfile", windowsPath(DEMO_PANEL_ZIP), "-listen", std::to_string(listenPort),
           "-webport", std::to_string(webPort)});
    ASSERT_FALSE(waitForWindow("Scan with the tablet").empty()) << agent->err();
    ASSERT_TRUE(waitForPort(webPort)) << agent->err();
    ASSERT_EQ(panelFolders(temp).size(), 1u) << temp;
    if (GetParam() == "ctrl-c") {
        agent->signal(SIGINT);
    } else {
        auto r = testing::runProcess(which("wineboot"), {"--end-session"}, wineEnv(), 60s);
        EXPECT_EQ(r.status, 0) << r.err;
    }
    EXPECT_EQ(agent->wait(60s), 0) << agent->err();
    EXPECT_THAT(panelFolders(temp), ::testing::IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Stops, WineStopTest, ::testing::Values("ctrl-c", "end-session"));

// A newcomer signs in against a real service on 127.0.0.1 (its own certificate named in
// service.json's ca_file, which Schannel takes), the catalog lists the demo panel, and the
// panel chosen there is hosted and answers a macro.
TEST_F(WineWindowTest, SignInListsTheDemoPanelInTheCatalogAndHostsIt) {
    testing::LocalService svc(ZOLT_SERVICE_BINARY);
    ASSERT_TRUE(svc.up()) << svc.log();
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

    // service.json beside the settings names the service and its certificate.
    std::filesystem::create_directories(std::filesystem::path(settingsFile).parent_path());
    // Schannel in this curl matches the host against the certificate's DNS names only, so
    // the service is named by the one its certificate carries ("localhost", 127.0.0.1 here).
    std::string base =
        std::regex_replace(svc.baseURL(), std::regex("//127\\.0\\.0\\.1:"), "//localhost:");
    std::ofstream(std::filesystem::path(settingsFile).parent_path() / "service.json")
        << "{\"base_url\": \"" << base << "\", \"ca_file\": \""
        << std::regex_replace(windowsPath(svc.certificate()), std::regex("\\\\"), "\\\\")
        << "\"}\n";

    auto [listenPort, webPort] = twoPorts();
    start({"-listen", std::to_string(listenPort), "-webport", std::to_string(webPort)});
    std::string main = waitForWindow("Quenmora-ZOLT v2.0");
    ASSERT_FALSE(main.empty()) << agent->err();
    std::this_thread::sleep_for(1s);
    Geometry mainBox = geometry(main);

    click(main, mainBox.w - 14 - 40, 28);
    std::string dialog = waitForWindow("Login");
    ASSERT_FALSE(dialog.empty()) << agent->err();
    std::this_thread::sleep_for(500ms);
    click(dialog, 141, geometry(dialog).h - 26);
    ASSERT_FALSE(waitForWindow("Create account").empty());
    std::this_thread::sleep_for(500ms);
    click(dialog, 252, 25);
    type("newcomer");
    click(dialog, 252, 56);
    type("Newcomer-Pass-1");
    std::this_thread::sleep_for(500ms);
    screenshot(dialog, ZOLT_SCREENSHOT_DIR "/wine-create-account-dialog.png");
    key("Return");
    bool created = waitUntilGone("Create account");
    if (!created)
        screenshot(dialog, ZOLT_SCREENSHOT_DIR "/wine-create-account-failed.png");
    ASSERT_TRUE(created) << svc.log();
    EXPECT_EQ(svc.requests("POST", "/auth/register"), 2) << svc.log();
    EXPECT_THAT(saved(), ::testing::HasSubstr("\"username\": \"newcomer\""));
    EXPECT_THAT(saved(), ::testing::Not(::testing::HasSubstr("Newcomer-Pass-1")));

    std::string catalog = waitForWindow("Community Panels");
    ASSERT_FALSE(catalog.empty()) << agent->err();
    std::this_thread::sleep_for(2s);
    screenshot(catalog, ZOLT_SCREENSHOT_DIR "/wine-community-panels.png");

    constexpr int firstThumbX = 16 + 8 + 36;
    constexpr int firstThumbY = 14 + 30 + 8 + 18 + 8 + 26 + 8 + 2 + 28;
    std::string question;
    for (int i = 0; i < 20 && question.empty(); ++i) {
        click(catalog, firstThumbX, firstThumbY);
        question = waitForWindow("Allow commands of this panel?", 100);
    }
    ASSERT_FALSE(question.empty()) << agent->err() << svc.log();
    key("Return");  // the default answer is no
    ASSERT_FALSE(waitForWindow("Scan with the tablet").empty()) << agent->err();
    ASSERT_TRUE(waitForPort(listenPort));
    testing::Client c(listenPort);
    ASSERT_TRUE(c.connected() && c.send("macro:1\n"));
    EXPECT_THAT(c.readAll().data, ::testing::StartsWith("OK macro:1"));

    agent->signal(SIGINT);
    EXPECT_EQ(agent->wait(60s), 0) << agent->err();
    EXPECT_THAT(panelFolders(temp), ::testing::IsEmpty());
}

// The installer, silent, into the prefix: per user, a Start menu entry, the installed agent
// answering a command; the uninstaller, silent, removes all of it but the user's settings,
// and those too when asked with /REMOVESETTINGS.
TEST_F(WineWindowTest, TheInstallerInstallsPerUserAndTheUninstallerKeepsTheSettingsUnlessAsked) {
    const std::string setup = std::string(std::getenv("ZOLT_WINDOWS_BUILD")) +
                              "/quenmora-zolt-agent-" ZOLT_VERSION "-windows-x64-setup.exe";
    ASSERT_TRUE(std::filesystem::exists(setup)) << setup << ": scripts/package-windows makes it";
    const std::string installed = profile + "/AppData/Local/Programs/Quenmora-ZOLT";
    const std::string menu =
        profile + "/AppData/Roaming/Microsoft/Windows/Start Menu/Programs/Quenmora-ZOLT";
    const std::string uninstallKey =
        "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Quenmora-ZOLT";
    std::filesystem::create_directories(std::filesystem::path(settingsFile).parent_path());
    const std::string mine = R"({"listenPort": 8123, "username": "keeper"})";

    for (std::string removeSettings : {"", "/REMOVESETTINGS"}) {
        SCOPED_TRACE(removeSettings.empty() ? "settings kept" : "settings removed");
        std::ofstream(settingsFile) << mine << "\n";
        auto run = testing::runProcess(which("wine"), {setup, "/S"}, wineEnv(), 180s);
        ASSERT_EQ(run.status, 0) << run.err;
        for (const char* f :
             {"quenmora-zolt-agent.exe", "demo-panel.zip", "README.txt", "uninstall.exe"})
            EXPECT_TRUE(std::filesystem::exists(installed + "/" + f)) << f;
        EXPECT_TRUE(std::filesystem::exists(menu + "/Quenmora-ZOLT.lnk"));
        EXPECT_EQ(
            testing::runProcess(which("wine"), {"reg", "query", uninstallKey}, wineEnv()).status,
            0);

        // The installed agent, started as a user would from a console, answers a command.
        auto [listenPort, webPort] = twoPorts();
        std::string win = "C:\\users\\" + std::filesystem::path(profile).filename().string() +
                          "\\AppData\\Local\\Programs\\Quenmora-ZOLT\\";
        std::vector<std::string> args{win + "quenmora-zolt-agent.exe",
                                      "-headless",
                                      "-dry-run",
                                      "-zipfile",
                                      win + "demo-panel.zip",
                                      "-listen",
                                      std::to_string(listenPort),
                                      "-webport",
                                      std::to_string(webPort)};
        // Wine's helper processes keep the agent's error stream open until the prefix stops:
        // an earlier agent is kept until then.
        if (agent)
            ended.push_back(std::move(agent));
        agent = std::make_unique<AgentProcess>(which("wine"), args, wineEnv());
        ASSERT_TRUE(waitForPort(listenPort)) << agent->err();
        {
            testing::Client c(listenPort);
            ASSERT_TRUE(c.connected() && c.send("macro:1\n"));
            EXPECT_THAT(c.readAll().data, ::testing::StartsWith("OK macro:1"));
        }
        agent->signal(SIGINT);
        EXPECT_EQ(agent->wait(60s), 0) << agent->err();

        // The uninstaller runs from a copy of itself and returns at once: its work is awaited.
        std::vector<std::string> un{installed + "/uninstall.exe", "/S"};
        if (!removeSettings.empty())
            un.push_back(removeSettings);
        auto gone = testing::runProcess(which("wine"), un, wineEnv(), 180s);
        ASSERT_EQ(gone.status, 0) << gone.err;
        for (int i = 0; i < 600 && std::filesystem::exists(installed); ++i)
            std::this_thread::sleep_for(100ms);
        EXPECT_FALSE(std::filesystem::exists(installed));
        EXPECT_FALSE(std::filesystem::exists(menu));
        EXPECT_NE(
            testing::runProcess(which("wine"), {"reg", "query", uninstallKey}, wineEnv()).status,
            0);
        EXPECT_THAT(panelFolders(temp), ::testing::IsEmpty());
        if (removeSettings.empty()) {
            EXPECT_THAT(saved(), ::testing::HasSubstr("\"username\": \"keeper\""));
        } else {
            EXPECT_FALSE(
                std::filesystem::exists(std::filesystem::path(settingsFile).parent_path()));
        }
    }
}

// The portable zip: one folder holding the program, the demo panel and the README; unpacked
// anywhere, the program runs from there and answers a command.
TEST_F(WineWindowTest, ThePortableZipRunsWhereItIsUnpacked) {
    const std::string name = "quenmora-zolt-agent-" ZOLT_VERSION "-windows-x64";
    const std::string zip = std::string(std::getenv("ZOLT_WINDOWS_BUILD")) + "/" + name + ".zip";
    ASSERT_TRUE(std::filesystem::exists(zip)) << zip << ": scripts/package-windows makes it";
    auto listed = testing::runProcess(which("unzip"), {"-Z1", zip});
    ASSERT_EQ(listed.status, 0) << listed.err;
    std::vector<std::string> entries;
    std::istringstream in(listed.out);
    for (std::string line; std::getline(in, line);)
        entries.push_back(line);
    EXPECT_THAT(entries,
                ::testing::UnorderedElementsAre(name + "/", name + "/quenmora-zolt-agent.exe",
                                                name + "/demo-panel.zip", name + "/README.txt"));
    auto unpacked = testing::runProcess(which("unzip"), {"-q", zip, "-d", work.path()});
    ASSERT_EQ(unpacked.status, 0) << unpacked.err;

    auto [listenPort, webPort] = twoPorts();
    std::string dir = windowsPath(work.path() + "/" + name) + "\\";
    agent = std::make_unique<AgentProcess>(
        which("wine"),
        std::vector<std::string>{dir + "quenmora-zolt-agent.exe", "-headless", "-dry-run",
                                 "-zipfile", dir + "demo-panel.zip", "-listen",
                                 std::to_string(listenPort), "-webport", std::to_string(webPort)},
        wineEnv());
    ASSERT_TRUE(waitForPort(listenPort)) << agent->err();
    testing::Client c(listenPort);
    ASSERT_TRUE(c.connected() && c.send("macro:1\n"));
    EXPECT_THAT(c.readAll().data, ::testing::StartsWith("OK macro:1"));
    agent->signal(SIGINT);
    EXPECT_EQ(agent->wait(60s), 0) << agent->err();
}

}  // namespace
}  // namespace zolt
