// Interface enumeration and the route probe on POSIX systems.

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "listen/lan.h"

namespace zolt {

namespace {

std::optional<IPAddr> fromSockaddr(const sockaddr* sa) {
    if (sa == nullptr)
        return std::nullopt;
    IPAddr ip;
    if (sa->sa_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
        std::memcpy(ip.bytes.data(), &in->sin_addr, 4);
        return ip;
    }
    if (sa->sa_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
        ip.v6 = true;
        std::memcpy(ip.bytes.data(), &in6->sin6_addr, 16);
        return ip;
    }
    return std::nullopt;
}

}  // namespace

std::vector<std::string> localIPv4s() {
    std::vector<std::string> out;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) == 0) {
        for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
            if ((i->ifa_flags & IFF_UP) == 0 || (i->ifa_flags & IFF_LOOPBACK) != 0)
                continue;
            // Only network addresses (address and mask); link-layer entries have neither.
            if (i->ifa_netmask == nullptr)
                continue;
            auto ip = fromSockaddr(i->ifa_addr);
            if (!ip)
                continue;
            if (auto v4 = ip->ipv4())
                out.push_back(IPAddr::v4((*v4)[0], (*v4)[1], (*v4)[2], (*v4)[3]).toString());
        }
        freeifaddrs(list);
    }
    if (out.empty())
        out.push_back("127.0.0.1");
    return out;
}

LocalSnapshot systemLocalSnapshot() {
    LocalSnapshot snap;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) == 0) {
        for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
            if ((i->ifa_flags & IFF_UP) == 0)
                continue;
            auto ip = fromSockaddr(i->ifa_addr);
            auto mask = fromSockaddr(i->ifa_netmask);
            // An entry without a netmask ends here too, because the converter returns nullopt for
            // null.
            if (!ip || !mask || ip->v6 != mask->v6)
                continue;
            snap.subnets.push_back(Subnet{*ip, *mask});
        }
        freeifaddrs(list);
    }
    char name[256] = {};
    // The size passed is one less than the buffer, so the last byte stays zero and the name is
    // terminated even if it was cut off.
    if (gethostname(name, sizeof name - 1) == 0)
        snap.hostName = name;
    return snap;
}

std::optional<IPAddr> routeAddress() {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return std::nullopt;
    sockaddr_in dst{};
    dst.sin_family = AF_INET;
    dst.sin_port = htons(53);
    inet_pton(AF_INET, "8.8.8.8", &dst.sin_addr);
    std::optional<IPAddr> out;
    // A UDP connect only picks the route and the local address; no packet leaves.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) == 0) {
        sockaddr_storage local{};
        socklen_t len = sizeof local;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0)
            out = fromSockaddr(reinterpret_cast<sockaddr*>(&local));
    }
    ::close(fd);
    return out;
}

}  // namespace zolt
