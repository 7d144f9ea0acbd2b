#pragma once
// The command connection over any Asio byte stream: the buffered reader, the WebSocket
// handshake and frames, and serveConn. Templated on the stream so that a TLS stream can be
// served by the same code; only listener code includes this header.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/format.h"
#include "core/log.h"
#include "core/quote.h"
#include "core/strings.h"
#include "listen/ceilings.h"
#include "listen/lan.h"
#include "listen/server.h"
#include "listen/websocket.h"
#include "listen/worker_pool.h"

namespace zolt::conn {

namespace asio = boost::asio;
using boost::system::error_code;
using tcp = asio::ip::tcp;

// Reads pass through a buffer of this size.
inline constexpr std::size_t readBufferSize = 4096;
// A command line may hold this many bytes before its line feed.
inline constexpr std::size_t maxCommandLine = 1048576;
// The handshake's request line and header lines, line ends included, in all.
inline constexpr std::size_t maxHandshake = 65536;

inline constexpr std::string_view tooLong = "command is too long";

// A network error as a message: the end of the stream and the time limit get texts of our
// own, everything else the system's message in lower case.
inline Error ioError(const error_code& ec, bool expired) {
    if (expired)
        return makeError("timed out");
    if (ec == asio::error::eof)
        return makeError("end of stream");
    std::string m = ec.message();
    if (!m.empty() && m[0] >= 'A' && m[0] <= 'Z' && (m.size() < 2 || !(m[1] >= 'A' && m[1] <= 'Z')))
        m[0] = static_cast<char>(m[0] - 'A' + 'a');
    return makeError(std::move(m));
}

// A buffered reader and the writer over one stream. `expired` is set by the connection's
// watchdog when the time limit has passed; every error after that reads "timed out".
template <class Stream>
class BufferedConn {
  public:
    BufferedConn(Stream& s, const bool& expired) : s_(s), expired_(expired) {}

    Stream& stream() { return s_; }
    std::string_view buffered() const { return {buf_ + start_, end_ - start_}; }

    // Bytes read from the socket before this reader took it over (at most the buffer size),
    // and how the read after them failed, if it did: the next read reports that first.
    void preload(std::string_view bytes, error_code failed = {}) {
        std::size_t n = std::min(bytes.size(), readBufferSize - end_);
        std::memcpy(buf_ + end_, bytes.data(), n);
        end_ += n;
        pending_ = failed;
    }
    void consume(std::size_t n) { start_ += n; }

    // Waits until at least n bytes (n <= the buffer size) are buffered.
    asio::awaitable<Status> fill(std::size_t n) {
        while (end_ - start_ < n) {
            Status st = co_await more();
            if (!st)
                co_return st;
        }
        co_return Status{};
    }

    // Everything up to and including the first line feed. More than `limit` bytes before
    // the line feed is "command is too long"; nothing more is read then. With a hold, the
    // line's bytes are taken from its budget as they arrive.
    asio::awaitable<Result<std::string>> readLine(std::size_t limit, BufferHold* hold = nullptr) {
        std::string line;
        Status st = co_await readLineInto(line, limit, hold);
        if (!st)
            co_return std::unexpected(st.error());
        co_return line;
    }

    // A line that lies in the buffer whole, taken without reading and without suspending;
    // nullopt when the buffer holds no line feed. The view is valid until the next read.
    Result<std::optional<std::string_view>> takeBufferedLine(std::size_t limit) {
        std::string_view data = buffered();
        const void* lf = std::memchr(data.data(), '\n', data.size());
        if (!lf)
            return std::nullopt;
        std::size_t take = static_cast<const char*>(lf) - data.data() + 1;
        if (take - 1 > limit)
            return fail(std::string(tooLong));
        consume(take);
        return data.substr(0, take);
    }

    // The same line as a view: into the buffer when the line lies in it whole, else into
    // `scratch`. The view is valid until the next read.
    asio::awaitable<Result<std::string_view>> nextLine(std::size_t limit, std::string& scratch) {
        Result<std::optional<std::string_view>> quick = takeBufferedLine(limit);
        if (!quick)
            co_return std::unexpected(quick.error());
        if (*quick)
            co_return **quick;
        scratch.clear();
        Status st = co_await readLineInto(scratch, limit, nullptr);
        if (!st)
            co_return std::unexpected(st.error());
        co_return std::string_view(scratch);
    }

