// A website connection's writing side: an answer's header and body, small parts gathered
// into one write, file parts sent with sendfile (plain) or in chunks (TLS), and the linger
// after an error answer.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string>

#include "web/reply_write.h"
#include "web/web_conn.h"

#ifndef _WIN32
#include <sys/sendfile.h>
#endif

namespace zolt::webserve {

namespace {

// After an error answer the client may still be sending; reading it for a moment lets the
// answer arrive instead of being cut off by a reset.
constexpr auto lingerTime = std::chrono::seconds(2);
constexpr std::size_t lingerBytes = 1024 * 1024;

}  // namespace

template <class Stream>
asio::awaitable<void> WebConn<Stream>::answerAndLinger(int status, std::string_view text) {
    WebReply r = WebReply::error(status, text);
    if (status == 503)
        r.setHeader("Retry-After", "1");
    if (co_await writeReply(r, false, false, 11))
        co_await linger();
}

// Sends FIN, then reads what the client still sends, for a short while.
template <class Stream>
asio::awaitable<void> WebConn<Stream>::linger() {
    error_code ignored;
    socket().shutdown(tcp::socket::shutdown_send, ignored);
    setDeadline(std::chrono::duration_cast<std::chrono::milliseconds>(lingerTime));
    char scratch[4096];
    std::size_t total = 0;
    while (!dead() && total < lingerBytes) {
        auto [ec, n] = co_await socket().async_read_some(asio::buffer(scratch),
                                                         asio::as_tuple(asio::use_awaitable));
        if (ec)
            break;
        total += n;
    }
}

template <class Stream>
asio::awaitable<Status> WebConn<Stream>::writeAll(std::string_view data) {
    if (dead())
        co_return fail("connection ended");
    setDeadline(srv_->options.writeTimeout);
    auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(data.data(), data.size()),
                                              asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec || dead())
        co_return fail("write");
    co_return Status{};
}

// With `more`, file data follows at once: plain TCP holds the bytes back (MSG_MORE) so
// that the header and the file leave in full packets.
template <class Stream>
asio::awaitable<Status> WebConn<Stream>::flush(std::string& out, bool more) {
    if (out.empty())
        co_return Status{};
    Status st;
    if constexpr (std::is_same_v<Stream, tcp::socket> && useSendfile) {
        if (more) {
            std::string_view left = out;
            while (!left.empty() && st) {
                if (dead()) {
                    st = fail("connection ended");
                    break;
                }
                setDeadline(srv_->options.writeTimeout);
                auto [ec, n] =
                    co_await socket().async_send(asio::buffer(left.data(), left.size()), sendMore,
                                                 asio::as_tuple(asio::use_awaitable));
                if (ec || dead())
                    st = fail("write");
                else
                    left.remove_prefix(n);
            }
            out.clear();
            co_return st;
        }
    }
    st = co_await writeAll(out);
    out.clear();
    co_return st;
}

// Appends `len` bytes of the file at `off`; the file must still hold them.
template <class Stream>
bool WebConn<Stream>::readInto(std::string& out, int fd, std::uint64_t off, std::uint64_t len) {
    std::size_t at = out.size();
    out.resize(at + len);
    std::size_t have = 0;
    while (have < len) {
        auto n = readAt(fd, out.data() + at + have, len - have, off + have);
        if (n <= 0)
            return false;  // the file shrank under the announced length
        have += static_cast<std::size_t>(n);
    }
    return true;
}

