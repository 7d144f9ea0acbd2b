/*
 * Builds an answer's header block as one string and, on POSIX systems, keeps SIGPIPE from ending
 * the process while file data is sent. ignoreBrokenPipes sets the process-wide state once and
 * records in pipesIgnored whether it holds; sendfileQuietly guards a single call on its own thread
 * instead.
 */
#include "web/reply_write.h"

#ifndef _WIN32
#include <pthread.h>
#include <signal.h>
#include <sys/sendfile.h>
#endif

#include <boost/beast/http/status.hpp>

#include <cerrno>
#include <ctime>
#include <mutex>
#include <string_view>

#include "core/strings.h"
#include "web/http_text.h"

namespace zolt::webserve {

namespace http = boost::beast::http;

namespace {

void appendHeaderValue(std::string& out, std::string_view v) {
    // Values come from our own code and from the request target; neither may split a line.
    std::size_t from = 0;
    // Copies the runs between line breaks, so "a\r\nb" goes out as "ab".
    for (std::size_t i = 0; i < v.size(); ++i) {
        if (v[i] == '\r' || v[i] == '\n') {
            out.append(v.data() + from, i - from);
            from = i + 1;
        }
    }
    out.append(v.data() + from, v.size() - from);
}

}  // namespace

// The reference is to this thread's own string, which a call in a later second rewrites.
const std::string& httpDateNow() {
    thread_local std::time_t last = -1;
    thread_local std::string text;
    std::time_t now = std::time(nullptr);
    if (now != last) {
        last = now;
        text = formatHTTPDate(now);
    }
    return text;
}

std::string headerText(const WebReply& r, bool keepAlive, unsigned version,
                       std::uint64_t bodyLength, std::size_t room) {
    std::size_t size = 128;  // status line, Date, Content-Length, Connection
    // The 4 is for ": " and the line end.
    for (const auto& [name, value] : r.headers)
        size += name.size() + value.size() + 4;
    std::string out;
    out.reserve(size + room);
    std::string_view reason =
        http::obsolete_reason(http::int_to_status(static_cast<unsigned>(r.status)));
    out += "HTTP/1.1 ";
    appendDecimal(out, static_cast<std::int64_t>(r.status));
    out += ' ';
    out += reason;
    out += "\r\n";
    for (const auto& [name, value] : r.headers) {
        out += name;
        out += ": ";
        appendHeaderValue(out, value);
        out += "\r\n";
    }
    out += "Date: ";
    out += httpDateNow();
    out += "\r\n";
    // A HEAD answer still gets its length here, though hasNoBody holds for it.
    if (r.status != 304 && r.status != 204 && r.status >= 200) {
        out += "Content-Length: ";
        appendDecimal(out, bodyLength);
        out += "\r\n";
    }
    // HTTP/1.1 connections persist unless told otherwise; a 1.0 client (version 10) has to be told
    // that its connection stays open.
    if (!keepAlive)
        out += "Connection: close\r\n";
    else if (version < 11)
        out += "Connection: keep-alive\r\n";
    out += "\r\n";
    return out;
}

#ifdef _WIN32
void ignoreBrokenPipes() {}
#else
ssize_t sendfileQuietly(int out, int in, off_t* off, std::size_t n) {
    sigset_t pipe, old, pending;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, &old);
    sigpending(&pending);
    // A SIGPIPE already pending before the call is not ours to take, so it is left for its owner.
    bool wasPending = sigismember(&pending, SIGPIPE) == 1;
    ssize_t r = ::sendfile(out, in, off, n);
    int err = errno;
    if (!wasPending && sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1) {
        timespec zero{0, 0};
        // The zero timeout polls without waiting; only an interrupted call is repeated.
        while (sigtimedwait(&pipe, nullptr, &zero) < 0 && errno == EINTR) {
        }
    }
    // Unblocking comes after the signal is taken, or it would be delivered here. These calls can
    // change errno, so sendfile's value is put back for the caller.
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    errno = err;
    return r;
}

std::atomic<bool> pipesIgnored{false};

void ignoreBrokenPipes() {
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction sa {};
        if (::sigaction(SIGPIPE, nullptr, &sa) != 0)
            return;
        if (sa.sa_handler == SIG_DFL && !(sa.sa_flags & SA_SIGINFO))
            ::signal(SIGPIPE, SIG_IGN);
        // Reads the state back, so the flag is also set when SIGPIPE was already ignored, and
        // stays false beside a host's handler.
        if (::sigaction(SIGPIPE, nullptr, &sa) == 0 && sa.sa_handler == SIG_IGN &&
            !(sa.sa_flags & SA_SIGINFO))
            pipesIgnored = true;
    });
}

#endif

bool hasNoBody(const WebReply& r, bool head) {
    return head || r.status == 304 || r.status == 204 || r.status < 200;
}

}  // namespace zolt::webserve