    // Appends exactly n bytes to `out`. `out` grows with the bytes that have arrived, never
    // by more than it already holds, so a length announced by the peer costs nothing until
    // the bytes come; with a hold, the growth is taken from its budget first.
    asio::awaitable<Status> readAppend(std::string& out, std::size_t n, BufferHold* hold) {
        while (n > 0) {
            std::size_t have = end_ - start_;
            if (have > 0) {
                std::size_t take = std::min(n, have);
                if (hold && !hold->cover(out.size() + take))
                    co_return fail(std::string(budgetSpent));
                out.append(buf_ + start_, take);
                consume(take);
                n -= take;
                continue;
            }
            if (n < readBufferSize || out.size() < readBufferSize) {
                Status st = co_await more();
                if (!st)
                    co_return st;
                continue;
            }
            if (expired_)
                co_return std::unexpected(ioError({}, true));
            std::size_t old = out.size();
            std::size_t step = std::min(n, old);
            if (hold && !hold->cover(old + step))
                co_return fail(std::string(budgetSpent));
            out.resize(old + step);
            auto [ec, got] = co_await s_.async_read_some(asio::buffer(out.data() + old, step),
                                                         asio::as_tuple(asio::use_awaitable));
            out.resize(old + got);
            if (ec)
                co_return std::unexpected(ioError(ec, expired_));
            n -= got;
        }
        co_return Status{};
    }

    // Exactly out.size() bytes; large reads bypass the buffer.
    asio::awaitable<Status> readFull(char* out, std::size_t n) {
        std::size_t have = std::min(n, end_ - start_);
        std::memcpy(out, buf_ + start_, have);
        consume(have);
        if (have == n)
            co_return Status{};
        out += have;
        n -= have;
        if (n >= readBufferSize) {
            auto [ec, got] = co_await asio::async_read(s_, asio::buffer(out, n),
                                                       asio::as_tuple(asio::use_awaitable));
            if (ec)
                co_return std::unexpected(ioError(ec, expired_));
            (void)got;
            co_return Status{};
        }
        Status st = co_await fill(n);
        if (!st)
            co_return st;
        std::memcpy(out, buf_ + start_, n);
        consume(n);
        co_return Status{};
    }

    asio::awaitable<Status> write(std::string_view data) { co_return co_await write(data, {}); }

    // Both pieces in one gathered write.
    asio::awaitable<Status> write(std::string_view a, std::string_view b) {
        std::array<asio::const_buffer, 2> bufs{asio::buffer(a.data(), a.size()),
                                               asio::buffer(b.data(), b.size())};
        auto [ec, n] = co_await asio::async_write(s_, bufs, asio::as_tuple(asio::use_awaitable));
        (void)n;
        if (ec)
            co_return std::unexpected(ioError(ec, expired_));
        co_return Status{};
    }

  private:
    asio::awaitable<Status> readLineInto(std::string& line, std::size_t limit, BufferHold* hold) {
        for (;;) {
            std::string_view data = buffered();
            if (const void* lf = std::memchr(data.data(), '\n', data.size())) {
                std::size_t take = static_cast<const char*>(lf) - data.data() + 1;
                if (line.size() + take - 1 > limit)
                    co_return fail(std::string(tooLong));
                if (hold && !hold->cover(line.size() + take))
                    co_return fail(std::string(budgetSpent));
                line.append(data.substr(0, take));
                consume(take);
                co_return Status{};
            }
            if (line.size() + data.size() > limit)
                co_return fail(std::string(tooLong));
            if (hold && !hold->cover(line.size() + data.size()))
                co_return fail(std::string(budgetSpent));
            line.append(data);
            consume(data.size());
            Status st = co_await more();
            if (!st)
                co_return st;
        }
    }

