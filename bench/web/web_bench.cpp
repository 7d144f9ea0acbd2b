// The website server against nginx serving the same folder on 127.0.0.1, in one run: wrk
// for a 4 KB and a 1 MB file with keep-alive, a byte range and a conditional request, and
// new connections per second with "Connection: close". Prints requests per second and the
// 99th percentile latency of both, and their ratio. Needs nginx and wrk
// (scripts/install-deps installs both).
//
// Each row is measured in rounds (ZOLT_BENCH_ROUNDS, 4; ZOLT_BENCH_SECONDS each, 2) that
// alternate which server goes first, so that a load that comes or goes on the machine
// during a row weighs on both alike; requests per second are the mean over the rounds, the
// p99 the median, and the ratio of every round is printed too.

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "listen/server.h"
#include "web/server.h"
#include "web/website.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Serves one temporary folder from an in-process zolt web server and from a forked nginx, then
// puts the same wrk load on both and prints the ratios. main writes the files, starts both
// servers, and for each row first compares one curl answer from each, then takes alternating wrk
// rounds and combines them. Shell tools are reached through this function, which returns what the
// command wrote to stdout, or an empty string if popen fails; exit statuses are dropped, so
// callers judge by the text alone. The files must exist before nginx starts, because its readiness
// check fetches one of them.
std::string run(const std::string& command) {
    std::string out;
    if (FILE* p = ::popen(command.c_str(), "r")) {
        char buf[4096];
        while (std::size_t n = std::fread(buf, 1, sizeof buf, p))
            out.append(buf, n);
        ::pclose(p);
    }
    return out;
}

// Binds port 0 so that the kernel picks an unused port, notes the number and closes the listener
// again, since nginx has to bind that port itself. Returns 0 if the listener could not be opened.
int freePort() {
    zolt::NetContext net(1);
    auto ln = zolt::Listener::open(net, "127.0.0.1", 0);
    int port = ln ? ln->port() : 0;
    if (ln)
        ln->close();
    return port;
}

// True only for a full 200 answer to /small.bin, so the file must already be in the served folder.
// The braces around http_code are doubled because the string goes through fmt::format, which turns
// them into the single ones curl expects.
bool accepts(int port) {
    return run(fmt::format("curl -s -o /dev/null -w '%{{http_code}}' http://127.0.0.1:{}/small.bin",
                           port)) == "200";
}

// Owns the nginx child process: start() forks it and the destructor ends it, also when start()
// forked but then gave up waiting.
struct Nginx {
    pid_t pid = -1;

