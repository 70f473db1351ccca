// The memory held by requests still arriving (their read buffers, heads and
// bodies so far), counted against one limit shared by every loop of every
// server given the same budget: one per process. A request that would pass
// the limit is refused rather than read further. Thread-safe: one atomic
// counter, touched once per read of a request that arrives in pieces.
#pragma once

#include <atomic>
#include <cstddef>

namespace tavrin::http {

class pendingBudget {
  public:
    static constexpr std::size_t defaultLimit = 64 * 1024 * 1024;

    explicit pendingBudget(std::size_t limit = defaultLimit) noexcept : limit_(limit) {}
    pendingBudget(const pendingBudget&) = delete;
    pendingBudget& operator=(const pendingBudget&) = delete;

    // Takes n bytes; false, taking nothing, when the total would pass the limit.
    bool take(std::size_t n) noexcept;
    void give(std::size_t n) noexcept;
    std::size_t held() const noexcept { return held_.load(std::memory_order_relaxed); }

  private:
    const std::size_t limit_;
    std::atomic<std::size_t> held_{0};
};

// One request's share of a budget, given back when the claim ends.
class pendingClaim {
  public:
    explicit pendingClaim(pendingBudget& budget) noexcept : budget_(budget) {}
    ~pendingClaim() { release(); }
    pendingClaim(const pendingClaim&) = delete;
    pendingClaim& operator=(const pendingClaim&) = delete;

    // Holds n bytes from now on, more or fewer than before; false, holding
    // what it held, when the budget cannot take the difference.
    bool hold(std::size_t n) noexcept;
    void release() noexcept { hold(0); }

  private:
    pendingBudget& budget_;
    std::size_t held_ = 0;
};

}  // namespace tavrin::http
