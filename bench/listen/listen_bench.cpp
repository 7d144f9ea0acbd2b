// The command server under load: one connection per command, as tablets send them, at 1,
// 16 and 256 concurrent clients, over the line and the WebSocket protocol, against a
// dry-run App. Beside it in the same run and under the same load generator:
//   bare  a one-shot server on the same Asio threads (accept, read, write, close): the floor
//   node  Node.js with net and npm ws doing the same exchange (bench/node/server.js)
// Then the p99 of real commands with 10,000 idle connections open, beside its unloaded value.
//
//   bench_listen [SECONDS [line|websocket|idle]]   seconds per point (default 2), one part only
//   bench_listen --idle PORT COUNT                   (internal) holds COUNT idle connections

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/streambuf.hpp>

#include "core/log.h"
#include "input/player.h"
#include "listen/conn_impl.h"
#include "listen/listener_impl.h"
#include "macros/macros.h"

namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using zolt::conn::error_code;

namespace {

// Measures one-command connections against several loopback servers with a shared coroutine
// client. compare() gives the servers short turns through loadSlice(), whose clients merge their
// timings into one Sample per server, and figures() turns each Sample into rates and percentiles.
// Ours and Bare run inside this process, while NodePeer and IdleHolder each fork a child and wait
// for a number on its standard output before going on. Port 0 marks a server that could not be
// started, and it is skipped from then on. main runs the protocols first and the idle-connection
// part last.
enum class Proto { line, ws };

const std::string wsRequest =
    "GET /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";

// Builds one final text frame as a client must send it: 0x81 is the final-fragment bit plus the
// text opcode, then the mask bit with the length, the four mask bytes and the XORed payload. The
// length has only seven bits here, so the payload must stay at 125 bytes or less. "macro:1" gives
// a length byte of 0x87 and 13 bytes in all.
std::string maskedText(std::string_view payload) {
    std::string f;
    f += static_cast<char>(0x81);
    f += static_cast<char>(0x80 | payload.size());
    const char key[4] = {0x11, 0x22, 0x33, 0x44};
    f.append(key, 4);
    for (std::size_t i = 0; i < payload.size(); ++i)
        f += static_cast<char>(payload[i] ^ key[i & 3]);
    return f;
}

const std::string lineRequest = "macro:1\n";
// Handshake and command go out in one write, without waiting for the 101 answer, so a server must
// keep the bytes it reads past the end of the headers. This string is built from wsRequest, which
// therefore has to be defined above it.
const std::string wsFull = wsRequest + maskedText("macro:1");
// Clients search for this text anywhere in what they received. That works for both protocols
// because server frames are not masked. It depends on the macro's description in Ours.
constexpr std::string_view replyText = "OK macro:1 Press a";

// ---- the load generator -------------------------------------------------------------

struct Stats {
    // Guards the two fields below while clients on several threads add their results.
    std::mutex mu;
    std::vector<double> micros;
    long failures = 0;
};

// Repeats whole exchanges until the deadline: connect, send, read to the end, check. The deadline
// is tested only between exchanges, so the last one may finish after it. A failed exchange adds to
// the failure count and leaves no timing. The stats object must outlive the coroutine, which
// loadSlice() ensures by joining its threads.
asio::awaitable<void> client(tcp::endpoint ep, Proto proto, Clock::time_point until, Stats& stats) {
    auto ex = co_await asio::this_coro::executor;
    std::vector<double> local;
    long failures = 0;
    const std::string& req = proto == Proto::line ? lineRequest : wsFull;
    std::string buf;
    while (Clock::now() < until) {
        auto t0 = Clock::now();
        tcp::socket s(ex);
        auto [ec] = co_await s.async_connect(ep, asio::as_tuple(asio::use_awaitable));
        if (ec) {
            ++failures;
            continue;
        }
        s.set_option(tcp::no_delay(true), ec);
        auto [wec, wn] =
            co_await asio::async_write(s, asio::buffer(req), asio::as_tuple(asio::use_awaitable));
        buf.clear();
        // Without a completion condition this reads until the server closes the connection, so an
        // end-of-file error is the normal outcome. That is why rec is ignored and the reply text
        // decides; a server that kept the connection open would stall the client here.
        auto [rec, rn] = co_await asio::async_read(s, asio::dynamic_buffer(buf),
                                                   asio::as_tuple(asio::use_awaitable));
        (void)wn;
        (void)rn;
        (void)rec;
        if (wec || buf.find(replyText) == std::string::npos) {
            ++failures;
            continue;
        }
        local.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    // Timings stay in a local vector until the client is done, so the lock is taken once per
    // client and never inside a timed exchange.
    std::lock_guard lock(stats.mu);
    stats.micros.insert(stats.micros.end(), local.begin(), local.end());
    stats.failures += failures;
}

struct Figures {
    double perSecond = 0;
    double p50 = 0;
    double p99 = 0;
    long failures = 0;
};

// Samples of one server, gathered over several slices.
struct Sample {
    // The mutex inside makes a Sample neither copyable nor movable, so compare() creates its
    // vector at full size and never grows it.
    Stats stats;
    double elapsed = 0;

    Figures figures() {
        Figures f;
        f.failures = stats.failures;
        auto& v = stats.micros;
        if (v.empty() || elapsed <= 0)
            return f;
        // Sorts the stored timings in place; call it once all slices have been joined, since it
        // takes no lock. Failures are reported even when no exchange succeeded, with the other
        // figures left at 0.
        std::sort(v.begin(), v.end());
        f.perSecond = static_cast<double>(v.size()) / elapsed;
        f.p50 = v[v.size() / 2];
        f.p99 = v[std::min(v.size() - 1, v.size() * 99 / 100)];
        return f;
    }
};

void loadSlice(Sample& into, int port, Proto proto, int concurrency, double seconds) {
    asio::io_context ioc;
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port));
    auto start = Clock::now();
    auto until =
        start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    // Clients are queued before any thread calls run(), so run() finds work at once and returns
    // only when the last client has ended.
    for (int i = 0; i < concurrency; ++i)
        asio::co_spawn(ioc, client(ep, proto, until, into.stats), asio::detached);
    // A single client gets one thread, 256 clients share four.
    int threads = std::min(concurrency, 4);
    std::vector<std::thread> pool;
    for (int i = 0; i < threads; ++i)
        pool.emplace_back([&] { ioc.run(); });
    for (auto& t : pool)
        t.join();
    // Real elapsed time is added rather than the nominal slice, because the last exchanges overrun
    // the deadline and their results are counted too.
    into.elapsed += std::chrono::duration<double>(Clock::now() - start).count();
}

