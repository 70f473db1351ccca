/*
 * One mutex and one condition variable serve both directions: scripts wait for the gate, the test
 * waits for arrivals or departures, so each change wakes all waiters.
 */
#include "tests/support/script_gate.hpp"

namespace tavrin::testing {

scriptGate::~scriptGate() {
    std::unique_lock lock(mutex_);
    open_ = true;
    changed_.notify_all();
    changed_.wait(lock, [this] { return inside_ == 0; });
}

void scriptGate::hold() {
    std::unique_lock lock(mutex_);
    ++arrived_;
    // Unlike arrived_, this falls again when a script leaves; the destructor waits on it.
    ++inside_;
    changed_.notify_all();
    changed_.wait(lock, [this] { return open_; });
    --inside_;
    changed_.notify_all();
}

bool scriptGate::waitHeld(std::size_t n, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [this, n] { return arrived_ >= n; });
}

void scriptGate::open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
}

}  // namespace tavrin::testing
