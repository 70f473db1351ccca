// The memory held by requests still arriving (their read buffers, heads and
// bodies so far), counted against one limit shared by every loop of every
// server given the same budget: one per process. A request that would pass
// the limit is refused rather than read further.
//
// The limit is shared fairly among the peers' addresses (an IPv6 address
// counts by its /64, the block one site is given): while another address
// holds any of the budget, an address may hold no more than a share, an
// eighth of the limit. An address alone may hold more, but never the last
// share, which is kept for the next address to come; so a crowd from one
// address, however slow, cannot shut the others out. Addresses are counted
// in a fixed table of slots, by a keyed hash of all but their last bits
// and then those bits, so that neighbouring addresses never share a slot
// and others rarely do (two that share one share a share).
//
// Thread-safe without a lock: a total and a slot per address, each atomic,
// touched once per read of a request that arrives in pieces.
#pragma once

#include <array>
#include <atomic>
#include <boost/asio/ip/address.hpp>
#include <cstddef>
#include <cstdint>

namespace tavrin::http {

class pendingBudget {
  public:
    static constexpr std::size_t defaultLimit = 64 * 1024 * 1024;
    static constexpr std::size_t shares = 8;

    explicit pendingBudget(std::size_t limit = defaultLimit);
    pendingBudget(const pendingBudget&) = delete;
    pendingBudget& operator=(const pendingBudget&) = delete;

    // The slot that counts what from holds.
    std::size_t slotOf(const boost::asio::ip::address& from) const noexcept;

    // Takes n more bytes for the address counted in slot; false, taking
    // nothing, when the total would pass the limit or the address its due.
    bool take(std::size_t slot, std::size_t n) noexcept;
    void give(std::size_t slot, std::size_t n) noexcept;
    std::size_t held() const noexcept { return held_.load(std::memory_order_relaxed); }

  private:
    static constexpr unsigned slotBits = 12;

    const std::size_t limit_;
    const std::size_t share_;
    const std::uint64_t key_;
    std::atomic<std::size_t> held_{0};
    std::array<std::atomic<std::size_t>, std::size_t{1} << slotBits> slots_{};
};

// One request's part of a budget, given back when the claim ends.
class pendingClaim {
  public:
    pendingClaim(pendingBudget& budget, const boost::asio::ip::address& from) noexcept
        : budget_(budget), slot_(budget.slotOf(from)) {}
    ~pendingClaim() { release(); }
    pendingClaim(const pendingClaim&) = delete;
    pendingClaim& operator=(const pendingClaim&) = delete;

    // Holds n bytes from now on, more or fewer than before; false, holding
    // what it held, when the budget cannot take the difference.
    bool hold(std::size_t n) noexcept;
    void release() noexcept { hold(0); }

  private:
    pendingBudget& budget_;
    const std::size_t slot_;
    std::size_t held_ = 0;
};

}  // namespace tavrin::http