    // One read into the free end of the buffer, moving what is left to the front first.
    asio::awaitable<Status> more() {
        if (start_ == end_) {
            start_ = end_ = 0;
        } else if (end_ == readBufferSize) {
            std::memmove(buf_, buf_ + start_, end_ - start_);
            end_ -= start_;
            start_ = 0;
        }
        if (expired_)
            co_return std::unexpected(ioError({}, true));
        if (pending_) {
            error_code failed = std::exchange(pending_, {});
            co_return std::unexpected(ioError(failed, false));
        }
        auto [ec, n] = co_await s_.async_read_some(asio::buffer(buf_ + end_, readBufferSize - end_),
                                                   asio::as_tuple(asio::use_awaitable));
        if (ec)
            co_return std::unexpected(ioError(ec, expired_));
        end_ += n;
        co_return Status{};
    }

    Stream& s_;
    const bool& expired_;
    error_code pending_;
    std::size_t start_ = 0, end_ = 0;
    char buf_[readBufferSize];
};

struct Frame {
    int opcode = 0;
    std::string payload;
};

// One client frame. The FIN and reserved bits are ignored, unmasked frames are taken as they
// are, and a frame announcing more than the limit is refused before its payload is read.
// The payload grows as it arrives; with a hold, from the hold's budget.
template <class Stream>
asio::awaitable<Result<Frame>> readClientFrame(BufferedConn<Stream>& r,
                                               BufferHold* hold = nullptr) {
    unsigned char head[8];
    Status st = co_await r.readFull(reinterpret_cast<char*>(head), 2);
    if (!st)
        co_return std::unexpected(st.error());
    Frame f;
    f.opcode = head[0] & 0x0F;
    bool masked = (head[1] & 0x80) != 0;
    std::uint64_t len = head[1] & 0x7F;
    if (len == 126 || len == 127) {
        std::size_t n = len == 126 ? 2 : 8;
        st = co_await r.readFull(reinterpret_cast<char*>(head), n);
        if (!st)
            co_return std::unexpected(st.error());
        len = 0;
        for (std::size_t i = 0; i < n; ++i)
            len = (len << 8) | head[i];
    }
    if (len > ws::maxClientPayload)
        co_return fail("websocket frame too large");
    unsigned char key[4] = {};
    if (masked) {
        st = co_await r.readFull(reinterpret_cast<char*>(key), 4);
        if (!st)
            co_return std::unexpected(st.error());
    }
    st = co_await r.readAppend(f.payload, static_cast<std::size_t>(len), hold);
    if (!st)
        co_return std::unexpected(st.error());
    if (masked) {
        for (std::size_t i = 0; i < f.payload.size(); ++i)
            f.payload[i] ^= static_cast<char>(key[i & 3]);
    }
    co_return f;
}

// An unmasked final frame. Header and payload go out in one gathered write: the same bytes
// as two writes, without a second system call and a second small segment.
template <class Stream>
asio::awaitable<Status> writeFrame(BufferedConn<Stream>& w, int opcode, std::string_view payload) {
    Result<std::string> head = serverFrameHeader(opcode, payload.size());
    if (!head)
        co_return std::unexpected(head.error());
    co_return co_await w.write(*head, payload);
}

// The three headers of an opening handshake that are ever looked at; the others are
// skipped as they are read, so a request of thousands of header lines costs one pass.
struct HandshakeRequest {
    std::optional<std::string> key, upgrade, origin;
    // Every Cookie header's value, joined with "; ".
    std::string cookies;

