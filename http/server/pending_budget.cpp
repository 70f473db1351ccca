#include "http/server/pending_budget.hpp"

#include <random>

namespace tavrin::http {

namespace {

constexpr auto relaxed = std::memory_order_relaxed;

// The finaliser of splitmix64: every bit of x moves every bit of the result.
std::uint64_t mix(std::uint64_t x) noexcept {
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
}

std::uint64_t bigEndian(const unsigned char* bytes, std::size_t n) noexcept {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i)
        v = v << 8 | bytes[i];
    return v;
}

// An IPv4 address (mapped into IPv6 or not), or an IPv6 one's /64 marked
// apart from them.
std::uint64_t addressKey(const boost::asio::ip::address& from) noexcept {
    if (from.is_v4()) return from.to_v4().to_uint();
    const boost::asio::ip::address_v6 v6 = from.to_v6();
    const auto bytes = v6.to_bytes();
    if (v6.is_v4_mapped()) return bigEndian(bytes.data() + 12, 4);
    return bigEndian(bytes.data(), 8) | std::uint64_t{1} << 63;
}

std::uint64_t randomKey() {
    std::random_device r;
    return std::uint64_t{r()} << 32 | r();
}

}  // namespace

pendingBudget::pendingBudget(std::size_t limit)
    : limit_(limit), share_(limit / shares), key_(randomKey()) {}

std::size_t pendingBudget::slotOf(const boost::asio::ip::address& from) const noexcept {
    constexpr std::uint64_t low = (std::uint64_t{1} << slotBits) - 1;
    const std::uint64_t k = addressKey(from);
    return static_cast<std::size_t>((mix((k >> slotBits) ^ key_) + k) & low);
}

bool pendingBudget::take(std::size_t slot, std::size_t n) noexcept {
    std::atomic<std::size_t>& mine = slots_[slot];
    const std::size_t own = mine.load(relaxed);
    std::size_t held = held_.load(relaxed);
    do {
        if (n > limit_ - held) return false;
        // Past its share only while no other address holds any, and never
        // into the last share.
        if (own + n > share_ && (held > own || limit_ - held - n < share_)) return false;
    } while (!held_.compare_exchange_weak(held, held + n, relaxed));
    mine.fetch_add(n, relaxed);
    return true;
}

void pendingBudget::give(std::size_t slot, std::size_t n) noexcept {
    slots_[slot].fetch_sub(n, relaxed);
    held_.fetch_sub(n, relaxed);
}

bool pendingClaim::hold(std::size_t n) noexcept {
    if (n > held_) {
        if (!budget_.take(slot_, n - held_)) return false;
    } else if (n < held_) {
        budget_.give(slot_, held_ - n);
    }
    held_ = n;
    return true;
}

}  // namespace tavrin::http
