// The reference service under the floods a client without (or with a few) accounts can send,
// each beside the same service idle, in one run: the p99 of GET /qzapis/health, a probe every
// 10 ms for three seconds, each on a new connection (so that a refused connection shows),
// while
//  - 600 connections stay idle (renewed as soon as the service closes one), over HTTPS;
//  - 300 connections hold 1 MiB of a 4 MiB upload part each, renewed likewise;
//  - 16 uploads at once send zips of 150,000 empty entries;
//  - 200 clients sign in at once with wrong passwords, a guess every 100 ms each.
// Also the service's resident memory while the bodies are held, beside idle. Loopback only.

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/json/serialize.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "listen/server.h"
#include "service/codec.h"
#include "zip_builder.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

int freePort() {
    zolt::NetContext net(1);
    auto ln = zolt::Listener::open(net, "127.0.0.1", 0);
    int port = ln ? ln->port() : 0;
    if (ln)
        ln->close();
    return port;
}

pid_t spawn(std::vector<std::string> args, const std::string& log) {
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        int null = ::open("/dev/null", O_RDWR);
        int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::dup2(out >= 0 ? out : null, 2);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    return pid;
}

void stop(pid_t pid) {
    if (pid <= 0)
        return;
    ::kill(pid, SIGTERM);
    int st;
    ::waitpid(pid, &st, 0);
}

std::size_t collect(char* p, std::size_t s, std::size_t n, void* ud) {
    static_cast<std::string*>(ud)->append(p, s * n);
    return s * n;
}

// One request; a new connection each time unless `reuse`.
long request(CURL* c, const std::string& url, const std::string* post, const std::string& ca,
             bool reuse, std::string* body = nullptr) {
    std::string sink;
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT, 30L);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, body ? body : &sink);
    curl_easy_setopt(c, CURLOPT_FRESH_CONNECT, reuse ? 0L : 1L);
    curl_easy_setopt(c, CURLOPT_FORBID_REUSE, reuse ? 0L : 1L);
    if (!ca.empty())
        curl_easy_setopt(c, CURLOPT_CAINFO, ca.c_str());
    curl_slist* json = nullptr;
    if (post) {
        json = curl_slist_append(nullptr, "Content-Type: application/json");
        curl_easy_setopt(c, CURLOPT_POST, 1L);
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, post->data());
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(post->size()));
        curl_easy_setopt(c, CURLOPT_HTTPHEADER, json);
    } else {
        curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
        curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
    }
    long status = 0;
    if (curl_easy_perform(c) == CURLE_OK)
        curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(json);
    return status;
}

struct Probes {
    std::vector<double> ms;
    int failed = 0;
};

// `n` health checks, one every 10 ms (so that a flood's slower steps fall among them), each
// on a new connection; a failed one counts as its whole time.
Probes probe(const std::string& base, const std::string& ca, int n) {
    Probes out;
    CURL* c = curl_easy_init();
    for (int i = 0; i < n; ++i) {
        auto t = Clock::now();
        if (request(c, base + "/health", nullptr, ca, false) != 200)
            ++out.failed;
        out.ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t).count());
        if (n > 1)
            std::this_thread::sleep_until(t + 10ms);
    }
    curl_easy_cleanup(c);
    return out;
}

double p99(std::vector<double> v) {
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(v.size() * 0.99))];
}

void row(const std::string& name, double ours, double base) {
    std::printf("%s: ours %.2f, baseline %.2f, ratio %.2f\n", name.c_str(), ours, base,
                base > 0 ? ours / base : 0.0);
    std::fflush(stdout);
}

double rssMiB(pid_t pid) {
    std::ifstream in(fmt::format("/proc/{}/status", pid));
    for (std::string line; std::getline(in, line);)
        if (line.starts_with("VmRSS:"))
            return std::atof(line.c_str() + 6) / 1024;
    return 0;
}