// The servers take turns in short slices, so that other load on the machine falls on all
// of them alike.
std::vector<Figures> compare(const std::vector<int>& ports, Proto proto, int concurrency,
                             double seconds) {
    constexpr double slice = 0.25;
    // Two seconds make eight rounds of 0.25 s for each server, so three servers take about six
    // seconds. Anything shorter than a slice still gets one round.
    int rounds = std::max(1, static_cast<int>(seconds / slice));
    std::vector<Sample> samples(ports.size());
    for (int r = 0; r < rounds; ++r) {
        for (std::size_t k = 0; k < ports.size(); ++k) {
            // The starting server moves on by one each round: with three ports, round 0 runs 0, 1,
            // 2 and round 1 runs 1, 2, 0.
            std::size_t i = (k + static_cast<std::size_t>(r)) % ports.size();
            // A server with port 0 keeps its place with an empty Sample, so the results still line
            // up with the ports.
            if (ports[i] != 0)
                loadSlice(samples[i], ports[i], proto, concurrency, slice);
        }
    }
    std::vector<Figures> out;
    for (auto& s : samples)
        out.push_back(s.figures());
    return out;
}

Figures load(int port, Proto proto, int concurrency, double seconds) {
    return compare({port}, proto, concurrency, seconds)[0];
}

// ---- the bare one-shot server -------------------------------------------------------