    // One header line, its line end removed.
    void note(std::string_view l) {
        auto colon = l.find(':');
        if (colon == std::string_view::npos)
            return;
        std::string_view name = trimSpace(l.substr(0, colon));
        std::optional<std::string>* wanted = nullptr;
        if (equalFoldAscii(name, "sec-websocket-key"))
            wanted = &key;
        else if (equalFoldAscii(name, "upgrade"))
            wanted = &upgrade;
        else if (equalFoldAscii(name, "origin"))
            wanted = &origin;
        else if (equalFoldAscii(name, "cookie")) {
            if (!cookies.empty())
                cookies += "; ";
            cookies += trimSpace(l.substr(colon + 1));
            return;
        }
        // A later header with the same name replaces an earlier one.
        if (wanted)
            *wanted = std::string(trimSpace(l.substr(colon + 1)));
    }
};

// A header line without its line end (any mix of CR and LF at its end).
inline std::string_view withoutLineEnd(std::string_view l) {
    while (!l.empty() && (l.back() == '\n' || l.back() == '\r'))
        l.remove_suffix(1);
    return l;
}

// How a complete handshake request is answered.
struct HandshakeVerdict {
    enum Kind { notHttp, notUpgrade, badOrigin, accept } kind = accept;
    std::string_view answer;  // written before the connection ends (400, 403), or empty
};

inline HandshakeVerdict judgeHandshake(std::string_view requestLine, const HandshakeRequest& h,
                                       LocalNetwork& local) {
    if (toLowerAscii(requestLine).find("http/") == std::string::npos)
        return {HandshakeVerdict::notHttp, {}};
    if (!h.key || h.key->empty() || !h.upgrade ||
        toLowerAscii(*h.upgrade).find("websocket") == std::string::npos)
        return {HandshakeVerdict::notUpgrade, answer400};
    // A page in a browser may open a WebSocket to any address; only pages served by this PC
    // may send it commands. Tools send no Origin and are served.
    if (h.origin && !local.originAllowed(*h.origin))
        return {HandshakeVerdict::badOrigin, answer403};
    return {HandshakeVerdict::accept, {}};
}

// Why a refused handshake ends the connection.
inline Error handshakeRefusal(const HandshakeVerdict& v, const HandshakeRequest& h) {
    switch (v.kind) {
        case HandshakeVerdict::notHttp:
            return makeError("not an http request");
        case HandshakeVerdict::notUpgrade:
            return makeError("not a websocket upgrade");
        default:
            return makeError(fmt::format("websocket origin {} is not allowed", quote(*h.origin)));
    }
}

// A handshake request that lies in `data` whole: its request line (line end included) and
// headers, and the bytes it takes; nullopt while its empty line has not arrived.
inline std::optional<std::size_t> parseWholeHandshake(std::string_view data,
                                                      std::string_view& requestLine,
                                                      HandshakeRequest& h) {
    std::size_t lf = data.find('\n');
    if (lf == std::string_view::npos)
        return std::nullopt;
    requestLine = data.substr(0, lf + 1);
    std::size_t at = lf + 1;
    for (;;) {
        std::size_t end = data.find('\n', at);
        if (end == std::string_view::npos)
            return std::nullopt;
        std::string_view l = withoutLineEnd(data.substr(at, end + 1 - at));
        at = end + 1;
        if (l.empty())
            return at;
        h.note(l);
    }
}

// Frames after the handshake until the first text frame, whose payload is the command. Pings
// are answered; the payloads are taken from `hold`.
template <class Stream>
asio::awaitable<Result<std::string>> readCommandFrame(BufferedConn<Stream>& r, BufferHold* hold) {
    for (;;) {
        Result<Frame> f = co_await readClientFrame(r, hold);
        if (!f)
            co_return std::unexpected(f.error());
        switch (f->opcode) {
            case ws::opText:
                co_return std::move(f->payload);
            case ws::opClose:
                co_return std::unexpected(ioError(asio::error::eof, false));
            case ws::opPing: {
                Status st = co_await writeFrame(r, ws::opPong, f->payload);
                if (!st)
                    co_return std::unexpected(st.error());
                break;
            }
            case ws::opPong:
                break;
            default:
                co_return failf("unsupported websocket opcode {}", f->opcode);
        }
    }
}

// Whether `gate` lets a WebSocket with this handshake send its command (no gate: yes).
inline bool admitHandshake(CommandGate* gate, const HandshakeRequest& h, const IPAddr& peer) {
    return !gate || gate->admitWebSocket(h.cookies, peer);
}

// The opening handshake, then frames until the first text frame, whose payload is the
// command. `local` answers the Origin check. The frames' payloads are taken from `hold`;
// `handshake` is released once the handshake has been answered. A client that `gate` does
// not admit still gets its handshake answered (so that it can read why it was refused), but
// no client notice, and `refused` is set.
template <class Stream>
asio::awaitable<Result<std::string>> readWebSocketCommand(
    BufferedConn<Stream>& r, const ClientNotice& notice, LocalNetwork& local,
    BufferHold* hold = nullptr, HandshakeGate::Slot* handshake = nullptr,
    CommandGate* gate = nullptr, const IPAddr& peer = {}, bool* refused = nullptr) {
    std::size_t budget = maxHandshake;
    Result<std::string> requestLine = co_await r.readLine(budget - 1);
    if (!requestLine)
        co_return requestLine;
    budget -= requestLine->size();

    HandshakeRequest h;
    std::string scratch;
    for (;;) {
        if (budget == 0)
            co_return fail(std::string(tooLong));
        // Most lines lie in the buffer whole: they are taken without a suspension point.
        Result<std::optional<std::string_view>> quick = r.takeBufferedLine(budget - 1);
        if (!quick)
            co_return std::unexpected(quick.error());
        std::string_view l;
        if (*quick) {
            l = **quick;
        } else {
            Result<std::string_view> line = co_await r.nextLine(budget - 1, scratch);
            if (!line)
                co_return std::unexpected(line.error());
            l = *line;
        }
        budget -= l.size();
        l = withoutLineEnd(l);
        if (l.empty())
            break;
        h.note(l);
    }

    HandshakeVerdict v = judgeHandshake(*requestLine, h, local);
    if (v.kind != HandshakeVerdict::accept) {
        if (!v.answer.empty())
            (void)co_await r.write(v.answer);
        co_return std::unexpected(handshakeRefusal(v, h));
    }
    bool admitted = admitHandshake(gate, h, peer);
    if (refused)
        *refused = !admitted;
    Status st = co_await r.write(answer101(*h.key));
    if (!st)
        co_return std::unexpected(st.error());
    if (handshake)
        handshake->release();
    if (notice && admitted)
        notice();
    co_return co_await readCommandFrame(r, hold);
}

// What a stream needs besides reading and writing. The plain TCP socket has no handshake;
// a TLS stream specialises this.
template <class Stream>
struct StreamTraits {
    static tcp::socket& socket(Stream& s) { return s; }
    // Runs under the time limit before the first byte is peeked.
    static asio::awaitable<error_code> handshake(Stream&) { co_return error_code{}; }
};

// One connection as the deadline list sees it.
struct ConnBase : std::enable_shared_from_this<ConnBase> {
    virtual ~ConnBase() = default;
    // The time limit has passed: cancel what is pending, on the connection's own strand.
    virtual void expire() = 0;

