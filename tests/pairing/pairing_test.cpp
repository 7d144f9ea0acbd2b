#include "pairing/pairing.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "log_capture.h"
#include "process.h"
#include "settings/files.h"

namespace zolt {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;
using testing::TempDir;

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// A pairing whose clock the test moves.
struct Clocked {
    std::chrono::steady_clock::time_point t = std::chrono::steady_clock::time_point{} + 1h;
    std::int64_t wall = 1'800'000'000;

    PairingOptions options(std::string folder = {}) {
        PairingOptions o;
        o.folder = std::move(folder);
        o.now = [this] { return t; };
        o.wallSeconds = [this] { return wall; };
        return o;
    }
};

std::string tokenOf(const std::string& setCookie) {
    std::smatch m;
    EXPECT_TRUE(std::regex_search(setCookie, m, std::regex("^[^=]+=([A-Za-z0-9_-]{22});")))
        << setCookie;
    return m.size() > 1 ? m[1].str() : "";
}

const IPAddr tabletIP = *IPAddr::parse("192.168.1.30");

TEST(PairingCode, IsSingleUseAndRenewsAfterUseAndOnDemand) {
    Clocked c;
    Pairing p(c.options());
    std::string code = p.code();
    EXPECT_TRUE(std::regex_match(code, std::regex("[A-Za-z0-9_-]{22}"))) << code;
    EXPECT_EQ(p.code(), code) << "the code stays until used, expired or renewed";

    PairOutcome first = p.pair(code, "", "192.168.1.30", false);
    ASSERT_TRUE(first.paired);
    EXPECT_NE(p.code(), code) << "a used code is replaced";
    EXPECT_FALSE(p.pair(code, "", "192.168.1.31", false).paired) << "and cannot be used twice";

    std::string before = p.code();
    std::string renewed = p.renewCode();
    EXPECT_NE(renewed, before);
    EXPECT_FALSE(p.pair(before, "", "192.168.1.32", false).paired);
    EXPECT_TRUE(p.pair(renewed, "", "192.168.1.32", false).paired);
}

TEST(PairingCode, ExpiresAfterItsLife) {
    Clocked c;
    PairingOptions o = c.options();
    o.codeLife = 10min;
    Pairing p(o);
    std::string code = p.code();
    c.t += 10min - 1ms;
    std::string almost = p.renewCode();
    EXPECT_FALSE(p.codeExpired());
    c.t += 10min;
    EXPECT_TRUE(p.codeExpired());
    EXPECT_FALSE(p.pair(almost, "", "10.0.0.2", false).paired) << "ten minutes on";
    EXPECT_NE(p.code(), almost) << "asking again gives a live code";
    std::string live = p.code();
    c.t += 10min - 1ms;
    EXPECT_TRUE(p.pair(live, "", "10.0.0.2", false).paired) << "just inside its life";
    (void)code;
}

// The first code is drawn when a link first asks for one; until then nothing pairs, the empty
// code included, and nothing has run out.
TEST(PairingCode, NothingPairsBeforeTheFirstCodeIsDrawn) {
    Clocked c;
    PairingOptions o = c.options();
    o.codeLife = 10min;
    Pairing p(o);
    for (const char* tried : {"", "AAAAAAAAAAAAAAAAAAAAAA"})
        EXPECT_FALSE(p.pair(tried, "", "10.0.0.2", false).paired) << '"' << tried << '"';
    c.t += 1h;
    EXPECT_FALSE(p.codeExpired());
    std::string code = p.code();
    EXPECT_FALSE(p.codeExpired()) << "its life starts when it is drawn";
    c.t += 10min - 1ms;
    EXPECT_TRUE(p.pair(code, "", "10.0.0.3", false).paired);
}

TEST(PairingCode, WrongCodesFromOneAddressAreThrottled) {
    Clocked c;
    PairingOptions o = c.options();
    o.maxFailures = 3;
    o.throttleWindow = 1min;
    Pairing p(o);
    LogCapture log;
    for (const char* wrong : {"", "x", "AAAAAAAAAAAAAAAAAAAAAA"})
        EXPECT_FALSE(p.pair(wrong, "", "10.0.0.9", false).paired);
    // Paused now: even the right code is turned away from this address, not from another.
    EXPECT_FALSE(p.pair(p.code(), "", "10.0.0.9", false).paired);
    EXPECT_TRUE(p.pair(p.code(), "", "10.0.0.10", false).paired);
    c.t += 1min;
    EXPECT_TRUE(p.pair(p.code(), "", "10.0.0.9", false).paired) << "the pause ends";
    auto msgs = log.messages();
    EXPECT_EQ(std::count(msgs.begin(), msgs.end(),
                         "10.0.0.9 pairing attempts paused: too many wrong codes"),
              1);
    for (const auto& m : msgs)
        EXPECT_EQ(m.find(p.code()), std::string::npos) << "no code is ever logged: " << m;
}

TEST(DeviceCookie, AttributesFollowTLS) {
    Clocked c;
    Pairing p(c.options());
    PairOutcome plain = p.pair(p.code(), "", "10.0.0.2", false);
    EXPECT_TRUE(std::regex_match(plain.setCookie,
                                 std::regex("zolt_device=[A-Za-z0-9_-]{22}; Path=/; "
                                            "Max-Age=34560000; HttpOnly; SameSite=Strict")))
        << plain.setCookie;
    PairOutcome tls = p.pair(p.code(), "", "10.0.0.2", true);
    EXPECT_TRUE(std::regex_match(tls.setCookie,
                                 std::regex("__Secure-zolt_device=[A-Za-z0-9_-]{22}; Path=/; "
                                            "Max-Age=34560000; HttpOnly; SameSite=Strict; Secure")))
        << tls.setCookie;
}

TEST(DeviceCookie, OnlyKnownTokensAreAdmitted) {
    Clocked c;
    Pairing p(c.options());
    std::string token = tokenOf(p.pair(p.code(), "", "10.0.0.2", false).setCookie);
    std::string secure = tokenOf(p.pair(p.code(), "", "10.0.0.2", true).setCookie);
    std::string forged = token;
    forged[5] = forged[5] == 'A' ? 'B' : 'A';
    struct Case {
        std::string cookies;
        bool admitted;
    } cases[] = {
        {"", false},
        {"zolt_device=" + token, true},
        {"a=1; zolt_device=" + token + "; b=2", true},
        {"__Secure-zolt_device=" + secure, true},
        {"zolt_device=\"" + token + "\"", true},
        {"zolt_device=" + forged, false},
        {"zolt_device=" + token + "x", false},
        {"other=" + token, false},
        {"zolt_device=" + forged + "; zolt_device=" + token, true},
        {"Zolt_Device=" + token, false},
    };
    for (const Case& k : cases)
        EXPECT_EQ(p.admitWebSocket(k.cookies, tabletIP), k.admitted) << k.cookies;
}

TEST(DeviceList, PersistsOnlyDigestsOwnerOnlyAndForgetTakesEffectAtOnce) {
    TempDir dir;
    std::string folder = joinPath(dir.path(), "Quenmora-ZOLT");
    Clocked c;
    std::string token;
    {
        Pairing p(c.options(folder));
        token = tokenOf(p.pair(p.code(),
                               "Mozilla/5.0 (Linux; Android 14; Pixel 8) AppleWebKit/537.36 "
                               "(KHTML, like Gecko) Chrome/120.0 Mobile Safari/537.36",
                               "192.168.1.30", false)
                            .setCookie);
        c.wall += 60;
        ASSERT_TRUE(p.admitWebSocket("zolt_device=" + token, *IPAddr::parse("192.168.1.31")));
        ASSERT_TRUE(p.flush());
    }
    std::string path = joinPath(folder, tabletsFileName);
    std::string text = readFile(path);
    EXPECT_EQ(text.find(token), std::string::npos) << "the token itself is never stored";
    EXPECT_NE(text.find("Chrome on Android"), std::string::npos) << text;
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    Pairing again(c.options(folder));
    auto list = again.tablets();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].name, "Chrome on Android");
    EXPECT_EQ(list[0].address, "192.168.1.31");
    EXPECT_EQ(list[0].pairedAt, 1'800'000'000);
    EXPECT_EQ(list[0].lastCommand, 1'800'000'060);
    EXPECT_TRUE(again.admitWebSocket("zolt_device=" + token, tabletIP)) << "survives a restart";

    std::string other = tokenOf(again.pair(again.code(), "", "192.168.1.40", false).setCookie);
    ASSERT_TRUE(again.forget(list[0].id));
    EXPECT_FALSE(again.admitWebSocket("zolt_device=" + token, tabletIP));
    EXPECT_TRUE(again.admitWebSocket("zolt_device=" + other, tabletIP));
    EXPECT_FALSE(again.forget(list[0].id)) << "no such tablet";
    ASSERT_TRUE(again.forgetAll());
    EXPECT_FALSE(again.admitWebSocket("zolt_device=" + other, tabletIP));
    EXPECT_TRUE(Pairing(c.options(folder)).tablets().empty());
    // Nothing but the list itself is left in the folder.
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(folder))
        names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{std::string(tabletsFileName)});
}