struct Bare {
    explicit Bare(int threads)
        : acceptor(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
        acceptor.listen(asio::socket_base::max_listen_connections);
        // The first accept is queued before the threads start; otherwise run() would have nothing
        // to do and return.
        accept();
        for (int i = 0; i < threads; ++i)
            pool.emplace_back([this] { ioc.run(); });
    }
    ~Bare() {
        // An accept is always pending, so run() would not return by itself. The threads are joined
        // before the members they use are destroyed.
        ioc.stop();
        for (auto& t : pool)
            t.join();
    }
    int port() const { return acceptor.local_endpoint().port(); }

    void accept() {
        // Each accepted socket gets a strand of its own as executor, and serve() is spawned on it,
        // so the steps of one connection never run at the same time on two threads.
        acceptor.async_accept(asio::make_strand(ioc), [this](error_code ec, tcp::socket s) {
            if (!ec) {
                s.set_option(tcp::no_delay(true), ec);
                asio::co_spawn(s.get_executor(), serve(std::move(s)), asio::detached);
            }
            accept();
        });
    }

    static asio::awaitable<void> serve(tcp::socket s) {
        std::string buf;
        // For the line protocol this is the whole command. For a WebSocket client it only
        // guarantees the request line, though buf may already hold the headers and the frame as
        // well.
        auto [ec, n] = co_await asio::async_read_until(s, asio::dynamic_buffer(buf), "\n",
                                                       asio::as_tuple(asio::use_awaitable));
        if (ec)
            co_return;
        std::string reply;
        if (buf.starts_with("GET")) {
            // Handshake, then one small masked frame.
            auto [hec, hn] = co_await asio::async_read_until(
                s, asio::dynamic_buffer(buf), "\r\n\r\n", asio::as_tuple(asio::use_awaitable));
            if (hec)
                co_return;
            // The request's key is not parsed; this is the fixed key that wsRequest sends.
            std::string answer = zolt::answer101("dGhlIHNhbXBsZSBub25jZQ==");
            co_await asio::async_write(s, asio::buffer(answer),
                                       asio::as_tuple(asio::use_awaitable));
            // Drops the headers up to and including the blank line and keeps any frame bytes that
            // arrived with them.
            buf.erase(0, hn);
            // Waits for the two header bytes, the four mask bytes and the payload, whose length is
            // the low seven bits of the second byte: 6 + 7 = 13 bytes for "macro:1". The size test
            // comes first so that buf[1] exists when it is read. The payload itself is not
            // decoded.
            while (buf.size() < 6 ||
                   buf.size() < 6u + (static_cast<unsigned char>(buf[1]) & 0x7Fu)) {
                char tmp[512];
                auto [rec, rn] = co_await s.async_read_some(asio::buffer(tmp),
                                                            asio::as_tuple(asio::use_awaitable));
                if (rec)
                    co_return;
                buf.append(tmp, rn);
            }
            reply =
                std::string(*zolt::serverFrameHeader(1, replyText.size())) + std::string(replyText);
        } else {
            reply = std::string(replyText) + "\n";
        }
        co_await asio::async_write(s, asio::buffer(reply), asio::as_tuple(asio::use_awaitable));
        // The client reads until the connection ends, so this close is what completes its
        // exchange.
        s.close(ec);
    }

    // Declared before the acceptor because the acceptor is constructed from it and must be
    // destroyed first.
    asio::io_context ioc;
    tcp::acceptor acceptor;
    std::vector<std::thread> pool;
};

// ---- the Node.js peer ---------------------------------------------------------------

struct NodePeer {
    // Leaves port at 0 when the ws package is not installed, the pipe fails or the child ends
    // without printing. Otherwise it blocks until the child writes its port number.
    explicit NodePeer(Proto proto) {
        std::string dir = std::string(ZOLT_SOURCE_DIR) + "/bench/node";
        if (access((dir + "/node_modules/ws").c_str(), F_OK) != 0)
            return;
        int out[2];
        if (pipe(out) != 0)
            return;
        pid = fork();
        if (pid == 0) {
            dup2(out[1], 1);
            close(out[0]);
            close(out[1]);
            execlp("node", "node", (dir + "/server.js").c_str(),
                   proto == Proto::line ? "line" : "ws", static_cast<char*>(nullptr));
            _exit(127);
        }
        // The parent must give up its write end, or the read below would never see end of file if
        // the child exits without output.
        close(out[1]);
        char buf[32] = {};
        ssize_t n = read(out[0], buf, sizeof buf - 1);
        close(out[0]);
        if (n > 0)
            port = std::atoi(buf);
    }
    ~NodePeer() {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    }
    pid_t pid = -1;
    int port = 0;
};