    ConnBase* prev = nullptr;
    ConnBase* next = nullptr;
    std::chrono::steady_clock::time_point deadline;
    bool linked = false;
};

// The time limits of one listener's connections. Every connection gets the same limit, so
// deadlines arrive in order and a FIFO list is sorted by itself: one timer serves them all,
// and adding or removing a connection is a few pointer writes, not a timer of its own.
class DeadlineList : public std::enable_shared_from_this<DeadlineList> {
  public:
    using Clock = std::chrono::steady_clock;

    explicit DeadlineList(asio::any_io_executor ex) : timer_(std::move(ex)) {}

    void add(ConnBase& c, std::chrono::milliseconds limit) {
        std::lock_guard lock(mu_);
        c.deadline = Clock::now() + limit;
        c.linked = true;
        // Mostly the latest deadline; one that ran partly elsewhere (a connection that waited
        // for its first byte outside the event loop) goes before the later ones.
        ConnBase* before = tail_;
        while (before && before->deadline > c.deadline)
            before = before->prev;
        c.prev = before;
        c.next = before ? before->next : head_;
        (before ? before->next : head_) = &c;
        (c.next ? c.next->prev : tail_) = &c;
        // A timer already set for an earlier deadline stays: when it fires, the sweep sets it
        // for the list's head. Moving it on every add would wake the listeners' loop for each
        // connection, since a lone connection is always the head.
        if (!armed_ || c.deadline < armedAt_)
            arm(c.deadline);
    }

    void remove(ConnBase& c) {
        std::lock_guard lock(mu_);
        unlink(c);
    }

  private:
    void unlink(ConnBase& c) {
        if (!c.linked)
            return;
        (c.prev ? c.prev->next : head_) = c.next;
        (c.next ? c.next->prev : tail_) = c.prev;
        c.prev = c.next = nullptr;
        c.linked = false;
    }

