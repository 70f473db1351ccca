// Holds fake-server scripts at a point until the test lets them go, and
// tells the test when one has arrived there: a test waits on the event
// itself instead of sleeping for it.
//
// Thread rules: hold() runs on the fake's connection threads, the rest on
// the test's. Destruction opens the gate and waits for every held script
// to leave, so a failing test cannot leave a script blocked on it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace tavrin::testing {

class scriptGate {
  public:
    scriptGate() = default;
    scriptGate(const scriptGate&) = delete;
    scriptGate& operator=(const scriptGate&) = delete;
    ~scriptGate();

    // For a script: counts itself in and blocks until open().
    void hold();
    // Waits until n scripts in all have reached hold(); false on time-out.
    bool waitHeld(std::size_t n = 1, std::chrono::milliseconds timeout = std::chrono::seconds(10));
    void open();

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t arrived_ = 0;
    std::size_t inside_ = 0;
    bool open_ = false;
};

}  // namespace tavrin::testing
