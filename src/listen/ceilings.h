#pragma once
// Process-wide ceilings on what connections may cost before they have done anything: the
// bytes of commands being received, the connections still in their TLS or WebSocket
// handshake, and (for servers that ask) the request bodies being read. Every listener of the
// process shares them, so no number of connections can take the agent's memory beyond them.

#include <atomic>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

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

// Connections that have not finished their handshake, in all and per client address (so
// that no one address can take every place).
class HandshakeGate {
  public:
    static constexpr int defaultLimit = 512;
    static constexpr int defaultPerAddress = 64;
    // After a burst of this many handshakes at once, freed memory is handed back to the
    // system when the last of them ends.
    static constexpr int trimAfter = 64;

    static HandshakeGate& process();

    explicit HandshakeGate(int limit = defaultLimit, int perAddress = defaultPerAddress)
        : limit_(limit), perAddress_(perAddress) {}

    // One connection's place in the gate; empty when the gate was full.
    class Slot {
      public:
        Slot() = default;
        Slot(HandshakeGate* g, std::string address) : gate_(g), address_(std::move(address)) {}
        Slot(Slot&& o) noexcept : gate_(o.gate_), address_(std::move(o.address_)) {
            o.gate_ = nullptr;
        }
        Slot& operator=(Slot&& o) noexcept {
            if (this != &o) {
                release();
                gate_ = o.gate_;
                address_ = std::move(o.address_);
                o.gate_ = nullptr;
            }
            return *this;
        }
        ~Slot() { release(); }
        explicit operator bool() const { return gate_ != nullptr; }
        void release() {
            if (gate_)
                gate_->leave(address_);
            gate_ = nullptr;
        }

      private:
        HandshakeGate* gate_ = nullptr;
        std::string address_;  // empty: not counted per address
    };

    // A place for a connection from `address` (empty: counted in all only); empty when the
    // gate or the address's share of it is full.
    Slot enter(std::string_view address = {});

    int inUse() const { return used_.load(std::memory_order_relaxed); }
    int inUseBy(std::string_view address) const;
    int limit() const { return limit_.load(std::memory_order_relaxed); }
    void setLimit(int n) { limit_.store(n, std::memory_order_relaxed); }
    int perAddress() const { return perAddress_.load(std::memory_order_relaxed); }
    void setPerAddress(int n) { perAddress_.store(n, std::memory_order_relaxed); }

  private:
    void leave(const std::string& address);

    std::atomic<int> limit_;
    std::atomic<int> perAddress_;
    std::atomic<int> used_{0};
    std::atomic<int> peak_{0};  // most at once since memory was last handed back
    mutable std::mutex mu_;
    std::unordered_map<std::string, int> byAddress_;
};

// Bytes held in all and per client address, such as request bodies being read: a hold is
// refused once either would pass its limit.
class AddressBudget {
  public:
    AddressBudget(std::size_t limit, std::size_t share) : limit_(limit), share_(share) {}

    // Takes n bytes for `address`; false, taking nothing, when that would pass a limit.
    bool take(std::string_view address, std::size_t n);
    void give(std::string_view address, std::size_t n);

    std::size_t used() const;
    std::size_t usedBy(std::string_view address) const;
    std::size_t limit() const { return limit_; }
    std::size_t share() const { return share_; }

  private:
    const std::size_t limit_, share_;
    mutable std::mutex mu_;
    std::size_t used_ = 0;
    std::unordered_map<std::string, std::size_t> byAddress_;
};

// The key under which a client address's shares are counted: the address itself, or for an
// IPv6 address its /64 network ("2001:db8:1:2::/64"), all of which one subscriber may use.
std::string addressShareKey(std::string_view address);

// What one request holds of an AddressBudget; given back when it goes.
class AddressHold {
  public:
    AddressHold() = default;
    AddressHold(AddressBudget* budget, std::string address)
        : budget_(budget), address_(std::move(address)) {}
    ~AddressHold() { release(); }
    AddressHold(const AddressHold&) = delete;
    AddressHold& operator=(const AddressHold&) = delete;

    // Grows what is held to at least `total` bytes; false when the budget has no room (or
    // there is no budget: then always true).
    bool cover(std::size_t total);
    void release();
    std::size_t held() const { return held_; }

  private:
    AddressBudget* budget_ = nullptr;
    std::string address_;
    std::size_t held_ = 0;
};

// The log text of a connection the gate refused.
inline constexpr std::string_view handshakesFull = "refused: too many unfinished handshakes";
inline constexpr std::string_view handshakesFullForAddress =
    "refused: too many unfinished handshakes from this address";

}  // namespace zolt
