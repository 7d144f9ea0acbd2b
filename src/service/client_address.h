#pragma once
// The address a request comes from, for throttles, limits and download counts. Behind a
// load balancer every connection comes from the balancer; the balancer names the client in
// X-Forwarded-For, which only a proxy the operator trusts may do (anybody can send it).

#include <string>
#include <string_view>
#include <vector>

namespace zolt::service {

// `peer` is the connection's address. When it is one of `trusted` (addresses as text), the
// client is the rightmost address of `forwardedFor` ("a, b, c", each proxy appending the
// one it heard from) that is not itself trusted; a field that does not hold addresses leaves
// `peer`. IPv4-mapped IPv6 addresses count in their IPv4 form.
std::string clientAddress(std::string_view peer, std::string_view forwardedFor,
                          const std::vector<std::string>& trusted);

// The canonical text of an IP address; empty when `text` is none.
std::string canonicalAddress(std::string_view text);

}  // namespace zolt::service
