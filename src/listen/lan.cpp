#include "listen/lan.h"

#include <boost/asio/ip/address.hpp>

#include "core/strings.h"

namespace zolt {

namespace {

using V4 = std::array<std::uint8_t, 4>;

bool isLoopback4(const V4& a) {
    return a[0] == 127;
}
bool isLinkLocal4(const V4& a) {
    return a[0] == 169 && a[1] == 254;
}
bool isUnspecified4(const V4& a) {
    return a == V4{0, 0, 0, 0};
}

bool isLAN4(const V4& a) {
    if (isLoopback4(a) || isLinkLocal4(a))
        return false;
    return a[0] == 10 || (a[0] == 192 && a[1] == 168) || (a[0] == 172 && a[1] >= 16 && a[1] <= 31);
}

// Lower is better. Expects an address that passed isLAN4, because whatever is not 192.168 or 10
// gets 2, the rank meant for 172.16-31.
int lanRank(const V4& a) {
    if (a[0] == 192 && a[1] == 168)
        return 0;
    if (a[0] == 10)
        return 1;
    return 2;
}

// Route and candidates are only usable when they are IPv4 and neither loopback, unspecified
// nor link-local.
std::optional<V4> usable4(const IPAddr& ip) {
    auto a = ip.ipv4();
    if (!a || isLoopback4(*a) || isUnspecified4(*a) || isLinkLocal4(*a))
        return std::nullopt;
    return a;
}

std::string text4(const V4& a) {
    return IPAddr::v4(a[0], a[1], a[2], a[3]).toString();
}

bool isLocalRange(const IPAddr& ip) {
    if (auto a = ip.ipv4()) {
        return isLoopback4(*a) || a->at(0) == 10 || (a->at(0) == 172 && (a->at(1) & 0xF0) == 16) ||
               (a->at(0) == 192 && a->at(1) == 168) || isLinkLocal4(*a) ||
               (a->at(0) == 100 && (a->at(1) & 0xC0) == 64);
    }
    const auto& b = ip.bytes;
    static constexpr std::array<std::uint8_t, 16> loopback6{0, 0, 0, 0, 0, 0, 0, 0,
                                                            0, 0, 0, 0, 0, 0, 0, 1};
    if (b == loopback6)
        return true;
    if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80)
        return true;  // fe80::/10
    if ((b[0] & 0xFE) == 0xFC)
        return true;  // fc00::/7
    return false;
}

bool loopbackAddress(const IPAddr& ip) {
    if (auto a = ip.ipv4())
        return isLoopback4(*a);
    static constexpr std::array<std::uint8_t, 16> loopback6{0, 0, 0, 0, 0, 0, 0, 0,
                                                            0, 0, 0, 0, 0, 0, 0, 1};
    return ip.bytes == loopback6;
}

// Compares two addresses in their IPv4 form when both have one.
bool sameAddress(const IPAddr& a, const IPAddr& b) {
    auto a4 = a.ipv4(), b4 = b.ipv4();
    if (a4 || b4)
        return a4 && b4 && *a4 == *b4;
    return a.bytes == b.bytes;
}

}  // namespace

bool isLoopback(const IPAddr& ip) {
    return loopbackAddress(ip);
}

IPAddr IPAddr::v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
    IPAddr ip;
    ip.bytes[0] = a;
    ip.bytes[1] = b;
    ip.bytes[2] = c;
    ip.bytes[3] = d;
    return ip;
}

std::optional<IPAddr> IPAddr::parse(std::string_view text) {
    // IPAddr has no place for a zone, so the same link-local address on two interfaces parses to
    // equal values.
    if (auto pct = text.find('%'); pct != std::string_view::npos)
        text = text.substr(0, pct);
    boost::system::error_code ec;
    auto a = boost::asio::ip::make_address(std::string(text), ec);
    if (ec)
        return std::nullopt;
    IPAddr ip;
    if (a.is_v4()) {
        auto b = a.to_v4().to_bytes();
        std::copy(b.begin(), b.end(), ip.bytes.begin());
    } else {
        ip.v6 = true;
        ip.bytes = a.to_v6().to_bytes();
    }
    return ip;
}

std::optional<std::array<std::uint8_t, 4>> IPAddr::ipv4() const {
    if (!v6)
        return V4{bytes[0], bytes[1], bytes[2], bytes[3]};
    // Only the ::ffff:a.b.c.d layout passes: ten zero bytes, then FF FF. ::1 gets through this
    // loop but fails the next test, so it has no IPv4 form.
    for (int i = 0; i < 10; ++i)
        if (bytes[i] != 0)
            return std::nullopt;
    if (bytes[10] != 0xFF || bytes[11] != 0xFF)
        return std::nullopt;
    return V4{bytes[12], bytes[13], bytes[14], bytes[15]};
}

std::string IPAddr::toString() const {
    if (!v6)
        return boost::asio::ip::address_v4(V4{bytes[0], bytes[1], bytes[2], bytes[3]}).to_string();
    return boost::asio::ip::address_v6(bytes).to_string();
}

