#pragma once
// LAN addresses: which IPv4 address a tablet should use to reach this PC, and which peers
// count as being on the local network.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zolt {

// An IPv4 or IPv6 address as plain bytes.
struct IPAddr {
    bool v6 = false;
    std::array<std::uint8_t, 16> bytes{};  // IPv4: the first four bytes

    static IPAddr v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d);
    // Dotted decimal or IPv6 text (a zone such as "%eth0" is dropped); nullopt otherwise.
    static std::optional<IPAddr> parse(std::string_view text);

    // The IPv4 form: the address itself, or the last four bytes of an IPv4-mapped IPv6 one.
    std::optional<std::array<std::uint8_t, 4>> ipv4() const;
    std::string toString() const;

    friend bool operator==(const IPAddr&, const IPAddr&) = default;
};

// An interface address with its mask, as the interface list reports it.
struct Subnet {
    IPAddr addr;
    IPAddr mask;
    bool contains(const IPAddr& ip) const;
};

// 127.0.0.0/8, ::1 and their IPv4-mapped forms.
bool isLoopback(const IPAddr& ip);

// A LAN address: IPv4 (or IPv4-mapped) in 10/8, 172.16/12 or 192.168/16.
bool isLAN(const IPAddr& ip);

// Picks the address a tablet should use: a LAN route address, else the best LAN candidate
// (192.168 before 10 before 172.16-31), else a usable route address, else the first other
// usable candidate, else "127.0.0.1".
std::string chooseClientIP(const std::optional<IPAddr>& route,
                           const std::vector<IPAddr>& candidates);

// IPv4 addresses of the interfaces that are up and not loopback; never empty ("127.0.0.1").
std::vector<std::string> localIPv4s();

// The local address the operating system would route public traffic through (a UDP socket is
// "connected", nothing is sent); nullopt without a route.
std::optional<IPAddr> routeAddress();

// chooseClientIP(routeAddress(), localIPv4s()).
std::string preferredIPv4();

// What this PC is, for the local-network rules: its interface subnets (loopback included)
// and its host name.
struct LocalSnapshot {
    std::vector<Subnet> subnets;
    std::string hostName;
};

// Reads getifaddrs and gethostname; empty parts when they fail.
LocalSnapshot systemLocalSnapshot();

// The peer rule: loopback, private, link-local, shared (100.64/10) and unique-local
// addresses (also IPv4-mapped), and any address inside one of this PC's own subnets.
bool isLocalPeer(const IPAddr& peer, const LocalSnapshot& local);

// Whether a WebSocket Origin header names this PC: localhost, a loopback address, one of
// this PC's interface addresses, its host name or host name + ".local", without regard to
// case, any port. "null" and anything without a host are refused.
bool isOwnOrigin(std::string_view origin, const LocalSnapshot& local);

// This PC's identity, cached. Interfaces change (DHCP, VPN), so a question that the cached
// snapshot answers "no" re-reads the source, at most once per `refresh`.
class LocalNetwork {
  public:
    using Source = std::function<LocalSnapshot()>;

    explicit LocalNetwork(Source source = systemLocalSnapshot,
                          std::chrono::milliseconds refresh = std::chrono::seconds(1));

    bool peerAllowed(const IPAddr& peer);
    bool originAllowed(std::string_view origin);

  private:
    template <class Pred>
    bool ask(Pred pred);

    Source source_;
    std::chrono::milliseconds refresh_;
    std::mutex mu_;
    bool loaded_ = false;
    std::chrono::steady_clock::time_point readAt_{};
    LocalSnapshot snap_;
};

}  // namespace zolt
