// The reference service (the process an operator runs, its access log on; once over plain
// HTTP on 127.0.0.1 and once over HTTPS with its self-signed certificate) beside nginx serving
// the same bytes as static files over the same protocol, in one run:
//  - GET /panels with 10,000 live panels, and a thumbnail, under wrk;
//  - a 20 MB panel uploaded in parts of 7.5 KB JSON, one after the other, beside as many
//    7.5 KB POSTs to nginx (a part must not cost an Argon2 run);
//  - 200 clients signing in at once (each sign-in a fresh Argon2 verification): their p99,
//    and the p99 of GET /panels meanwhile beside its unloaded value.
// Needs nginx, wrk and curl.

#include <curl/curl.h>
#include <fcntl.h>
#include <signal.h>
#include <soci/soci.h>
#include <sys/prctl.h>
#include <sys/stat.h>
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
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "listen/server.h"
#include "service/codec.h"
#include "service/intake.h"
#include "service/passwords.h"
#include "service/service.h"
#include "service/store.h"
#include "zip_builder.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Runs the command through the shell, so a redirection such as 2>&1 in it works, and gathers its
// standard output until end of file. The exit status is dropped: a command that fails to run gives
// an empty or unexpected text, which the caller's parsing has to cope with.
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

// Binding port 0 lets the kernel pick an unused port, which is read back before the listener is
// closed, so that a server started afterwards can bind it. Returns 0 when the listener cannot be
// opened.
int freePort() {
    zolt::NetContext net(1);
    auto ln = zolt::Listener::open(net, "127.0.0.1", 0);
    int port = ln ? ln->port() : 0;
    if (ln)
        ln->close();
    return port;
}

// Starts a server in the background and returns its pid for stop(). There is no PATH search, so
// args[0] must be a path to the binary. The parent is not told of a failed exec: the child just
// exits with 127, and waitUp() on its URL then gives up.
pid_t spawn(std::vector<std::string> args, const std::string& log) {
    // These pointers lead into the strings of args, a copy owned by this call, so they hold until
    // the exec. The list is built before the fork, which leaves the child little more than system
    // calls to make.
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        // Standard input and output go to /dev/null, which keeps the servers' output out of the
        // printed figures. Only standard error reaches the log file, or /dev/null as well if that
        // file cannot be opened.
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

// The guard matters: kill(-1) would signal every process this user may signal, and -1 is what the
// nginx pid holds until nginx is started. A failed fork gives -1 too.
void stop(pid_t pid) {
    if (pid <= 0)
        return;
    ::kill(pid, SIGTERM);
    // Waiting reaps the child and makes sure it has exited before finish() deletes the folder it
    // works in.
    int st;
    ::waitpid(pid, &st, 0);
}

// Appends one piece of the answer to the string passed as CURLOPT_WRITEDATA. libcurl takes a
// return value other than the number of bytes offered as a write error and aborts the transfer.
std::size_t collect(char* p, std::size_t s, std::size_t n, void* ud) {
    static_cast<std::string*>(ud)->append(p, s * n);
    return s * n;
}

// One keep-alive libcurl handle.
struct Client {
    // The CA file for https:// URLs (the service's self-signed certificate).
    static inline std::string ca;
    // Kept from one request to the next, so that libcurl can reuse the open connection; a handle
    // must not be used by two threads at once, hence a Client per thread below.
    CURL* c = curl_easy_init();
    // libcurl keeps only the pointer to this list, so it has to live as long as requests are made
    // and is freed by the destructor.
    curl_slist* json = curl_slist_append(nullptr, "Content-Type: application/json");
    // The answer to the latest request only; request() clears it first, so copy what is needed
    // before the next call.
    std::string body;
    ~Client() {
        curl_slist_free_all(json);
        curl_easy_cleanup(c);
    }
    // Sends a POST of JSON when post is given, otherwise a GET. Returns the HTTP status, or 0 when
    // the transfer itself failed (no connection, a certificate not accepted, the 120 s timeout),
    // so comparing with 200 covers both kinds of failure.
    long request(const std::string& url, const std::string* post) {
        body.clear();
        curl_easy_setopt(c, CURLOPT_URL, url.c_str());
        // Without this libcurl may use signals for its timeouts, which does not work with the many
        // threads that sign in at once.
        curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(c, CURLOPT_TIMEOUT, 120L);
        curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
        curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
        if (!ca.empty())
            curl_easy_setopt(c, CURLOPT_CAINFO, ca.c_str());
        if (post) {
            curl_easy_setopt(c, CURLOPT_POST, 1L);
            // The body is not copied by libcurl: the string must stay unchanged until the transfer
            // below has returned. Its size is given separately, so it is not measured up to a zero
            // byte.
            curl_easy_setopt(c, CURLOPT_POSTFIELDS, post->data());
            curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(post->size()));
            curl_easy_setopt(c, CURLOPT_HTTPHEADER, json);
        } else {
            // Options stick to the handle, so the method is set back to GET explicitly.
            curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
        }
        long status = 0;
        if (curl_easy_perform(c) == CURLE_OK)
            curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
        return status;
    }
};

