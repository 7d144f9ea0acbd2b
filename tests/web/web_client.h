#pragma once
// Loopback clients for the website tests: a raw TCP client that sends exactly the bytes it
// is given, a parser for the answers, and curl.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "../listen/test_client.h"
#include "core/strings.h"
#include "process.h"

namespace zolt::testing {

// A raw IPv4 client that sends exactly the bytes it is given.
class RawClient : public Client {
  public:
    explicit RawClient(int port, int rcvbuf = 0) : Client(port, false, rcvbuf) {}

    // Reads until the peer closes or `limit` passes; `closed` tells which.
    std::string readAll(std::chrono::milliseconds limit = std::chrono::seconds(10),
                        bool* closed = nullptr) {
        ReadResult r = Client::readAll(limit);
        if (closed)
            *closed = r.closed;
        return std::move(r.data);
    }
};

// A TCP connection to 127.0.0.1 from another loopback address, as a second client machine.
class FromClient {
  public:
    FromClient(const char* source, int port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in from{};
        from.sin_family = AF_INET;
        ::inet_pton(AF_INET, source, &from.sin_addr);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<std::uint16_t>(port));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
            ::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~FromClient() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    int fd() const { return fd_; }
    bool connected() const { return fd_ >= 0; }
    void send(std::string_view data) {
        while (!data.empty()) {
            ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
            if (n <= 0)
                return;
            data.remove_prefix(static_cast<std::size_t>(n));
        }
    }
    // Reads until the peer closes or `limit` passes.
    std::string readAll(std::chrono::milliseconds limit, bool* closed = nullptr) {
        std::string out;
        auto until = std::chrono::steady_clock::now() + limit;
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            pollfd p{fd_, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0)
                break;
            char buf[4096];
            ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) {
                if (closed)
                    *closed = true;
                break;
            }
            out.append(buf, static_cast<std::size_t>(n));
        }
        return out;
    }

  private:
    int fd_ = -1;
};

struct Response {
    int status = 0;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;

    std::string header(const std::string& lowerName) const {
        auto it = headers.find(lowerName);
        return it == headers.end() ? std::string() : it->second;
    }
    bool has(const std::string& lowerName) const { return headers.count(lowerName) > 0; }
};

// Parses answers one after the other from `data`. A body is Content-Length bytes long
// (none for 304, 1xx and answers to HEAD, as `headRequests` tells).
inline std::vector<Response> parseResponses(std::string_view data,
                                            std::vector<bool> headRequests = {}) {
    std::vector<Response> out;
    while (!data.empty()) {
        std::size_t end = data.find("\r\n\r\n");
        if (end == std::string_view::npos)
            break;
        std::string_view head = data.substr(0, end);
        data.remove_prefix(end + 4);
        Response r;
        std::size_t lineEnd = head.find("\r\n");
        std::string_view status = head.substr(0, lineEnd);
        if (status.size() >= 12)
            r.status = std::stoi(std::string(status.substr(9, 3)));
        while (lineEnd != std::string_view::npos) {
            head.remove_prefix(lineEnd + 2);
            lineEnd = head.find("\r\n");
            std::string_view line = head.substr(0, lineEnd);
            std::size_t colon = line.find(':');
            if (colon == std::string_view::npos)
                continue;
            r.headers[toLowerAscii(line.substr(0, colon))] =
                std::string(trimSpace(line.substr(colon + 1)));
        }
        if (r.status >= 100 && r.status < 200)
            continue;  // interim answers
        bool head_ = out.size() < headRequests.size() && headRequests[out.size()];
        std::size_t len = 0;
        if (r.has("content-length") && r.status != 304 && !head_)
            len = std::stoull(r.header("content-length"));
        r.body = std::string(data.substr(0, len));
        data.remove_prefix(std::min(len, data.size()));
        out.push_back(std::move(r));
    }
    return out;
}

// One request with "Connection: close" added; the answer parsed.
inline Response rawRequest(int port, std::string_view method, std::string_view target,
                           const std::vector<std::string>& headers = {}) {
    RawClient c(port);
    std::string req =
        std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    for (const std::string& h : headers)
        req += h + "\r\n";
    req += "Connection: close\r\n\r\n";
    c.send(req);
    std::vector<Response> rs = parseResponses(c.readAll(), {method == "HEAD"});
    return rs.empty() ? Response{} : rs.front();
}

// curl's answer: status, headers and body, or status 0 when curl failed.
inline Response curl(const std::vector<std::string>& args) {
    std::vector<std::string> all = {"-sS", "-i", "--path-as-is", "-g", "--max-time", "20"};
    all.insert(all.end(), args.begin(), args.end());
    ProcessResult p = runProcess("/usr/bin/curl", all);
    if (p.status != 0)
        return {};
    std::vector<Response> rs = parseResponses(p.out);
    return rs.empty() ? Response{} : rs.back();
}

}  // namespace zolt::testing
