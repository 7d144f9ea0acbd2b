#include "service/client_address.h"

#include <algorithm>
#include <boost/asio/ip/address.hpp>

#include "core/strings.h"

namespace zolt::service {

std::string canonicalAddress(std::string_view text) {
    boost::system::error_code ec;
    auto a = boost::asio::ip::make_address(std::string(trimSpace(text)), ec);
    if (ec)
        return "";
    if (a.is_v6() && a.to_v6().is_v4_mapped())
        return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a.to_v6()).to_string();
    return a.to_string();
}

std::string clientAddress(std::string_view peer, std::string_view forwardedFor,
                          const std::vector<std::string>& trusted) {
    auto isTrusted = [&](const std::string& a) {
        return !a.empty() && std::find(trusted.begin(), trusted.end(), a) != trusted.end();
    };
    std::string from = canonicalAddress(peer);
    if (!isTrusted(from) || trimSpace(forwardedFor).empty())
        return std::string(peer);
    std::vector<std::string> hops;
    std::string_view rest = forwardedFor;
    while (true) {
        std::size_t comma = rest.find(',');
        std::string hop = canonicalAddress(rest.substr(0, comma));
        if (hop.empty())
            return std::string(peer);
        hops.push_back(hop);
        if (comma == std::string_view::npos)
            break;
        rest.remove_prefix(comma + 1);
    }
    for (auto it = hops.rbegin(); it != hops.rend(); ++it)
        if (!isTrusted(*it))
            return *it;
    return hops.front();
}

}  // namespace zolt::service