    // Writes a config under prefix, forks nginx with it and polls until it serves the folder.
    // Config, pid file, logs and temp paths all go under prefix, so removing that folder removes
    // every trace.
    bool start(const std::string& prefix, const std::string& root, int port, int workers) {
        std::string conf = prefix + "/nginx.conf";
        // The stream is a temporary that closes at the end of the statement, so the config is
        // complete on disk before nginx is forked. "daemon off" keeps nginx in the forked process,
        // which makes pid the one to signal and wait for.
        std::ofstream(conf) << fmt::format(
            "worker_processes {0};\n"
            "daemon off;\n"
            "pid {1}/nginx.pid;\n"
            "error_log {1}/error.log;\n"
            "events {{ worker_connections 8192; }}\n"
            "http {{\n"
            "  access_log off;\n"
            "  sendfile on; tcp_nopush on; tcp_nodelay on;\n"
            "  keepalive_requests 100000000; keepalive_timeout 65;\n"
            "  types {{ text/html html; }}\n"
            "  default_type application/octet-stream;\n"
            "  client_body_temp_path {1}/body; proxy_temp_path {1}/proxy; fastcgi_temp_path "
            "{1}/fcgi;\n"
            "  uwsgi_temp_path {1}/uwsgi; scgi_temp_path {1}/scgi;\n"
            "  server {{ listen 127.0.0.1:{2}; root {3}; }}\n"
            "}}\n",
            workers, prefix, port, root);
        std::string e = prefix + "/error.log";
        std::vector<std::string> args = {"/usr/sbin/nginx", "-p", prefix, "-e", e, "-c", conf};
        // These pointers refer into the strings of args, which must stay unchanged until execv.
        // Everything is built before the fork, leaving the child only system calls to make.
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        pid = ::fork();
        if (pid == 0) {
            // nginx goes with the benchmark, however the benchmark ends.
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            int null = ::open("/dev/null", O_RDWR);
            ::dup2(null, 0);
            ::dup2(null, 1);
            ::dup2(null, 2);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        int rc = pid > 0 ? 0 : -1;
        if (rc != 0)
            return false;
        // Up to 100 tries with 50 ms between them, so about 5 s plus the time curl takes. A child
        // that failed to exec shows up here too, as a port that never answers.
        for (int i = 0; i < 100; ++i) {
            if (accepts(port))
                return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }

    ~Nginx() {
        // The guard matters beyond a failed start: kill with -1 would signal every process this
        // user may signal, and with 0 the benchmark's own process group.
        if (pid <= 0)
            return;
        ::kill(pid, SIGTERM);
        int st;
        ::waitpid(pid, &st, 0);
    }
};

// What one wrk run, or several combined, reported. Fields stay 0 if wrk's output lacks the
// matching line, so the ratios in main check for 0 before dividing.
struct WrkResult {
    double rps = 0;
    double p99ms = 0;
    long errors = 0;
};

// Converts a wrk latency to milliseconds: "850.00us" gives 0.85 and "1.20s" gives 1200. The plain
// "s" test must come last, because "us" and "ms" end in "s" as well.
double toMs(const std::string& v) {
    double x = std::atof(v.c_str());
    if (v.ends_with("us"))
        return x / 1000;
    if (v.ends_with("ms"))
        return x;
    if (v.ends_with("s"))
        return x * 1000;
    return x;
}

WrkResult wrk(int port, const std::string& path, const std::vector<std::string>& headers,
              int threads, int connections, int seconds) {
    // --latency makes wrk print the percentile table that the "99%" line below is read from.
    std::string cmd = fmt::format("wrk -t{} -c{} -d{}s --latency", threads, connections, seconds);
    // Single quotes keep a header with spaces as one shell argument, so a header must not contain
    // a single quote itself.
    for (const std::string& h : headers)
        cmd += " -H '" + h + "'";
    cmd += fmt::format(" http://127.0.0.1:{}{} 2>&1", port, path);
    std::string out = run(cmd);
    WrkResult r;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        std::istringstream w(line);
        std::string first;
        w >> first;
        if (first == "Requests/sec:")
            w >> r.rps;
        if (first == "99%") {
            std::string v;
            w >> v;
            r.p99ms = toMs(v);
        }
        if (first == "Non-2xx" || first == "Socket") {
            // "Non-2xx or 3xx responses: N", "Socket errors: connect N, read N, write N, timeout N"
            for (std::string tok; w >> tok;)
                if (!tok.empty() && std::isdigit(static_cast<unsigned char>(tok[0])))
                    r.errors += std::atol(tok.c_str());
        }
    }
    return r;
}

// Rounds of one server: the mean rate, the median p99, all the errors.
WrkResult combine(const std::vector<WrkResult>& rs) {
    WrkResult out;
    std::vector<double> p99s;
    for (const WrkResult& r : rs) {
        // Each rate is divided before it is added, so an empty list leaves 0 without ever dividing
        // by zero.
        out.rps += r.rps / static_cast<double>(rs.size());
        out.errors += r.errors;
        p99s.push_back(r.p99ms);
    }
    std::sort(p99s.begin(), p99s.end());
    std::size_t n = p99s.size();
    // An even count takes the mean of the middle two: p99s of 1, 2, 3 and 10 ms give 2.5, so one
    // disturbed round hardly moves the result.
    if (n > 0)
        out.p99ms = n % 2 ? p99s[n / 2] : (p99s[n / 2 - 1] + p99s[n / 2]) / 2;
    return out;
}

// Status line and body of one request, to check that both servers send the same bytes.
std::string answer(int port, const std::string& path, const std::vector<std::string>& headers) {
    // The body comes first, then a newline and the status, which lets main cut out the status
    // after the last newline. This string does not pass through fmt, hence the single braces.
    std::string cmd = "curl -s -o - -w '\\n%{http_code}'";
    for (const std::string& h : headers)
        cmd += " -H '" + h + "'";
    return run(cmd + fmt::format(" http://127.0.0.1:{}{}", port, path));
}

}  // namespace

