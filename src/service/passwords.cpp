#include "service/passwords.h"

#include <sodium.h>

#include <algorithm>
#include <thread>

#include "service/codec.h"

namespace zolt::service {

namespace {

constexpr std::size_t maxCacheEntries = 100000;

int defaultConcurrency() {
    unsigned n = std::thread::hardware_concurrency();
    return static_cast<int>(std::clamp(n == 0 ? 2u : n, 2u, 16u));
}

// Releases a gate slot on every way out.
struct Slot {
    explicit Slot(std::counting_semaphore<1024>& g) : gate(g) { gate.acquire(); }
    ~Slot() { gate.release(); }
    std::counting_semaphore<1024>& gate;
};

}  // namespace

HashCost HashCost::interactive() {
    return {crypto_pwhash_OPSLIMIT_INTERACTIVE, crypto_pwhash_MEMLIMIT_INTERACTIVE};
}

Passwords::Passwords(HashCost cost, int concurrent, std::chrono::seconds cacheLife)
    : cost_(cost),
      gate_(concurrent > 0 ? std::min(concurrent, 1024) : defaultConcurrency()),
      life_(cacheLife.count()) {
    sodiumReady();
    randombytes_buf(key_, sizeof key_);
    auto dummy = hash(randomText(24, "abcdefghijklmnopqrstuvwxyz0123456789"));
    if (dummy)
        dummy_ = *dummy;
}

Result<std::string> Passwords::hash(std::string_view password) {
    char out[crypto_pwhash_STRBYTES];
    Slot slot(gate_);
    {
        std::lock_guard lock(mu_);
        ++runs_;
    }
    if (crypto_pwhash_str_alg(out, password.data(), password.size(), cost_.ops, cost_.memory,
                              crypto_pwhash_ALG_ARGON2ID13) != 0)
        return fail("password hashing ran out of memory");
    return std::string(out);
}

bool Passwords::verify(std::string_view stored, std::string_view password) {
    std::string s(stored.empty() ? std::string_view(dummy_) : stored);
    if (s.empty())
        return false;
    Slot slot(gate_);
    {
        std::lock_guard lock(mu_);
        ++runs_;
    }
    bool ok = crypto_pwhash_str_verify(s.c_str(), password.data(), password.size()) == 0;
    return ok && !stored.empty();
}

std::string Passwords::cacheKey(std::int64_t account, std::string_view stored,
                                std::string_view password) const {
    crypto_generichash_state st;
    crypto_generichash_init(&st, key_, sizeof key_, 32);
    unsigned char id[8];
    for (int i = 0; i < 8; ++i)
        id[i] = static_cast<unsigned char>(static_cast<std::uint64_t>(account) >> (8 * i));
    crypto_generichash_update(&st, id, sizeof id);
    unsigned char len[8];
    for (int i = 0; i < 8; ++i)
        len[i] = static_cast<unsigned char>(stored.size() >> (8 * i));
    crypto_generichash_update(&st, len, sizeof len);
    crypto_generichash_update(&st, reinterpret_cast<const unsigned char*>(stored.data()),
                              stored.size());
    crypto_generichash_update(&st, reinterpret_cast<const unsigned char*>(password.data()),
                              password.size());
    std::string out(32, '\0');
    crypto_generichash_final(&st, reinterpret_cast<unsigned char*>(out.data()), out.size());
    return out;
}

bool Passwords::cached(std::int64_t account, std::string_view stored, std::string_view password,
                       std::int64_t now) {
    std::string key = cacheKey(account, stored, password);
    std::lock_guard lock(mu_);
    auto it = cache_.find(key);
    if (it == cache_.end())
        return false;
    if (it->second.expires <= now || it->second.account != account) {
        cache_.erase(it);
        return false;
    }
    it->second.expires = now + life_;  // as remember() would
    return true;
}

void Passwords::remember(std::int64_t account, std::string_view stored, std::string_view password,
                         std::int64_t now) {
    std::string key = cacheKey(account, stored, password);
    std::lock_guard lock(mu_);
    if (cache_.size() >= maxCacheEntries) {
        std::erase_if(cache_, [&](const auto& kv) { return kv.second.expires <= now; });
        if (cache_.size() >= maxCacheEntries)
            cache_.clear();
    }
    cache_[key] = Entry{account, now + life_};
}

void Passwords::forget(std::int64_t account) {
    std::lock_guard lock(mu_);
    std::erase_if(cache_, [&](const auto& kv) { return kv.second.account == account; });
}

std::uint64_t Passwords::runs() const {
    std::lock_guard lock(mu_);
    return runs_;
}

}  // namespace zolt::service
