// TAVRIN_FAILURE_STATUS=http: a failure envelope, the same body, comes with
// a status that says what failed; a tool's own error result stays 200. The
// stdio case (503, no server to send the call to) is in tests/stdio.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "tests/e2e/gateway_fixture.hpp"

namespace tavrin::testing {
namespace {

using namespace std::chrono_literals;

std::string rpcAnswer(const receivedRequest& req, std::string_view member) {
    return sseAnswer(R"({"id":)" + req.jsonRPCID + R"(,"jsonrpc":"2.0",)" + std::string(member) +
                     "}");
}

// "slow" is never answered within the 30 s limit; "broken" answers a
// JSON-RPC error, "garbled" a data line that is no JSON, "refused" a 500,
// "flagged" a result the tool flagged as an error; the rest are echoed.
void statusScript(const receivedRequest& req, fakeMCPConnection& c) {
    const std::string tool = toolName(req);
    if (tool == "slow") return std::this_thread::sleep_for(32s);
    if (tool == "broken")
        return (void)c.write(rpcAnswer(req, R"("error":{"code":-32000,"message":"down"})"));
    if (tool == "garbled") return (void)c.write(sseAnswer("[DONE"));
    if (tool == "refused") return (void)c.write(httpAnswer(500, {}, "oops"));
    if (tool == "flagged")
        return (void)c.write(rpcAnswer(
            req, R"("result":{"content":[{"text":"no such tool","type":"text"}],"isError":true})"));
    defaultScript(req, c);
}

// The exact answer of a query envelope with status line statusLine.
std::string answerWith(std::string_view statusLine, std::string_view body) {
    return std::string(statusLine) +
           "\r\nX-Request-Id: -\r\nContent-Type: application/json\r\nDate: -\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + std::string(body);
}

TEST_F(gatewayTest, failureStatusesTellWhatFailed) {
    mcp.setScript(&statusScript);
    startGateway({{"TAVRIN_FAILURE_STATUS", "http"}});
    // The time limit runs out while the others are asked.
    auto slow =
        std::async(std::launch::async, [this] { return normalised(query(R"({"tool":"slow"})")); });
    const std::string url = "http://127.0.0.1:" + std::to_string(mcp.port()) + "/mcp";

    struct statusCase {
        const char* body;
        std::string statusLine;
        std::string envelope;
    };
    const statusCase cases[] = {
        {R"({"tool":"echo"})", "HTTP/1.1 200 OK", success(R"({"arguments":{},"name":"echo"})")},
        {R"({"tool":"flagged"})", "HTTP/1.1 200 OK",
         R"({"agent_slug":"agent:tavrin","elapsed_ms":0,"is_error":true,"mcp_url":")" + url +
             R"(","result":"no such tool"})"
             "\n"},
        {R"({"tool":"broken"})", "HTTP/1.1 502 Bad Gateway",
         failure(R"("rpc error: {\"code\":-32000,\"message\":\"down\"}")")},
        {R"({"tool":"garbled"})", "HTTP/1.1 502 Bad Gateway",
         failure(R"("parse response: invalid character 'D' looking for beginning of value")")},
        {R"({"tool":"refused"})", "HTTP/1.1 502 Bad Gateway",
         failure(R"("unexpected HTTP status 500")")},
        {R"({"query":"restart everything"})", "HTTP/1.1 422 Unprocessable Entity",
         failure(R"("no entity found in query: restart everything")")},
    };
    for (const statusCase& c : cases)
        EXPECT_EQ(normalised(query(c.body)), answerWith(c.statusLine, c.envelope)) << c.body;

    EXPECT_EQ(
        slow.get(),
        answerWith(
            "HTTP/1.1 504 Gateway Timeout",
            failure(
                R"("Post \")" + url +
                R"x(\": context deadline exceeded (Client.Timeout exceeded while awaiting headers)")x")));

    mcp.stop();
    EXPECT_EQ(
        normalised(query(R"({"tool":"echo"})")),
        answerWith("HTTP/1.1 502 Bad Gateway",
                   failure(R"("Post \")" + url + R"(\": dial tcp 127.0.0.1:)" +
                           std::to_string(mcp.port()) + R"(: connect: connection refused")")));
}

// The default keeps every envelope at 200, failures too.
TEST_F(gatewayTest, failureStatusIs200ByDefault) {
    mcp.setScript(&statusScript);
    startGateway({{"TAVRIN_FAILURE_STATUS", "200"}});
    for (const char* body : {R"({"tool":"broken"})", R"({"query":"restart everything"})"})
        EXPECT_TRUE(query(body).starts_with("HTTP/1.1 200 OK\r\n")) << body;
}

}  // namespace
}  // namespace tavrin::testing