TEST(DeviceList, ABrowserThatPairsAgainReplacesItsEntry) {
    Clocked c;
    Pairing p(c.options());
    std::string first = tokenOf(p.pair(p.code(), "", "10.0.0.2", false).setCookie);
    std::string other = tokenOf(p.pair(p.code(), "", "10.0.0.3", false).setCookie);
    std::string again =
        tokenOf(p.pair(p.code(), "", "10.0.0.2", false, "x=1; zolt_device=" + first).setCookie);
    EXPECT_EQ(p.tablets().size(), 2u);
    EXPECT_FALSE(p.admitWebSocket("zolt_device=" + first, tabletIP));
    EXPECT_TRUE(p.admitWebSocket("zolt_device=" + again, tabletIP));
    EXPECT_TRUE(p.admitWebSocket("zolt_device=" + other, tabletIP));
}

TEST(DeviceList, BrokenFileMeansNoTabletAndIsKeptUntilTheNextChange) {
    constexpr std::size_t maxFile = 1024 * 1024;
    TempDir dir;
    std::string folder = joinPath(dir.path(), "Quenmora-ZOLT");
    ASSERT_TRUE(makeFolders(folder));
    struct Case {
        std::string text;
        bool logged;
    } cases[] = {
        {"{not json", true},
        {"[]", true},
        {"{\"tablets\": 3}", true},
        {std::string(maxFile + 1, ' ') + "{\"tablets\": []}", true},
        // A list whose entries are no tablets: each is skipped.
        {"{\"tablets\": [{\"id\": \"a\", \"hash\": \"zz\"}, 7]}", false},
    };
    for (const Case& k : cases) {
        ASSERT_TRUE(replaceFile(folder, tabletsFileName, k.text));
        LogCapture log;
        Clocked c;
        Pairing p(c.options(folder));
        EXPECT_TRUE(p.tablets().empty()) << k.text.substr(0, 40);
        EXPECT_EQ(!log.messages().empty() && log.messages()[0].starts_with("tablets file: "),
                  k.logged)
            << k.text.substr(0, 40);
        EXPECT_EQ(readFile(joinPath(folder, tabletsFileName)), k.text) << "left as it was";
        EXPECT_TRUE(p.pair(p.code(), "", "10.0.0.2", false).paired);
        EXPECT_EQ(Pairing(c.options(folder)).tablets().size(), 1u);
    }
}

