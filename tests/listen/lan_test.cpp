/*
 * Tests address parsing, the choice of the address given to clients, and the rules for which peers
 * and web origins count as local. Most tests are tables of input and expected answer, with small
 * helpers that turn literals into addresses. The peer and origin tables use a made-up snapshot of
 * subnets and host name, so their results do not depend on the machine. The last test puts a
 * counting source behind LocalNetwork to see when the interfaces are read again.
 */
#include "listen/lan.h"

#include <gtest/gtest.h>

#include <atomic>

namespace zolt {
namespace {

// Expects a valid literal. A bad one is recorded as a failure and becomes a default address, so
// the rest of a table still runs.
IPAddr ip(const char* s) {
    auto a = IPAddr::parse(s);
    EXPECT_TRUE(a) << s;
    return a.value_or(IPAddr{});
}

std::vector<IPAddr> ips(std::initializer_list<const char*> list) {
    std::vector<IPAddr> out;
    for (const char* s : list)
        out.push_back(ip(s));
    return out;
}

TEST(IPAddrTest, ParseAndFormat) {
    EXPECT_EQ(ip("192.168.1.20").toString(), "192.168.1.20");
    EXPECT_FALSE(ip("192.168.1.20").v6);
    // A zone is accepted when parsing but is not part of the formatted address.
    EXPECT_EQ(ip("fe80::1%eth0").toString(), "fe80::1");
    EXPECT_FALSE(IPAddr::parse("mypc"));
    EXPECT_FALSE(IPAddr::parse("1.2.3"));
    EXPECT_FALSE(IPAddr::parse(""));
    // The IPv4-mapped form counts as the IPv4 address; other IPv6 addresses have none.
    auto mapped = ip("::ffff:10.1.2.3");
    ASSERT_TRUE(mapped.ipv4());
    EXPECT_EQ(*mapped.ipv4(), (std::array<std::uint8_t, 4>{10, 1, 2, 3}));
    EXPECT_FALSE(ip("2001:db8::1").ipv4());
    // Without the ffff group this is not the mapped form, although it is written with a dotted
    // IPv4 tail.
    EXPECT_FALSE(ip("::10.1.2.3").ipv4());
}

// The edges are tested from both sides: 172.15 and 172.32 lie just outside 172.16 to 172.31. This
// notion is narrower than the peer rule below, which also admits loopback, link-local, 100.64/10
// and private IPv6 addresses.
TEST(LanTest, IsLAN) {
    struct {
        const char* addr;
        bool lan;
    } cases[] = {
        {"10.0.0.1", true},           {"10.255.255.255", true}, {"192.168.0.1", true},
        {"192.169.0.1", false},       {"172.15.0.1", false},    {"172.16.0.1", true},
        {"172.31.255.255", true},     {"172.32.0.1", false},    {"127.0.0.1", false},
        {"169.254.3.4", false},       {"100.64.0.1", false},    {"8.8.8.8", false},
        {"::ffff:192.168.1.5", true}, {"fd00::2", false},       {"::1", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(isLAN(ip(c.addr)), c.lan) << c.addr;
}

// When the route is not a LAN address, LAN candidates are ranked by range: 192.168 before 10, and
// 10 before 172.16 to 172.31. Without a LAN candidate a usable route is taken, then a usable
// candidate, and loopback is what remains.
TEST(LanTest, ChooseClientIP) {
    struct {
        const char* route;  // nullptr: no route
        std::vector<IPAddr> candidates;
        const char* want;
    } cases[] = {
        // A LAN route address wins whatever the candidates are.
        {"192.168.1.20", ips({"10.0.0.5", "192.168.0.7"}), "192.168.1.20"},
        {"172.20.0.9", ips({"192.168.0.7"}), "172.20.0.9"},
        // A public route: the best LAN candidate.
        {"203.0.113.5", ips({"10.0.0.5", "192.168.0.7"}), "192.168.0.7"},
        {nullptr, ips({"172.20.0.3", "10.1.1.1"}), "10.1.1.1"},
        // Ties go to the earlier candidate.
        {nullptr, ips({"10.0.0.2", "10.0.0.1", "172.16.0.1"}), "10.0.0.2"},
        // 100.64/10 is no LAN address, but a usable route beats the skipped link-local one.
        {"100.64.0.1", ips({"169.254.3.4"}), "100.64.0.1"},
        {"169.254.0.1", ips({"203.0.113.7"}), "203.0.113.7"},
        {"127.0.0.1", ips({"0.0.0.0", "127.0.0.2"}), "127.0.0.1"},
        {nullptr, ips({"2001:db8::1", "fe80::1"}), "127.0.0.1"},
        {nullptr, {}, "127.0.0.1"},
        // IPv4-mapped candidates and routes are taken in their IPv4 form.
        {nullptr, ips({"::ffff:192.168.5.5"}), "192.168.5.5"},
        {"::ffff:8.8.4.4", ips({"2001:db8::2"}), "8.8.4.4"},
    };
    for (const auto& c : cases) {
        std::optional<IPAddr> route;
        if (c.route)
            route = ip(c.route);
        EXPECT_EQ(chooseClientIP(route, c.candidates), c.want) << (c.route ? c.route : "no route");
    }
}

// This one runs on the machine's real interfaces, so only the shape of the result can be checked.
TEST(LanTest, LocalIPv4sIsNeverEmpty) {
    auto list = localIPv4s();
    ASSERT_FALSE(list.empty());
    for (const auto& s : list)
        EXPECT_TRUE(IPAddr::parse(s)) << s;
}

// Both subnets lie outside the private ranges, so a peer accepted from them can only have matched
// the subnet rule. Each entry is this PC's own address with its netmask, here a /24 and a /64.
LocalSnapshot publicNet() {
    LocalSnapshot s;
    // A network that hands out public addresses.
    s.subnets.push_back({ip("198.51.100.10"), ip("255.255.255.0")});
    s.subnets.push_back({ip("2001:db8:1::10"), ip("ffff:ffff:ffff:ffff::")});
    s.hostName = "MyPC";
    return s;
}

TEST(LanTest, PeerRule) {
    struct {
        const char* peer;
        bool allowed;
    } cases[] = {
        {"127.0.0.1", true},
        {"127.9.9.9", true},
        {"::1", true},
        {"10.1.2.3", true},
        {"172.16.0.1", true},
        {"172.31.255.254", true},
        {"172.32.0.1", false},
        {"192.168.200.1", true},
        {"169.254.7.7", true},
        {"100.64.0.1", true},
        {"100.127.255.255", true},
        {"100.128.0.1", false},
        {"fe80::1234", true},
        {"febf::1", true},
        {"fec0::1", false},
        {"fc00::1", true},
        {"fdff::1", true},
        {"fe00::1", false},
        {"::ffff:10.0.0.1", true},
        {"::ffff:8.8.8.8", false},
        {"8.8.8.8", false},
        {"2001:db8:2::1", false},
        {"0.0.0.0", false},
        // Inside this PC's own subnets, in either form.
        {"198.51.100.77", true},
        {"::ffff:198.51.100.77", true},
        {"198.51.101.1", false},
        {"2001:db8:1::99", true},
    };
    LocalSnapshot s = publicNet();
    for (const auto& c : cases)
        EXPECT_EQ(isLocalPeer(ip(c.peer), s), c.allowed) << c.peer;
}

TEST(LanTest, OwnOrigins) {
    struct {
        const char* origin;
        bool allowed;
    } cases[] = {
        {"http://localhost", true},
        {"http://LOCALHOST:8080", true},
        {"http://127.0.0.1:8080", true},
        {"http://127.1.2.3", true},
        {"https://[::1]:8443", true},
        {"http://198.51.100.10:8080", true},
        {"http://[2001:db8:1::10]", true},
        {"http://mypc", true},
        {"http://MyPC.local:8080", true},
        {"http://mypc.lan", false},
        {"http://evil.example", false},
        {"http://localhost.evil.example", false},
        {"http://198.51.100.11", false},
        {"null", false},
        {"", false},
        {"localhost", false},
        {"http://", false},
        {"http://user@localhost", false},
        {"http://[::1", false},
        {"file://", false},
    };
    LocalSnapshot s = publicNet();
    for (const auto& c : cases)
        EXPECT_EQ(isOwnOrigin(c.origin, s), c.allowed) << c.origin;
    // With no host name known, an empty host or a bare ".local" must not match the empty name.
    s.hostName.clear();
    EXPECT_FALSE(isOwnOrigin("http://", s));
    EXPECT_FALSE(isOwnOrigin("http://.local", s));
}

TEST(LanTest, LocalNetworkRereadsOnAMissAtMostOncePerPeriod) {
    std::atomic<int> reads{0};
    LocalSnapshot current;
    auto source = [&] {
        ++reads;
        return current;
    };
    LocalNetwork net(source, std::chrono::hours(1));
    // Private ranges never need the interfaces.
    EXPECT_TRUE(net.peerAllowed(ip("192.168.1.1")));
    EXPECT_EQ(reads, 0);
    // The first miss reads the source, which still gives an empty snapshot, so the peer stays
    // refused.
    EXPECT_FALSE(net.peerAllowed(ip("198.51.100.7")));
    EXPECT_EQ(reads, 1);
    current = publicNet();
    // Within the period a miss stays a miss without asking again.
    EXPECT_FALSE(net.peerAllowed(ip("198.51.100.7")));
    EXPECT_EQ(reads, 1);

    // With a period of zero a miss may read again at once, so the snapshot set above is found.
    LocalNetwork fresh(source, std::chrono::milliseconds(0));
    EXPECT_TRUE(fresh.peerAllowed(ip("198.51.100.7")));
    EXPECT_TRUE(fresh.originAllowed("http://mypc:1"));
    // Compared with the count so far, because the number of reads the calls above needed is not
    // part of the rule.
    int before = reads;
    EXPECT_TRUE(fresh.originAllowed("http://mypc:2"));  // a hit needs no new read
    EXPECT_EQ(reads, before);
}

}  // namespace
}  // namespace zolt
