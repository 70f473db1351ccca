// One attempt at a time for the whole process: a piece of work (a handshake,
// a token request, a ping, a restart) that exchanges on many loops may ask
// for at once is started by the first of them, and the others wait for it.
// The outcome is handed to every waiter, each resumed on its own loop, and
// then stands: no new attempt starts within the interval of the last start,
// nor, when the flight keeps outcomes fresh, within that long of the last
// outcome; whoever asks meanwhile is given the standing outcome, as the
// asker's own rule reads it (standing, below). What the work is, when to ask
// and what to do with the outcome are the owner's policy.
//
// The owner starts the work (start, called once the flight is marked as
// running) and ends every attempt with exactly one settle(), after whatever
// the outcome changes is in place, so that nobody is handed an outcome
// before its effects can be seen.
//
// Thread rules: every member may be called from any thread at once. One
// mutex guards the flight's state, held only around reads and stores (and
// the clock's reading and an asker's met test): never while start or
// standing runs or a waiter is resumed. A waiter is resumed by a post to its own loop, never inside
// join() or settle(). The flight must outlive the attempts it starts and
// the waiters it holds.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "loops/cross_loop_wait.hpp"

namespace tavrin::loops {

// The standing outcome as it is: the rule of most askers.
struct keepOutcome {
    template <class T>
    T operator()(T last) const {
        return last;
    }
};

// No outcome meets the asker's need by itself: the rule of most askers.
struct metByNone {
    template <class T>
    bool operator()(const T&) const {
        return false;
    }
};

template <class T>
class singleFlight {
  public:
    using clock = std::chrono::steady_clock;
    using waiter = loops::waiter<T>;
    using nowFunction = std::function<clock::time_point()>;

    // interval: the least time from one start to the next. fresh: how long
    // after an attempt has settled its outcome is given instead of a new
    // attempt (none by default). now: the clock, steady_clock's unless a test
    // gives its own; it must not call into the flight.
    explicit singleFlight(clock::duration interval, clock::duration fresh = clock::duration::zero(),
                          nowFunction now = &clock::now)
        : interval_(interval), fresh_(fresh), now_(std::move(now)) {}
    singleFlight(const singleFlight&) = delete;
    singleFlight& operator=(const singleFlight&) = delete;

    // Gives w the outcome of the attempt in flight; else, while an outcome
    // stands, standing(that outcome) (a callable T(T)); else that of a new
    // attempt, which join starts by calling start(w's loop) (a callable
    // void(const any_io_executor&), which must not throw). Before all that,
    // when met(the last outcome) holds (a callable bool(const T&), run under
    // the flight's lock, so it must look at nothing else), w gets the last
    // outcome as it is: what the asker needs is there already.
    template <class Start, class Standing = keepOutcome, class Met = metByNone>
    void join(waiter w, Start start, Standing standing = {}, Met met = {}) {
        std::unique_lock lock(mutex_);
        if (last_ && met(*last_)) {
            T last = *last_;
            lock.unlock();
            loops::resume(std::move(w), std::move(last));
            return;
        }
        if (running_) {
            waiters_.push_back(std::move(w));
            return;
        }
        if (standsLocked(now_())) {
            T last = *last_;
            lock.unlock();
            loops::resume(std::move(w), standing(std::move(last)));
            return;
        }
        beginLocked();
        const boost::asio::any_io_executor loop = w.loop;
        waiters_.push_back(std::move(w));
        lock.unlock();
        start(loop);
    }

    // join() for the calling coroutine, which is resumed on its own loop.
    template <class Start, class Standing = keepOutcome, class Met = metByNone>
    boost::asio::awaitable<T> wait(Start start, Standing standing = {}, Met met = {}) {
        return waitAs<T>([this, start = std::move(start), standing = std::move(standing),
                          met = std::move(met)](waiter w) mutable {
            join(std::move(w), std::move(start), std::move(standing), std::move(met));
        });
    }

    // Starts an attempt that nobody waits for yet, by calling start(loop),
    // when none is in flight and no outcome stands. True when it did.
    template <class Start>
    bool kick(const boost::asio::any_io_executor& loop, Start start) {
        {
            std::lock_guard lock(mutex_);
            if (running_ || standsLocked(now_())) return false;
            beginLocked();
        }
        start(loop);
        return true;
    }

    // Ends the attempt in flight: outcome becomes the one that stands, and
    // every waiter is resumed with it.
    void settle(T outcome) {
        std::vector<waiter> waiting;
        {
            std::lock_guard lock(mutex_);
            running_ = false;
            last_ = outcome;
            lastEnd_ = now_();
            waiting.swap(waiters_);
        }
        for (waiter& w : waiting)
            loops::resume(std::move(w), outcome);
    }

    // Whether an attempt is in flight: for a policy that must not go ahead
    // without the attempt's outcome (a first token, say).
    bool inFlight() const {
        std::lock_guard lock(mutex_);
        return running_;
    }

    // The earliest time the interval lets a new attempt start; nullopt
    // before the first. For an owner that waits out the interval rather
    // than take the standing outcome, with a timer of its own.
    std::optional<clock::time_point> nextStart() const {
        std::lock_guard lock(mutex_);
        if (!lastStart_) return std::nullopt;
        return *lastStart_ + interval_;
    }

    // The flight's clock, for the owner's own times (a token's expiry).
    clock::time_point now() const { return now_(); }

  private:
    // Whether the last outcome stands at now: given instead of an attempt.
    bool standsLocked(clock::time_point now) const {
        if (!last_) return false;
        return (lastStart_ && now - *lastStart_ < interval_) || now - lastEnd_ < fresh_;
    }

    void beginLocked() {
        running_ = true;
        lastStart_ = now_();
    }

    const clock::duration interval_;
    const clock::duration fresh_;
    const nowFunction now_;

    mutable std::mutex mutex_;
    bool running_ = false;
    std::optional<clock::time_point> lastStart_;
    std::optional<T> last_;  // the last attempt's outcome
    clock::time_point lastEnd_;
    std::vector<waiter> waiters_;
};

}  // namespace tavrin::loops