TEST(Gate, LinesFromOtherDevicesOnlyWhenAllowedAndRefusalsAreQuiet) {
    Clocked c;
    PairingOptions o = c.options();
    Pairing strict(o);
    o.allowUnpairedLines = true;
    Pairing open(o);
    for (const char* ip : {"127.0.0.1", "127.9.9.9", "::1", "::ffff:127.0.0.1"}) {
        EXPECT_TRUE(strict.admitLine(*IPAddr::parse(ip))) << ip;
    }
    for (const char* ip : {"192.168.1.30", "10.0.0.2", "fe80::1", "::ffff:192.168.1.30"}) {
        EXPECT_FALSE(strict.admitLine(*IPAddr::parse(ip))) << ip;
        EXPECT_TRUE(open.admitLine(*IPAddr::parse(ip))) << ip;
    }

    LogCapture log;
    std::vector<std::string> told;
    strict.setOnRefused([&](const std::string& a) { told.push_back(a); });
    strict.refused("192.168.1.30:5000", tabletIP, true);
    strict.refused("192.168.1.30:5001", tabletIP, true);
    strict.refused("192.168.1.31:5000", *IPAddr::parse("192.168.1.31"), true);
    c.t += 1min;
    strict.refused("192.168.1.30:5002", tabletIP, true);
    EXPECT_EQ(log.messages(), (std::vector<std::string>{
                                  "192.168.1.30:5000 refused: tablet not paired",
                                  "192.168.1.31:5000 refused: tablet not paired",
                                  "192.168.1.30:5002 refused: tablet not paired",
                              }));
    EXPECT_EQ(told, (std::vector<std::string>{"192.168.1.30", "192.168.1.31", "192.168.1.30"}));
}

TEST(Gate, PairingOffAdmitsEveryWebSocketAndLeavesTheLinkAlone) {
    Clocked c;
    PairingOptions o = c.options();
    o.enabled = false;
    Pairing p(o);
    EXPECT_TRUE(p.admitWebSocket("", tabletIP));
    EXPECT_EQ(p.pairingLink("http://a:1?hostip=a:2&fileid=x"), "http://a:1?hostip=a:2&fileid=x");
    Pairing on(c.options());
    EXPECT_EQ(on.pairingLink("http://a:1?hostip=a:2&fileid=x"),
              "http://a:1?hostip=a:2&fileid=x&pair=" + on.code());
}

TEST(DeviceName, FromTheUserAgent) {
    struct Case {
        const char* ua;
        const char* name;
    } cases[] = {
        {"Mozilla/5.0 (iPad; CPU OS 17_0 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) "
         "Version/17.0 Mobile/15E148 Safari/604.1",
         "Safari on iPad"},
        {"Mozilla/5.0 (Linux; Android 14; SM-X710) AppleWebKit/537.36 (KHTML, like Gecko) "
         "SamsungBrowser/23.0 Chrome/115.0 Safari/537.36",
         "Samsung Internet on Android"},
        {"Mozilla/5.0 (Android 14; Mobile; rv:121.0) Gecko/121.0 Firefox/121.0",
         "Firefox on Android"},
        {"Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) "
         "HeadlessChrome/120.0 Safari/537.36",
         "Chrome on Linux"},
        {"Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 Chrome/120 Safari/537.36 "
         "Edg/120",
         "Edge on Windows"},
        {"curl/7.88.1", "unknown device"},
        {"", "unknown device"},
        {"<script>alert(1)</script> Linux", "Linux"},
    };
    for (const Case& k : cases)
        EXPECT_EQ(deviceName(k.ua), k.name) << k.ua;
}

}  // namespace
}  // namespace zolt
