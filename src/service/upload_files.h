#pragma once
// The unfinished uploads on SQLite that this process holds open. Each upload's parts go to a
// spool file of its own beside the database; the file stays open between parts, and the
// upload's progress (the part due, the bytes held, its expiry) is kept here. The uploads row
// is written when the upload opens and finishes, and between those every `rowParts` parts or
// `rowSeconds` seconds, and when the upload leaves the table. The file's length is the
// upload's size, and while every part has had the same size (the row says which) the length
// also tells how many parts the file holds: after a kill, a restarted service goes on from
// what the file holds.
//
// Locking: the table's own mutex is held only for its bookkeeping, never across a database
// call; an upload's mutex is held while one of its parts is taken (database calls included).
// An upload's mutex may be taken while holding the table's only with try_lock.

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace zolt::service {

struct OpenUpload {
    OpenUpload() = default;
    OpenUpload(const OpenUpload&) = delete;
    OpenUpload& operator=(const OpenUpload&) = delete;
    ~OpenUpload();

    std::mutex mu;  // held while a part of this upload is taken
    // Set under `mu` when the upload leaves the table; a part that waited for `mu` then
    // looks the upload up again.
    bool closed = false;
    int fd = -1;  // the spool file, read and write, with this process's flock on it
    std::string id, filename, replaces;
    std::int64_t account = 0, parts = 0;
    std::int64_t next = 0;  // the part due
    // Bytes held: the file's length. Changed under both mutexes, read under either.
    std::atomic<std::uint64_t> size{0};
    std::uint64_t partSize = 0;            // every part so far had this many bytes; 0: not so
    std::atomic<std::int64_t> expires{0};  // an hour after the newest part
    // What the uploads row says, and when it was written. `rowSize` as `size`.
    std::int64_t rowNext = 0, rowAt = 0;
    std::atomic<std::uint64_t> rowSize{0};
    std::uint64_t rowPartSize = 0;
};

class UploadFiles {
  public:
    // Descriptors held open at most (beyond: the least recently used upload is written to
    // its row and closed).
    static constexpr std::size_t capacity = 128;
    // A row is written at least every 256 parts (1.4 MB of the agent's parts) and every 5 s.
    static constexpr std::int64_t rowParts = 256, rowSeconds = 5;

    UploadFiles() = default;
    UploadFiles(const UploadFiles&) = delete;
    UploadFiles& operator=(const UploadFiles&) = delete;

    // The upload `id` when this process holds it, with `lock` holding its mutex; else null.
    std::shared_ptr<OpenUpload> find(const std::string& id, std::unique_lock<std::mutex>& lock);
    // Adds `u` (its mutex held by the caller) as the most recently used; false when another
    // thread added the same upload meanwhile.
    bool add(const std::shared_ptr<OpenUpload>& u);
    // Takes `u` (its mutex held by the caller) out of the table and closes its file.
    void remove(OpenUpload& u);

    // The expiry of `id` when this process holds it.
    std::optional<std::int64_t> heldUntil(const std::string& id);

    // The budget of an account's unfinished uploads is their rows' bytes (as read from the
    // database, kept here) and the bytes of those held here beyond their rows. A sum read
    // from the database is kept only when no row of a held upload changed meanwhile (as
    // `epoch` tells), so the two never count a part twice or miss one.
    //
    // Bytes of `account`'s uploads held here, alive at `now`, and not yet in their rows.
    std::uint64_t unwritten(std::int64_t account, std::int64_t now);
    std::uint64_t epoch();
    // Keeps `bytes`, read after epoch() gave `before`, as the account's rows; false when a
    // row changed meanwhile (read again).
    bool setRowBytes(std::int64_t account, std::uint64_t bytes, std::uint64_t before);
    // `u` (its mutex held) was written to its row, in a transaction that read `rows` as the
    // account's rows.
    void rowWritten(OpenUpload& u, std::uint64_t rows);
    enum class Room { taken, unknown, full };
    // Counts `n` more bytes for `u` (its mutex held) when the account's rows and unwritten
    // bytes leave room for them within `limit`; `unknown`: the rows must be read first.
    Room reserve(OpenUpload& u, std::uint64_t n, std::uint64_t limit, std::int64_t now);

    // Uploads beyond the capacity, least recently used first, each with its mutex held (those
    // taking a part now are skipped).
    std::vector<std::pair<std::shared_ptr<OpenUpload>, std::unique_lock<std::mutex>>> overflow();
    // Every upload held, each with its mutex held (waits for parts being taken).
    std::vector<std::pair<std::shared_ptr<OpenUpload>, std::unique_lock<std::mutex>>> all();
    std::size_t size();

  private:
    using List = std::list<std::shared_ptr<OpenUpload>>;
    std::mutex mu_;
    List lru_;  // most recently used first
    std::unordered_map<std::string, List::iterator> byId_;
    std::unordered_map<std::int64_t, std::uint64_t> rowBytes_;
    std::uint64_t epoch_ = 0;  // bumped whenever a held upload's row or the held set changes
    std::uint64_t unwrittenLocked(std::int64_t account, std::int64_t now, const OpenUpload* self);
};

}  // namespace zolt::service