// ---- ours ---------------------------------------------------------------------------

struct Ours {
    Ours() {
        // The description "Press a" is what makes the reply to "macro:1" match replyText.
        auto loaded = zolt::Load(
            R"({"fileid": {"value": "abc"}, "macro1": {"value": "a", "description": "Press a"}})");
        app_ = *loaded;
        app_->Player = std::make_shared<zolt::loggingPlayer>();
        app_->Dry = true;
        auto ln = zolt::Listener::open(net, "127.0.0.1", 0);
        listener = *ln;
        zolt::ServeOptions o;
        o.local = std::make_shared<zolt::LocalNetwork>([] { return zolt::LocalSnapshot{}; });
        // The handler holds its own shared pointer, so the App lives as long as the handler does.
        auto app = app_;
        zolt::serveListener(
            listener, [app](std::string_view c) { return app->Dispatch(c); }, {}, o);
    }
    ~Ours() { listener.close(); }
    int port() const { return listener.port(); }

    // Declared first, so it is destroyed after the listener that was opened on it.
    zolt::NetContext net;
    std::shared_ptr<zolt::App> app_;
    zolt::Listener listener;
};

void print(const char* name, double ours, double base) {
    std::printf("%s: ours %.0f, baseline %.0f, ratio %.2f\n", name, ours, base,
                base > 0 ? ours / base : 0.0);
    std::fflush(stdout);
}

void raiseLimits(rlim_t want) {
    rlimit lim{};
    getrlimit(RLIMIT_NOFILE, &lim);
    if (lim.rlim_max < want)
        lim.rlim_max = want;  // as root; otherwise the soft limit below
    lim.rlim_cur = lim.rlim_max;
    // Raising the hard limit needs privilege. If that is refused, the limits are read again and
    // the soft limit goes up to the existing hard one, which may be less than was asked for.
    if (setrlimit(RLIMIT_NOFILE, &lim) != 0) {
        getrlimit(RLIMIT_NOFILE, &lim);
        lim.rlim_cur = lim.rlim_max;
        setrlimit(RLIMIT_NOFILE, &lim);
    }
}

// The idle clients live in a process of their own: both ends in one process would need more
// descriptors than the hard limit may allow. Prints one line when all are open, then holds
// them until its standard input closes.
int holdIdle(int port, int count) {
    raiseLimits(static_cast<rlim_t>(count) + 1024);
    asio::io_context io;
    std::vector<std::unique_ptr<tcp::socket>> idle;
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port));
    for (int i = 0; i < count; ++i) {
        auto s = std::make_unique<tcp::socket>(io);
        error_code ec;
        s->connect(ep, ec);
        // Stops at the first failed connect; the number printed below then shows how many were
        // really opened.
        if (ec)
            break;
        idle.push_back(std::move(s));
    }
    std::printf("%zu\n", idle.size());
    // Standard output is a pipe here and so fully buffered; without the flush the parent would
    // wait for the count while this process waits for its input to close.
    std::fflush(stdout);
    char b;
    while (read(0, &b, 1) > 0) {
    }
    return 0;
}