    // Called with mu_ held.
    void arm(Clock::time_point at) {
        armed_ = true;
        armedAt_ = at;
        timer_.expires_at(at);
        timer_.async_wait([self = shared_from_this()](const error_code& ec) {
            if (ec != asio::error::operation_aborted)
                self->sweep();
        });
    }

    void sweep() {
        std::vector<std::shared_ptr<ConnBase>> due;
        {
            std::lock_guard lock(mu_);
            auto now = Clock::now();
            while (head_ && head_->deadline <= now) {
                ConnBase* c = head_;
                // A connection whose last reference is going has nothing left to cancel; its
                // destructor waits for mu_ before the memory goes.
                if (auto keep = c->weak_from_this().lock())
                    due.push_back(std::move(keep));
                unlink(*c);
            }
            armed_ = false;
            if (head_)
                arm(head_->deadline);
        }
        for (auto& c : due)
            c->expire();
    }

    std::mutex mu_;
    ConnBase* head_ = nullptr;
    ConnBase* tail_ = nullptr;
    asio::steady_timer timer_;
    bool armed_ = false;
    Clock::time_point armedAt_{};  // the deadline the armed timer waits for
};

// What every connection of one listener shares.
struct ServeShared {
    DispatchFn dispatch;
    InlineDispatchFn inlineDispatch;
    QueuedDispatchFn queuedDispatch;
    ClientNotice notice;
    std::chrono::milliseconds timeLimit;
    std::shared_ptr<LocalNetwork> local;
    std::shared_ptr<WorkerPool> pool;
    std::shared_ptr<DeadlineList> deadlines;
    std::shared_ptr<CommandGate> gate;
};

// Runs dispatch on a pool thread and resumes the coroutine on `ex` with the result, so the
// network thread never waits for a macro. A queued dispatch is called here instead and
// takes a pool thread only for what must play now; a command that waits for its turn costs
// no thread, and whoever plays it hands the reply back.
template <class Executor>
asio::awaitable<Result<std::string>> dispatchOffThread(std::shared_ptr<const ServeShared> sh,
                                                       std::string command, Executor ex) {
    auto initiate = [&sh, &command, ex](auto handler) mutable {
        auto resume = [handler = std::move(handler), ex](Result<std::string> r) mutable {
            asio::post(ex, [handler = std::move(handler), r = std::move(r)]() mutable {
                std::move(handler)(std::move(r));
            });
        };
        if (sh->queuedDispatch) {
            // The reply is told once, whatever happens: a failure before the dispatch took it
            // over is told here.
            auto once = std::make_shared<decltype(resume)>(std::move(resume));
            auto told = std::make_shared<std::atomic<bool>>(false);
            auto reply = [once, told](Result<std::string> r) {
                if (!told->exchange(true))
                    (*once)(std::move(r));
            };
            StartFn start = [pool = sh->pool](std::move_only_function<void()> job) {
                pool->submit(std::move(job));
            };
            try {
                sh->queuedDispatch(command, reply, std::move(start));
            } catch (const std::exception& e) {
                reply(fail(std::string(e.what())));
            } catch (...) {
                reply(fail("dispatch failed"));
            }
            return;
        }
        WorkerPool& pool = *sh->pool;
        pool.submit([resume = std::move(resume), sh = std::move(sh),
                     command = std::move(command)]() mutable {
            Result<std::string> r = fail("no dispatcher");
            try {
                if (sh->dispatch)
                    r = sh->dispatch(command);
            } catch (const std::exception& e) {
                r = fail(std::string(e.what()));
            } catch (...) {
                r = fail("dispatch failed");
            }
            resume(std::move(r));
        });
    };
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>,
                                            void(Result<std::string>)>(std::move(initiate),
                                                                       asio::use_awaitable);
}

template <class Stream>
struct Conn : ConnBase {
    template <class... A>
    explicit Conn(std::shared_ptr<DeadlineList> d, A&&... args)
        : stream(std::forward<A>(args)...), deadlines(std::move(d)) {}
    ~Conn() override { deadlines->remove(*this); }

