#include "service/limits.h"

#include <algorithm>
#include <cmath>

#include "core/strings.h"

namespace zolt::service {

namespace {
constexpr std::size_t maxKeys = 200000;
}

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
    if (c.failures > free) {
        int extra = std::min(c.failures - free - 1, 30);
        c.until = now + std::min<std::int64_t>(std::int64_t{1} << extra, rules_.maxDelay);
    }
}

std::int64_t Throttle::wait(std::string_view account, std::string_view address, std::int64_t now) {
    std::lock_guard lock(mu_);
    return std::max(waitOf(accounts_, toLowerAscii(account), now),
                    waitOf(addresses_, std::string(address), now));
}

void Throttle::failed(std::string_view account, std::string_view address, std::int64_t now) {
    std::lock_guard lock(mu_);
    bump(accounts_, toLowerAscii(account), rules_.freeAccount, now);
    bump(addresses_, std::string(address), rules_.freeAddress, now);
}

std::int64_t Throttle::reserve(std::string_view account, std::string_view address,
                               std::int64_t now) {
    std::lock_guard lock(mu_);
    const std::string a = toLowerAscii(account), p(address);
    if (std::int64_t w = std::max(waitOf(accounts_, a, now), waitOf(addresses_, p, now)); w > 0)
        return w;
    bump(accounts_, a, rules_.freeAccount, now);
    bump(addresses_, p, rules_.freeAddress, now);
    return 0;
}

void Throttle::succeededReserved(std::string_view account, std::string_view address) {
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
    std::lock_guard lock(mu_);
    accounts_.erase(toLowerAscii(account));
}

std::int64_t RateLimit::take(std::string_view address, std::int64_t now) {
    if (burst_ <= 0 || window_ <= 0)
        return 0;  // no limit
    std::lock_guard lock(mu_);
    const double rate = static_cast<double>(burst_) / static_cast<double>(window_);  // per second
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
