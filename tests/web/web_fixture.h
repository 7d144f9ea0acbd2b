/*
 * Builds a small folder tree in a temporary directory and runs a real web server over it, so that
 * tests talk to it through sockets on 127.0.0.1. The served folder lies one level below the
 * temporary directory, which leaves room beside it for files that no request may reach. The panel
 * is made first and its root handed to the site; a test may then change files between requests. A
 * failure to listen or start is thrown from the site's constructor, and its destructor stops the
 * server.
 */
#pragma once
// A panel folder on disk and a website server serving it on 127.0.0.1.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "listen/server.h"
#include "process.h"
#include "web/server.h"
#include "web/tls.h"
#include "web/website.h"

namespace zolt::testing {

// A marker that only files outside the web root hold.
inline constexpr std::string_view secretMarker = "OUTSIDE-THE-ROOT-7f3a";

// tmp/secret.txt, tmp/outside/, and the panel in tmp/root/.
struct Panel {
    TempDir tmp;
    // Built from tmp, so it has to stay declared after it.
    std::string root = tmp.path() + "/root";

    Panel() {
        tmp.write("secret.txt", std::string(secretMarker) + " secret file\n");
        tmp.write("outside/inner.txt", std::string(secretMarker) + " inner\n");
        tmp.write("root/index.html",
                  "<html><head><title>panel</title></head><body>buttons</body></html>");
        tmp.write("root/style.css", "body{color:red}");
        tmp.write("root/notes", "plain words, no extension\n");
        // The length is given because the bytes contain zeros, at which a plain C string would
        // end.
        tmp.write("root/image", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16));
        tmp.write("root/sub/index.html", "<p>sub index</p>");
        tmp.write("root/list/a.txt", "a");
        tmp.write("root/list/<b>&\"q'.txt", "odd");
        tmp.write("root/list/sp ace?.txt", "sp");
        tmp.write("root/list/deeper/x.txt", "x");
        // A relative link counts from its own folder, so ../secret.txt here names tmp/secret.txt.
        std::filesystem::create_symlink("../secret.txt", root + "/link-out");
        std::filesystem::create_symlink("../outside", root + "/dir-out");
        std::filesystem::create_symlink(tmp.path() + "/secret.txt", root + "/abs-out");
        std::filesystem::create_symlink("style.css", root + "/link-in");
    }

    std::string write(const std::string& name, const std::string& content) const {
        return tmp.write("root/" + name, content);
    }

    // Sets a file's modification time (Unix seconds).
    void touch(const std::string& name, std::int64_t when) const {
        // The first entry is the access time, the second the modification time.
        timespec ts[2] = {{static_cast<time_t>(when), 0}, {static_cast<time_t>(when), 0}};
        ::utimensat(AT_FDCWD, (root + "/" + name).c_str(), ts, 0);
    }
};

// A website server on 127.0.0.1 with its own network threads.
struct WebSite {
    // Declared before the server, so it is destroyed after it.
    NetContext net{2};
    // Shared with the handler's callback, which counts on the server's side while tests read here.
    std::shared_ptr<std::atomic<int>> clients = std::make_shared<std::atomic<int>>(0);
    WebServer server;
    int port = 0;

    // With `tls` the listener is made secure first.
    WebSite(const std::string& root, const std::string& startPage, WebServerOptions options = {},
            std::shared_ptr<TlsContext> tls = nullptr) {
        // Port 0 lets the system pick a free port; the real number is read from the server below.
        Result<Listener> ln = Listener::open(net, "127.0.0.1", 0);
        if (!ln)
            throw std::runtime_error(ln.error().message);
        Listener l = *ln;
        if (tls) {
            Result<Listener> s = secureListener(l, std::move(tls));
            if (!s)
                throw std::runtime_error(s.error().message);
            l = *s;
        }
        auto counter = clients;
        Result<WebServer> started = WebServer::start(
            l, websiteHandler(root, startPage, [counter] { ++*counter; }), std::move(options));
        if (!started)
            throw std::runtime_error(started.error().message);
        server = *started;
        port = server.port();
    }
    ~WebSite() { server.shutdown(std::chrono::milliseconds(500)); }

    std::string url(const std::string& path = "/") const {
        return "http://127.0.0.1:" + std::to_string(port) + path;
    }
};

}  // namespace zolt::testing