// Polls until the URL answers 200. With 400 tries and 50 ms between them it gives up after about
// 20 s plus the time of the requests themselves. Refused connections and, over HTTPS, a
// certificate file that does not exist yet simply count as one more failed try.
bool waitUp(const std::string& url) {
    for (int i = 0; i < 400; ++i) {
        Client c;
        if (c.request(url, nullptr) == 200)
            return true;
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

struct WrkResult {
    double rps = 0;
    double p99ms = 0;
};

// Turns a latency as wrk prints it into milliseconds; atof stops at the unit. The order of the
// tests matters, since "us" and "ms" also end in "s": "850us" gives 0.85, "3.21ms" gives 3.21 and
// "1.20s" gives 1200.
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

// Picks two lines out of wrk's report by their first word: "Requests/sec:" and, printed because of
// --latency, the "99%" line. If wrk fails, neither is found and both figures stay 0.
WrkResult wrk(const std::string& url, int threads, int connections, int seconds) {
    std::string out = run(
        fmt::format("wrk -t{} -c{} -d{}s --latency {} 2>&1", threads, connections, seconds, url));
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
    }
    return r;
}

// Sorts its own copy and takes the element at index floor(0.99 n): of 1,000 samples index 990, of
// 200 index 198, of 20 index 19, the largest. The empty case must return first, as size() - 1
// would wrap around.
double p99(std::vector<double> v) {
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(v.size() * 0.99))];
}

// A baseline of 0, as after a failed wrk run, prints a ratio of 0 instead of dividing by it.
void row(const std::string& name, double ours, double base) {
    std::printf("%s: ours %.2f, baseline %.2f, ratio %.2f\n", name.c_str(), ours, base,
                base > 0 ? ours / base : 0.0);
    // Output to a pipe or file is buffered in large blocks; flushing shows each figure as soon as
    // it is measured.
    std::fflush(stdout);
}

