#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "mcp/stdio/call_table.hpp"

namespace tavrin::mcp {
namespace {

using namespace std::chrono_literals;
using clock = callTable::clock;

std::string kindOf(const base::error& e) {
    return e.kind() == base::errorKind::timeout     ? "timeout"
           : e.kind() == base::errorKind::transport ? "transport"
                                                    : "other";
}

// Calls whose outcomes land in a map once the loop has run.
struct calls {
    boost::asio::io_context loop;
    callTable table;
    std::map<std::int64_t, std::string> outcomes;  // "ok:LINE" or "error:KIND:TEXT"
    const clock::time_point start = clock::now();

    bool enter(std::int64_t id, std::chrono::milliseconds limit, std::string held = {}) {
        callTable::waiter w{loop.get_executor(), [this, id](callTable::outcome o) {
                                outcomes[id] =
                                    o ? "ok:" + *o
                                      : "error:" + kindOf(o.error()) + ":" + o.error().message();
                            }};
        return table.enter(id, std::move(w), start, limit, std::move(held));
    }
    void run() {
        loop.restart();
        loop.run();
    }
};

TEST(stdioCallTable, endsCallsByAnswerFailureOrDeadline) {
    calls c;
    EXPECT_TRUE(c.enter(1, 30s));
    EXPECT_TRUE(c.enter(2, 10s));  // now the earliest
    EXPECT_FALSE(c.enter(3, 20s));
    EXPECT_FALSE(c.enter(4, 1500ms + 30s, "held message"));
    EXPECT_EQ(c.table.nextDeadline(), c.start + 10s);
    EXPECT_TRUE(c.table.finish(1, std::string("answer")));
    EXPECT_FALSE(c.table.finish(1, std::string("again")));
    c.table.expire(c.start + 20s);  // 2 and 3
    EXPECT_EQ(c.table.nextDeadline(), c.start + 31500ms);
    c.table.expire(c.start + 40s);
    c.run();
    EXPECT_EQ(c.outcomes, (std::map<std::int64_t, std::string>{
                              {1, "ok:answer"},
                              {2, "error:timeout:mcp server: no answer within 10s"},
                              {3, "error:timeout:mcp server: no answer within 20s"},
                              {4, "error:timeout:mcp server: no answer within 31500ms"},
                          }));
    EXPECT_TRUE(c.table.empty());
    EXPECT_EQ(c.table.nextDeadline(), std::nullopt);
}

TEST(stdioCallTable, keepsHeldCallsApartInTheirOrder) {
    calls c;
    c.enter(5, 30s, "five");
    c.enter(1, 30s);
    c.enter(3, 30s, "three");
    EXPECT_TRUE(c.table.held(5));
    EXPECT_FALSE(c.table.held(1));
    c.table.failSent(base::error(base::errorKind::transport, "gone"));
    c.run();
    EXPECT_EQ(c.outcomes, (std::map<std::int64_t, std::string>{{1, "error:transport:gone"}}));
    const auto held = c.table.takeHeld();
    EXPECT_EQ(held, (std::vector<std::pair<std::int64_t, std::string>>{{5, "five"}, {3, "three"}}));
    EXPECT_FALSE(c.table.held(5));
    EXPECT_TRUE(c.table.takeHeld().empty());
    // Sent now: failing the held ones leaves them.
    c.table.failHeld(base::error(base::errorKind::transport, "not these"));
    EXPECT_TRUE(c.table.contains(5) && c.table.contains(3));
}

TEST(stdioWriteQueue, writesOnlyTheLinesOfCallsStillWaiting) {
    calls c;
    c.enter(1, 30s);
    c.enter(2, 30s);
    writeQueue q;
    q.push("one\n", 1);
    q.push("reply\n", std::nullopt);
    q.push("two\n", 2);
    EXPECT_EQ(q.bytes(), 14U);
    c.table.finish(2, std::string());
    std::string& first = q.gather(c.table);
    EXPECT_EQ(first, "one\nreply\n");
    EXPECT_TRUE(q.writing());
    EXPECT_EQ(q.bytes(), 10U);  // the buffer being written counts
    q.push("three\n", 3);       // no such call: ended already
    q.push("one again\n", 1);
    EXPECT_EQ(q.bytes(), 26U);
    c.table.finish(1, std::string());
    q.dropEnded(c.table);
    EXPECT_EQ(q.bytes(), 10U);
    EXPECT_EQ(first, "one\nreply\n");  // the write in progress is untouched
    EXPECT_EQ(q.gather(c.table), "");
    EXPECT_FALSE(q.writing());
    EXPECT_EQ(q.bytes(), 0U);
}

}  // namespace
}  // namespace tavrin::mcp
