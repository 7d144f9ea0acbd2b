// A 20 MB panel uploaded by the agent's own client (uploadPanelZip: parts of at most 7,500
// bytes of JSON, one after the other, on one kept-alive TLS connection) to the reference
// service, beside the same number of POSTs of the largest part's size to nginx over TLS, sent
// by the same client code. Both servers use the service's self-signed certificate. Needs nginx.

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "agent_process.h"
#include "auth/auth.h"
#include "auth/http.h"
#include "auth/service_config.h"
#include "panels/upload.h"
#include "zip_builder.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Binding with the port left at zero makes the kernel pick an unused loopback port, which
// getsockname then reads back. The socket is closed again so that nginx can bind the number
// itself. A failed bind or getsockname gives 0.
int freePort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    ::close(fd);
    return port;
}

// Both figures are rates, so a ratio above 1 means ours is faster: 500 against 1000 prints 0.50. A
// baseline of zero prints 0.00 instead of dividing by it.
void row(const std::string& name, double ours, double base) {
    std::printf("%s: ours %.2f, baseline %.2f, ratio %.2f\n", name.c_str(), ours, base,
                base > 0 ? ours / base : 0.0);
    std::fflush(stdout);
}

std::string panelZip(const std::string& dir, std::size_t filler) {
    using zolt::testing::file;
    std::vector<zolt::testing::ZipEntry> e = {
        file("deck/index.html", "<html></html>"),
        file(
            "deck/deck.conf",
            R"({"htmlname":"index.html","panelname":"Deck","gamename":"Racer","gameversion":"1"})"),
        file("deck/macros.json",
             R"({"fileid":{"value":"abc"},"macro1":{"value":"a","description":"tap a"}})")};
    std::string noise(filler, '\0');
    // The fixed seed gives the same bytes on every run. Random bytes hardly compress, so the
    // archive stays close to the filler's size.
    std::mt19937_64 rng(7);
    for (auto& ch : noise)
        ch = static_cast<char>(rng());
    zolt::testing::ZipEntry f = file("deck/noise.bin", noise);
    f.store = true;
    e.push_back(std::move(f));
    std::string path = dir + "/big panel.zip";
    zolt::testing::writeZip(path, e);
    return path;
}

}  // namespace

