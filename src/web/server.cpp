#include "web/server.h"

#include <boost/asio/post.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "web/reply_write.h"
#include "web/server_impl.h"
#include "web/socket_calls.h"
#include "web/tls_impl.h"

namespace zolt {

// How long destroying a server waits for its stopped threads beyond shutdown's grace; when
// the grace ran out with connections still open, a thread may be stuck in a handler, and
// the others are given only a moment (one that is late ends on its own, detached).
constexpr auto threadSettle = std::chrono::milliseconds(100);
constexpr auto threadSettleAfterCut = std::chrono::milliseconds(10);

struct WebServer::Impl {
    Listener listener;
    std::shared_ptr<ServerState> state;
    std::vector<std::shared_ptr<Loop>> loops;
    std::vector<std::thread> threads;  // threads[i] runs loops[i]
    std::shared_ptr<Threads> book = std::make_shared<Threads>();
    // A duplicate of the listening socket of the server's own, so that any thread can stop
    // the listening at once (shutdown(2) wakes every acceptor and frees the port) without
    // touching an acceptor that belongs to a loop thread.
    sockets::OwnedSocket control;
    Clock::time_point deadline{};  // the end of shutdown's grace
    bool cut = false;              // connections were still open at the deadline
    std::atomic<bool> listening{true};

    void startThreads() {
        for (auto& l : loops) {
            threads.emplace_back([loop = l, book = book] {
                for (;;) {
                    try {
                        loop->ioc.run();
                        break;
                    } catch (...) {
                        // A handler that throws loses its connection, not the thread.
                    }
                }
                {
                    std::lock_guard lock(book->mu);
                    loop->ended = true;
                }
                book->cv.notify_all();
            });
        }
    }

    // From any thread: no connection is accepted any more and the port is free at once. The
    // loops close their own acceptors.
    void closeListening() {
        if (!listening.exchange(false))
            return;
        if (control) {
            sockets::shutdownBoth(control.get());
            control.reset();
        }
        listener.close();
        for (auto& l : loops) {
            asio::post(l->ioc, [loop = l.get()] {
                error_code ignored;
                loop->acceptor.close(ignored);
                loop->retry.cancel();
            });
        }
    }

