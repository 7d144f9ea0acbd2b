#pragma once
// The static file handler: answers a request from the files below a root folder, the way a
// mature file server does (clean paths, redirects for folders and index.html, folder lists,
// content types, Last-Modified and the conditional headers, byte ranges). It builds a
// WebReply, which the website server writes; file bodies stay on disk and are streamed.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "web/http_text.h"

namespace zolt {

// An open file descriptor, closed with the object; or one that shares a descriptor owned
// elsewhere (the file server's open files), which stays open while any sharer holds it.
class FileHandle {
  public:
    FileHandle() = default;
    explicit FileHandle(int fd) : fd_(fd) {}
    static FileHandle sharing(std::shared_ptr<const FileHandle> owner) {
        FileHandle h;
        h.fd_ = owner ? owner->get() : -1;
        h.owner_ = std::move(owner);
        return h;
    }
    ~FileHandle() { reset(); }
    FileHandle(FileHandle&& o) noexcept
        : fd_(std::exchange(o.fd_, -1)), owner_(std::move(o.owner_)) {}
    FileHandle& operator=(FileHandle&& o) noexcept {
        if (this != &o) {
            reset();
            fd_ = std::exchange(o.fd_, -1);
            owner_ = std::move(o.owner_);
        }
        return *this;
    }
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    void reset();
    // Gives the descriptor up without closing it. A sharing handle has none of its own to
    // give: it lets go of the shared one and returns -1.
    int release() {
        if (owner_) {
            owner_.reset();
            fd_ = -1;
        }
        return std::exchange(fd_, -1);
    }

  private:
    int fd_ = -1;
    std::shared_ptr<const FileHandle> owner_;
};

// Reads up to `n` bytes at `offset` of an open file without moving its position, as pread
// does: the count read, 0 at the end, -1 with errno set on failure.
long long readAt(int fd, void* buf, std::size_t n, std::uint64_t offset);

// A request as the handler sees it: views into the parsed message, valid during the call
// (for a deferred answer, until the answer is given).
struct WebRequest {
    std::string_view method;
    std::string_view target;
    std::string_view range;
    std::string_view ifRange;
    std::string_view ifModifiedSince;
    std::string_view ifUnmodifiedSince;
    std::string_view ifMatch;
    std::string_view ifNoneMatch;
    std::string_view contentType;
    // The whole request body when the server was told to keep it; empty otherwise.
    std::string_view body;
    // The client's IP address as text ("192.168.1.7", "fe80::1"; IPv4-mapped addresses in
    // their IPv4 form).
    std::string_view peer;
    std::string_view userAgent;
    std::string_view cookie;
    // X-Forwarded-For, its last field when there are several; only a handler that knows
    // its proxies may believe it.
    std::string_view forwardedFor;
};

// An answer: status, header fields, and a body made of pieces taken from `memory` or from
// the open `file`. The server adds Date, Content-Length and Connection, and writes no body
// for HEAD and 304.
struct WebReply {
    struct Piece {
        bool fromFile = false;
        std::uint64_t offset = 0;
        std::uint64_t length = 0;
    };

    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string memory;
    FileHandle file;
    std::vector<Piece> pieces;

    std::uint64_t bodyLength() const;
    // The first field of that name, any case; nullptr when there is none.
    const std::string* header(std::string_view name) const;
    void setHeader(std::string_view name, std::string value);
    void removeHeader(std::string_view name);
    // Appends bytes to `memory` and a piece for them.
    void appendText(std::string_view text);

    // "404 page not found" and the like: a short plain-text body.
    static WebReply error(int status, std::string_view text);
};

using WebHandler = std::function<WebReply(const WebRequest&)>;

// Gives the answer to one request; call it exactly once, from any thread.
using WebReplyFn = std::function<void(WebReply)>;
// A handler that may answer later: it may return at once and call the WebReplyFn afterwards.
using AsyncWebHandler = std::function<void(const WebRequest&, WebReplyFn)>;

// Files up to this size are sent with their header in one write.
inline constexpr std::uint64_t smallFile = 64 * 1024;

// The answer for an error status in the file server's words ("404 page not found").
WebReply errorReply(int status);

// A regular file opened below the root.
struct OpenFile {
    FileHandle file;
    std::uint64_t size = 0;
    std::optional<std::int64_t> modified;  // Unix seconds
};

class OpenFiles;

class FileServer {
  public:
    // The root is opened once; a root that cannot be opened answers every request with 404.
    explicit FileServer(std::string root);

    const std::string& root() const { return root_; }

    // The whole static handler for a parsed request target.
    WebReply serve(const WebRequest& req, const RequestTarget& target) const;

    // One path below the root (already cleaned); with `redirect` the folder and trailing
    // slash redirects are made, as for a request of that path.
    WebReply serveFile(const WebRequest& req, const RequestTarget& target,
                       std::string_view cleanPath, bool redirect) const;

    // Opens a regular file below the root (cleaned path); anything else is an error.
    Result<OpenFile> openRegular(std::string_view cleanPath) const;

    // The content answer for bytes in memory: Last-Modified, conditions, ranges, and the
    // given content type (empty: by the name's extension, else by sniffing).
    static WebReply serveContent(const WebRequest& req, std::string_view name,
                                 std::optional<std::int64_t> modified, std::string bytes,
                                 std::string_view contentType);

    // The same for content laid out as pieces of `parts`' file and memory, in order: ranges
    // count in the laid-out bytes, and the bytes stay where they are until they are sent.
    static WebReply serveLayout(const WebRequest& req, std::string_view name,
                                std::optional<std::int64_t> modified, WebReply parts,
                                std::vector<WebReply::Piece> layout, std::string_view contentType);

  private:
    // Opens a cleaned path so that no symlink or ".." leads out of the root; an invalid
    // handle and the errno value on failure.
    FileHandle openBelow(std::string_view cleanPath, int& err) const;

    std::string root_;
    std::string realRoot_;
    std::shared_ptr<FileHandle> rootFd_;
    // Regular files kept open between requests; none where the platform keeps none.
    std::shared_ptr<OpenFiles> open_;
};

}  // namespace zolt