int main() {
    // Exits with 0, so a machine without nginx counts as a skip and not as a failure.
    if (!fs::exists("/usr/sbin/nginx")) {
        std::puts("bench_client: skipped, needs nginx (apt-get install -y nginx)");
        return 0;
    }
    // mkdtemp writes the final name over the X's, so this has to be a writable array.
    char tmpl[] = "/tmp/zolt-bench-client-XXXXXX";
    if (!::mkdtemp(tmpl))
        return 1;
    // Declared before both server processes and therefore destroyed after them, on the early
    // returns too: the directory goes only once their objects are gone.
    struct removeAtEnd {
        std::string path;
        ~removeAtEnd() { fs::remove_all(path); }
    } tmp{tmpl};
    ::chmod(tmpl, 0755);
    const std::string data = tmp.path + "/data";
    // ZOLT_BENCH_SERVICE_BINARY: another build of the service (an earlier one, to compare).
    const char* binary = std::getenv("ZOLT_BENCH_SERVICE_BINARY")
                             ? std::getenv("ZOLT_BENCH_SERVICE_BINARY")
                             : ZOLT_SERVICE_BINARY;
    // Port 0 lets the system choose; the real address is known only from the "listening on" line,
    // so waitFor has to succeed before lineAfter reads it.
    zolt::testing::AgentProcess service(binary, {"--data", data, "--listen", "127.0.0.1:0"}, {});
    if (!service.waitFor("listening on https://", std::chrono::seconds(60))) {
        std::fprintf(stderr, "bench_client: the service did not start\n%s", service.err().c_str());
        return 1;
    }
    // The account and upload calls below are given no address, so this must be set before them.
    zolt::serviceConfig cfg;
    cfg.BaseURL = "https://" + service.lineAfter("listening on https://");
    cfg.CAFile = data + "/service.crt";
    zolt::setServiceConfig(cfg);

    const int nginxPort = freePort();
    // The stream is a temporary, closed at the end of the statement, so the file is complete
    // before nginx starts. Doubled braces are fmt's escape for literal ones. "daemon off" keeps
    // nginx in the process started here, where the final signal and wait reach it, and the huge
    // keepalive_requests stops it from closing the connection partway through the baseline.
    std::ofstream(tmp.path + "/nginx.conf") << fmt::format(
        "worker_processes 1;\ndaemon off;\npid {0}/nginx.pid;\nerror_log {0}/error.log;\n"
        "events {{ worker_connections 1024; }}\n"
        "http {{\n  access_log off;\n  keepalive_requests 100000000;\n"
        "  client_body_temp_path {0}/body; proxy_temp_path {0}/proxy; fastcgi_temp_path {0}/fcgi;\n"
        "  uwsgi_temp_path {0}/uwsgi; scgi_temp_path {0}/scgi;\n"
        "  server {{ listen 127.0.0.1:{1} ssl; ssl_certificate {2}/service.crt;\n"
        "    ssl_certificate_key {2}/service.key;\n"
        "    location / {{ client_body_buffer_size 16k; return 200 '{{\"upload_id\":\"x\"}}'; }} "
        "}}\n"
        "}}\n",
        tmp.path, nginxPort, data);
    zolt::testing::AgentProcess nginx(
        "/usr/sbin/nginx",
        {"-p", tmp.path, "-e", tmp.path + "/error.log", "-c", tmp.path + "/nginx.conf"}, {});

    auto made = zolt::registerAccount("owner", "password1", "", "", "", "");
    if (!made) {
        std::fprintf(stderr, "bench_client: %s\n", made.error().message.c_str());
        return 1;
    }
    std::string zip = panelZip(tmp.path, 20 * 1000 * 1000);
    // Planned only to learn the number of parts; uploadPanelZip gets the path and not this result,
    // which is dropped before any timing starts.
    auto planned = zolt::panelUploadParts(zolt::testing::detail::readAll(zip), "owner", "password1",
                                          fs::path(zip).filename().string());
    if (!planned) {
        std::fprintf(stderr, "bench_client: %s\n", planned.error().message.c_str());
        return 1;
    }
    const auto parts = static_cast<std::int64_t>(planned->size());
    planned->clear();

    // The baseline: as many bodies of a full part's size, through the same client code, half
    // of them before the upload and half after, so that a change in the machine's load during
    // the run weighs on both sides alike.
    std::string body(zolt::maxUploadPartBody, 'x');
    std::string url = fmt::format("https://127.0.0.1:{}/qzapis/panels/upload/part", nginxPort);
    // Up to 200 tries with 25 ms between them, so about 5 s of pauses plus the requests. If nginx
    // never answers, the loop simply ends and the posts below count as failures.
    for (int i = 0; i < 200; ++i) {  // nginx up?
        zolt::httpClient probe(std::chrono::seconds(5));
        zolt::memorySink sink(1024);
        if (probe.postJSON(url, body, sink).status == 200)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    zolt::httpClient client(std::chrono::seconds(30));
    int failed = 0;
    // Returns the seconds n posts took. A failed post still counts in the time and is added to the
    // failures shared by both halves.
    auto posts = [&](std::int64_t n) {
        auto t = Clock::now();
        for (std::int64_t i = 0; i < n; ++i) {
            zolt::memorySink sink(65536);
            if (client.postJSON(url, body, sink).status != 200)
                ++failed;
        }
        return std::chrono::duration<double>(Clock::now() - t).count();
    };
    // Integer division rounds down and the second half takes the rest: 2801 parts would give 1400
    // posts here and 1401 after the upload.
    double baseline = posts(parts / 2);

    auto t0 = Clock::now();
    auto id = zolt::uploadPanelZip(zip, "owner", "password1", {});
    double ours = std::chrono::duration<double>(Clock::now() - t0).count();
    if (!id) {
        std::fprintf(stderr, "bench_client: upload failed: %s\n", id.error().message.c_str());
        return 1;
    }
    baseline += posts(parts - parts / 2);
    std::printf("upload: %s, %lld parts, stored as %s; nginx failures %d\n",
                fs::path(zip).filename().c_str(), static_cast<long long>(parts), id->c_str(),
                failed);
    // Both rates use the same part count, so the ratio equals baseline time over upload time: 2800
    // parts in 4 s against 2 s give 700, 1400 and 0.50.
    row("client 20 MB upload over HTTPS, parts/s", parts / ours, parts / baseline);
    if (std::getenv("ZOLT_BENCH_SERVICE_LOG"))
        std::fputs(service.err().c_str(), stderr);
    // Waiting for nginx to end keeps it from still using the directory when that is removed.
    nginx.signal(SIGTERM);
    nginx.wait();
    // Any failed baseline post makes the exit status 1, even though the row has been printed.
    return failed ? 1 : 0;
}
