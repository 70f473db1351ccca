// The per-loop counters: each thread writes its own block while another
// sums them (run under TSan too), route slots, threads with no block, and
// how a failed MCP exchange counts.
#include "metrics/counters.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace tavrin::metrics {
namespace {

using namespace std::chrono_literals;

// Both the number of blocks enabled and the number of writer threads, so that each writer gets a
// block of its own.
constexpr std::size_t loops = 4;

class countersTest : public ::testing::Test {
  protected:
    // Runs once per suite name, so enable is called again for countersConcurrency, which is the
    // same class under another name.
    static void SetUpTestSuite() { enable(loops); }
};

using countersConcurrency = countersTest;

TEST_F(countersTest, routeSlotsAreStableAndBounded) {
    const std::uint8_t query = routeSlot("/query");
    EXPECT_NE(query, otherRoute);
    EXPECT_EQ(routeSlot("/query"), query);
    EXPECT_EQ(routeNames()[query], "/query");
    EXPECT_EQ(routeNames()[otherRoute], "other");
    // With "other" and "/query" these make 22 names, so maxRoutes must be below that for "/r19" to
    // find the table full.
    for (int i = 0; i < 20; ++i)
        routeSlot("/r" + std::to_string(i));
    EXPECT_EQ(routeNames().size(), maxRoutes);
    EXPECT_EQ(routeSlot("/r19"), otherRoute);
}

TEST_F(countersTest, toolSlotsComeFromTheListingAndAreBounded) {
    EXPECT_EQ(toolSlot("anything"), otherTool);  // before any listing
    std::vector<std::string> listed{"b", "", "a", "other", "b"};
    for (int i = 0; i < 300; ++i)
        listed.push_back("t" + std::to_string(i));
    EXPECT_EQ(setToolNames(listed), 302u - maxTools);
    const std::vector<std::string> names = toolNames();
    ASSERT_EQ(names.size(), toolSlots);
    EXPECT_EQ(names[otherTool], "other");
    EXPECT_EQ(names[1], "b");
    EXPECT_EQ(names[2], "a");
    EXPECT_EQ(names[toolSlots - 1], "t197");
    for (std::size_t slot = 1; slot < names.size(); ++slot)
        EXPECT_EQ(toolSlot(names[slot]), slot) << names[slot];
    for (const char* unlisted : {"t198", "t299", "", "other", "B", "a "})
        EXPECT_EQ(toolSlot(unlisted), otherTool) << unlisted;

    // Counted by slot, on the calling thread's block.
    attachThisThread(0);
    const totals before = snapshot();
    recordToolCall(toolSlot("a"), queryOutcome::toolError, 2ms);
    recordToolCall(toolSlot("t299"), queryOutcome::ok, 40s);
    recordToolCall(toolSlots, queryOutcome::ok, 1ms);  // no such slot: nothing
    const totals after = snapshot();
    EXPECT_EQ(after.toolCalls[2][2] - before.toolCalls[2][2], 1u);
    EXPECT_EQ(after.toolLatencyBuckets[2][1] - before.toolLatencyBuckets[2][1], 1u);  // <= 2.5 ms
    EXPECT_EQ(after.toolCalls[otherTool][0] - before.toolCalls[otherTool][0], 1u);
    EXPECT_EQ(
        after.toolLatencyBuckets[otherTool].back() - before.toolLatencyBuckets[otherTool].back(),
        1u);
    EXPECT_EQ(after.toolLatencyMicros[otherTool] - before.toolLatencyMicros[otherTool], 40000000u);
    attachThisThread(loops);  // detached again
}

TEST_F(countersConcurrency, loopsCountOnTheirOwnAndTheSnapshotSumsThem) {
    const std::uint8_t slot = routeSlot("/query");
    // The counters are shared by the whole process and other tests may have added to them, so most
    // checks below use differences from this point.
    const totals before = snapshot();
    // A multiple of 4, so that the half and quarter shares below are exact: 4 loops make 80000
    // rounds, with 40000 for each status and 20000 errors.
    constexpr int perLoop = 20000;
    std::atomic<bool> done{false};
    std::vector<std::thread> writers;
    for (std::size_t i = 0; i < loops; ++i) {
        writers.emplace_back([i, slot] {
            // Must come before the first record call: a thread with no block has its counts
            // dropped.
            attachThisThread(i);
            // Each round closes what it opened before the next begins, so one thread has at most
            // one query and one connection open. That gives the reader its upper bound of loops.
            for (int n = 0; n < perLoop; ++n) {
                recordConnectionOpened();
                recordQueryStarted();
                recordHTTPRequest(slot, n % 2 == 0 ? 200 : 404);
                recordQuery(queryKind::tool, n % 4 == 0 ? queryOutcome::error : queryOutcome::ok,
                            std::chrono::microseconds(n % 3 == 0 ? 500 : 2000000));
                recordMCPExchange(methodOf("tools/call"), mcpOutcome::ok);
                recordConnectionClosed();
            }
            recordSessionReopen();
        });
    }
    // Read while they write: sums only grow, in-flight figures stay sane.
    std::thread reader([&done, slot] {
        std::uint64_t last = 0;
        while (!done.load()) {
            const totals t = snapshot();
            const std::uint64_t now = t.httpRequests[slot][200 - firstStatus];
            EXPECT_GE(now, last);
            last = now;
            EXPECT_LE(t.queriesInFlight, loops);
            EXPECT_LE(t.openConnections, loops);
        }
    });
    for (auto& w : writers)
        w.join();
    // Set only after the writers have been joined, so that the reader can take snapshots through
    // all the writing. The reader must then be joined too, as it holds a reference to done.
    done = true;
    reader.join();

    const totals t = snapshot();
    const std::uint64_t all = loops * perLoop;
    EXPECT_EQ(
        t.httpRequests[slot][200 - firstStatus] - before.httpRequests[slot][200 - firstStatus],
        all / 2);
    EXPECT_EQ(
        t.httpRequests[slot][404 - firstStatus] - before.httpRequests[slot][404 - firstStatus],
        all / 2);
    const auto tool = static_cast<std::size_t>(queryKind::tool);
    EXPECT_EQ(t.queries[tool][static_cast<std::size_t>(queryOutcome::ok)] -
                  before.queries[tool][static_cast<std::size_t>(queryOutcome::ok)],
              all * 3 / 4);
    EXPECT_EQ(t.queries[tool][static_cast<std::size_t>(queryOutcome::error)] -
                  before.queries[tool][static_cast<std::size_t>(queryOutcome::error)],
              all / 4);
    // 500 µs falls in the 0.001 bucket, 2 s in the one up to 5 s.
    const std::uint64_t fast = loops * ((perLoop + 2) / 3);
    // n % 3 == 0 holds for 6667 of the values 0 to 19999, hence the rounding up: (20000 + 2) / 3
    // is 6667, and 4 loops make 26668.
    EXPECT_EQ(t.latencyBuckets[tool][0] - before.latencyBuckets[tool][0], fast);
    // The buckets aren't cumulative: this one holds just the 53332 slow queries, without the fast
    // ones.
    EXPECT_EQ(t.latencyBuckets[tool][10] - before.latencyBuckets[tool][10], all - fast);
    // 26668 * 500 + 53332 * 2000000 is 106677334000, more than 32 bits can hold; fast is 64 bits
    // wide, so the sum is computed in 64 bits too.
    EXPECT_EQ(t.latencyMicros[tool] - before.latencyMicros[tool],
              fast * 500 + (all - fast) * 2000000);
    EXPECT_EQ(t.mcpExchanges[static_cast<std::size_t>(mcpMethod::toolsCall)]
                            [static_cast<std::size_t>(mcpOutcome::ok)],
              before.mcpExchanges[static_cast<std::size_t>(mcpMethod::toolsCall)]
                                 [static_cast<std::size_t>(mcpOutcome::ok)] +
                  all);
    EXPECT_EQ(t.sessionReopens - before.sessionReopens, loops);
    EXPECT_EQ(t.queriesInFlight, 0u);
    EXPECT_EQ(t.openConnections, 0u);
}

TEST_F(countersTest, aThreadWithoutABlockCountsNothing) {
    const totals before = snapshot();
    // A new thread is needed because a block belongs to the thread that attached it. The query is
    // never ended, so if it were counted, queriesInFlight would stay one too high.
    std::thread([] {
        recordHTTPRequest(otherRoute, 200);
        recordQueryStarted();
        recordSessionReopen();
    }).join();
    const totals after = snapshot();
    EXPECT_EQ(after.httpRequests[otherRoute][0], before.httpRequests[otherRoute][0]);
    EXPECT_EQ(after.httpRequests[otherRoute][100], before.httpRequests[otherRoute][100]);
    EXPECT_EQ(after.sessionReopens, before.sessionReopens);
    EXPECT_EQ(after.queriesInFlight, before.queriesInFlight);
}

TEST(mcpMethodTest, methodsAndLabels) {
    struct methodCase {
        std::string_view method;
        mcpMethod want;
        std::string_view label;
    };
    for (const auto& c : std::vector<methodCase>{
             {"initialize", mcpMethod::initialize, "initialize"},
             {"notifications/initialized", mcpMethod::initialized, "notifications/initialized"},
             {"tools/call", mcpMethod::toolsCall, "tools/call"},
             {"ping", mcpMethod::ping, "ping"},
             {"tools/list", mcpMethod::toolsList, "tools/list"},
             {"resources/list", mcpMethod::other, "other"},
             {"Ping", mcpMethod::other, "other"},
         }) {
        // The match is exact, case included, so "Ping" isn't taken for "ping". Methods with no
        // value of their own share "other", which keeps unknown names out of the labels.
        EXPECT_EQ(methodOf(c.method), c.want) << c.method;
        EXPECT_EQ(labelOf(methodOf(c.method)), c.label) << c.method;
    }
}

// An exchange counts by its error's kind, whatever its words say: the texts
// here each start as another outcome's used to.
TEST(mcpOutcomeTest, followsTheKindNotTheText) {
    using base::errorKind;
    struct outcomeCase {
        errorKind kind;
        std::string_view text;
        mcpOutcome want;
    };
    for (const auto& c : std::vector<outcomeCase>{
             {errorKind::rpc, "reopen session: {\"code\":-32001}", mcpOutcome::rpc},
             {errorKind::rpc, "rpc error: {\"code\":-32601}", mcpOutcome::rpc},
             {errorKind::parse, "Post \"http://h/\": EOF", mcpOutcome::parse},
             {errorKind::transport, "rpc error: from a proxy's page", mcpOutcome::transport},
             {errorKind::timeout, "parse response: waited too long", mcpOutcome::transport},
             {errorKind::protocol, "parse response", mcpOutcome::transport},
             {errorKind::config, "rpc error: ", mcpOutcome::transport},
             {errorKind::request, "parse response: x", mcpOutcome::transport},
             {errorKind::system, "rpc error: out of memory", mcpOutcome::transport},
         }) {
        const base::error failure(c.kind, std::string(c.text));
        // Only rpc and parse have an outcome of their own here; the other six kinds count as
        // transport, even when their text starts with "rpc error:".
        EXPECT_EQ(outcomeOf(failure), c.want) << c.text;
        // A wrapper keeps the count its cause would have.
        EXPECT_EQ(outcomeOf(base::error("initialize", failure)), c.want) << c.text;
    }
}

}  // namespace
}  // namespace tavrin::metrics
