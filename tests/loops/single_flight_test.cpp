// The single flight under a fake clock: one attempt for every waiter, the
// outcome standing for the interval from the last start and, when kept
// fresh, for a while after the last end; waiters resumed by a post to their
// own loop; and, from several loops at once, never two attempts together.
#include "loops/single_flight.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "tests/support/fake_clock.hpp"

namespace tavrin::loops {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using flight = singleFlight<std::string>;
using clock = flight::clock;
using tavrin::testing::fakeClock;

// A start that only counts, and remembers the loop it was given: the test
// settles the attempt itself.
struct starts {
    int count = 0;
    std::optional<asio::any_io_executor> loop;
    std::function<void(const asio::any_io_executor&)> start() {
        return [this](const asio::any_io_executor& l) {
            ++count;
            loop = l;
        };
    }
};

// A waiter that writes down the outcome it is resumed with.
flight::waiter recorder(asio::io_context& loop, std::optional<std::string>& got) {
    return {loop.get_executor(), [&got](std::string outcome) { got = std::move(outcome); }};
}

std::string marked(std::string last) {
    return "standing " + last;
}

struct flightTest : ::testing::Test {
    asio::io_context loop;
    fakeClock time;
    starts started;
};

TEST_F(flightTest, waitersDuringAnAttemptShareItsOutcome) {
    flight f(1s, 0s, time.reader());
    std::optional<std::string> first, second, third;
    EXPECT_FALSE(f.inFlight());
    f.join(recorder(loop, first), started.start());
    EXPECT_TRUE(f.inFlight());
    f.join(recorder(loop, second), started.start(), marked);
    time.advance(5s);  // however long the attempt takes
    f.join(recorder(loop, third), started.start());
    EXPECT_EQ(started.count, 1);
    ASSERT_TRUE(started.loop);
    EXPECT_TRUE(*started.loop == asio::any_io_executor(loop.get_executor()));
    loop.poll();
    EXPECT_FALSE(first || second || third) << "nobody is resumed before the outcome";

    f.settle("done");
    EXPECT_FALSE(f.inFlight());
    EXPECT_FALSE(first || second || third) << "resumed by a post, not inside settle";
    loop.restart();
    loop.poll();
    // Waiters of the attempt get its outcome as it is, whatever their rule
    // for a standing one.
    EXPECT_EQ(first, "done");
    EXPECT_EQ(second, "done");
    EXPECT_EQ(third, "done");
}

// When a join after an attempt takes the standing outcome, and when it
// starts a new attempt: the interval counts from the last start, freshness
// from the last end.
TEST_F(flightTest, anOutcomeStandsForTheIntervalAndWhileFresh) {
    struct standCase {
        const char* name;
        clock::duration interval, fresh;
        clock::duration took;   // from the start to the settle
        clock::duration after;  // from the settle to the next join
        bool stands;
    };
    for (const standCase& c : {
             standCase{"at once, interval", 1s, 0s, 0s, 0s, true},
             standCase{"just inside the interval", 1s, 0s, 400ms, 599ms, true},
             standCase{"at the interval's end", 1s, 0s, 400ms, 600ms, false},
             standCase{"attempt longer than the interval", 1s, 0s, 3s, 0s, false},
             standCase{"no interval, no freshness", 0s, 0s, 0s, 0s, false},
             standCase{"fresh from the end, however long it took", 0s, 1s, 3s, 999ms, true},
             standCase{"at freshness's end", 0s, 1s, 3s, 1s, false},
             standCase{"fresh outlasts the interval", 1s, 2s, 0s, 1500ms, true},
             standCase{"interval outlasts freshness", 2s, 1s, 0s, 1500ms, true},
             standCase{"past both", 2s, 1s, 0s, 2s, false},
         }) {
        SCOPED_TRACE(c.name);
        flight f(c.interval, c.fresh, time.reader());
        starts s;
        std::optional<std::string> first, next;
        f.join(recorder(loop, first), s.start());
        time.advance(c.took);
        f.settle("one");
        time.advance(c.after);
        f.join(recorder(loop, next), s.start(), marked);
        loop.poll();
        loop.restart();
        EXPECT_EQ(first, "one");
        EXPECT_EQ(s.count, c.stands ? 1 : 2);
        EXPECT_EQ(f.inFlight(), !c.stands);
        if (c.stands) {
            EXPECT_EQ(next, "standing one") << "the asker's rule reads the standing outcome";
        } else {
            EXPECT_FALSE(next) << "waits for the new attempt";
            f.settle("two");
            loop.poll();
            loop.restart();
            EXPECT_EQ(next, "two");
        }
    }
}

TEST_F(flightTest, theLastOutcomeIsTheOneThatStands) {
    flight f(1s, 0s, time.reader());
    std::optional<std::string> got;
    f.join(recorder(loop, got), started.start());
    f.settle("failed");
    time.advance(1s);
    f.join(recorder(loop, got), started.start());
    f.settle("ok");
    f.join(recorder(loop, got), started.start());
    loop.poll();
    EXPECT_EQ(started.count, 2);
    EXPECT_EQ(got, "ok");
}

// An asker whose need the last outcome meets (a session other than the one
// it lost) takes it at once: while another attempt runs, past the interval,
// and without its rule for a standing outcome.
TEST_F(flightTest, anOutcomeThatMeetsTheNeedIsTakenAsItIs) {
    flight f(1s, 0s, time.reader());
    const auto otherThanOne = [](const std::string& last) { return last != "one"; };
    std::optional<std::string> first, before, during, later, missed;
    // Nothing to meet the need yet: the first asker starts an attempt.
    f.join(recorder(loop, first), started.start(), marked, otherThanOne);
    f.join(recorder(loop, before), started.start(), marked, otherThanOne);
    f.settle("two");
    time.advance(5s);
    f.join(recorder(loop, later), started.start(), marked, otherThanOne);
    EXPECT_EQ(started.count, 1) << "past the interval, yet met";
    ASSERT_TRUE(f.kick(loop.get_executor(), started.start()));
    f.join(recorder(loop, during), started.start(), marked, otherThanOne);
    // Not met: waits for the attempt in flight.
    f.join(recorder(loop, missed), started.start(), marked,
           [](const std::string& last) { return last == "one"; });
    loop.poll();
    loop.restart();
    EXPECT_EQ(first, "two");
    EXPECT_EQ(before, "two");
    EXPECT_EQ(later, "two");
    EXPECT_EQ(during, "two") << "does not wait for the attempt in flight";
    EXPECT_FALSE(missed);
    f.settle("three");
    loop.poll();
    EXPECT_EQ(missed, "three");
    EXPECT_EQ(started.count, 2);
}

// An attempt nobody waits for yet (a renewal ahead of time, a restart):
// refused while one runs or an outcome stands; later joiners wait for it.
TEST_F(flightTest, kickStartsOnlyWhenNothingRunsOrStands) {
    flight f(1s, 0s, time.reader());
    asio::io_context other;
    EXPECT_EQ(f.nextStart(), std::nullopt);
    ASSERT_TRUE(f.kick(other.get_executor(), started.start()));
    EXPECT_EQ(f.nextStart(), time.now() + 1s);
    ASSERT_TRUE(started.loop);
    EXPECT_TRUE(*started.loop == asio::any_io_executor(other.get_executor()));
    EXPECT_FALSE(f.kick(loop.get_executor(), started.start())) << "one in flight";

    std::optional<std::string> got;
    f.join(recorder(loop, got), started.start());
    EXPECT_EQ(started.count, 1);
    time.advance(2s);
    f.settle("kicked");
    loop.poll();
    EXPECT_EQ(got, "kicked");

    // The attempt took longer than the interval: the next may start at once.
    EXPECT_TRUE(f.kick(loop.get_executor(), started.start()));
    f.settle("again");
    time.advance(999ms);
    EXPECT_FALSE(f.kick(loop.get_executor(), started.start())) << "within the interval";
    EXPECT_EQ(f.nextStart(), time.now() + 1ms);
    time.advance(1ms);
    EXPECT_TRUE(f.kick(loop.get_executor(), started.start()));
    EXPECT_EQ(started.count, 3);
}

// An attempt that settles inside start (work that needs no wait): the
// starter is still resumed by a post, after join has returned.
TEST_F(flightTest, anAttemptSettledAtOnceStillResumesByAPost) {
    flight f(0s, 0s, time.reader());
    std::optional<std::string> got;
    const auto settleAtOnce = [&f](const asio::any_io_executor&) { f.settle("at once"); };
    f.join(recorder(loop, got), settleAtOnce);
    EXPECT_FALSE(got);
    EXPECT_FALSE(f.inFlight());
    loop.poll();
    EXPECT_EQ(got, "at once");
}

// --- from several loops at once ---

// One loop per thread, run until the test lets it go.
struct loopThread {
    asio::io_context context;
    asio::executor_work_guard<asio::io_context::executor_type> work{context.get_executor()};
    std::thread thread{[this] { context.run(); }};
    ~loopThread() {
        work.reset();
        thread.join();
    }
};

struct flightRun {
    flight* f = nullptr;
    std::atomic<int> started{0};
    std::atomic<int> settled{0};
    std::atomic<int> running{0};
    std::atomic<int> overlapped{0};  // attempts started while another ran
    std::atomic<int> early{0};       // outcomes settled before their waiter joined
    std::atomic<int> strayed{0};     // waiters resumed off their own loop
    std::atomic<int> resumed{0};
    std::atomic<int> askersLeft{0};
    std::promise<void> allAsked;  // set by the last asker to finish
};

// The attempt: a few turns of its loop, then the outcome, its number.
asio::awaitable<void> attempt(flightRun* run, int number) {
    for (int i = 0; i < 3; ++i)
        co_await asio::post(asio::use_awaitable);
    run->running.fetch_sub(1);
    run->f->settle(std::to_string(number));
    run->settled.fetch_add(1);
}

void startAttempt(flightRun* run, const asio::any_io_executor& loop) {
    if (run->running.fetch_add(1) != 0) run->overlapped.fetch_add(1);
    const int number = run->started.fetch_add(1) + 1;
    asio::co_spawn(loop, attempt(run, number), asio::detached);
}

// One asker: waits rounds times, checking each outcome and its loop.
asio::awaitable<void> ask(flightRun* run, std::thread::id home, int rounds) {
    const auto start = [run](const asio::any_io_executor& l) { startAttempt(run, l); };
    for (int i = 0; i < rounds; ++i) {
        const int settledBefore = run->settled.load();
        asio::awaitable<std::string> waiting = run->f->wait(start);
        const std::string got = co_await std::move(waiting);
        if (std::this_thread::get_id() != home) run->strayed.fetch_add(1);
        if (std::stoi(got) <= settledBefore) run->early.fetch_add(1);
        run->resumed.fetch_add(1);
    }
    if (run->askersLeft.fetch_sub(1) == 1) run->allAsked.set_value();
}

void askFromLoops(flightRun& run, int loopCount, int askers, int rounds) {
    run.askersLeft = loopCount * askers;
    std::future<void> asked = run.allAsked.get_future();
    {
        std::vector<std::unique_ptr<loopThread>> loops;
        for (int i = 0; i < loopCount; ++i)
            loops.push_back(std::make_unique<loopThread>());
        for (auto& l : loops) {
            for (int a = 0; a < askers; ++a)
                asio::co_spawn(l->context, ask(&run, l->thread.get_id(), rounds), asio::detached);
        }
        // A waiter is no work of its loop's: the loops stop only once every
        // asker is done.
        ASSERT_EQ(asked.wait_for(60s), std::future_status::ready) << run.resumed.load();
    }
    EXPECT_EQ(run.resumed.load(), loopCount * askers * rounds);
    EXPECT_EQ(run.strayed.load(), 0) << "each waiter resumes on its own loop";
    EXPECT_EQ(run.overlapped.load(), 0) << "one attempt at a time";
    EXPECT_EQ(run.running.load(), 0);
}

// Without an interval, askers on four loops keep asking: attempts follow
// one another, never two at once, and nobody is handed an outcome that
// had settled before it asked.
TEST(flightConcurrency, attemptsFromManyLoopsNeverOverlap) {
    flight f(0s);
    flightRun run;
    run.f = &f;
    askFromLoops(run, 4, 8, 200);
    EXPECT_EQ(run.early.load(), 0);
    EXPECT_GT(run.started.load(), 1);
    EXPECT_LT(run.started.load(), 4 * 8 * 200) << "askers met attempts in flight";
}

// With an interval that does not pass, every ask from every loop is served
// by the one first attempt, in flight or standing.
TEST(flightConcurrency, oneAttemptServesEveryLoopWithinTheInterval) {
    fakeClock time;
    flight f(1s, 0s, time.reader());
    flightRun run;
    run.f = &f;
    askFromLoops(run, 4, 8, 50);
    EXPECT_EQ(run.started.load(), 1);
    EXPECT_EQ(run.settled.load(), 1);
}

}  // namespace
}  // namespace tavrin::loops
