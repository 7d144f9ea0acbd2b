// Interface enumeration and the route probe on Windows (GetAdaptersAddresses, Winsock).
#include <winsock2.h>
#include <ws2tcpip.h>
// After the socket headers, which it needs.
#include <iphlpapi.h>

#include <cstring>
#include <memory>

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

// The mask of a prefix length, in the address's family.
IPAddr maskOf(bool v6, unsigned bits) {
    IPAddr m;
    m.v6 = v6;
    const unsigned total = v6 ? 128 : 32;
    for (unsigned i = 0; i < total && i < bits; ++i)
        m.bytes[i / 8] |= static_cast<std::uint8_t>(0x80u >> (i % 8));
    return m;
}

// Every adapter that is up, with its unicast addresses; the buffer owns the list.
std::unique_ptr<unsigned char[]> adapters(IP_ADAPTER_ADDRESSES*& first) {
    const ULONG flags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
    ULONG size = 16 * 1024;
    for (int attempt = 0; attempt < 4; ++attempt) {
        std::unique_ptr<unsigned char[]> buf(new unsigned char[size]);
        auto* list = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.get());
        ULONG r = GetAdaptersAddresses(AF_UNSPEC, flags, nullptr, list, &size);
        if (r == ERROR_SUCCESS) {
            first = list;
            return buf;
        }
        if (r != ERROR_BUFFER_OVERFLOW)
            break;
    }
    first = nullptr;
    return nullptr;
}

struct WinsockUser {
    WinsockUser() {
        WSADATA d;
        ok = WSAStartup(MAKEWORD(2, 2), &d) == 0;
    }
    ~WinsockUser() {
        if (ok)
            WSACleanup();
    }
    bool ok = false;
};

}  // namespace

std::vector<std::string> localIPv4s() {
    std::vector<std::string> out;
    IP_ADAPTER_ADDRESSES* list = nullptr;
    auto keep = adapters(list);
    for (auto* a = list; a != nullptr; a = a->Next) {
        if (a->OperStatus != IfOperStatusUp || a->IfType == IF_TYPE_SOFTWARE_LOOPBACK)
            continue;
        for (auto* u = a->FirstUnicastAddress; u != nullptr; u = u->Next) {
            auto ip = fromSockaddr(u->Address.lpSockaddr);
            if (!ip)
                continue;
            if (auto v4 = ip->ipv4(); v4 && (*v4)[0] != 127)
                out.push_back(IPAddr::v4((*v4)[0], (*v4)[1], (*v4)[2], (*v4)[3]).toString());
        }
    }
    if (out.empty())
        out.push_back("127.0.0.1");
    return out;
}

LocalSnapshot systemLocalSnapshot() {
    LocalSnapshot snap;
    IP_ADAPTER_ADDRESSES* list = nullptr;
    auto keep = adapters(list);
    for (auto* a = list; a != nullptr; a = a->Next) {
        if (a->OperStatus != IfOperStatusUp)
            continue;
        for (auto* u = a->FirstUnicastAddress; u != nullptr; u = u->Next) {
            auto ip = fromSockaddr(u->Address.lpSockaddr);
            if (!ip)
                continue;
            snap.subnets.push_back(Subnet{*ip, maskOf(ip->v6, u->OnLinkPrefixLength)});
        }
    }
    WinsockUser ws;
    char name[256] = {};
    if (ws.ok && gethostname(name, sizeof name - 1) == 0)
        snap.hostName = name;
    return snap;
}

std::optional<IPAddr> routeAddress() {
    WinsockUser ws;
    if (!ws.ok)
        return std::nullopt;
    SOCKET s = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (s == INVALID_SOCKET)
        return std::nullopt;
    sockaddr_in dst{};
    dst.sin_family = AF_INET;
    dst.sin_port = htons(53);
    inet_pton(AF_INET, "8.8.8.8", &dst.sin_addr);
    std::optional<IPAddr> out;
    // A UDP connect only picks the route and the local address; no packet leaves.
    if (::connect(s, reinterpret_cast<sockaddr*>(&dst), sizeof dst) == 0) {
        sockaddr_storage local{};
        int len = sizeof local;
        if (::getsockname(s, reinterpret_cast<sockaddr*>(&local), &len) == 0)
            out = fromSockaddr(reinterpret_cast<sockaddr*>(&local));
    }
    ::closesocket(s);
    return out;
}

}  // namespace zolt
