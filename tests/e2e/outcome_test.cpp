// How a failed MCP exchange is counted on /metrics: by what failed, not by
// the words of its error. A re-open the server answers with a JSON-RPC error
// counts that error on its own initialize, and the call it was for as the
// session's failure; a refusal by status counts as transport.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <sstream>

#include "tests/e2e/admin_fixture.hpp"

namespace tavrin::testing {
namespace {

const std::string sessionNotFound =
    R"({"jsonrpc":"2.0","error":{"code":-32001,"message":"Session not found"},"id":null})";

// The samples of tavrin_mcp_exchanges_total that have counted.
std::set<std::string> exchangeCounts(std::string_view page) {
    std::set<std::string> out;
    std::istringstream lines(bodyOf(page));
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with("tavrin_mcp_exchanges_total{") && !line.ends_with(" 0"))
            out.insert(line);
    }
    return out;
}

std::string toolCall(std::string_view tool) {
    return R"({"tool":")" + std::string(tool) + R"("})";
}

class outcomeTest : public adminTest {
  protected:
    std::set<std::string> counts() const { return exchangeCounts(adminGet("/metrics")); }
};

TEST_F(outcomeTest, aReopenRefusedWithAnRPCErrorCountsItOnItsHandshake) {
    startWithAdmin({{"TAVRIN_REOPEN_SESSION", "1"}});
    EXPECT_EQ(normalised(query(toolCall("before"))),
              jsonAnswer(success(R"({"arguments":{},"name":"before"})")));
    const unsigned short port = mcp.port();
    mcp.stop();
    fakeMCPServer restarted(port);
    restarted.setScript([](const receivedRequest& req, fakeMCPConnection& conn) {
        if (req.jsonRPCMethod == "initialize") {
            conn.write(sseAnswer(R"({"error":{"code":-32603,"message":"no sessions now"},"id":)" +
                                 req.jsonRPCID + R"(,"jsonrpc":"2.0"})"));
        } else {
            conn.write(httpAnswer(404, {"Content-Type: application/json"}, sessionNotFound));
        }
    });
    EXPECT_EQ(
        normalised(query(toolCall("after"))),
        jsonAnswer(failure(
            R"("reopen session: initialize: rpc error: {\"code\":-32603,\"message\":\"no sessions now\"}")")));
    EXPECT_EQ(
        counts(),
        (std::set<std::string>{
            R"(tavrin_mcp_exchanges_total{method="initialize",outcome="ok"} 1)",
            R"(tavrin_mcp_exchanges_total{method="initialize",outcome="rpc"} 1)",
            R"(tavrin_mcp_exchanges_total{method="notifications/initialized",outcome="ok"} 1)",
            R"(tavrin_mcp_exchanges_total{method="tools/call",outcome="ok"} 1)",
            R"(tavrin_mcp_exchanges_total{method="tools/call",outcome="transport"} 1)",
            R"(tavrin_mcp_exchanges_total{method="tools/list",outcome="ok"} 1)",
        }));
}

TEST_F(outcomeTest, aRefusalByStatusCountsAsTransport) {
    mcp.setScript(withTools([](const receivedRequest&) {
        return httpAnswer(500, {"Content-Type: text/plain"}, "down");
    }));
    startWithAdmin();
    EXPECT_EQ(normalised(query(toolCall("t"))),
              jsonAnswer(failure(R"("unexpected HTTP status 500")")));
    EXPECT_TRUE(counts().contains(
        R"(tavrin_mcp_exchanges_total{method="tools/call",outcome="transport"} 1)"));
}

}  // namespace
}  // namespace tavrin::testing
