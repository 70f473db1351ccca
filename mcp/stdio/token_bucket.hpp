// A token bucket: up to burst events at once, then rate a second on
// average. The time is handed in, so the bucket itself reads no clock.
//
// Thread rules: a plain value; one owner.
#pragma once

#include <chrono>

namespace tavrin::mcp {

class tokenBucket {
  public:
    using clock = std::chrono::steady_clock;

    // Full at start.
    tokenBucket(double perSecond, double burst, clock::time_point now) noexcept;

    // Takes one token at now; false when none is left.
    bool take(clock::time_point now) noexcept;

  private:
    double perSecond_;
    double burst_;
    double tokens_;
    clock::time_point last_;
};

}  // namespace tavrin::mcp