template <class Stream>
asio::awaitable<Status> WebConn<Stream>::sendFile(int fd, std::uint64_t off, std::uint64_t len) {
#ifndef _WIN32
    if constexpr (std::is_same_v<Stream, tcp::socket> && useSendfile) {
        tcp::socket& s = socket();
        if (!nonBlocking_) {
            error_code ec;
            s.native_non_blocking(true, ec);
            if (ec)
                co_return fail("socket");
            nonBlocking_ = true;
        }
        off_t pos = static_cast<off_t>(off);
        std::uint64_t left = len;
        while (left > 0) {
            if (dead())
                co_return fail("connection ended");
            setDeadline(srv_->options.writeTimeout);
            std::size_t chunk = static_cast<std::size_t>(std::min<std::uint64_t>(left, 1 << 30));
            ssize_t n = pipesIgnored ? ::sendfile(s.native_handle(), fd, &pos, chunk)
                                     : sendfileQuietly(s.native_handle(), fd, &pos, chunk);
            if (n > 0) {
                left -= static_cast<std::uint64_t>(n);
                continue;
            }
            if (n == 0)
                co_return fail("file shrank");
            if (errno == EINTR)
                continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK)
                co_return fail("sendfile");
            auto [wec] =
                co_await s.async_wait(tcp::socket::wait_write, asio::as_tuple(asio::use_awaitable));
            if (wec)
                co_return fail("write");
        }
        co_return Status{};
    } else
#endif
    {
        if (!chunk_)
            chunk_ = std::make_unique<std::string>();
        std::uint64_t done = 0;
        while (done < len) {
            std::uint64_t take = std::min<std::uint64_t>(len - done, gatherLimit);
            chunk_->clear();
            if (!readInto(*chunk_, fd, off + done, take))
                co_return fail("file shrank");
            Status st = co_await writeAll(*chunk_);
            if (!st)
                co_return st;
            done += take;
        }
        co_return Status{};
    }
}

template <class Stream>
asio::awaitable<bool> WebConn<Stream>::writeReply(WebReply& r, bool head, bool keepAlive,
                                                  unsigned version) {
    const std::uint64_t length = r.bodyLength();
    const bool body = !hasNoBody(r, head);
    std::string out =
        headerText(r, keepAlive, version, length, body && length <= gatherLimit ? length : 0);
    if (body) {
        for (const WebReply::Piece& piece : r.pieces) {
            if (!piece.fromFile) {
                if (piece.offset > r.memory.size() || piece.length > r.memory.size() - piece.offset)
                    co_return false;
                std::string_view text =
                    std::string_view(r.memory).substr(piece.offset, piece.length);
                if (out.size() + text.size() <= gatherLimit) {
                    out.append(text);
                } else {
                    if (!co_await flush(out))
                        co_return false;
                    if (!co_await writeAll(text))
                        co_return false;
                }
                continue;
            }
            if (!r.file)
                co_return false;
            if (out.size() + piece.length <= gatherLimit) {
                if (!readInto(out, r.file.get(), piece.offset, piece.length))
                    co_return false;
                continue;
            }
            if (!co_await flush(out, true))
                co_return false;
            if (!co_await sendFile(r.file.get(), piece.offset, piece.length))
                co_return false;
        }
    }
    co_return static_cast<bool>(co_await flush(out));
}

template asio::awaitable<void> WebConn<tcp::socket>::answerAndLinger(int, std::string_view);
template asio::awaitable<void> WebConn<tcp::socket>::linger();
template asio::awaitable<Status> WebConn<tcp::socket>::writeAll(std::string_view);
template asio::awaitable<Status> WebConn<tcp::socket>::flush(std::string&, bool);
template bool WebConn<tcp::socket>::readInto(std::string&, int, std::uint64_t, std::uint64_t);
template asio::awaitable<Status> WebConn<tcp::socket>::sendFile(int, std::uint64_t, std::uint64_t);
template asio::awaitable<bool> WebConn<tcp::socket>::writeReply(WebReply&, bool, bool, unsigned);
template asio::awaitable<void> WebConn<TlsStream>::answerAndLinger(int, std::string_view);
template asio::awaitable<void> WebConn<TlsStream>::linger();
template asio::awaitable<Status> WebConn<TlsStream>::writeAll(std::string_view);
template asio::awaitable<Status> WebConn<TlsStream>::flush(std::string&, bool);
template bool WebConn<TlsStream>::readInto(std::string&, int, std::uint64_t, std::uint64_t);
template asio::awaitable<Status> WebConn<TlsStream>::sendFile(int, std::uint64_t, std::uint64_t);
template asio::awaitable<bool> WebConn<TlsStream>::writeReply(WebReply&, bool, bool, unsigned);

}  // namespace zolt::webserve
