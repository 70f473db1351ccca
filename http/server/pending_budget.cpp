/*
 * Claims pass only changes in size to a shared atomic counter, which compare-and-swap keeps within
 * the limit.
 */
#include "http/server/pending_budget.hpp"

namespace tavrin::http {

bool pendingBudget::take(std::size_t n) noexcept {
    std::size_t held = held_.load(std::memory_order_relaxed);
    do {
        // held stays within limit_, so this cannot wrap, while held + n could.
        if (n > limit_ - held) return false;
    } while (!held_.compare_exchange_weak(held, held + n, std::memory_order_relaxed));
    return true;
}

void pendingBudget::give(std::size_t n) noexcept {
    held_.fetch_sub(n, std::memory_order_relaxed);
}

bool pendingClaim::hold(std::size_t n) noexcept {
    if (n > held_) {
        if (!budget_.take(n - held_)) return false;
    } else {
        budget_.give(held_ - n);
    }
    // Not reached on refusal, so release gives back exactly what was taken.
    held_ = n;
    return true;
}

}  // namespace tavrin::http
