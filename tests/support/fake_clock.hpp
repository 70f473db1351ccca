// Time that moves only when the test says so, read from any thread: the
// clock a test hands to code that takes one (loops/single_flight.hpp).
#pragma once

#include <atomic>
#include <chrono>
#include <functional>

namespace tavrin::testing {

class fakeClock {
  public:
    using clock = std::chrono::steady_clock;

    clock::time_point now() const { return clock::time_point(clock::duration(ticks_.load())); }
    void advance(clock::duration d) { ticks_.fetch_add(d.count()); }
    // A reader of this clock, which must outlive it.
    std::function<clock::time_point()> reader() {
        return [this] { return now(); };
    }

  private:
    // Far from zero, so that no time before the first reading looks recent.
    std::atomic<clock::rep> ticks_{
        std::chrono::duration_cast<clock::duration>(std::chrono::hours(1000)).count()};
};

}  // namespace tavrin::testing
