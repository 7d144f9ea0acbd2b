#include "service/store.h"

#include <soci/connection-pool.h>
#include <soci/postgresql/soci-postgresql.h>
#include <soci/soci.h>
#include <soci/sqlite3/soci-sqlite3.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/format.h"
#include "core/strings.h"
#include "service/database_url.h"

namespace zolt::service {

namespace {

// One numbered step of the schema. "{serial}" stands for the backend's auto-numbered key.
struct Migration {
    int version;
    std::vector<std::string_view> statements;
};

const std::vector<Migration>& migrations() {
    static const std::vector<Migration> all = {
        {1,
         {
             "CREATE TABLE accounts ("
             " id {serial},"
             " name TEXT NOT NULL,"
             " name_key TEXT NOT NULL UNIQUE,"
             " pwhash TEXT NOT NULL,"
             " first_name TEXT NOT NULL DEFAULT '',"
             " last_name TEXT NOT NULL DEFAULT '',"
             " email TEXT NOT NULL DEFAULT '',"
             " mobile TEXT NOT NULL DEFAULT '',"
             " org_code TEXT NOT NULL DEFAULT '',"
             " org_name TEXT NOT NULL DEFAULT '',"
             " created BIGINT NOT NULL)",
             "CREATE TABLE reset_codes ("
             " account_id BIGINT PRIMARY KEY REFERENCES accounts(id) ON DELETE CASCADE,"
             " code_hash TEXT NOT NULL,"
             " expires BIGINT NOT NULL,"
             " attempts BIGINT NOT NULL)",
             "CREATE TABLE panels ("
             " id {serial},"
             " zip_filename TEXT NOT NULL,"
             " zip_key TEXT NOT NULL UNIQUE,"
             " owner_id BIGINT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,"
             " panelname TEXT NOT NULL,"
             " gamename TEXT NOT NULL,"
             " gameversion TEXT NOT NULL,"
             " status TEXT NOT NULL,"
             " approvals BIGINT NOT NULL DEFAULT 0,"
             " rejects BIGINT NOT NULL DEFAULT 0,"
             " conf TEXT NOT NULL,"
             " thumb_type TEXT NOT NULL,"
             " thumb TEXT NOT NULL,"
             " size BIGINT NOT NULL,"
             " sha256 TEXT NOT NULL,"
             " created BIGINT NOT NULL)",
             "CREATE INDEX panels_status ON panels(status, id)",
             "CREATE INDEX panels_owner ON panels(owner_id)",
             "CREATE TABLE panel_chunks ("
             " panel_id BIGINT NOT NULL REFERENCES panels(id) ON DELETE CASCADE,"
             " seq BIGINT NOT NULL,"
             " data TEXT NOT NULL,"
             " PRIMARY KEY (panel_id, seq))",
             "CREATE TABLE votes ("
             " panel_id BIGINT NOT NULL REFERENCES panels(id) ON DELETE CASCADE,"
             " account_id BIGINT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,"
             " vote TEXT NOT NULL,"
             " PRIMARY KEY (panel_id, account_id))",
             "CREATE TABLE uploads ("
             " id TEXT PRIMARY KEY,"
             " account_id BIGINT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,"
             " filename TEXT NOT NULL,"
             " parts BIGINT NOT NULL,"
             " next_part BIGINT NOT NULL,"
             " size BIGINT NOT NULL,"
             " expires BIGINT NOT NULL)",
             "CREATE INDEX uploads_expires ON uploads(expires)",
             "CREATE TABLE upload_parts ("
             " upload_id TEXT NOT NULL REFERENCES uploads(id) ON DELETE CASCADE,"
             " part BIGINT NOT NULL,"
             " data TEXT NOT NULL,"
             " PRIMARY KEY (upload_id, part))",
             // Bumped by every change to what the panel lists show, so that each instance can
             // keep its serialised list until the catalog changes.
             "CREATE TABLE catalog (id BIGINT PRIMARY KEY, version BIGINT NOT NULL)",
             "INSERT INTO catalog (id, version) VALUES (1, 0)",
         }},
        // Every part of an upload moves its row's expiry, and an index on it made each part
        // write two pages instead of one; the few unfinished uploads are swept without it.
        {2, {"DROP INDEX uploads_expires"}},
        // Search, pages, download counts, reports and new versions of a live panel.
        {3,
         {
             "ALTER TABLE panels ADD COLUMN author TEXT NOT NULL DEFAULT ''",
             "UPDATE panels SET author = (SELECT a.name FROM accounts a WHERE a.id = "
             "panels.owner_id)",
             "ALTER TABLE panels ADD COLUMN downloads BIGINT NOT NULL DEFAULT 0",
             "ALTER TABLE panels ADD COLUMN reports BIGINT NOT NULL DEFAULT 0",
             // The live panel that this one, under review, is a new version of.
             "ALTER TABLE panels ADD COLUMN replaces BIGINT",
             "ALTER TABLE panels ADD COLUMN thumb_size BIGINT NOT NULL DEFAULT 0",
             "UPDATE panels SET thumb_size = length(thumb) * 3 / 4 - (CASE WHEN thumb LIKE "
             "'%==' THEN 2 WHEN thumb LIKE '%=' THEN 1 ELSE 0 END)",
             "CREATE INDEX panels_game ON panels(lower(gamename), status, id)",
             "CREATE INDEX panels_name ON panels(status, lower(panelname), id)",
             "CREATE INDEX panels_popular ON panels(status, downloads, id)",
             "CREATE INDEX panels_replaces ON panels(replaces)",
             "{sqlite}CREATE VIRTUAL TABLE panel_words USING fts5(words)",
             "{sqlite}INSERT INTO panel_words (rowid, words) SELECT id, gamename || ' ' || "
             "panelname || ' ' || author FROM panels",
             "{sqlite}CREATE TRIGGER panel_words_add AFTER INSERT ON panels BEGIN "
             "INSERT INTO panel_words (rowid, words) VALUES (new.id, new.gamename || ' ' || "
             "new.panelname || ' ' || new.author); END",
             "{sqlite}CREATE TRIGGER panel_words_drop AFTER DELETE ON panels BEGIN "
             "DELETE FROM panel_words WHERE rowid = old.id; END",
             "{sqlite}CREATE TRIGGER panel_words_change AFTER UPDATE OF gamename, panelname, "
             "author ON panels BEGIN DELETE FROM panel_words WHERE rowid = old.id; "
             "INSERT INTO panel_words (rowid, words) VALUES (new.id, new.gamename || ' ' || "
             "new.panelname || ' ' || new.author); END",
             "{postgresql}ALTER TABLE panels ADD COLUMN words tsvector GENERATED ALWAYS AS "
             "(to_tsvector('simple', gamename || ' ' || panelname || ' ' || author)) STORED",
             "{postgresql}CREATE INDEX panels_words ON panels USING GIN (words)",
             // Who downloaded a panel on which day (Unix days), so that each counts once.
             "CREATE TABLE panel_downloads ("
             " panel_id BIGINT NOT NULL REFERENCES panels(id) ON DELETE CASCADE,"
             " who TEXT NOT NULL,"
             " day BIGINT NOT NULL,"
             " PRIMARY KEY (panel_id, day, who))",
             "CREATE TABLE panel_reports ("
             " panel_id BIGINT NOT NULL REFERENCES panels(id) ON DELETE CASCADE,"
             " account_id BIGINT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,"
             " reason TEXT NOT NULL,"
             " created BIGINT NOT NULL,"
             " PRIMARY KEY (panel_id, account_id))",
             "ALTER TABLE uploads ADD COLUMN replaces TEXT NOT NULL DEFAULT ''",
             // Throttles and limits that every instance on the database shares.
             "CREATE TABLE limit_counts ("
             " kind TEXT NOT NULL,"
             " key TEXT NOT NULL,"
             " failures BIGINT NOT NULL,"
             " last BIGINT NOT NULL,"
             " until BIGINT NOT NULL,"
             " PRIMARY KEY (kind, key))",
             "CREATE TABLE limit_buckets ("
             " kind TEXT NOT NULL,"
             " key TEXT NOT NULL,"
             " tokens DOUBLE PRECISION NOT NULL,"
             " last BIGINT NOT NULL,"
             " PRIMARY KEY (kind, key))",
         }},
        // The size of every part of an upload so far (0: they differ), so that the bytes of
        // its spool file tell how many parts it holds.
        {4, {"ALTER TABLE uploads ADD COLUMN part_size BIGINT NOT NULL DEFAULT 0"}},
    };
    return all;
}

// Replaces every "{serial}" by the backend's key definition: " id {serial}," becomes " id INTEGER
// PRIMARY KEY," on SQLite. The search restarts from the beginning after each replacement and ends
// because the inserted text does not contain the token.
std::string expand(std::string_view sql, Backend b) {
    std::string out(sql);
    const std::string_view token = "{serial}";
    const std::string_view with =
        b == Backend::sqlite ? "INTEGER PRIMARY KEY" : "BIGSERIAL PRIMARY KEY";
    for (std::size_t at; (at = out.find(token)) != std::string::npos;)
        out.replace(at, token.size(), with);
    return out;
}

// SOCI's SQLite connection string takes a path with blanks in double quotes, which
// cannot hold a double quote itself.
Result<std::string> sqliteConnect(const std::string& path) {
    if (path.find('"') != std::string::npos)
        return fail("database: the sqlite file name must not contain '\"'");
    // The timeout is in seconds: pool sessions wait that long for a lock before SQLite reports
    // busy. Quick sessions set their own wait to zero after opening.
    return "db=\"" + path + "\" timeout=10";
}

// A driver's message without the statement's bound values, which may be password hashes,
// reset codes' hashes or an uploader's data: the message goes to the log.
std::string withoutValues(std::string_view what) {
    std::size_t with = what.find("\" with :");
    if (with != std::string_view::npos)
        what = what.substr(0, with + 1);
    return std::string(what);
}

// Tells conflicts that may vanish when the work is repeated from errors that would come back. The
// callers sleep and retry on true, or throw WouldBlock on a quick session.
bool retryable(const std::exception& e, Backend b) {
    if (b == Backend::sqlite) {
        if (auto* se = dynamic_cast<const soci::sqlite3_soci_error*>(&e)) {
            // The low byte is the primary result code, so extended codes count too:
            // SQLITE_BUSY_SNAPSHOT is 517, and 517 & 0xff is 5.
            int rc = se->result() & 0xff;
            return rc == 5 /* SQLITE_BUSY */ || rc == 6 /* SQLITE_LOCKED */;
        }
        // An exception of another type carries no result code, so its message text decides.
        std::string_view what = e.what();
        return what.find("database is locked") != std::string_view::npos;
    }
    if (auto* pe = dynamic_cast<const soci::postgresql_soci_error*>(&e)) {
        std::string state = pe->sqlstate();
        // SQLSTATE 40001 is a serialization failure and 40P01 a detected deadlock; in both cases
        // PostgreSQL expects the whole transaction to be run again.
        return state == "40001" || state == "40P01";
    }
    return false;
}

}  // namespace

struct Store::Impl {
    explicit Impl(std::size_t n) : pool(n) {}
    soci::connection_pool pool;
    std::size_t size = 0;
    // Sessions for Store::Quick, each taken by at most one thread at a time.
    struct QuickSession {
        // Declared before the statements so that it is destroyed after them: prepared statements
        // must be gone before their connection closes.
        soci::session session;
        std::atomic<bool> taken{false};
        // Used only by the thread that holds the session.
        std::unordered_map<std::type_index, std::shared_ptr<void>> kept;
        // Prepared on first use by transact and then kept, so that later quick transactions skip
        // parsing these commands.
        std::optional<soci::statement> begin, beginWrite, commit;
    };
    std::vector<std::unique_ptr<QuickSession>> quick;
    // The write-ahead log's length in pages after the newest commit of any session, and
    // whether a checkpoint has been handed out and not yet run.
    std::atomic<int> walPages{0};
    std::atomic<bool> checkpointing{false};
};

namespace {
// The quick session of this thread while a Store::Quick lives.
thread_local soci::session* quickSession = nullptr;
// Set and cleared together with quickSession; it gives transact and keptStatements access to the
// slot's prepared statements.
thread_local Store::Impl::QuickSession* quickSlot = nullptr;
// At most this many threads can hold a quick session at once; a further Store::Quick gets none.
constexpr int quickSessions = 4;
// SQLite's own threshold for its automatic checkpoints, which run inside the commit that
// crosses it; ours run after the reply.
constexpr int walPagesPerCheckpoint = 1000;

// SQLite calls this after a commit in WAL mode with the log's total length in pages, not the
// number just added, so storing it replaces the old value. Relaxed order is enough because the
// number only serves as a threshold and guards no other data.
int onWalCommit(void* impl, sqlite_api::sqlite3*, const char*, int pages) {
    static_cast<Store::Impl*>(impl)->walPages.store(pages, std::memory_order_relaxed);
    return SQLITE_OK;
}

// Every session reports its commits to `impl` instead of checkpointing in them.
void watchWal(soci::session& s, Store::Impl& impl) {
    auto* b = static_cast<soci::sqlite3_session_backend*>(s.get_backend());
    // A connection has a single WAL hook, and SQLite's automatic checkpoint uses the same one, so
    // registering ours turns the automatic checkpoint off. Setting wal_autocheckpoint on the
    // session later would replace this hook in turn.
    sqlite3_wal_hook(b->conn_, &onWalCommit, &impl);
}
}  // namespace

// Takes the first free session without waiting. When none is free, or this thread already holds
// one, the object takes no slot; a nested Quick thus leaves the outer one's session in place.
Store::Quick::Quick(Store& store) : store_(store) {
    if (!store.impl_ || quickSession)
        return;
    for (std::size_t i = 0; i < store.impl_->quick.size(); ++i) {
        bool expected = false;
        // The exchange succeeds for one thread per free slot, which is what makes the unlocked use
        // of the slot's statements possible.
        if (store.impl_->quick[i]->taken.compare_exchange_strong(expected, true)) {
            slot_ = static_cast<int>(i);
            quickSlot = store.impl_->quick[i].get();
            quickSession = &quickSlot->session;
            return;
        }
    }
}

// Must run on the thread that constructed the object, since the pointers it clears are
// thread-local. They are cleared before the slot is released, so this thread keeps no way to a
// session another may take.
Store::Quick::~Quick() {
    if (slot_ < 0)
        return;
    quickSession = nullptr;
    quickSlot = nullptr;
    store_.impl_->quick[static_cast<std::size_t>(slot_)]->taken = false;
}

// Gives the statement cache for the session this thread holds through Store::Quick, and null for
// any other session. Callers must then prepare their statement anew, because a pool session has no
// such cache here.
std::unordered_map<std::type_index, std::shared_ptr<void>>* Store::keptStatements(
    soci::session& s) {
    return quickSlot && &s == quickSession ? &quickSlot->kept : nullptr;
}

bool Store::execute(soci::session& s, soci::statement& st) {
    // (SOCI's backend classes carry no exported type information to cast by.)
    auto* sqlite = s.get_backend_name() == "sqlite3"
                       ? static_cast<soci::sqlite3_statement_backend*>(st.get_backend())
                       : nullptr;
    // Resets the SQLite statement on leaving the function, also when execute throws. A kept
    // statement left in mid-step would hold its read transaction open and could not be run cleanly
    // again.
    struct Reset {
        soci::sqlite3_statement_backend* b;
        ~Reset() {
            if (b && b->stmt_)
                sqlite3_reset(b->stmt_);
        }
    } reset{sqlite};
    return st.execute(true);
}

// A true result claims the checkpoint, so the caller must see that checkpoint() runs; until then
// the flag stays set and further calls return false. The exchange comes last so that a log below
// the threshold does not set it: at 999 pages nothing is claimed, at 1000 the first caller gets
// true.
bool Store::checkpointDue() {
    return impl_ && backend_ == Backend::sqlite &&
           impl_->walPages.load(std::memory_order_relaxed) >= walPagesPerCheckpoint &&
           !impl_->checkpointing.exchange(true);
}

void Store::checkpoint() {
    if (backend_ != Backend::sqlite)
        return;
    try {
        soci::session s(impl_->pool);
        // PASSIVE copies what it can without waiting for readers or writers, so pages still in use
        // may stay in the log.
        s << "PRAGMA wal_checkpoint(PASSIVE)";
        // Keeps the next call from claiming a checkpoint at once; the next commit stores the real
        // length again. After a failure the old count stays, so another checkpoint is due as soon
        // as the flag is cleared.
        impl_->walPages = 0;
    } catch (const std::exception&) {
        // The next one catches up.
    }
    impl_->checkpointing = false;
}

Store::~Store() = default;

int Store::newestVersion() {
    return migrations().back().version;
}

Result<std::shared_ptr<Store>> Store::open(const std::string& url, int sessions) {
    std::shared_ptr<Store> store(new Store());
    std::size_t n = sessions < 1 ? 1 : static_cast<std::size_t>(sessions);
    std::string_view u = url;
    bool pg = u.starts_with("postgresql://") || u.starts_with("postgres://");
    store->backend_ = pg ? Backend::postgresql : Backend::sqlite;
    std::string path;
    if (!pg) {
        path = u.starts_with("sqlite://") ? url.substr(9)
               : u.starts_with("sqlite:") ? url.substr(7)
                                          : url;
        if (path.empty())
            return fail("database: no sqlite file named");
    }
    std::string pgTarget;
    if (pg) {
        auto c = postgresConnectString(url);
        if (!c)
            return fail(c.error());
        pgTarget = std::move(*c);
    }
    std::string sqliteTarget;
    if (!pg) {
        auto c = sqliteConnect(path);
        if (!c)
            return fail(c.error());
        sqliteTarget = *c;
        store->sqlitePath_ = path;
    }
    try {
        store->impl_ = std::make_unique<Impl>(n);
        store->impl_->size = n;
        for (std::size_t i = 0; i < n; ++i) {
            soci::session& s = store->impl_->pool.at(i);
            if (pg) {
                s.open(soci::postgresql, pgTarget);
                s << "SET client_min_messages TO ERROR";
            } else {
                s.open(soci::sqlite3, sqliteTarget);
                s << "PRAGMA journal_mode=WAL";
                // A commit here is on disk before its reply says so.
                s << "PRAGMA synchronous=FULL";
                s << "PRAGMA foreign_keys=ON";
                watchWal(s, *store->impl_);
            }
        }
        for (int i = 0; !pg && i < quickSessions; ++i) {
            auto q = std::make_unique<Impl::QuickSession>();
            q->session.open(soci::sqlite3, sqliteTarget);
            q->session << "PRAGMA busy_timeout=0";
            // The parts of an unfinished upload: a power cut may lose the newest of them, which
            // fails that upload, but never a panel or account the service said it stored.
            q->session << "PRAGMA synchronous=NORMAL";
            q->session << "PRAGMA foreign_keys=ON";
            watchWal(q->session, *store->impl_);
            store->impl_->quick.push_back(std::move(q));
        }
    } catch (const std::exception& e) {
        return failf("database: {}", withoutValues(e.what()));
    }

    // Migrations run in one transaction; on PostgreSQL an advisory lock keeps a second
    // instance that starts at the same moment waiting until the first has finished.
    int version = 0;
    auto migrated = store->transact([&](soci::session& s) {
        if (pg) {
            s << "SELECT pg_advisory_xact_lock(5821301)";
            s << "CREATE TABLE IF NOT EXISTS schema_version (version BIGINT NOT NULL)";
        } else {
            s << "CREATE TABLE IF NOT EXISTS schema_version (version BIGINT NOT NULL)";
        }
        long long have = 0;
        soci::indicator ind = soci::i_ok;
        s << "SELECT MAX(version) FROM schema_version", soci::into(have, ind);
        if (ind != soci::i_ok)
            have = 0;
        for (const Migration& m : migrations()) {
            if (m.version <= have)
                continue;
            for (std::string_view sql : m.statements) {
                // A statement marked with a backend runs on that backend only.
                for (auto [mark, b] : {std::pair{std::string_view("{sqlite}"), Backend::sqlite},
                                       {std::string_view("{postgresql}"), Backend::postgresql}})
                    if (sql.starts_with(mark)) {
                        if (b != store->backend_)
                            sql = {};
                        else
                            sql.remove_prefix(mark.size());
                    }
                if (!sql.empty())
                    s << expand(sql, store->backend_);
            }
            s << "DELETE FROM schema_version";
            long long v = m.version;
            s << "INSERT INTO schema_version (version) VALUES (:v)", soci::use(v);
            have = v;
        }
        version = static_cast<int>(have);
    });
    if (!migrated)
        return fail(migrated.error());
    if (version > newestVersion())
        return failf("database: schema version {} is newer than this service ({})", version,
                     newestVersion());
    store->version_ = version;
    return store;
}

Status Store::query(const std::function<void(soci::session&)>& body) {
    if (backend_ != Backend::sqlite)
        return transact(body, false);
    if (soci::session* q = quickSession) {
        try {
            body(*q);
            return {};
        } catch (const std::exception& e) {
            if (retryable(e, backend_))
                throw WouldBlock{};
            return failf("database: {}", withoutValues(e.what()));
        }
    }
    const int attempts = 12;
    for (int attempt = 0;; ++attempt) {
        soci::session s(impl_->pool);
        try {
            body(s);
            return {};
        } catch (const std::exception& e) {
            if (attempt + 1 < attempts && retryable(e, backend_)) {
                std::this_thread::sleep_for(std::chrono::milliseconds(2 << std::min(attempt, 6)));
                continue;
            }
            return failf("database: {}", withoutValues(e.what()));
        }
    }
}

Status Store::transact(const std::function<void(soci::session&)>& body, bool write) {
    if (soci::session* q = quickSession) {
        bool open = false;
        try {
            auto run = [&](std::optional<soci::statement>& st, const char* sql) {
                if (!st)
                    st.emplace(q->prepare << sql);
                execute(*q, *st);
            };
            run(write ? quickSlot->beginWrite : quickSlot->begin,
                write ? "BEGIN IMMEDIATE" : "BEGIN");
            open = true;
            body(*q);
            run(quickSlot->commit, "COMMIT");
            return {};
        } catch (const std::exception& e) {
            if (open) {
                try {
                    *q << "ROLLBACK";
                } catch (...) {
                }
            }
            if (retryable(e, backend_))
                throw WouldBlock{};
            return failf("database: {}", withoutValues(e.what()));
        }
    }
    const int attempts = 12;
    for (int attempt = 0;; ++attempt) {
        soci::session s(impl_->pool);
        bool open = false;
        try {
            if (backend_ == Backend::sqlite)
                s << (write ? "BEGIN IMMEDIATE" : "BEGIN");
            else
                s << "BEGIN ISOLATION LEVEL SERIALIZABLE";
            open = true;
            body(s);
            s << "COMMIT";
            return {};
        } catch (const std::exception& e) {
            if (open) {
                try {
                    s << "ROLLBACK";
                } catch (...) {
                }
            }
            if (attempt + 1 < attempts && retryable(e, backend_)) {
                std::this_thread::sleep_for(std::chrono::milliseconds(2 << std::min(attempt, 6)));
                continue;
            }
            return failf("database: {}", withoutValues(e.what()));
        }
    }
}

}  // namespace zolt::service
