#pragma once
// Process-wide ceilings on what connections may cost before they have done anything: the
// bytes of commands being received, and the connections still in their TLS or WebSocket
// handshake. Every listener of the process shares them, so no number of connections can
// take the agent's memory beyond them.

#include <atomic>
#include <cstddef>
#include <string_view>

namespace zolt {

// Bytes that command connections hold for commands being read or served.
class BufferBudget {
  public:
    static constexpr std::size_t defaultLimit = 64u << 20;

    static BufferBudget& process();

    explicit BufferBudget(std::size_t limit = defaultLimit) : limit_(limit) {}

    // Takes n bytes; false, taking nothing, when that would pass the limit.
    bool take(std::size_t n);
    void give(std::size_t n) { used_.fetch_sub(n, std::memory_order_relaxed); }

    std::size_t used() const { return used_.load(std::memory_order_relaxed); }
    std::size_t limit() const { return limit_.load(std::memory_order_relaxed); }
    void setLimit(std::size_t n) { limit_.store(n, std::memory_order_relaxed); }

  private:
    std::atomic<std::size_t> limit_;
    std::atomic<std::size_t> used_{0};
};

// What one connection holds of a budget; given back when it goes.
class BufferHold {
  public:
    explicit BufferHold(BufferBudget& budget = BufferBudget::process()) : budget_(&budget) {}
    ~BufferHold() { release(); }
    BufferHold(const BufferHold&) = delete;
    BufferHold& operator=(const BufferHold&) = delete;

    // Grows what is held to at least `total` bytes; false when the budget has no room.
    bool cover(std::size_t total);
    void release();
    std::size_t held() const { return held_; }

  private:
    BufferBudget* budget_;
    std::size_t held_ = 0;
};

// The message of a command refused because the budget is spent.
inline constexpr std::string_view budgetSpent = "too much data is waiting on all connections";

// Connections that have not finished their handshake.
class HandshakeGate {
  public:
    static constexpr int defaultLimit = 512;
    // After a burst of this many handshakes at once, freed memory is handed back to the
    // system when the last of them ends.
    static constexpr int trimAfter = 64;

    static HandshakeGate& process();

    explicit HandshakeGate(int limit = defaultLimit) : limit_(limit) {}

    // One connection's place in the gate; empty when the gate was full.
    class Slot {
      public:
        Slot() = default;
        explicit Slot(HandshakeGate* g) : gate_(g) {}
        Slot(Slot&& o) noexcept : gate_(o.gate_) { o.gate_ = nullptr; }
        Slot& operator=(Slot&& o) noexcept {
            if (this != &o) {
                release();
                gate_ = o.gate_;
                o.gate_ = nullptr;
            }
            return *this;
        }
        ~Slot() { release(); }
        explicit operator bool() const { return gate_ != nullptr; }
        void release() {
            if (gate_)
                gate_->leave();
            gate_ = nullptr;
        }

      private:
        HandshakeGate* gate_ = nullptr;
    };

    Slot enter();

    int inUse() const { return used_.load(std::memory_order_relaxed); }
    int limit() const { return limit_.load(std::memory_order_relaxed); }
    void setLimit(int n) { limit_.store(n, std::memory_order_relaxed); }

  private:
    void leave();

    std::atomic<int> limit_;
    std::atomic<int> used_{0};
    std::atomic<int> peak_{0};  // most at once since memory was last handed back
};

// The log text of a connection the gate refused.
inline constexpr std::string_view handshakesFull = "refused: too many unfinished handshakes";

}  // namespace zolt