    // Stops every loop and joins the threads that end in time; a thread still inside a
    // handler is left to finish on its own (it holds its loop), never waited for.
    ~Impl() {
        if (state) {
            state->stopping = true;
            for (auto& c : state->live())
                c->abort();
        }
        closeListening();
        for (auto& l : loops) {
            l->guard.reset();
            l->ioc.stop();
        }
        auto self = std::this_thread::get_id();
        {
            std::unique_lock lock(book->mu);
            auto settle = cut ? threadSettleAfterCut : threadSettle;
            book->cv.wait_until(lock, std::max(deadline, Clock::now() + settle), [&] {
                for (std::size_t i = 0; i < threads.size(); ++i)
                    if (!loops[i]->ended && threads[i].get_id() != self)
                        return false;
                return true;
            });
        }
        for (std::size_t i = 0; i < threads.size(); ++i) {
            bool ended;
            {
                std::lock_guard lock(book->mu);
                ended = loops[i]->ended;
            }
            if (ended && threads[i].get_id() != self)
                threads[i].join();
            else
                threads[i].detach();
        }
        if (state)
            state->ended(makeError("listener closed"));
    }
};

Result<WebServer> WebServer::start(Listener listener, WebHandler handler, WebServerOptions options,
                                   std::function<void(const Error&)> done) {
    auto state = std::make_shared<ServerState>();
    state->handler = std::move(handler);
    return startWith(std::move(listener), std::move(state), std::move(options), std::move(done));
}

Result<WebServer> WebServer::start(Listener listener, AsyncWebHandler handler,
                                   WebServerOptions options,
                                   std::function<void(const Error&)> done) {
    auto state = std::make_shared<ServerState>();
    state->asyncHandler = std::move(handler);
    if (!state->asyncHandler)
        state->handler = [](const WebRequest&) { return errorReply(404); };
    return startWith(std::move(listener), std::move(state), std::move(options), std::move(done));
}

Result<WebServer> WebServer::startWith(Listener listener, std::shared_ptr<ServerState> state,
                                       WebServerOptions options,
                                       std::function<void(const Error&)> done) {
    // Whatever fails, the caller hears of it and nothing is left behind: the partly built
    // server goes (its loops close their descriptors), and so does the listener.
    auto failed = [&](Error err) -> Result<WebServer> {
        listener.close();
        return std::unexpected(std::move(err));
    };
    WebServer ws;
    try {
        webserve::ignoreBrokenPipes();
        ws.impl_ = std::make_shared<Impl>();
        Impl& impl = *ws.impl_;
        impl.listener = listener;
        if (!options.local)
            options.local = std::make_shared<LocalNetwork>();
        state->options = std::move(options);
        state->done = std::move(done);

        std::shared_ptr<Listener::Impl> ln = listener.impl();
        tcp::endpoint local;
        error_code ec;
        bool open = false;
        if (ln) {
            if (const SecureStart* s = ln->start.target<SecureStart>())
                state->tls = s->context;
            std::lock_guard lock(ln->mu);
            open = !ln->closed && ln->acceptor.is_open();
            if (open)
                local = ln->acceptor.local_endpoint(ec);
            if (open && !ec) {
                // The server takes the listening socket over: released from the listener's
                // io_context, whose threads would otherwise be woken by every connection
                // the server's own loops accept. The listener then counts as closed.
                sockets::native fd = sockets::takeOver(ln->acceptor, ec);
                if (!ec)
                    impl.control = sockets::OwnedSocket(fd);
            }
        }
        // The partly built server goes outside the listener's lock: it closes the listener.
        if (!open) {
            ws.impl_.reset();
            return failed(makeError("listener closed"));
        }
        if (ec) {
            ws.impl_.reset();
            return failed(conn::ioError(ec, false));
        }

        // Set once on the listening socket, every accepted socket inherits it: no call per
        // connection.
        if (!sockets::setNoDelay(impl.control.get(), ec)) {
            ws.impl_.reset();
            return failed(webserve::systemError(ec.value()));
        }

        int threads = state->options.threads;
        if (threads <= 0)
            threads = std::clamp(static_cast<int>(std::thread::hardware_concurrency()), 2, 4);
        threads = std::min(threads, sockets::maxAcceptLoops);
        for (int i = 0; i < threads; ++i) {
            auto loop = std::make_shared<Loop>();
            error_code ec;
            sockets::OwnedSocket own(sockets::duplicate(impl.control.get(), ec));
            if (own)
                loop->acceptor.assign(local.protocol(), own.get(), ec);
            if (ec) {
                ws.impl_.reset();
                return failed(conn::ioError(ec, false));
            }
            (void)own.release();  // the acceptor has it now
            impl.loops.push_back(std::move(loop));
        }
        for (auto& l : impl.loops)
            state->gates.push_back(l->gate);
        impl.state = std::move(state);
        impl.state->accepting = static_cast<int>(impl.loops.size());
        for (auto& l : impl.loops)
            asio::post(l->ioc,
                       [st = impl.state, loop = l.get()] { webserve::acceptNext(st, loop); });
        impl.startThreads();
    } catch (const boost::system::system_error& e) {
        ws.impl_.reset();
        return failed(conn::ioError(e.code(), false));
    } catch (const std::system_error& e) {
        // Thread creation.
        ws.impl_.reset();
        return failed(webserve::systemError(e.code().value()));
    } catch (const std::exception& e) {
        ws.impl_.reset();
        return failed(makeError(e.what()));
    }
    return ws;
}

void WebServer::shutdown(std::chrono::milliseconds grace) {
    if (!impl_ || !impl_->state)
        return;
    ServerState& st = *impl_->state;
    if (st.stopping.exchange(true))
        return;
    impl_->deadline = Clock::now() + grace;
    impl_->closeListening();
    for (auto& c : st.live())
        c->stopIfIdle();
    {
        std::unique_lock lock(st.mu);
        impl_->cut =
            !st.idle.wait_until(lock, impl_->deadline, [&] { return st.open.load() == 0; });
    }
    for (auto& c : st.live())
        c->abort();
}

int WebServer::port() const {
    return impl_ ? impl_->listener.port() : 0;
}

bool WebServer::secure() const {
    return impl_ && impl_->state->tls != nullptr;
}

int WebServer::connections() const {
    if (!impl_)
        return 0;
    return impl_->state->open.load();
}

}  // namespace zolt
