#pragma once
// The service's database: a pool of SOCI sessions on SQLite (one file, WAL) or PostgreSQL,
// the numbered schema migrations, and one transaction per request. SOCI stays behind this
// header except for the session that a transaction hands to its body.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <typeindex>
#include <typeinfo>
#include <unordered_map>

#include "core/error.h"

namespace soci {
class session;
class statement;
}  // namespace soci

namespace zolt::service {

enum class Backend { sqlite, postgresql };

// Thrown out of a body run under Store::Quick when the database cannot answer at once; nothing
// of the body took effect, and the caller runs it again the ordinary way.
struct WouldBlock {};

class Store {
  public:
    // `url`: "postgresql://user:password@host:port/database?param=value", "sqlite:PATH" or a plain
    // file path. Opens `sessions` connections and migrates the schema to the newest version.
    static Result<std::shared_ptr<Store>> open(const std::string& url, int sessions);
    ~Store();
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    Backend backend() const { return backend_; }
    // The SQLite database file; empty on PostgreSQL.
    const std::string& sqlitePath() const { return sqlitePath_; }
    int schemaVersion() const { return version_; }

    // Runs `body` inside one transaction on a pooled session and commits when it returns
    // normally. A conflict with a concurrent transaction (SQLite busy, PostgreSQL
    // serialization failure or deadlock) rolls back and runs `body` again, a few times.
    // Database failures become an Error; `body` must not keep the session.
    // `write` false: a read-only body, which SQLite lets run beside other readers.
    Status transact(const std::function<void(soci::session&)>& body, bool write = true);

    // A body of one read statement: on SQLite it runs without a transaction of its own (the
    // statement is its own snapshot), which saves two statements on the hottest read; on
    // PostgreSQL it is transact(body, false).
    Status query(const std::function<void(soci::session&)>& body);

    // While a Quick lives, transact and query on this thread use one of a few SQLite sessions
    // that never wait: a locked database throws WouldBlock instead. Their commits are not
    // flushed to the disk (the parts of unfinished uploads, which a power cut may cost, never
    // a change a reply calls stored). For work on a network thread that must not block. No
    // session free, or PostgreSQL (every statement a round trip): available() is false.
    // No commit on SQLite checkpoints the write-ahead log (that copies and flushes it);
    // checkpointDue() says when one should be run, after the reply.
    class Quick {
      public:
        explicit Quick(Store& store);
        ~Quick();
        Quick(const Quick&) = delete;
        Quick& operator=(const Quick&) = delete;
        bool available() const { return slot_ >= 0; }

      private:
        Store& store_;
        int slot_ = -1;
    };
    // A statement of the kind `Stmt` (a soci::statement with the variables it binds, made from
    // a session) for `s`. On a session of Store::Quick, which runs the same few statements for
    // every part of an upload, it is prepared once and kept; elsewhere it is made in `local`.
    // Run it through execute() below.
    template <class Stmt>
    static Stmt& prepared(soci::session& s, std::optional<Stmt>& local) {
        if (auto* kept = keptStatements(s)) {
            std::shared_ptr<void>& slot = (*kept)[std::type_index(typeid(Stmt))];
            if (!slot)
                slot = std::make_shared<Stmt>(s);
            return *static_cast<Stmt*>(slot.get());
        }
        return local.emplace(s);
    }
    // Runs a statement that prepared() gave, fetching at most one row; true when a row came.
    // On SQLite the statement is reset afterwards (also when it fails), so that a kept one
    // holds no snapshot or lock between runs.
    static bool execute(soci::session& s, soci::statement& st);

    // True once the log has grown past SQLite's usual checkpoint threshold, to the one caller
    // that should then run checkpoint() (on a worker, after its reply).
    bool checkpointDue();
    void checkpoint();

    // The newest schema version this code knows.
    static int newestVersion();

    struct Impl;

  private:
    // The kept statements of `s` when it is this thread's session of a Store::Quick.
    static std::unordered_map<std::type_index, std::shared_ptr<void>>* keptStatements(
        soci::session& s);
    Store() = default;
    std::unique_ptr<Impl> impl_;
    Backend backend_ = Backend::sqlite;
    std::string sqlitePath_;
    int version_ = 0;
};

}  // namespace zolt::service