int connectTo(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval tv{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

void sendAll(int fd, std::string_view d) {
    while (!d.empty()) {
        ssize_t n = ::send(fd, d.data(), d.size(), MSG_NOSIGNAL);
        if (n <= 0)
            return;
        d.remove_prefix(static_cast<std::size_t>(n));
    }
}

// `count` connections kept open, each opened with `first` sent: one the service closed (or
// answered) is opened again at once, until `stop`.
void holdConnections(int port, int count, const std::string& first, std::atomic<bool>& stop) {
    std::vector<int> fds(count, -1);
    while (!stop) {
        for (int& fd : fds) {
            if (stop)
                break;
            if (fd >= 0) {
                pollfd p{fd, POLLIN, 0};
                if (::poll(&p, 1, 0) <= 0)
                    continue;
                ::close(fd);  // answered or closed: gone
            }
            fd = connectTo(port);
            if (fd >= 0 && !first.empty())
                sendAll(fd, first);
        }
        std::this_thread::sleep_for(10ms);
    }
    for (int fd : fds)
        if (fd >= 0)
            ::close(fd);
}

// The p99 of health during `flood` (run on its own threads until the probes are done) beside
// the idle figure.
void measure(const std::string& name, const std::string& base, const std::string& ca,
             const Probes& idle, int n, const std::function<void(std::atomic<bool>&)>& flood,
             pid_t service = 0, double* rssDuring = nullptr) {
    std::atomic<bool> done{false};
    std::thread t([&] { flood(done); });
    std::this_thread::sleep_for(500ms);  // the flood is under way
    Probes loaded = probe(base, ca, n);
    if (rssDuring)
        *rssDuring = rssMiB(service);
    done = true;
    t.join();
    std::printf("%s: %d of %d health checks failed\n", name.c_str(), loaded.failed, n);
    row(fmt::format("service health p99 ms {} (lower is better)", name), p99(loaded.ms),
        p99(idle.ms));
}

std::string manyEntryZip(int entries) {
    std::vector<zolt::testing::ZipEntry> e;
    e.push_back(zolt::testing::file("deck/index.html", "<html></html>"));
    for (int i = 0; i < entries; ++i) {
        zolt::testing::ZipEntry f = zolt::testing::file(fmt::format("deck/e/{}", i), "");
        f.store = true;
        e.push_back(std::move(f));
    }
    char tmpl[] = "/tmp/zolt-bench-zip-XXXXXX";
    ::mkdtemp(tmpl);
    std::string path = std::string(tmpl) + "/p.zip";
    zolt::testing::writeZip(path, e);
    std::ifstream in(path, std::ios::binary);
    std::string bytes{std::istreambuf_iterator<char>(in), {}};
    fs::remove_all(tmpl);
    return bytes;
}

}  // namespace

int main() {
    const int n =
        std::getenv("ZOLT_BENCH_PROBES") ? std::atoi(std::getenv("ZOLT_BENCH_PROBES")) : 300;
    curl_global_init(CURL_GLOBAL_ALL);
    char tmpl[] = "/tmp/zolt-bench-floods-XXXXXX";
    if (!::mkdtemp(tmpl))
        return 1;
    const std::string tmp = tmpl;
    const std::string binary = std::getenv("ZOLT_BENCH_SERVICE_BINARY")
                                   ? std::getenv("ZOLT_BENCH_SERVICE_BINARY")
                                   : ZOLT_SERVICE_BINARY;
    const int tlsPort = freePort(), port = freePort();
    const std::string tlsBase = fmt::format("https://127.0.0.1:{}/qzapis", tlsPort);
    const std::string base = fmt::format("http://127.0.0.1:{}/qzapis", port);
    pid_t tlsSvc = spawn({binary, "--data", tmp + "/tls", "--listen",
                          fmt::format("127.0.0.1:{}", tlsPort), "--registrations-per-hour", "0"},
                         tmp + "/tls.log");
    pid_t svc =
        spawn({binary, "--data", tmp + "/plain", "--listen", fmt::format("127.0.0.1:{}", port),
               "--plain-http", "--registrations-per-hour", "0"},
              tmp + "/plain.log");
    const std::string ca = tmp + "/tls/service.crt";
    int status = 0;
    auto finish = [&] {
        stop(svc);
        stop(tlsSvc);
        std::error_code ec;
        fs::remove_all(tmp, ec);
        return status;
    };
    auto up = [&](const std::string& b, const std::string& c) {
        for (int i = 0; i < 400; ++i) {
            if (probe(b, c, 1).failed == 0)
                return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    };
    if (!up(base, "") || !up(tlsBase, ca)) {
        std::fputs("bench_service_floods: the service did not start\n", stderr);
        status = 1;
        return finish();
    }

    // Idle connections, over HTTPS (the handshake gate).
    {
        Probes idle = probe(tlsBase, ca, n);
        measure("over HTTPS during 600 idle connections", tlsBase, ca, idle, n,
                [&](std::atomic<bool>& stop) { holdConnections(tlsPort, 600, "", stop); });
    }

    Probes idle = probe(base, "", n);
    // Bodies held almost whole.
    {
        double rssIdle = rssMiB(svc), rssHeld = 0;
        const std::string held =
            "POST /qzapis/panels/upload/part HTTP/1.1\r\nHost: x\r\n"
            "Content-Length: 4194304\r\n\r\n" +
            std::string(1 << 20, ' ');
        measure(
            "during 300 held 4 MiB bodies", base, "", idle, n,
            [&](std::atomic<bool>& stop) { holdConnections(port, 300, held, stop); }, svc,
            &rssHeld);
        row("service resident MiB during 300 held 4 MiB bodies (lower is better)", rssHeld,
            rssIdle);
    }

    // Zips of 150,000 empty entries, 4 accounts with 4 uploads each at once.
    {
        const std::string zip = manyEntryZip(150000);
        const std::size_t part = 700 * 1000;
        const std::size_t parts = (zip.size() + part - 1) / part;
        CURL* c = curl_easy_init();
        for (int a = 0; a < 4; ++a) {
            std::string body =
                fmt::format(R"({{"username":"zipper{}","password":"password1"}})", a);
            if (request(c, base + "/auth/register", &body, "", true) != 200)
                status = 1;
        }
        curl_easy_cleanup(c);
        std::atomic<int> refused{0};
        measure("during 16 uploads of 150,000-entry zips", base, "", idle, n,
                [&](std::atomic<bool>& stop) {
                    std::vector<std::thread> ts;
                    for (int k = 0; k < 16; ++k)
                        ts.emplace_back([&, k] {
                            CURL* h = curl_easy_init();
                            while (!stop) {
                                std::string id;
                                for (std::size_t i = 0; i < parts && !stop; ++i) {
                                    std::string text = boost::json::serialize(boost::json::object{
                                        {"username", fmt::format("zipper{}", k % 4)},
                                        {"password", "password1"},
                                        {"filename", "many.zip"},
                                        {"upload_id", id},
                                        {"part", i},
                                        {"parts", parts},
                                        {"data",
                                         zolt::service::base64Encode(zip.substr(i * part, part))}});
                                    std::string reply;
                                    long st = request(h, base + "/panels/upload/part", &text, "",
                                                      true, &reply);
                                    if (st != 200) {
                                        if (st == 422)
                                            ++refused;
                                        break;
                                    }
                                    if (i == 0) {
                                        auto at = reply.find("\"upload_id\":\"");
                                        id = at == std::string::npos ? ""
                                                                     : reply.substr(at + 13, 32);
                                    }
                                }
                            }
                            curl_easy_cleanup(h);
                        });
                    for (auto& t : ts)
                        t.join();
                });
        std::printf("many-entry zips: %zu bytes in %zu parts each, %d refused\n", zip.size(), parts,
                    refused.load());
    }

    // 200 clients signing in at once with wrong passwords.
    {
        std::atomic<int> checked{0}, throttled{0}, other{0};
        measure("during 200 sign-ins at once", base, "", idle, n, [&](std::atomic<bool>& stop) {
            std::vector<std::thread> ts;
            for (int k = 0; k < 200; ++k)
                ts.emplace_back([&, k] {
                    CURL* h = curl_easy_init();
                    std::string body =
                        fmt::format(R"({{"username":"zipper{}","password":"wrong-{}"}})", k % 4, k);
                    // Each client a guess every 100 ms: 2,000 a second in all, without
                    // the bench's own 200 threads taking every core of the machine.
                    while (!stop) {
                        auto next = Clock::now() + 100ms;
                        long st = request(h, base + "/auth/login", &body, "", true);
                        ++(st == 401 ? checked : st == 429 ? throttled : other);
                        std::this_thread::sleep_until(next);
                    }
                    curl_easy_cleanup(h);
                });
            for (auto& t : ts)
                t.join();
        });
        std::printf("sign-ins: %d checked, %d held back by the throttle, %d other\n",
                    checked.load(), throttled.load(), other.load());
    }
    return finish();
}
