// The gateway's pooled MCP connections end once idle past their bound (4 s
// without a Keep-Alive hint from the server): each connection it opened for
// a burst of queries is closed by the gateway itself, within a second of
// that bound after its last answer, while the MCP server never closes one.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/fake_mcp_server.hpp"
#include "tests/support/tavrin_process.hpp"

namespace tavrin::testing {
namespace {

using namespace std::chrono_literals;
using clock = std::chrono::steady_clock;

// When each connection's last answer went out and when the gateway closed it.
class connectionTimes {
  public:
    void answered(int connection) {
        std::lock_guard lock(mutex_);
        lastAnswer_[connection] = clock::now();
    }
    void closed(int connection) {
        std::lock_guard lock(mutex_);
        closed_[connection] = clock::now();
        changed_.notify_all();
    }
    // Waits until every connection that carried an answer has been closed.
    bool allClosed(std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [this] {
            for (const auto& [c, at] : lastAnswer_)
                if (closed_.count(c) == 0) return false;
            return !lastAnswer_.empty();
        });
    }
    // Per connection, from its last answer to its close.
    std::vector<clock::duration> idleTimes() {
        std::lock_guard lock(mutex_);
        std::vector<clock::duration> out;
        for (const auto& [c, at] : lastAnswer_)
            out.push_back(closed_.at(c) - at);
        return out;
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<int, clock::time_point> lastAnswer_, closed_;
};

TEST(poolIdleTest, pooledMCPConnectionsAreClosedOnceIdlePastTheirBound) {
    constexpr std::chrono::milliseconds bound = 4s, grace = 1s, slack = 500ms;
    constexpr std::size_t burst = 20;
    connectionTimes times;
    fakeMCPServer mcp([&times](fakeMCPConnection& conn) {
        int number = 0;
        while (auto req = conn.readRequest()) {
            number = req->connection;
            defaultScript(*req, conn);
            times.answered(number);
        }
        if (number != 0) times.closed(number);
    });
    auto gateway = startGateway(mcp.url(), {{"TAVRIN_LOOPS", "1"}});
    std::vector<std::future<std::string>> answers;
    for (std::size_t i = 0; i < burst; ++i) {
        answers.push_back(std::async(std::launch::async, [&gateway] {
            return post(gateway.port, "/query", R"({"tool":"burst"})");
        }));
    }
    for (auto& a : answers)
        EXPECT_NE(bodyOf(a.get()).find(R"("name":"burst")"), std::string::npos);
    ASSERT_TRUE(times.allClosed(bound + grace + 5s)) << "a pooled connection stays open";
    EXPECT_GE(mcp.acceptedConnections(), 1);
    for (const auto took : times.idleTimes()) {
        EXPECT_GE(took, bound);
        EXPECT_LT(took, bound + grace + slack);
    }
    // A query after that opens a connection again and is answered.
    EXPECT_NE(bodyOf(post(gateway.port, "/query", R"({"tool":"after"})")).find(R"("name":"after")"),
              std::string::npos);
}

}  // namespace
}  // namespace tavrin::testing
