#include <malloc.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <cerrno>
#include <map>

#include "core/log.h"
#include "listen/conn_impl.h"
#include "listen/idle_room.h"

namespace zolt {

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

std::atomic<int> parkedNow{0};
// Most connections parked at once since memory was last handed back.
std::atomic<int> parkedPeak{0};
// A crowd of this many idle clients has gone: the memory it freed goes back to the system.
constexpr int crowd = 1024;

struct Parked {
    int fd = -1;
    asio::ip::tcp::endpoint peerEp;
    std::string peer;
    std::shared_ptr<const conn::ServeShared> shared;
    IdleWake wake = nullptr;
    std::multimap<Clock::time_point, Parked*>::iterator due;
};

// One per io_context (a network thread), made on first use; everything in it runs on that
// thread.
class IdleRoom : public asio::execution_context::service {
  public:
    using key_type = IdleRoom;
    static inline asio::execution_context::id id;

    explicit IdleRoom(asio::execution_context& ctx)
        : asio::execution_context::service(ctx),
          ioc_(static_cast<asio::io_context&>(ctx)),
          wait_(ioc_),
          timer_(ioc_),
          trim_(ioc_) {
        int ep = ::epoll_create1(EPOLL_CLOEXEC);
        if (ep >= 0) {
            boost::system::error_code ec;
            wait_.assign(ep, ec);
            if (ec)
                ::close(ep);
        }
    }

    bool park(int fd, const asio::ip::tcp::endpoint& peerEp, std::string peer,
              const std::shared_ptr<const conn::ServeShared>& shared, Clock::time_point deadline,
              IdleWake wake) {
        if (!wait_.is_open())
            return false;
        auto p = std::make_unique<Parked>();
        p->fd = fd;
        p->peerEp = peerEp;
        p->peer = std::move(peer);
        p->shared = shared;
        p->wake = wake;
        p->due = due_.emplace(deadline, p.get());
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
        ev.data.ptr = p.get();
        // A connection woken for nothing is still in the room, disabled by its one shot.
        int r = ::epoll_ctl(wait_.native_handle(), EPOLL_CTL_ADD, fd, &ev);
        if (r != 0 && errno == EEXIST)
            r = ::epoll_ctl(wait_.native_handle(), EPOLL_CTL_MOD, fd, &ev);
        if (r != 0) {
            due_.erase(p->due);
            return false;
        }
        if (due_.begin()->second == p.get())
            armTimer();
        (void)p.release();
        int now = parkedNow.fetch_add(1, std::memory_order_relaxed) + 1;
        int peak = parkedPeak.load(std::memory_order_relaxed);
        while (now > peak &&
               !parkedPeak.compare_exchange_weak(peak, now, std::memory_order_relaxed))
            ;
        if (!waiting_)
            armWait();
        return true;
    }

  private:
    void shutdown() override {
        for (auto& [at, p] : due_) {
            ::close(p->fd);
            delete p;
            parkedNow.fetch_sub(1, std::memory_order_relaxed);
        }
        due_.clear();
        boost::system::error_code ignored;
        wait_.close(ignored);
        timer_.cancel();
        trim_.cancel();
    }

    void armWait() {
        waiting_ = true;
        wait_.async_wait(asio::posix::descriptor_base::wait_read,
                         [this](const boost::system::error_code& ec) {
                             waiting_ = false;
                             if (!ec)
                                 ready();
                         });
    }

    // Only an earlier deadline moves the timer. One left set for a connection that has gone
    // since fires, finds nothing due and is set again: cheaper than moving it on every park.
    void armTimer() {
        Clock::time_point at = due_.begin()->first;
        if (timerSet_ && timerAt_ <= at)
            return;
        timerSet_ = true;
        timerAt_ = at;
        timer_.expires_at(at);
        timer_.async_wait([this](const boost::system::error_code& ec) {
            if (ec == asio::error::operation_aborted)
                return;  // moved to an earlier time: that wait is the timer's now
            timerSet_ = false;
            if (!ec)
                expire();
        });
    }

    // Takes the connection out of the room; the caller owns its descriptor now.
    std::unique_ptr<Parked> leave(Parked* p) {
        due_.erase(p->due);
        parkedNow.fetch_sub(1, std::memory_order_relaxed);
        return std::unique_ptr<Parked>(p);
    }

    void ready() {
        epoll_event evs[64];
        int n;
        do
            n = ::epoll_wait(wait_.native_handle(), evs, 64, 0);
        while (n < 0 && errno == EINTR);
        for (int i = 0; i < n; ++i) {
            auto* raw = static_cast<Parked*>(evs[i].data.ptr);
            Clock::time_point deadline = raw->due->first;
            std::unique_ptr<Parked> p = leave(raw);
            try {
                p->wake(ioc_, p->fd, p->peerEp, std::move(p->peer), p->shared, deadline);
            } catch (...) {
                // The connection is lost (its descriptor went with the failure); the others
                // are not.
            }
        }
        if (!due_.empty())
            armWait();
        afterLeaving();
    }

    void expire() {
        auto now = Clock::now();
        while (!due_.empty() && due_.begin()->first <= now) {
            std::unique_ptr<Parked> p = leave(due_.begin()->second);
            logf("{} read: {}", p->peer, conn::ioError({}, true).message);
            ::close(p->fd);
        }
        if (!due_.empty())
            armTimer();
        afterLeaving();
    }

    // When the last of a crowd has gone, its memory goes back to the system a moment later
    // (the other threads' clients are leaving too).
    void afterLeaving() {
#ifdef __GLIBC__
        if (parkedNow.load(std::memory_order_relaxed) != 0 ||
            parkedPeak.load(std::memory_order_relaxed) < crowd)
            return;
        trim_.expires_after(std::chrono::milliseconds(500));
        trim_.async_wait([](const boost::system::error_code& ec) {
            if (ec || parkedNow.load(std::memory_order_relaxed) != 0 ||
                parkedPeak.exchange(0, std::memory_order_relaxed) < crowd)
                return;
            malloc_trim(0);
        });
#endif
    }

    asio::io_context& ioc_;
    asio::posix::stream_descriptor wait_;  // the room's own epoll descriptor
    asio::steady_timer timer_;             // the earliest deadline
    asio::steady_timer trim_;
    bool waiting_ = false;
    bool timerSet_ = false;  // timer_ waits, for timerAt_
    Clock::time_point timerAt_{};
    std::multimap<Clock::time_point, Parked*> due_;  // every parked connection, by deadline
};

}  // namespace

bool parkIdle(asio::io_context& ioc, int fd, const asio::ip::tcp::endpoint& peerEp,
              std::string peer, const std::shared_ptr<const conn::ServeShared>& shared,
              Clock::time_point deadline, IdleWake wake) {
    return asio::use_service<IdleRoom>(ioc).park(fd, peerEp, std::move(peer), shared, deadline,
                                                 wake);
}

int parkedConnections() {
    return parkedNow.load(std::memory_order_relaxed);
}

}  // namespace zolt
