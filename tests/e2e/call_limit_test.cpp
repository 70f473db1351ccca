// TAVRIN_CALL_TIMEOUT: the time limit of one MCP exchange, the default 30 s
// replaced. The stdio case is in tests/stdio.
#include <gtest/gtest.h>

#include "tests/e2e/admin_fixture.hpp"
#include "tests/support/script_gate.hpp"

namespace tavrin::testing {
namespace {

using namespace std::chrono_literals;

TEST_F(adminTest, aCallTheServerHoldsFailsAfterTheConfiguredLimitAndIsCancelled) {
    scriptGate held;
    mcp.setScript([&held](const receivedRequest& req, fakeMCPConnection& c) {
        if (req.jsonRPCMethod == "tools/call") return held.hold();
        defaultScript(req, c);
    });
    startWithAdmin({{"TAVRIN_CALL_TIMEOUT", "1"}});
    const std::string cancelled = R"(tavrin_mcp_cancelled_total{reason="timeout"} )";
    EXPECT_TRUE(bodyOf(adminGet("/metrics")).contains(cancelled + "0\n"));
    const auto start = std::chrono::steady_clock::now();
    // Waited for 10 s, a third of the default limit.
    const std::string body = R"({"tool":"t"})";
    const std::string got = normalised(rawExchange(
        gateway.port,
        "POST /query HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Length: " +
            std::to_string(body.size()) + "\r\n\r\n" + body,
        10s));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 1s);
    EXPECT_TRUE(held.waitHeld(1, 0ms)) << "the call never reached the server";
    EXPECT_EQ(
        got,
        jsonAnswer(failure(
            R"("Post \"http://127.0.0.1:)" + std::to_string(mcp.port()) +
            R"x(/mcp\": context deadline exceeded (Client.Timeout exceeded while awaiting headers)")x")));
    // The server is told the call is no longer waited for, before the caller's answer.
    std::vector<receivedRequest> calls, told;
    for (const auto& r : mcp.requests()) {
        if (r.jsonRPCMethod == "tools/call") calls.push_back(r);
        if (r.jsonRPCMethod == "notifications/cancelled") told.push_back(r);
    }
    ASSERT_EQ(calls.size(), 1u);
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].raw, cancelledNotice(mcp.port(), "timeout", calls[0]));
    EXPECT_TRUE(bodyOf(adminGet("/metrics")).contains(cancelled + "1\n"));
    held.open();
    mcp.stop();
}

}  // namespace
}  // namespace tavrin::testing
