#include "mcp/stdio/token_bucket.hpp"

#include <algorithm>

namespace tavrin::mcp {

tokenBucket::tokenBucket(double perSecond, double burst, clock::time_point now) noexcept
    : perSecond_(perSecond), burst_(burst), tokens_(burst), last_(now) {}

bool tokenBucket::take(clock::time_point now) noexcept {
    if (now > last_) {
        const std::chrono::duration<double> passed = now - last_;
        tokens_ = std::min(burst_, tokens_ + passed.count() * perSecond_);
        last_ = now;
    }
    if (tokens_ < 1) return false;
    tokens_ -= 1;
    return true;
}

}  // namespace tavrin::mcp