// Builds a small valid panel in memory and returns the bytes of its zip. filler adds that many
// bytes of noise to reach a wanted size; 0 leaves it out.
std::string panelZip(std::size_t filler, bool thumbnail) {
    using zolt::testing::file;
    std::vector<zolt::testing::ZipEntry> e = {
        file("deck/index.html", "<html></html>"),
        file(
            "deck/deck.conf",
            R"({"htmlname":"index.html","panelname":"Deck","gamename":"Racer","gameversion":"1"})"),
        file("deck/macros.json",
             R"({"fileid":{"value":"abc"},"macro1":{"value":"a","description":"tap a"}})")};
    if (thumbnail) {
        // A fixed byte pattern of thumbnail size, the same in each run.
        std::string png(6000, '\0');
        for (std::size_t i = 0; i < png.size(); ++i)
            png[i] = static_cast<char>((i * 2654435761u) >> 13);
        e.push_back(file("deck/thumbnail.png", png));
    }
    if (filler) {
        // Random bytes do not compress, so the archive ends up at least about as large as filler.
        // The fixed seed makes the same archive in each run.
        std::string noise(filler, '\0');
        std::mt19937_64 rng(7);
        for (auto& ch : noise)
            ch = static_cast<char>(rng());
        zolt::testing::ZipEntry f = file("deck/noise.bin", noise);
        f.store = true;
        e.push_back(std::move(f));
    }
    // mkdtemp writes the final name over the X's, so this has to be a writable array. The folder
    // only serves writeZip, which writes to a path; the bytes are read back and the folder is
    // removed.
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
    using namespace zolt::service;
    if (!fs::exists("/usr/sbin/nginx") || !fs::exists("/usr/bin/wrk")) {
        std::puts("bench_service: skipped, needs nginx and wrk (apt-get install -y nginx wrk)");
        return 0;
    }
    const int seconds =
        std::getenv("ZOLT_BENCH_SECONDS") ? std::atoi(std::getenv("ZOLT_BENCH_SECONDS")) : 4;
    curl_global_init(CURL_GLOBAL_ALL);
    char tmpl[] = "/tmp/zolt-bench-service-XXXXXX";
    if (!::mkdtemp(tmpl))
        return 1;
    const std::string tmp = tmpl;
    ::chmod(tmp.c_str(), 0755);
    const std::string data = tmp + "/data", root = tmp + "/www";
    fs::create_directories(root);
    ::mkdir(data.c_str(), 0700);

    // 10,000 live panels and 2,000 accounts, written straight into the service's database.
    const int panels =
        std::getenv("ZOLT_BENCH_PANELS") ? std::atoi(std::getenv("ZOLT_BENCH_PANELS")) : 10000;
    const int signers = 200, perSigner = 5;
    // ZOLT_BENCH_ONLY=upload: only the upload (for a profiler).
    const std::string only = std::getenv("ZOLT_BENCH_ONLY") ? std::getenv("ZOLT_BENCH_ONLY") : "";
    {
        auto store = Store::open("sqlite:" + data + "/service.db", 1);
        if (!store) {
            std::fprintf(stderr, "bench_service: %s\n", store.error().message.c_str());
            return 1;
        }
        Passwords pw;
        std::string hash = *pw.hash("password1");
        std::string zip = panelZip(0, true);
        auto facts = checkPanelZip(zip, 1 << 30);
        if (!facts) {
            std::fprintf(stderr, "bench_service: %s\n", facts.error().message.c_str());
            return 1;
        }
        auto st = (*store)->transact([&](soci::session& s) {
            for (int i = 0; i <= 2 * signers * perSigner; ++i) {
                std::string name = i == 0 ? "owner" : fmt::format("signer{}", i);
                long long created = 0;
                s << "INSERT INTO accounts (name, name_key, pwhash, created) VALUES (:n, :k, :h, "
                     ":c)",
                    soci::use(name), soci::use(name), soci::use(hash), soci::use(created);
            }
            // The uploads' author: the owner of the 10,000 holds more than one account may.
            s << "INSERT INTO accounts (name, name_key, pwhash, created) VALUES ('uploader', "
                 "'uploader', :h, 0)",
                soci::use(hash);
            for (int i = 0; i < panels; ++i)
                storePanel(s, *facts, zip, 1, fmt::format("panel{}.zip", i), true, 0);
        });
        if (!st) {
            std::fprintf(stderr, "bench_service: %s\n", st.error().message.c_str());
            return 1;
        }
    }

    // Two instances on the one database: plain HTTP and HTTPS (its self-signed certificate,
    // made in the data folder at its start, also serves nginx's TLS server).
    // ZOLT_BENCH_SERVICE_BINARY: another build of the service (an earlier one, to compare).
    const std::string binary = std::getenv("ZOLT_BENCH_SERVICE_BINARY")
                                   ? std::getenv("ZOLT_BENCH_SERVICE_BINARY")
                                   : ZOLT_SERVICE_BINARY;
    const int port = freePort(), tlsPort = freePort();
    const std::string base = fmt::format("http://127.0.0.1:{}/qzapis", port);
    const std::string tlsBase = fmt::format("https://127.0.0.1:{}/qzapis", tlsPort);
    pid_t svc = spawn(
        {binary, "--data", data, "--listen", fmt::format("127.0.0.1:{}", port), "--plain-http"},
        tmp + "/service.log");
    pid_t tlsSvc = spawn({binary, "--data", data, "--listen", fmt::format("127.0.0.1:{}", tlsPort)},
                         tmp + "/service-tls.log");
    Client::ca = data + "/service.crt";
    int status = 0;
    pid_t nginx = -1;
    const int nginxPort = freePort(), nginxTlsPort = freePort();
    auto finish = [&] {
        stop(nginx);
        stop(svc);
        stop(tlsSvc);
        std::error_code ec;
        fs::remove_all(tmp, ec);
        return status;
    };
    if (!waitUp(base + "/health") || !waitUp(tlsBase + "/health")) {
        std::fputs("bench_service: the service did not start\n", stderr);
        status = 1;
        return finish();
    }
    std::ofstream(tmp + "/nginx.conf") << fmt::format(
        "worker_processes 4;\ndaemon off;\npid {0}/nginx.pid;\nerror_log {0}/error.log;\n"
        "events {{ worker_connections 8192; }}\n"
        "http {{\n  access_log off;\n  sendfile on; tcp_nopush on; tcp_nodelay on;\n"
        "  keepalive_requests 100000000;\n  default_type application/octet-stream;\n"
        "  client_body_temp_path {0}/body; proxy_temp_path {0}/proxy; fastcgi_temp_path {0}/fcgi;\n"
        "  uwsgi_temp_path {0}/uwsgi; scgi_temp_path {0}/scgi;\n"
        "  server {{ listen 127.0.0.1:{1}; listen 127.0.0.1:{3} ssl; root {2};\n"
        "    ssl_certificate {4}/service.crt; ssl_certificate_key {4}/service.key;\n"
        "    location /post {{ client_body_buffer_size 16k; return 200 '{{}}'; }} }}\n}}\n",
        tmp, nginxPort, root, nginxTlsPort, data);
    nginx =
        spawn({"/usr/sbin/nginx", "-p", tmp, "-e", tmp + "/error.log", "-c", tmp + "/nginx.conf"},
              "/dev/null");
    {
        Client c;
        c.request(base + "/panels", nullptr);
        std::ofstream(root + "/panels.json", std::ios::binary) << c.body;
        const std::size_t listBytes = c.body.size();
        c.request(base + "/panels/panel7.zip/thumbnail", nullptr);
        std::ofstream(root + "/thumbnail.png", std::ios::binary) << c.body;
        std::ofstream(root + "/health") << "{}";
        if (!waitUp(fmt::format("http://127.0.0.1:{}/health", nginxPort)) ||
            !waitUp(fmt::format("https://127.0.0.1:{}/health", nginxTlsPort))) {
            std::fputs("bench_service: nginx did not start\n", stderr);
            status = 1;
            return finish();
        }
        std::printf("panel list: %d panels, %zu bytes\n", panels, listBytes);
    }
    const std::string zip = panelZip(20 * 1000 * 1000, true);
    int signerBase = 0;  // each run signs in accounts of its own (no cached credentials)

    for (bool tls : {false, true}) {
        const std::string scheme = tls ? "HTTPS" : "HTTP";
        const std::string api = tls ? tlsBase : base;
        const std::string ng = fmt::format("{}://127.0.0.1:{}", tls ? "https" : "http",
                                           tls ? nginxTlsPort : nginxPort);
        if (only.empty()) {
            WrkResult o = wrk(api + "/panels", 4, 16, seconds);
            WrkResult n = wrk(ng + "/panels.json", 4, 16, seconds);
            row(fmt::format("service GET /panels (10,000 live) over {} req/s", scheme), o.rps,
                n.rps);
            o = wrk(api + "/panels/panel7.zip/thumbnail", 4, 64, seconds);
            n = wrk(ng + "/thumbnail.png", 4, 64, seconds);
            row(fmt::format("service GET thumbnail over {} req/s", scheme), o.rps, n.rps);
            row(fmt::format("service GET thumbnail over {} p99 ms (lower is better)", scheme),
                o.p99ms, n.p99ms);
        }

        // A 20 MB panel in parts of at most 7,500 bytes of JSON, one after the other, on one
        // kept-alive connection.
        {
            Client c;
            const std::size_t part = 5400;
            const std::size_t parts = (zip.size() + part - 1) / part;
            // nginx gets half of its POSTs before the upload and half after, so that a change
            // in the machine's load during the run weighs on both sides alike. Their size is
            // that of the largest part.
            const std::string post(
                boost::json::serialize(
                    boost::json::object{{"username", "uploader"},
                                        {"password", "password1"},
                                        {"filename", "big.zip"},
                                        {"upload_id", std::string(32, 'a')},
                                        {"part", parts},
                                        {"parts", parts},
                                        {"data", base64Encode(zip.substr(0, part))}})
                    .size(),
                'x');
            Client nc;
            auto posts = [&](std::size_t n) {
                auto t = Clock::now();
                for (std::size_t i = 0; i < n; ++i)
                    nc.request(ng + "/post", &post);
                return std::chrono::duration<double>(Clock::now() - t).count();
            };
            double baseline = posts(parts / 2);
            std::string id;
            std::size_t biggest = 0;
            auto t0 = Clock::now();
            bool ok = true;
            for (std::size_t i = 0; i < parts && ok; ++i) {
                boost::json::object body = {{"username", "uploader"},
                                            {"password", "password1"},
                                            {"filename", "big.zip"},
                                            {"upload_id", id},
                                            {"part", i},
                                            {"parts", parts},
                                            {"data", base64Encode(zip.substr(i * part, part))}};
                std::string text = boost::json::serialize(body);
                biggest = std::max(biggest, text.size());
                ok = c.request(api + "/panels/upload/part", &text) == 200;
                if (i == 0) {
                    auto at = c.body.find("\"upload_id\":\"");
                    id = at == std::string::npos ? "" : c.body.substr(at + 13, 32);
                }
            }
            double ours = std::chrono::duration<double>(Clock::now() - t0).count();
            if (!ok || c.body.find("\"fileid\"") == std::string::npos) {
                std::printf("service upload failed: %s\n", c.body.c_str());
                status = 1;
            }
            baseline += posts(parts - parts / 2);
            std::printf("upload: %zu bytes in %zu parts of at most %zu bytes\n", zip.size(), parts,
                        biggest);
            row(fmt::format("service 20 MB upload in parts over {}, parts/s", scheme), parts / ours,
                parts / baseline);
        }
        if (!only.empty())
            continue;

        // GET /panels latency, alone and while 200 clients sign in at once.
        auto probe = [&](std::atomic<bool>& until, std::vector<double>& out, int atLeast) {
            Client pc;
            for (int i = 0; !until.load() || i < atLeast; ++i) {
                auto t = Clock::now();
                pc.request(api + "/panels", nullptr);
                out.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t).count());
                if (until.load() && i >= atLeast)
                    break;
            }
        };
        std::vector<double> quiet, loaded, signins;
        {
            std::atomic<bool> done{true};
            probe(done, quiet, 200);
        }
        std::atomic<bool> done{false};
        std::mutex mu;
        std::thread prober([&] { probe(done, loaded, 20); });
        std::vector<std::thread> clients;
        std::atomic<int> failed{0};
        const int first = signerBase;
        for (int k = 0; k < signers; ++k)
            clients.emplace_back([&, k] {
                Client sc;
                for (int j = 0; j < perSigner; ++j) {
                    std::string body =
                        fmt::format(R"({{"username":"signer{}","password":"password1"}})",
                                    first + k * perSigner + j + 1);
                    auto t = Clock::now();
                    if (sc.request(api + "/auth/login", &body) != 200)
                        ++failed;
                    double ms = std::chrono::duration<double, std::milli>(Clock::now() - t).count();
                    std::lock_guard lock(mu);
                    signins.push_back(ms);
                }
            });
        for (auto& t : clients)
            t.join();
        done = true;
        prober.join();
        signerBase += signers * perSigner;
        std::printf("sign-ins over %s: %zu by %d clients at once, %d failed, p99 %.1f ms\n",
                    scheme.c_str(), signins.size(), signers, failed.load(), p99(signins));
        row(fmt::format("service GET /panels over {} p99 ms during 200 sign-ins (lower is better)",
                        scheme),
            p99(loaded), p99(quiet));
    }
    if (std::getenv("ZOLT_BENCH_SERVICE_LOG")) {
        std::ifstream in(tmp + "/service.log");
        std::fputs(std::string{std::istreambuf_iterator<char>(in), {}}.c_str(), stderr);
    }
    return finish();
}
