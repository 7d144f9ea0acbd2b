#pragma once
// Inside the command listener: the io_context, the acceptor and how an accepted socket
// becomes a served connection. Only listener code (this folder, the secure listener)
// includes this header.

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "listen/conn_impl.h"
#include "listen/port_lock.h"
#include "listen/server.h"
#include "listen/worker_pool.h"

namespace zolt {

// An io_context whose handlers can be destroyed on purpose: pending handlers hold listeners
// and connections, which hold the context, so the context's own destructor would never run.
class OwnedIoContext : public boost::asio::io_context {
  public:
    using boost::asio::io_context::io_context;
    using boost::asio::io_context::shutdown;
};

// One network thread runs one single-threaded io_context (a lane). A connection lives on
// the lane that accepted it from start to close: no strand, no hand-off between threads.
struct NetLane {
    OwnedIoContext ioc{1};
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard{
        ioc.get_executor()};
};

struct NetContext::State {
    // The first lane: listeners, their retry timers and the deadline lists live on it.
    OwnedIoContext ioc{1};
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard{
        ioc.get_executor()};
    // The other lanes, each accepting on a socket of its own on a listener's port.
    std::vector<std::unique_ptr<NetLane>> lanes;
    std::vector<std::thread> threads;
    std::shared_ptr<WorkerPool> pool = std::make_shared<WorkerPool>();
};

struct Listener::Impl {
    using Start = std::function<void(conn::tcp::socket, std::string peer,
                                     std::shared_ptr<const conn::ServeShared>)>;

    explicit Impl(std::shared_ptr<NetContext::State> n)
        : net(std::move(n)), acceptor(net->ioc), retry(net->ioc) {}

    std::shared_ptr<NetContext::State> net;
    std::mutex mu;  // guards acceptor, retry and closed: close() comes from any thread
    conn::tcp::acceptor acceptor;
    // One per further lane, on a duplicate of acceptor's socket (made by serveListener).
    std::vector<std::unique_ptr<conn::tcp::acceptor>> laneAcceptors;
    // Each lane's own listening socket on the shared port (Linux; made by serveListener),
    // see server.cpp.
    std::vector<std::shared_ptr<struct LaneAccept>> laneWaits;
    // Held while the port is shared between the lanes' sockets (see port_lock.h).
    PortLock portLock;
    boost::asio::steady_timer retry;
    bool closed = false;
    // `closed` for the lanes' accept loops, read without the lock on every wake-up.
    std::atomic<bool> shut{false};
    int port = 0;
    // The port is locked and open to the lanes' own sockets (SO_REUSEPORT).
    bool sharedPort = false;
    bool secure = false;
    // Serves one accepted connection; plain TCP unless a secure listener replaced it.
    Start start;
};

namespace testhooks {
// While above zero, each accept step (starting an accept, taking an accepted connection)
// counts one down and throws std::bad_alloc; acceptRetryFailures does the same where a
// failed step schedules its retry.
extern std::atomic<int> acceptFailures;
extern std::atomic<int> acceptRetryFailures;
}  // namespace testhooks

// What every accept chain (the command listener's, the website server's) shares.
// Errors that say the process is short of resources right now; accepting resumes later.
bool isTemporaryAcceptError(const conn::error_code& ec);
// The wait before the next try after `last` (0 after a success): 5 ms, doubling up to 1 s.
std::chrono::milliseconds nextAcceptBackoff(std::chrono::milliseconds last);
// Throws std::bad_alloc while a test has asked for failures at this point (testhooks).
void injectAcceptFault(std::atomic<int>& failures);

// Serves an accepted plain TCP socket with serveConn on the lane that accepted it.
void startPlainConn(conn::tcp::socket sock, std::string peer,
                    std::shared_ptr<const conn::ServeShared> shared);

// Serves a plain TCP connection just accepted (non-blocking, on lane `ioc`): a command whose
// bytes are already there is answered at once, without the socket ever waiting in the event
// loop; one that has sent nothing yet waits for its first bytes in the lane's idle room
// (idle_room.h); anything else goes on to serveConn with the bytes read so far. `deadline`:
// when the time limit passes, if the connection has waited already. Takes `fd` over.
void servePlainAccepted(boost::asio::io_context& ioc, int fd, const conn::tcp::endpoint& peerEp,
                        std::string peer, const std::shared_ptr<const conn::ServeShared>& shared,
                        std::optional<std::chrono::steady_clock::time_point> deadline = {});

// "127.0.0.1:5000", "[::1]:5000"; IPv4-mapped addresses in their IPv4 form.
std::string endpointText(const conn::tcp::endpoint& ep);
IPAddr toIPAddr(const boost::asio::ip::address& a);

}  // namespace zolt
