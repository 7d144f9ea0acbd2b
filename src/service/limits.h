#pragma once
// The service's limits: request body sizes per route, field lengths, and the throttling of
// failed sign-ins.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace zolt::service {

class Store;

// Largest request body a route accepts; 0 for routes that take none.
std::uint64_t bodyLimitFor(std::string_view method, std::string_view target);

// Request bodies being read or answered, in all and per client address (the server reads
// a body up to four times its route's limit, 4 MiB for a part, before refusing it itself).
inline constexpr std::size_t bodyBudgetBytes = 128 * 1024 * 1024;
inline constexpr std::size_t bodyShareBytes = 16 * 1024 * 1024;

inline constexpr std::uint64_t defaultMaxZip = 64ULL * 1024 * 1024;
inline constexpr std::int64_t resetCodeLife = 15 * 60;  // seconds
inline constexpr int resetCodeAttempts = 5;
// A new reset request within this many seconds of a code keeps that code.
inline constexpr std::int64_t resetCodeKeep = 60;
inline constexpr std::int64_t uploadLife = 60 * 60;  // seconds since the last part
// Per account: unfinished uploads at once, the bytes they hold together (at least one
// largest zip), and panels in the catalog.
inline constexpr int defaultMaxOpenUploads = 4;
inline constexpr std::uint64_t defaultMaxUploadBytes = 256ULL * 1024 * 1024;
inline constexpr int defaultMaxPanels = 100;
inline constexpr std::size_t minPasswordBytes = 8;
inline constexpr std::size_t maxPasswordBytes = 1024;
inline constexpr std::size_t maxFieldChars = 200;

// Failed sign-ins per account and per client address. The first few failures of a key are
// free; after them each further failure makes the key wait twice as long as the last time
// (1 s, 2 s, 4 s, ... up to 15 minutes) before it may try again. A success clears the
// account's count; an hour without failures forgets a key.
class Throttle {
  public:
    struct Rules {
        int freeAccount = 5;
        int freeAddress = 20;
        std::int64_t maxDelay = 15 * 60;
        std::int64_t forgetAfter = 60 * 60;
    };
    Throttle() : Throttle(Rules{}) {}
    explicit Throttle(Rules rules) : rules_(rules) {}

    // Seconds to wait before an attempt for this account from this address; 0: go ahead.
    std::int64_t wait(std::string_view account, std::string_view address, std::int64_t now);
    void failed(std::string_view account, std::string_view address, std::int64_t now);
    void succeeded(std::string_view account);
    // The wait and the count in one step, for attempts that run in parallel: an attempt is
    // counted as failed before its password is checked, so that no more than the free
    // attempts (and the one that starts the delays) are ever checked at once. 0: go ahead,
    // counted; else the seconds to wait, nothing counted.
    std::int64_t reserve(std::string_view account, std::string_view address, std::int64_t now);
    // A reserved attempt that succeeded: the account's count is cleared and the address's
    // count handed back.
    void succeededReserved(std::string_view account, std::string_view address);

    // Keeps the counts in the database (table limit_counts) instead of memory, so that every
    // instance on it counts against one budget. When the database fails, memory counts.
    void share(std::shared_ptr<Store> store) { store_ = std::move(store); }

  private:
    bool sharedWait(const std::string& account, const std::string& address, std::int64_t now,
                    std::int64_t& wait);
    // Counts a failure of both keys in one transaction; `reserving`: only when neither must
    // wait, which `wait` then says. False when the database failed.
    bool sharedFailed(const std::string& account, const std::string& address, std::int64_t now,
                      bool reserving, std::int64_t& wait);
    void forget(const std::string& account);
    std::shared_ptr<Store> store_;
    // Accounts this instance saw with failures in the database: only their success needs a
    // write.
    std::unordered_map<std::string, bool> seenFailing_;
    std::int64_t sharedFailures_ = 0;

    struct Count {
        int failures = 0;
        std::int64_t last = 0;
        std::int64_t until = 0;
    };
    std::int64_t waitOf(const std::unordered_map<std::string, Count>& m, const std::string& key,
                        std::int64_t now) const;
    void bump(std::unordered_map<std::string, Count>& m, const std::string& key, int free,
              std::int64_t now);

    Rules rules_;
    std::mutex mu_;
    std::unordered_map<std::string, Count> accounts_;
    std::unordered_map<std::string, Count> addresses_;
};

// Requests of one kind per client address: an address may make `burst` of them at once and
// earns one more every window / burst seconds, up to `burst` again; a burst of 0 is no limit.
// Registrations (each an Argon2 run and a new account) and reset-code requests (each a mail) are
// limited this way.
class RateLimit {
  public:
    RateLimit(int burst, std::int64_t window) : burst_(burst), window_(window) {}

    // 0 when the request may go ahead (it is counted), else the whole seconds until it may.
    std::int64_t take(std::string_view address, std::int64_t now);

    // Keeps the buckets in the database (table limit_buckets, under `kind`), shared by every
    // instance on it. When the database fails, memory counts.
    void share(std::shared_ptr<Store> store, std::string kind) {
        store_ = std::move(store);
        kind_ = std::move(kind);
    }

  private:
    std::shared_ptr<Store> store_;
    std::string kind_;
    std::int64_t sharedTakes_ = 0;

    struct Bucket {
        double tokens = 0;
        std::int64_t last = 0;
    };
    int burst_;
    std::int64_t window_;
    std::mutex mu_;
    std::unordered_map<std::string, Bucket> buckets_;
};

// A group that registers together (a LAN party behind one address) fits in these.
inline constexpr int registrationsPerAddress = 20;  // an hour
inline constexpr int resetRequestsPerAddress = 10;  // an hour

}  // namespace zolt::service