struct IdleHolder {
    IdleHolder(int port, int count) {
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0)
            return;
        pid = fork();
        if (pid == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            // If the child kept the write end of its own input pipe, it would never see end of
            // file and holdIdle() would not return.
            close(in[1]);
            close(out[0]);
            // Runs this same program afresh; these arguments make argc 4, which sends main
            // straight to holdIdle().
            execl("/proc/self/exe", "bench_listen", "--idle", std::to_string(port).c_str(),
                  std::to_string(count).c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        stdinFd = in[1];
        char buf[32] = {};
        ssize_t n = read(out[0], buf, sizeof buf - 1);
        close(out[0]);
        if (n > 0)
            opened = std::atoi(buf);
    }
    ~IdleHolder() {
        // Closing the pipe is the signal for the child to leave, so it must come before the wait,
        // which would otherwise block for good.
        if (stdinFd >= 0)
            close(stdinFd);
        if (pid > 0)
            waitpid(pid, nullptr, 0);
    }
    pid_t pid = -1;
    int stdinFd = -1;
    int opened = 0;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::string(argv[1]) == "--idle")
        return holdIdle(std::atoi(argv[2]), std::atoi(argv[3]));
    double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
    std::string only = argc > 2 ? argv[2] : "";
    signal(SIGPIPE, SIG_IGN);
    raiseLimits(2 * 10000 + 4096);
    // The agent's log lines are formatted as always, then dropped.
    zolt::setLogOutput([](std::string_view) {});

    Ours ours;
    // hardware_concurrency() may return 0 when the count is unknown; the clamp then gives 2.
    int threads = std::clamp(static_cast<int>(std::thread::hardware_concurrency()), 2, 4);
    Bare bare(threads);
    std::printf("# %d network threads each, %.1f s per point, one connection per command\n",
                threads, seconds);

    for (Proto proto : {Proto::line, Proto::ws}) {
        const char* pname = proto == Proto::line ? "line" : "websocket";
        if (!only.empty() && only != pname)
            continue;
        NodePeer node(proto);
        if (node.port == 0)
            std::printf("# node peer unavailable (npm ci --prefix bench/node)\n");
        // The figures are discarded.
        load(ours.port(), proto, 4, 0.3);  // warm-up
        for (int c : {1, 16, 256}) {
            auto figs = compare({ours.port(), bare.port(), node.port}, proto, c, seconds);
            Figures o = figs[0], b = figs[1], n = figs[2];
            char name[128];
            std::snprintf(name, sizeof name, "%s c=%d commands/s vs bare", pname, c);
            print(name, o.perSecond, b.perSecond);
            if (node.port) {
                std::snprintf(name, sizeof name, "%s c=%d commands/s vs node", pname, c);
                print(name, o.perSecond, n.perSecond);
            }
            std::snprintf(name, sizeof name, "%s c=%d p50 us vs bare", pname, c);
            print(name, o.p50, b.p50);
            std::snprintf(name, sizeof name, "%s c=%d p99 us vs bare", pname, c);
            print(name, o.p99, b.p99);
            if (node.port) {
                std::snprintf(name, sizeof name, "%s c=%d p99 us vs node", pname, c);
                print(name, o.p99, n.p99);
            }
            if (o.failures || b.failures || n.failures)
                std::printf("# failures: ours %ld, bare %ld, node %ld\n", o.failures, b.failures,
                            n.failures);
        }
    }

    // Asking for one protocol ends the run here, while "idle" skipped both protocols above.
    if (!only.empty() && only != "idle")
        return 0;
    // Real commands beside 10,000 idle connections (well within their 15 s limit).
    Figures unloaded = load(ours.port(), Proto::line, 16, seconds);
    auto t0 = Clock::now();
    // The constructor returns only after the child has reported its count, so the time around it
    // covers opening all the connections.
    IdleHolder idle(ours.port(), 10000);
    double opened = std::chrono::duration<double>(Clock::now() - t0).count();
    // Ends the load about a second before the first idle connections reach their limit: if opening
    // took 1.5 s, at most 12.5 s remain. The holder stays alive until main returns, and is then
    // destroyed before the servers.
    Figures loaded = load(ours.port(), Proto::line, 16, std::min(seconds, 15.0 - opened - 1));
    std::printf("# %d idle connections opened in %.2f s\n", idle.opened, opened);
    print("line c=16 p99 us, 10k idle vs none", loaded.p99, unloaded.p99);
    print("line c=16 commands/s, 10k idle vs none", loaded.perSecond, unloaded.perSecond);
    return 0;
}
