// The load generator of the command benchmark: blocking sockets, one thread per client, one
// TCP connection per command as tablets send them. Over the line protocol a command is
// "macro:1\n" and the answer one line; over WebSocket the client sends the opening handshake,
// waits for the 101, sends one masked text frame and reads the answer frame. Each exchange is
// timed from socket() to the last byte of the answer; then the client reads on until the
// server closes, so the server side ends the connection first, as with a tablet.
//
// Several servers take turns in short slices, so that other load on the machine falls on all
// of them alike. Every server gets at most SECONDS of load and at most COUNT commands.
//
//   cmdload line|ws CLIENTS SECONDS COUNT PORT...
//
// prints one line per port:
//   PORT commands N seconds S per_second X p50_us Y p99_us Z failures F

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view replyText = "OK macro:1 Press a";
constexpr double sliceSeconds = 0.25;

const std::string lineRequest = "macro:1\n";
// CMDLOAD_COOKIE="name=value" sends that Cookie header with every handshake, as a paired
// tablet's browser does.
const std::string handshake = [] {
    std::string h =
        "GET /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";
    if (const char* c = std::getenv("CMDLOAD_COOKIE"); c && *c) {
        h += "Cookie: ";
        h += c;
        h += "\r\n";
    }
    h += "\r\n";
    return h;
}();
constexpr std::string_view acceptHeader = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";

std::string maskedText(std::string_view payload) {
    std::string f;
    f += static_cast<char>(0x81);
    f += static_cast<char>(0x80 | payload.size());  // under 126 bytes
    const unsigned char key[4] = {0x37, 0xfa, 0x21, 0x3d};
    f.append(reinterpret_cast<const char*>(key), 4);
    for (std::size_t i = 0; i < payload.size(); ++i)
        f += static_cast<char>(payload[i] ^ key[i & 3]);
    return f;
}
const std::string frame = maskedText("macro:1");

bool sendAll(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

bool readMore(int fd, std::string& buf) {
    char chunk[4096];
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0)
        return false;
    buf.append(chunk, static_cast<std::size_t>(n));
    return true;
}

// One command on a new connection; true when the expected answer came.
bool exchange(const sockaddr_in& addr, bool ws, std::string& buf) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    timeval limit{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
    buf.clear();
    if (ok && !ws) {
        ok = sendAll(fd, lineRequest);
        while (ok && buf.find('\n') == std::string::npos)
            ok = readMore(fd, buf);
        ok = ok && buf.starts_with(replyText);
    } else if (ok) {
        ok = sendAll(fd, handshake);
        std::size_t end = std::string::npos;
        while (ok && (end = buf.find("\r\n\r\n")) == std::string::npos)
            ok = readMore(fd, buf);
        ok = ok && buf.starts_with("HTTP/1.1 101") && buf.find(acceptHeader) != std::string::npos;
        if (ok) {
            buf.erase(0, end + 4);
            ok = sendAll(fd, frame);
        }
        while (ok &&
               (buf.size() < 2 || buf.size() < 2u + (static_cast<unsigned char>(buf[1]) & 0x7Fu)))
            ok = readMore(fd, buf);
        ok = ok && static_cast<unsigned char>(buf[0]) == 0x81 &&
             std::string_view(buf).substr(2).starts_with(replyText);
    }
    // Every sample ends here; the close by the server is not part of it.
    if (ok) {
        char rest[256];
        while (::recv(fd, rest, sizeof rest, 0) > 0) {
        }
    }
    ::close(fd);
    return ok;
}

struct Server {
    sockaddr_in addr{};
    std::vector<double> micros;
    long failures = 0;
    long issued = 0;
    double seconds = 0;
};

// One slice of load on one server: CLIENTS threads until the slice ends or the server's
// command budget is spent.
void slice(Server& s, bool ws, int clients, double seconds, long budget) {
    std::atomic<long> tickets{0};
    std::mutex mu;
    auto start = Clock::now();
    auto until =
        start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    std::vector<std::thread> threads;
    for (int i = 0; i < clients; ++i) {
        threads.emplace_back([&] {
            std::vector<double> local;
            local.reserve(1 << 14);
            long failed = 0;
            std::string buf;
            while (Clock::now() < until && tickets.fetch_add(1) < budget) {
                auto t0 = Clock::now();
                bool ok = exchange(s.addr, ws, buf);
                auto t1 = Clock::now();
                if (ok)
                    local.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
                else
                    ++failed;
            }
            std::lock_guard lock(mu);
            s.micros.insert(s.micros.end(), local.begin(), local.end());
            s.failures += failed;
        });
    }
    for (auto& t : threads)
        t.join();
    s.seconds += std::chrono::duration<double>(Clock::now() - start).count();
    s.issued += std::min(tickets.load(), budget);
}

double rank(const std::vector<double>& sorted, double q) {
    if (sorted.empty())
        return 0;
    auto r = static_cast<std::size_t>(std::ceil(q * static_cast<double>(sorted.size())));
    return sorted[std::clamp<std::size_t>(r, 1, sorted.size()) - 1];
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 6) {
        std::fprintf(stderr, "usage: cmdload line|ws CLIENTS SECONDS COUNT PORT...\n");
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    bool ws = std::string_view(argv[1]) == "ws";
    int clients = std::max(1, std::atoi(argv[2]));
    double seconds = std::atof(argv[3]);
    long count = std::atol(argv[4]);
    std::vector<Server> servers(static_cast<std::size_t>(argc - 5));
    for (std::size_t i = 0; i < servers.size(); ++i) {
        servers[i].addr.sin_family = AF_INET;
        servers[i].addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        servers[i].addr.sin_port = htons(static_cast<std::uint16_t>(std::atoi(argv[5 + i])));
    }
    int rounds = std::max(1, static_cast<int>(std::lround(seconds / sliceSeconds)));
    double each = seconds / rounds;
    for (int r = 0; r < rounds; ++r) {
        for (std::size_t k = 0; k < servers.size(); ++k) {
            Server& s = servers[(k + static_cast<std::size_t>(r)) % servers.size()];
            if (s.issued < count)
                slice(s, ws, clients, each, count - s.issued);
        }
    }
    for (std::size_t i = 0; i < servers.size(); ++i) {
        Server& s = servers[i];
        std::sort(s.micros.begin(), s.micros.end());
        double perSecond = s.seconds > 0 ? static_cast<double>(s.micros.size()) / s.seconds : 0;
        std::printf(
            "%s commands %zu seconds %.3f per_second %.0f p50_us %.1f p99_us %.1f "
            "failures %ld\n",
            argv[5 + i], s.micros.size(), s.seconds, perSecond, rank(s.micros, 0.50),
            rank(s.micros, 0.99), s.failures);
    }
    return 0;
}
