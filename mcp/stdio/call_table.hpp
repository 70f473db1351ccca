// The stdio channel's book-keeping, with no descriptors and no clock (times
// are handed in): the calls waiting for their answers, by id, each with its
// deadline and, while it waits for a session, its message; and the queue of
// lines waiting to be written to the server, bounded in bytes by whoever
// reads it, from which the lines of calls that have ended are dropped.
//
// Thread rules: plain values of the channel's home loop; a call's waiter is
// resumed on its own loop.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "loops/cross_loop_wait.hpp"

namespace tavrin::mcp {

class callTable {
  public:
    using clock = std::chrono::steady_clock;
    using outcome = base::result<std::string>;
    using waiter = loops::waiter<outcome>;

    // Enters a call answered by w: sent now (held empty), or held with its
    // message until sendHeld. A call of the same id is replaced. True when
    // its deadline is now the earliest.
    bool enter(std::int64_t id, waiter w, clock::time_point now, std::chrono::milliseconds limit,
               std::string held = {});

    bool contains(std::int64_t id) const { return calls_.contains(id); }
    // Whether the call waits for a session.
    bool held(std::int64_t id) const;
    bool empty() const { return calls_.empty(); }

    // Ends the call with result; false when there is none of that id.
    bool finish(std::int64_t id, outcome result);
    // Fails every call sent, or every call held.
    void failSent(const base::error& failure);
    void failHeld(const base::error& failure);
    // The held calls' messages in their order of arrival, with their ids;
    // the calls count as sent from now on.
    std::vector<std::pair<std::int64_t, std::string>> takeHeld();

    // The earliest deadline, when there is a call.
    std::optional<clock::time_point> nextDeadline() const;
    // Fails the calls whose deadline has come, with "mcp server: no answer
    // within Ns" (a timeout).
    void expire(clock::time_point now);

  private:
    struct call {
        waiter w;
        std::multimap<clock::time_point, std::int64_t>::iterator deadline;
        std::chrono::milliseconds limit;
        std::string held;
    };
    void fail(bool held, const base::error& failure);

    std::unordered_map<std::int64_t, call> calls_;
    std::multimap<clock::time_point, std::int64_t> deadlines_;
    std::deque<std::int64_t> heldOrder_;
};

// Lines for the server, written one gathered buffer at a time.
class writeQueue {
  public:
    // A line ending in "\n", of the call id, or of none (a notification, a
    // reply to the server).
    void push(std::string line, std::optional<std::int64_t> id);
    // Everything queued, in one buffer for the next write, but the lines of
    // calls the table no longer holds; empty when nothing is left. The
    // buffer stays the queue's, unchanged (and counted in bytes()), until
    // the next gather or clear.
    std::string& gather(const callTable& calls);
    // Drops the queued lines of calls the table no longer holds.
    void dropEnded(const callTable& calls);
    void clear();

    // What is queued and being written.
    std::size_t bytes() const noexcept { return queuedBytes_ + writing_.size(); }
    bool writing() const noexcept { return !writing_.empty(); }

  private:
    struct queued {
        std::optional<std::int64_t> id;
        std::string line;
    };
    std::deque<queued> queued_;
    std::size_t queuedBytes_ = 0;
    std::string writing_;
};

}  // namespace tavrin::mcp
