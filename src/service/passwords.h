#pragma once
// Passwords: Argon2id hashes (libsodium's crypto_pwhash_str), run a few at a time so that
// their memory stays bounded, and a short-lived cache of verified credentials. Every call
// of the protocol carries the password, so without the cache a 1,000-part upload would pay
// 1,000 Argon2 runs. The cache holds no password: its keys are keyed BLAKE2b hashes of
// (account id, stored hash, password) under a random key that lives only in this process,
// and a changed password changes the stored hash, so an old entry can never match again.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <semaphore>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/error.h"

namespace zolt::service {

struct HashCost {
    unsigned long long ops;
    std::size_t memory;
    static HashCost interactive();
};

class Passwords {
  public:
    explicit Passwords(HashCost cost = HashCost::interactive(), int concurrent = 0,
                       std::chrono::seconds cacheLife = std::chrono::minutes(10));
    Passwords(const Passwords&) = delete;
    Passwords& operator=(const Passwords&) = delete;

    // A new Argon2id hash of the password in libsodium's string form.
    Result<std::string> hash(std::string_view password);
    // Whether `password` matches the stored hash. An empty `stored` runs a verification
    // against a hash of a random password, so that an unknown account takes as long as a
    // known one.
    bool verify(std::string_view stored, std::string_view password);

    // The verified-credential cache; `now` in seconds. A hit keeps the entry as long again
    // as remember() would.
    bool cached(std::int64_t account, std::string_view stored, std::string_view password,
                std::int64_t now);
    void remember(std::int64_t account, std::string_view stored, std::string_view password,
                  std::int64_t now);
    // Drops every entry of the account (its password changed).
    void forget(std::int64_t account);

    // Argon2 runs so far (for tests and benchmarks).
    std::uint64_t runs() const;

  private:
    std::string cacheKey(std::int64_t account, std::string_view stored,
                         std::string_view password) const;

    struct Entry {
        std::int64_t account;
        std::int64_t expires;
    };

    HashCost cost_;
    std::counting_semaphore<1024> gate_;
    std::int64_t life_;
    unsigned char key_[32];
    std::string dummy_;
    mutable std::mutex mu_;
    std::unordered_map<std::string, Entry> cache_;
    std::uint64_t runs_ = 0;
};

}  // namespace zolt::service
