// What a WebSocket handshake costs when it carries as many distinct header names as fit the
// 64 KiB handshake budget, beside a normal browser handshake in the same run:
//   parse     the handshake reader alone, over an in-memory stream (CPU per handshake)
//   exchange  handshake, command frame and reply through the command server on loopback,
//             one connection at a time (wall time per exchange)
// A linear header scan keeps "ours" within a small factor of the baseline; a scan that
// compares every header with every earlier one makes it dozens of times slower.
//
//   bench_handshake [ROUNDS [parse|exchange]]   rounds of the normal handshake (default 200),
//                                               one part only

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <boost/asio/io_context.hpp>

#include "core/log.h"
#include "listen/conn_impl.h"
#include "listen/memory_stream.h"
#include "listen/server.h"

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

const std::string key = "dGhlIHNhbXBsZSBub25jZQ==";

std::string maskedText(std::string_view payload) {
    std::string f = "\x81";
    f += static_cast<char>(0x80 | payload.size());
    const char mask[4] = {0x11, 0x22, 0x33, 0x44};
    f.append(mask, 4);
    for (std::size_t i = 0; i < payload.size(); ++i)
        f += static_cast<char>(payload[i] ^ mask[i & 3]);
    return f;
}

std::string request(int extraNames) {
    std::string r =
        "GET /echo HTTP/1.1\r\nHost: 192.168.1.20:8010\r\nUpgrade: websocket\r\n"
        "Connection: Upgrade\r\nSec-WebSocket-Key: " +
        key + "\r\nSec-WebSocket-Version: 13\r\nOrigin: http://192.168.1.20:8080\r\n";
    // Three-letter names in base 36 ("a00:x"): 8,000 of them take 56,000 bytes.
    const char* digits = "0123456789abcdefghijklmnopqrstuvwxyz";
    for (int i = 0; i < extraNames; ++i) {
        r += 'a' + static_cast<char>(i / (36 * 36) % 26);
        r += digits[i / 36 % 36];
        r += digits[i % 36];
        r += ":x\r\n";
    }
    r += "\r\n";
    return r;
}

zolt::LocalSnapshot snapshot() {
    zolt::LocalSnapshot s;
    s.subnets.push_back(
        {*zolt::IPAddr::parse("192.168.1.20"), *zolt::IPAddr::parse("255.255.255.0")});
    return s;
}

// Microseconds of CPU per handshake read over an in-memory stream.
double parseMicros(const std::string& input, int rounds) {
    zolt::LocalNetwork local(snapshot, std::chrono::hours(1));
    timespec t0{}, t1{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t0);
    for (int i = 0; i < rounds; ++i) {
        asio::io_context ioc;
        zolt::conn::MemoryStream s(ioc.get_executor(), input, 4096);
        bool expired = false;
        auto run = [&]() -> asio::awaitable<void> {
            zolt::conn::BufferedConn<zolt::conn::MemoryStream> io(s, expired);
            auto cmd = co_await zolt::conn::readWebSocketCommand(io, {}, local);
            if (!cmd || *cmd != "macro:1") {
                std::fprintf(stderr, "handshake failed: %s\n",
                             cmd ? cmd->c_str() : cmd.error().message.c_str());
                std::exit(1);
            }
        };
        asio::co_spawn(ioc, run(), asio::detached);
        ioc.run();
    }
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t1);
    double ns = (t1.tv_sec - t0.tv_sec) * 1e9 + static_cast<double>(t1.tv_nsec - t0.tv_nsec);
    return ns / 1000.0 / rounds;
}

// Microseconds of wall time per exchange with the command server, one at a time.
double exchangeMicros(int port, const std::string& data, int rounds) {
    auto t0 = Clock::now();
    std::string buf(65536, '\0');
    for (int i = 0; i < rounds; ++i) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            std::perror("connect");
            std::exit(1);
        }
        for (std::string_view d = data; !d.empty();) {
            ssize_t n = ::send(fd, d.data(), d.size(), MSG_NOSIGNAL);
            if (n <= 0)
                break;
            d.remove_prefix(static_cast<std::size_t>(n));
        }
        std::string got;
        for (ssize_t n; (n = ::recv(fd, buf.data(), buf.size(), 0)) > 0;)
            got.append(buf.data(), static_cast<std::size_t>(n));
        ::close(fd);
        if (got.find("OK macro:1") == std::string::npos) {
            std::fprintf(stderr, "no reply: %s\n", got.c_str());
            std::exit(1);
        }
    }
    return std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / rounds;
}

void print(const char* name, double ours, double base) {
    std::printf("%s: ours %.1f, baseline %.1f, ratio %.2f\n", name, ours, base, ours / base);
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = argc > 1 ? std::atoi(argv[1]) : 200;
    std::string part = argc > 2 ? argv[2] : "";
    zolt::setLogOutput([](std::string_view) {});  // the agent's log is not what is measured
    const std::string frame = maskedText("macro:1");
    const std::string normal = request(0) + frame;
    const std::string many = request(8000) + frame;
    std::printf("# normal handshake %zu bytes, 8,000 header names %zu bytes, %d rounds\n",
                normal.size() - frame.size(), many.size() - frame.size(), rounds);

    if (part != "exchange") {
        // Interleaved, so that other load on the machine falls on both alike.
        double pm = 0, pn = 0;
        for (int r = 0; r < 3; ++r) {
            pn += parseMicros(normal, rounds);
            pm += parseMicros(many, rounds / 10 + 1);
        }
        print("handshake parse with 8000 header names us/handshake vs normal", pm / 3, pn / 3);
    }
    if (part == "parse")
        return 0;

    zolt::NetContext net(2);
    auto ln = zolt::Listener::open(net, "127.0.0.1", 0);
    if (!ln) {
        std::fprintf(stderr, "%s\n", ln.error().message.c_str());
        return 1;
    }
    zolt::ServeOptions opts;
    opts.local = std::make_shared<zolt::LocalNetwork>(snapshot);
    opts.peerAllowed = [](const zolt::IPAddr&) { return true; };
    zolt::serveListener(
        *ln, [](std::string_view) -> zolt::Result<std::string> { return "OK macro:1 bench"; }, {},
        opts);
    double em = 0, en = 0;
    for (int r = 0; r < 3; ++r) {
        en += exchangeMicros(ln->port(), normal, rounds);
        em += exchangeMicros(ln->port(), many, rounds / 10 + 1);
    }
    print("handshake exchange with 8000 header names us/exchange vs normal", em / 3, en / 3);
    ln->close();
    return 0;
}