    void expire() override {
        asio::post(stream.get_executor(),
                   [self = std::static_pointer_cast<Conn>(shared_from_this())] {
                       if (!self->armed)
                           return;
                       self->expired = true;
                       error_code ignored;
                       StreamTraits<Stream>::socket(self->stream).cancel(ignored);
                   });
    }

    // The command is complete, or the connection ends: the time limit no longer applies.
    void disarm() {
        armed = false;
        expired = false;
        deadlines->remove(*this);
    }

    Stream stream;
    std::shared_ptr<DeadlineList> deadlines;
    bool armed = true;     // the time limit still applies
    bool expired = false;  // it has passed: every read and write fails now
    // Held from accept (TLS) or from the "GET" (WebSocket) until the handshake is done.
    HandshakeGate::Slot handshake;
};

// Where serveConn takes a connection up when the network thread has already begun it
// without waiting (see the plain listener): the bytes it read, and how far it got.
struct Resume {
    enum At { start, frames } at = start;
    std::string bytes;             // read, not yet taken; at most the read buffer's size
    error_code failed;             // the read after them failed so
    std::string unsent;            // frames: the rest of the handshake answer, still to be written
    bool refused = false;          // frames: the gate did not admit the handshake
    std::optional<IPAddr> peerIP;  // known already; else read from the socket when needed
    // When the time limit passes, if not a full limit from now (the connection waited for
    // its first bytes elsewhere).
    std::optional<std::chrono::steady_clock::time_point> deadline;
};

inline IPAddr ipOf(const asio::ip::address& a) {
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

// Logs the command and answers it right here when the inline dispatcher can; its lines go
// out in one log write. nullopt: it must go to a dispatch thread (its line is logged).
inline std::optional<std::string> serveInline(const ServeShared& sh, std::string_view peer,
                                              std::string_view command) {
    // The command and the reply are outside text: escaped, so that no command can forge a
    // line of its own, and cut, so that a huge one costs little log.
    LogBatch batch;
    logf("{} command {}", peer, escapeText(trimUnicodeSpace(command)));
    if (!sh.inlineDispatch)
        return std::nullopt;
    std::optional<Result<std::string>> r;
    try {
        r = sh.inlineDispatch(command);
    } catch (const std::exception& e) {
        r = fail(std::string(e.what()));
    } catch (...) {
        r = fail("dispatch failed");
    }
    if (!r)
        return std::nullopt;
    std::string reply = *r ? std::move(**r) : "ERR " + r->error().message;
    logf("{} {}", peer, escapeText(reply));
    return reply;
}

// A reply as a line client reads it: one line. A reply that holds line breaks of its own
// (from a macro file's text, say) has them escaped, so that it cannot pass for two replies.
inline std::string lineReply(std::string reply) {
    if (reply.find_first_of("\r\n") != std::string::npos)
        reply = escapeText(reply, std::string::npos);
    reply += '\n';
    return reply;
}

// Writes the reply and closes the connection. A command that serveInline could not answer
// comes without `reply` and is served on a dispatch thread first.
template <class Stream>
asio::awaitable<void> answerCommand(std::shared_ptr<Conn<Stream>> c, BufferedConn<Stream>& io,
                                    std::shared_ptr<const ServeShared> sh, std::string peer,
                                    std::string command, bool isWebSocket,
                                    std::optional<std::string> reply) {
    if (!reply) {
        Result<std::string> r =
            co_await dispatchOffThread(sh, std::move(command), c->stream.get_executor());
        reply = r ? std::move(*r) : "ERR " + r.error().message;
        logf("{} {}", peer, escapeText(*reply));
    }
    if (isWebSocket) {
        (void)co_await writeFrame(io, ws::opText, *reply);
    } else {
        (void)co_await io.write(lineReply(std::move(*reply)));
    }
    // A close sends the FIN after the reply; no shutdown call is needed before it.
    error_code ignored;
    StreamTraits<Stream>::socket(c->stream).close(ignored);
}

// A command the gate refused: said once in a while by the gate, answered with why, never
// dispatched.
template <class Stream>
asio::awaitable<void> answerRefused(std::shared_ptr<Conn<Stream>> c, BufferedConn<Stream>& io,
                                    const ServeShared& sh, std::string_view peer, const IPAddr& ip,
                                    bool isWebSocket) {
    sh.gate->refused(peer, ip, isWebSocket);
    if (isWebSocket)
        (void)co_await writeFrame(io, ws::opText, notPairedReply);
    else
        (void)co_await io.write(lineReply(std::string(lineRefusedReply)));
    error_code ignored;
    StreamTraits<Stream>::socket(c->stream).close(ignored);
}

// Serves one accepted connection and always closes it. Runs on the lane that accepted it.
template <class Stream>
asio::awaitable<void> serveConn(std::shared_ptr<Conn<Stream>> c,
                                std::shared_ptr<const ServeShared> sh, std::string peer,
                                Resume resume = {}) {
    using Traits = StreamTraits<Stream>;
    tcp::socket& sock = Traits::socket(c->stream);

    // When the time limit passes, pending reads and writes are cancelled and every later one
    // fails at once.
    std::chrono::milliseconds limit = sh->timeLimit;
    if (resume.deadline)
        limit = std::clamp(std::chrono::ceil<std::chrono::milliseconds>(
                               *resume.deadline - std::chrono::steady_clock::now()),
                           std::chrono::milliseconds(0), limit);
    sh->deadlines->add(*c, limit);

    BufferedConn<Stream> io(c->stream, c->expired);
    io.preload(resume.bytes, resume.failed);
    // The peer's address, for the gate.
    IPAddr peerIP;
    if (sh->gate) {
        if (resume.peerIP) {
            peerIP = *resume.peerIP;
        } else {
            error_code pec;
            auto ep = sock.remote_endpoint(pec);
            if (!pec)
                peerIP = ipOf(ep.address());
        }
    }
    bool refused = false;
    // What the command costs while it arrives and while it is served.
    BufferHold hold;
    bool isWebSocket = false;
    Result<std::string> command = fail("");
    if (resume.at == Resume::frames) {
        isWebSocket = true;
        Status st;
        if (!resume.unsent.empty())
            st = co_await io.write(resume.unsent);
        if (!st) {
            command = std::unexpected(st.error());
        } else {
            c->handshake.release();
            refused = resume.refused;
            if (sh->notice && !refused)
                sh->notice();
            command = co_await readCommandFrame(io, &hold);
        }
        c->handshake.release();
    } else {
        Status st;
        error_code hec = co_await Traits::handshake(c->stream);
        if (hec)
            st = std::unexpected(ioError(hec, c->expired));
        else
            st = co_await io.fill(3);
        if (!st) {
            c->handshake.release();
            logf("{} read: {}", peer, escapeText(st.error().message));
            error_code ignored;
            c->disarm();
            sock.close(ignored);
            co_return;
        }
        isWebSocket = io.buffered().substr(0, 3) == "GET";
        if (isWebSocket) {
            if (!c->handshake)
                c->handshake = HandshakeGate::process().enter();
            if (!c->handshake) {
                logf("{} {}", peer, handshakesFull);
                error_code ignored;
                c->disarm();
                sock.close(ignored);
                co_return;
            }
            command = co_await readWebSocketCommand(
                io, sh->notice, *sh->local, &hold, &c->handshake, sh->gate.get(), peerIP, &refused);
        } else {
            c->handshake.release();
            command = co_await io.readLine(maxCommandLine, &hold);
            refused = sh->gate && !sh->gate->admitLine(peerIP);
        }
        c->handshake.release();
    }
    if (!command) {
        logf("{} read command: {}", peer, escapeText(command.error().message));
        error_code ignored;
        c->disarm();
        sock.close(ignored);
        co_return;
    }
    // Playing the macro and writing the reply have no time limit; a limit that passed just
    // now, after the command was complete, no longer counts either.
    c->disarm();
    if (refused) {
        co_await answerRefused(c, io, *sh, peer, peerIP, isWebSocket);
        co_return;
    }
    std::optional<std::string> reply = serveInline(*sh, peer, *command);
    co_await answerCommand(c, io, std::move(sh), std::move(peer), std::move(*command), isWebSocket,
                           std::move(reply));
}

}  // namespace zolt::conn