int main() {
    if (!fs::exists("/usr/sbin/nginx") || !fs::exists("/usr/bin/wrk") ||
        !fs::exists("/usr/bin/curl")) {
        std::puts(
            "bench_web: skipped, needs nginx, wrk and curl (apt-get install -y nginx wrk curl)");
        // Missing tools count as a skip and not as a failure, so the exit status is 0.
        return 0;
    }
    // One number sets the threads of our server's context, nginx's worker processes and wrk's
    // threads, so both servers get the same setting.
    const int threads =
        std::getenv("ZOLT_BENCH_THREADS") ? std::atoi(std::getenv("ZOLT_BENCH_THREADS")) : 4;
    const int seconds =
        std::getenv("ZOLT_BENCH_SECONDS") ? std::atoi(std::getenv("ZOLT_BENCH_SECONDS")) : 2;
    // At least one round, so that the combined figures have something to work on.
    const int rounds = std::max(
        1, std::getenv("ZOLT_BENCH_ROUNDS") ? std::atoi(std::getenv("ZOLT_BENCH_ROUNDS")) : 4);

    // mkdtemp replaces the X's in place, so this has to be a writable array and not a pointer to a
    // literal.
    char tmpl[] = "/tmp/zolt-bench-web-XXXXXX";
    if (!::mkdtemp(tmpl))
        return 1;
    const std::string tmp = tmpl;
    const std::string root = tmp + "/panel";
    fs::create_directories(root);
    ::chmod(tmp.c_str(), 0755);  // nginx's workers run as an unprivileged user
    auto writeFile = [&](const std::string& name, std::size_t size) {
        std::string data(size, '\0');
        // 7919 % 26 is 15, so the bytes run a, p, e and so on, passing through all 26 letters
        // before repeating. The content is the same in every run.
        for (std::size_t i = 0; i < size; ++i)
            data[i] = static_cast<char>('a' + (i * 7919) % 26);
        std::ofstream(root + "/" + name, std::ios::binary) << data;
    };
    writeFile("small.bin", 4096);
    writeFile("big.bin", 1024 * 1024);
    std::ofstream(root + "/index.html")
        << "<html><head><title>bench</title></head><body></body></html>";
    struct stat st {};
    ::stat((root + "/small.bin").c_str(), &st);
    // Taken from the file's own modification time, so the conditional row asks about a file that
    // has not changed since. HTTP dates carry whole seconds, so the nanoseconds are left out.
    const std::string lastModified = zolt::formatHTTPDate(st.st_mtim.tv_sec);

    // Declared outside the block below, whose end stops nginx and destroys the network context
    // before the folder they use is removed.
    int status = 0;
    {
        // Declared first in the block and therefore destroyed last, after the listener and the
        // server that were opened on it.
        zolt::NetContext net(threads);
        auto ln = zolt::Listener::open(net, "127.0.0.1", 0);
        if (!ln) {
            std::fprintf(stderr, "bench_web: %s\n", ln.error().message.c_str());
            return 1;
        }
        auto started = zolt::WebServer::start(*ln, zolt::websiteHandler(root, "index.html", {}));
        if (!started) {
            std::fprintf(stderr, "bench_web: %s\n", started.error().message.c_str());
            return 1;
        }
        zolt::WebServer ours = *started;
        const int oursPort = ours.port();
        // ZOLT_BENCH_SERVE=N: only serve the folder for N seconds (for a profiler).
        if (const char* serve = std::getenv("ZOLT_BENCH_SERVE")) {
            std::printf("serving on 127.0.0.1:%d\n", oursPort);
            // Stdout may be a pipe and so buffered; without the flush the port would not be seen
            // until the sleep is over.
            std::fflush(stdout);
            std::this_thread::sleep_for(std::chrono::seconds(std::atoi(serve)));
            ours.shutdown(2s);
            std::error_code ec;
            fs::remove_all(tmp, ec);
            return 0;
        }

        Nginx nginx;
        // Our listener is already bound at this point, so the kernel cannot hand out the same port
        // again.
        const int nginxPort = freePort();
        if (!nginx.start(tmp, root, nginxPort, threads)) {
            std::fputs("bench_web: nginx did not start\n", stderr);
            status = 1;
        } else {
            // One line of the comparison: the request to send and how many connections wrk keeps
            // open for it.
            struct Row {
                std::string name, path;
                std::vector<std::string> headers;
                int connections;
            };
            // Both ends of a byte range are inclusive, so 100-1099 asks for 1000 bytes.
            const std::vector<Row> rows = {
                {"web 4KB keep-alive", "/small.bin", {}, 64},
                {"web 1MB keep-alive", "/big.bin", {}, 16},
                {"web 4KB range keep-alive", "/small.bin", {"Range: bytes=100-1099"}, 64},
                {"web 4KB if-modified-since keep-alive",
                 "/small.bin",
                 {"If-Modified-Since: " + lastModified},
                 64},
                {"web 4KB new connection each", "/small.bin", {"Connection: close"}, 32},
            };
            for (const Row& row : rows) {
                std::string a = answer(oursPort, row.path, row.headers),
                            b = answer(nginxPort, row.path, row.headers);
                // A mismatch makes the exit status 1, but the row is still measured and the
                // remaining rows still run.
                if (a != b) {
                    std::printf("%s: answers differ (status %s vs %s)\n", row.name.c_str(),
                                a.substr(a.rfind('\n') + 1).c_str(),
                                b.substr(b.rfind('\n') + 1).c_str());
                    status = 1;
                }
                std::vector<WrkResult> os, ns;
                for (int k = 0; k < rounds; ++k) {
                    auto one = [&](int port) {
                        return wrk(port, row.path, row.headers, threads, row.connections, seconds);
                    };
                    // Four rounds run ours-nginx, nginx-ours, ours-nginx, nginx-ours. Whichever
                    // goes first, os[k] and ns[k] belong to the same round, which the ratios by
                    // round rely on.
                    if (k % 2 == 0) {
                        os.push_back(one(oursPort));
                        ns.push_back(one(nginxPort));
                    } else {
                        ns.push_back(one(nginxPort));
                        os.push_back(one(oursPort));
                    }
                }
                WrkResult o = combine(os), n = combine(ns);
                std::printf("%s req/s: ours %.0f, baseline %.0f, ratio %.2f\n", row.name.c_str(),
                            o.rps, n.rps, n.rps > 0 ? o.rps / n.rps : 0.0);
                // Ratios of neighbouring runs, which show whether the overall ratio holds in every
                // round or comes from a single one. A round in which nginx had no rate prints
                // 0.00.
                std::string each;
                for (int k = 0; k < rounds; ++k)
                    each += fmt::format(" {:.2f}", ns[k].rps > 0 ? os[k].rps / ns[k].rps : 0.0);
                std::printf("%s req/s ratio by round:%s\n", row.name.c_str(), each.c_str());
                std::printf("%s p99 ms (lower is better): ours %.2f, baseline %.2f, ratio %.2f\n",
                            row.name.c_str(), o.p99ms, n.p99ms,
                            n.p99ms > 0 ? o.p99ms / n.p99ms : 0.0);
                if (o.errors || n.errors)
                    std::printf("%s errors: ours %ld, baseline %ld\n", row.name.c_str(), o.errors,
                                n.errors);
                std::fflush(stdout);
            }
        }
        // Has to happen inside the block, while the network context still exists.
        ours.shutdown(2s);
    }
    std::error_code ec;
    // The error_code overload does not throw on a file system error, so a failed cleanup leaves
    // the benchmark's exit status as it was.
    fs::remove_all(tmp, ec);
    return status;
}
