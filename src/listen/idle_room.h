#pragma once
// Where a network thread keeps the connections it has accepted before their first byte has
// come. A connection that sends nothing yet costs the agent an entry in one epoll descriptor
// per thread and a small record: no read buffer, no task and no place in the event loop's
// own table. The event loop keeps the entries of that table for reuse, scattered between
// everything else a crowd allocated; ten thousand idle clients would otherwise pin as many
// pages of memory after they have gone. (Linux only.)

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <memory>
#include <string>

namespace zolt {

namespace conn {
struct ServeShared;
}

// Called with the connection once bytes (or its end) have come: `fd` and what was recorded.
// `deadline` is when the time limit of its accept passes.
using IdleWake = void (*)(boost::asio::io_context& ioc, int fd,
                          const boost::asio::ip::tcp::endpoint& peerEp, std::string peer,
                          const std::shared_ptr<const conn::ServeShared>& shared,
                          std::chrono::steady_clock::time_point deadline);

// Parks connection `fd` (accepted on the thread that runs `ioc`, non-blocking) until it is
// readable, then hands it to `wake` on that thread; one that is still silent at `deadline`
// is logged as "<peer> read: timed out" and closed. Takes `fd` over when it returns true;
// false, with `fd` untouched, when the system refuses the wait.
bool parkIdle(boost::asio::io_context& ioc, int fd, const boost::asio::ip::tcp::endpoint& peerEp,
              std::string peer, const std::shared_ptr<const conn::ServeShared>& shared,
              std::chrono::steady_clock::time_point deadline, IdleWake wake);

// Connections parked on all threads right now.
int parkedConnections();

}  // namespace zolt
