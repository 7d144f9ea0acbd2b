#include "listen/ceilings.h"

#include <algorithm>

#include "listen/lan.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace zolt {

// Both are never destroyed: connections may end while the process exits.
BufferBudget& BufferBudget::process() {
    static BufferBudget* budget = new BufferBudget;
    return *budget;
}

bool BufferBudget::take(std::size_t n) {
    std::size_t used = used_.load(std::memory_order_relaxed);
    for (;;) {
        std::size_t lim = limit();
        if (used > lim || n > lim - used)
            return false;
        if (used_.compare_exchange_weak(used, used + n, std::memory_order_relaxed))
            return true;
    }
}

bool BufferHold::cover(std::size_t total) {
    if (total <= held_)
        return true;
    if (!budget_->take(total - held_))
        return false;
    held_ = total;
    return true;
}

void BufferHold::release() {
    if (held_ > 0)
        budget_->give(held_);
    held_ = 0;
}

HandshakeGate& HandshakeGate::process() {
    static HandshakeGate* gate = new HandshakeGate;
    return *gate;
}

HandshakeGate::Slot HandshakeGate::enter(std::string_view address) {
    std::string key(address);
    if (!key.empty()) {
        std::lock_guard lock(mu_);
        auto it = byAddress_.find(key);
        if (it != byAddress_.end() && it->second >= perAddress())
            return Slot();
        // Counted before the place in all, and taken back when that is refused.
        ++byAddress_[key];
    }
    int used = used_.load(std::memory_order_relaxed);
    do {
        if (used >= limit()) {
            if (!key.empty()) {
                std::lock_guard lock(mu_);
                auto it = byAddress_.find(key);
                if (it != byAddress_.end() && --it->second <= 0)
                    byAddress_.erase(it);
            }
            return Slot();
        }
    } while (!used_.compare_exchange_weak(used, used + 1, std::memory_order_relaxed));
    int peak = peak_.load(std::memory_order_relaxed);
    while (used + 1 > peak && !peak_.compare_exchange_weak(peak, used + 1))
        ;
    return Slot(this, std::move(key));
}

int HandshakeGate::inUseBy(std::string_view address) const {
    std::lock_guard lock(mu_);
    auto it = byAddress_.find(std::string(address));
    return it == byAddress_.end() ? 0 : it->second;
}

void HandshakeGate::leave(const std::string& address) {
    if (!address.empty()) {
        std::lock_guard lock(mu_);
        auto it = byAddress_.find(address);
        if (it != byAddress_.end() && --it->second <= 0)
            byAddress_.erase(it);
    }
    if (used_.fetch_sub(1, std::memory_order_relaxed) != 1)
        return;
    // The last unfinished handshake of a burst has ended: the memory the burst took is
    // free again, but the allocator keeps it unless asked to give it back.
    if (peak_.load(std::memory_order_relaxed) >= trimAfter &&
        peak_.exchange(0, std::memory_order_relaxed) >= trimAfter) {
#if defined(__GLIBC__)
        malloc_trim(0);
#endif
    }
}

bool AddressBudget::take(std::string_view address, std::size_t n) {
    std::lock_guard lock(mu_);
    std::string key(address);
    auto it = byAddress_.find(key);
    std::size_t mine = it == byAddress_.end() ? 0 : it->second;
    if (used_ > limit_ || n > limit_ - used_ || mine > share_ || n > share_ - mine)
        return false;
    used_ += n;
    if (it == byAddress_.end())
        byAddress_.emplace(std::move(key), n);
    else
        it->second += n;
    return true;
}

void AddressBudget::give(std::string_view address, std::size_t n) {
    std::lock_guard lock(mu_);
    used_ -= std::min(used_, n);
    auto it = byAddress_.find(std::string(address));
    if (it == byAddress_.end())
        return;
    it->second -= std::min(it->second, n);
    if (it->second == 0)
        byAddress_.erase(it);
}

std::size_t AddressBudget::used() const {
    std::lock_guard lock(mu_);
    return used_;
}

std::size_t AddressBudget::usedBy(std::string_view address) const {
    std::lock_guard lock(mu_);
    auto it = byAddress_.find(std::string(address));
    return it == byAddress_.end() ? 0 : it->second;
}

std::string addressShareKey(std::string_view address) {
    auto ip = IPAddr::parse(address);
    if (!ip || !ip->v6 || ip->ipv4())
        return std::string(address);
    IPAddr net = *ip;
    std::fill(net.bytes.begin() + 8, net.bytes.end(), std::uint8_t{0});
    return net.toString() + "/64";
}

bool AddressHold::cover(std::size_t total) {
    if (!budget_ || total <= held_)
        return true;
    if (!budget_->take(address_, total - held_))
        return false;
    held_ = total;
    return true;
}

void AddressHold::release() {
    if (budget_ && held_ > 0)
        budget_->give(address_, held_);
    held_ = 0;
}

}  // namespace zolt
