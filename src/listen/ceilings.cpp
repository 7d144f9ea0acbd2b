#include "listen/ceilings.h"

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

HandshakeGate::Slot HandshakeGate::enter() {
    int used = used_.load(std::memory_order_relaxed);
    do {
        if (used >= limit())
            return Slot();
    } while (!used_.compare_exchange_weak(used, used + 1, std::memory_order_relaxed));
    int peak = peak_.load(std::memory_order_relaxed);
    while (used + 1 > peak && !peak_.compare_exchange_weak(peak, used + 1))
        ;
    return Slot(this);
}

void HandshakeGate::leave() {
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

}  // namespace zolt
