#include "service/limits.h"

#include <soci/soci.h>

#include <algorithm>
#include <cmath>

#include "core/log.h"
#include "core/strings.h"
#include "service/store.h"

namespace zolt::service {

namespace {
constexpr std::size_t maxKeys = 200000;
// Shared rows that nobody touched for their window are swept after this many writes.
constexpr std::int64_t sweepEvery = 1000;
constexpr std::string_view accountKind = "signin-account";
constexpr std::string_view addressKind = "signin-address";

// The delay after `failures` failures of which `free` were free.
std::int64_t delayAfter(int failures, int free, std::int64_t maxDelay) {
    int extra = std::min(failures - free - 1, 30);
    return std::min<std::int64_t>(std::int64_t{1} << extra, maxDelay);
}
}  // namespace

std::uint64_t bodyLimitFor(std::string_view method, std::string_view target) {
    if (method != "POST")
        return 0;
    std::string_view path = target.substr(0, target.find('?'));
    // A part request of the agent is at most 7,500 bytes; other clients may send larger
    // parts, up to 1 MiB of JSON.
    if (path == "/qzapis/panels/upload/part")
        return 1024 * 1024;
    return 16 * 1024;
}

std::int64_t Throttle::waitOf(const std::unordered_map<std::string, Count>& m,
                              const std::string& key, std::int64_t now) const {
    auto it = m.find(key);
    if (it == m.end() || it->second.until <= now)
        return 0;
    return it->second.until - now;
}

void Throttle::bump(std::unordered_map<std::string, Count>& m, const std::string& key, int free,
                    std::int64_t now) {
    if (m.size() >= maxKeys)
        std::erase_if(m, [&](const auto& kv) { return now - kv.second.last > rules_.forgetAfter; });
    Count& c = m[key];
    if (c.failures > 0 && now - c.last > rules_.forgetAfter)
        c = Count{};
    ++c.failures;
    c.last = now;
    if (c.failures > free)
        c.until = now + delayAfter(c.failures, free, rules_.maxDelay);
}

bool Throttle::sharedWait(const std::string& account, const std::string& address, std::int64_t now,
                          std::int64_t& wait) {
    bool failing = false;
    auto st = store_->query([&](soci::session& s) {
        wait = 0;
        failing = false;
        std::string kind;
        long long until = 0, failures = 0;
        std::string ak(accountKind), dk(addressKind);
        soci::statement q =
            (s.prepare << "SELECT kind, until, failures FROM limit_counts WHERE (kind = :ak AND "
                          "key = :a) OR (kind = :dk AND key = :d)",
             soci::into(kind), soci::into(until), soci::into(failures), soci::use(ak),
             soci::use(account), soci::use(dk), soci::use(address));
        q.execute();
        while (q.fetch()) {
            wait = std::max<std::int64_t>(wait, until - now);
            if (kind == accountKind && failures > 0)
                failing = true;
        }
    });
    if (!st)
        return false;
    if (failing) {
        std::lock_guard lock(mu_);
        if (seenFailing_.size() >= maxKeys)
            seenFailing_.clear();
        seenFailing_[account] = true;
    }
    return true;
}

bool Throttle::sharedFailed(const std::string& account, const std::string& address,
                            std::int64_t now, bool reserving, std::int64_t& wait) {
    bool sweep = false;
    {
        std::lock_guard lock(mu_);
        sweep = ++sharedFailures_ % sweepEvery == 0;
        seenFailing_[account] = true;
    }
    auto st = store_->transact([&](soci::session& s) {
        wait = 0;
        struct Row {
            std::string kind;
            const std::string* key;
            int free;
            long long failures = 0, last = 0, until = 0;
        } rows[2] = {{std::string(accountKind), &account, rules_.freeAccount},
                     {std::string(addressKind), &address, rules_.freeAddress}};
        for (Row& r : rows) {
            s << "SELECT failures, last, until FROM limit_counts WHERE kind = :k AND key = :e",
                soci::into(r.failures), soci::into(r.last), soci::into(r.until), soci::use(r.kind),
                soci::use(*r.key);
            if (!s.got_data() || now - r.last > rules_.forgetAfter)
                r.failures = 0, r.until = 0;
            wait = std::max<std::int64_t>(wait, r.until - now);
        }
        // A reservation that must wait counts nothing; a failure counts anyway.
        if (reserving && wait > 0)
            return;
        for (Row& r : rows) {
            ++r.failures;
            r.last = now;
            if (r.failures > r.free)
                r.until =
                    now + delayAfter(static_cast<int>(std::min<long long>(r.failures, 1 << 20)),
                                     r.free, rules_.maxDelay);
            s << "INSERT INTO limit_counts (kind, key, failures, last, until) VALUES (:k, :e, :f, "
                 ":l, :u) ON CONFLICT (kind, key) DO UPDATE SET failures = excluded.failures, "
                 "last = excluded.last, until = excluded.until",
                soci::use(r.kind), soci::use(*r.key), soci::use(r.failures), soci::use(r.last),
                soci::use(r.until);
        }
        if (sweep) {
            long long old = now - rules_.forgetAfter;
            std::string ak(accountKind), dk(addressKind);
            s << "DELETE FROM limit_counts WHERE (kind = :a OR kind = :d) AND last < :t",
                soci::use(ak), soci::use(dk), soci::use(old);
        }
    });
    if (!st)
        logf("sign-in failure counted in memory only: {}", st.error().message);
    return static_cast<bool>(st);
}

std::int64_t Throttle::wait(std::string_view account, std::string_view address, std::int64_t now) {
    std::string a = toLowerAscii(account), d(address);
    std::int64_t shared = 0;
    if (store_ && sharedWait(a, d, now, shared) && shared > 0)
        return shared;
    std::lock_guard lock(mu_);
    return std::max(waitOf(accounts_, a, now), waitOf(addresses_, d, now));
}

void Throttle::failed(std::string_view account, std::string_view address, std::int64_t now) {
    std::string a = toLowerAscii(account), d(address);
    std::int64_t ignored = 0;
    if (store_ && sharedFailed(a, d, now, false, ignored))
        return;
    std::lock_guard lock(mu_);
    bump(accounts_, a, rules_.freeAccount, now);
    bump(addresses_, d, rules_.freeAddress, now);
}

std::int64_t Throttle::reserve(std::string_view account, std::string_view address,
                               std::int64_t now) {
    const std::string a = toLowerAscii(account), p(address);
    if (std::int64_t w = 0; store_ && sharedFailed(a, p, now, true, w))
        return w;
    std::lock_guard lock(mu_);
    if (std::int64_t w = std::max(waitOf(accounts_, a, now), waitOf(addresses_, p, now)); w > 0)
        return w;
    bump(accounts_, a, rules_.freeAccount, now);
    bump(addresses_, p, rules_.freeAddress, now);
    return 0;
}

void Throttle::succeededReserved(std::string_view account, std::string_view address) {
    if (store_) {
        std::string a = toLowerAscii(account), d(address), ak(accountKind), dk(addressKind);
        long long free = rules_.freeAddress;
        auto st = store_->transact([&](soci::session& s) {
            s << "DELETE FROM limit_counts WHERE kind = :k AND key = :a", soci::use(ak),
                soci::use(a);
            s << "UPDATE limit_counts SET failures = failures - 1, until = CASE WHEN failures - 1 "
                 "<= :f THEN 0 ELSE until END WHERE kind = :k AND key = :d AND failures > 0",
                soci::use(free), soci::use(dk), soci::use(d);
        });
        {
            std::lock_guard lock(mu_);
            seenFailing_.erase(a);
        }
        if (st)
            return;
        logf("sign-in failures not cleared: {}", st.error().message);
    }
    std::lock_guard lock(mu_);
    accounts_.erase(toLowerAscii(account));
    if (auto it = addresses_.find(std::string(address));
        it != addresses_.end() && it->second.failures > 0) {
        // The delay the reservation may have started is not one a failure earned.
        if (--it->second.failures <= rules_.freeAddress)
            it->second.until = 0;
    }
}

void Throttle::succeeded(std::string_view account) {
    std::string a = toLowerAscii(account);
    bool shared = false;
    {
        std::lock_guard lock(mu_);
        accounts_.erase(a);
        shared = store_ && seenFailing_.erase(a) > 0;
    }
    if (shared)
        forget(a);
}

void Throttle::forget(const std::string& account) {
    std::string k(accountKind);
    auto st = store_->transact([&](soci::session& s) {
        s << "DELETE FROM limit_counts WHERE kind = :k AND key = :a", soci::use(k),
            soci::use(account);
    });
    if (!st)
        logf("sign-in failures not cleared: {}", st.error().message);
}

std::int64_t RateLimit::take(std::string_view address, std::int64_t now) {
    if (burst_ <= 0 || window_ <= 0)
        return 0;                                                                    // no limit
    const double rate = static_cast<double>(burst_) / static_cast<double>(window_);  // per second
    if (store_) {
        bool sweep = false;
        {
            std::lock_guard lock(mu_);
            sweep = ++sharedTakes_ % sweepEvery == 0;
        }
        std::int64_t wait = 0;
        std::string key(address);
        auto st = store_->transact([&](soci::session& s) {
            double tokens = burst_;
            long long last = now;
            s << "SELECT tokens, last FROM limit_buckets WHERE kind = :k AND key = :a",
                soci::into(tokens), soci::into(last), soci::use(kind_), soci::use(key);
            if (!s.got_data())
                tokens = burst_, last = now;
            if (now > last)
                tokens = std::min<double>(burst_, tokens + static_cast<double>(now - last) * rate);
            last = std::max<long long>(last, now);
            wait = 0;
            if (tokens >= 1)
                tokens -= 1;
            else
                wait = std::max<std::int64_t>(
                    1, static_cast<std::int64_t>(std::ceil((1 - tokens) / rate)));
            s << "INSERT INTO limit_buckets (kind, key, tokens, last) VALUES (:k, :a, :t, :l) "
                 "ON CONFLICT (kind, key) DO UPDATE SET tokens = excluded.tokens, "
                 "last = excluded.last",
                soci::use(kind_), soci::use(key), soci::use(tokens), soci::use(last);
            if (sweep) {
                // A bucket untouched for a window is full again, as a missing one is.
                long long old = now - window_;
                s << "DELETE FROM limit_buckets WHERE kind = :k AND last < :t", soci::use(kind_),
                    soci::use(old);
            }
        });
        if (st)
            return wait;
        logf("{} counted in memory only: {}", kind_, st.error().message);
    }
    std::lock_guard lock(mu_);
    auto refill = [&](Bucket& b) {
        if (now > b.last)
            b.tokens =
                std::min<double>(burst_, b.tokens + static_cast<double>(now - b.last) * rate);
        b.last = std::max(b.last, now);
    };
    if (buckets_.size() >= maxKeys) {
        // Full buckets hold nothing worth keeping.
        for (auto it = buckets_.begin(); it != buckets_.end();) {
            refill(it->second);
            it = it->second.tokens >= burst_ ? buckets_.erase(it) : std::next(it);
        }
        if (buckets_.size() >= maxKeys)
            buckets_.clear();
    }
    auto [it, fresh] = buckets_.try_emplace(std::string(address));
    Bucket& b = it->second;
    if (fresh) {
        b.tokens = burst_;
        b.last = now;
    }
    refill(b);
    if (b.tokens >= 1) {
        b.tokens -= 1;
        return 0;
    }
    return std::max<std::int64_t>(1, static_cast<std::int64_t>(std::ceil((1 - b.tokens) / rate)));
}

}  // namespace zolt::service