bool Subnet::contains(const IPAddr& ip) const {
    auto a4 = addr.ipv4(), m4 = mask.ipv4(), p4 = ip.ipv4();
    if (!addr.v6) {
        if (!p4 || !m4)
            return false;
        for (int i = 0; i < 4; ++i)
            if (((*a4)[i] & (*m4)[i]) != ((*p4)[i] & (*m4)[i]))
                return false;
        return true;
    }
    if (!ip.v6 || !mask.v6)
        return false;
    for (int i = 0; i < 16; ++i)
        if ((addr.bytes[i] & mask.bytes[i]) != (ip.bytes[i] & mask.bytes[i]))
            return false;
    return true;
}

bool isLAN(const IPAddr& ip) {
    auto a = ip.ipv4();
    return a && isLAN4(*a);
}

std::string chooseClientIP(const std::optional<IPAddr>& route,
                           const std::vector<IPAddr>& candidates) {
    if (route && isLAN(*route))
        return text4(*route->ipv4());
    std::optional<V4> bestLAN;
    std::optional<V4> firstOther;
    for (const IPAddr& c : candidates) {
        auto a = usable4(c);
        if (!a)
            continue;
        if (isLAN4(*a)) {
            if (!bestLAN || lanRank(*a) < lanRank(*bestLAN))
                bestLAN = a;
        } else if (!firstOther) {
            firstOther = a;
        }
    }
    if (bestLAN)
        return text4(*bestLAN);
    if (route) {
        if (auto a = usable4(*route))
            return text4(*a);
    }
    if (firstOther)
        return text4(*firstOther);
    return "127.0.0.1";
}

std::string preferredIPv4() {
    std::vector<IPAddr> candidates;
    for (const std::string& s : localIPv4s()) {
        if (auto ip = IPAddr::parse(s))
            candidates.push_back(*ip);
    }
    return chooseClientIP(routeAddress(), candidates);
}

bool isLocalPeer(const IPAddr& peer, const LocalSnapshot& local) {
    if (isLocalRange(peer))
        return true;
    for (const Subnet& s : local.subnets) {
        if (s.contains(peer))
            return true;
    }
    return false;
}

bool isOwnOrigin(std::string_view origin, const LocalSnapshot& local) {
    std::string o = toLowerAscii(trimSpace(origin));
    auto scheme = o.find("://");
    if (scheme == std::string::npos)
        return false;
    std::string_view rest = std::string_view(o).substr(scheme + 3);
    rest = rest.substr(0, rest.find_first_of("/?#"));
    if (rest.find('@') != std::string_view::npos)
        return false;
    std::string_view host;
    if (!rest.empty() && rest.front() == '[') {
        auto close = rest.find(']');
        if (close == std::string_view::npos)
            return false;
        host = rest.substr(1, close - 1);
        std::string_view after = rest.substr(close + 1);
        if (!after.empty() && after.front() != ':')
            return false;
    } else {
        host = rest.substr(0, rest.find(':'));
    }
    if (host.empty())
        return false;
    if (host == "localhost")
        return true;
    if (auto ip = IPAddr::parse(host)) {
        if (loopbackAddress(*ip))
            return true;
        for (const Subnet& s : local.subnets) {
            if (sameAddress(s.addr, *ip))
                return true;
        }
        return false;
    }
    if (local.hostName.empty())
        return false;
    std::string name = toLowerAscii(local.hostName);
    return host == name || host == name + ".local";
}

LocalNetwork::LocalNetwork(Source source, std::chrono::milliseconds refresh)
    : source_(std::move(source)), refresh_(refresh) {}

// A yes from the cache returns at once; a no stands only while the snapshot is younger than
// refresh_. With one second, a no at 400 ms is final and one at 1200 ms reads the source again.
// pred may run twice, the first time with mu_ held, so it must not call back into this object.
template <class Pred>
bool LocalNetwork::ask(Pred pred) {
    std::unique_lock lock(mu_);
    auto now = std::chrono::steady_clock::now();
    if (loaded_ && pred(snap_))
        return true;
    if (loaded_ && now - readAt_ < refresh_)
        return false;
    lock.unlock();
    // Read outside the lock: getifaddrs talks to the kernel and may take a while.
    LocalSnapshot fresh = source_ ? source_() : LocalSnapshot{};
    // Has to run before the move below empties fresh; using the local copy also needs no lock.
    bool ok = pred(fresh);
    lock.lock();
    snap_ = std::move(fresh);
    loaded_ = true;
    readAt_ = now;
    return ok;
}

bool LocalNetwork::peerAllowed(const IPAddr& peer) {
    // The fixed ranges need no snapshot, so these peers are admitted without taking the lock or
    // reading the interfaces.
    if (isLocalRange(peer))
        return true;
    return ask([&](const LocalSnapshot& s) { return isLocalPeer(peer, s); });
}

bool LocalNetwork::originAllowed(std::string_view origin) {
    return ask([&](const LocalSnapshot& s) { return isOwnOrigin(origin, s); });
}

}  // namespace zolt
