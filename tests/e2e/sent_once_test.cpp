// A tool call once written is never sent again: the MCP server reads it on a
// kept-alive connection and then closes or resets that connection before any
// byte of an answer, as one that crashed or restarted while acting on it
// would. The call may have run, so the gateway fails the query with a text
// that says so, and the server has seen the call exactly once: directly,
// through a proxy, and over https.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "json/write.hpp"
#include "tests/e2e/gateway_fixture.hpp"
#include "tests/support/test_pki.hpp"

namespace tavrin::testing {
namespace {

using namespace std::chrono_literals;

enum class ending { close, reset };
enum class route { direct, viaProxy, https };

struct sentOnceCase {
    const char* name;
    ending end;
    route path;
    std::string cause;  // after "Post \"URL\": "
};

inline void PrintTo(const sentOnceCase& c, std::ostream* os) {
    *os << c.name;
}

constexpr std::string_view unknownOutcome = " (the request was sent; its outcome is unknown)";
const std::string resetCause =
    "failure when receiving data from the peer: recv failure: Connection reset by peer";

class sentOnceTest : public gatewayTest, public ::testing::WithParamInterface<sentOnceCase> {};

TEST_P(sentOnceTest, aCallIsNeverSentTwice) {
    const sentOnceCase& c = GetParam();
    std::unique_ptr<fakeMCPServer> tlsServer;
    if (c.path == route::https) tlsServer = std::make_unique<fakeMCPServer>(makeTestPKI().server);
    fakeMCPServer& server = tlsServer ? *tlsServer : mcp;
    server.setScript([&c](const receivedRequest& req, fakeMCPConnection& conn) {
        if (req.jsonRPCMethod != "tools/call") return defaultScript(req, conn);
        if (c.end == ending::close) {
            conn.close();
        } else {
            conn.reset();
        }
    });
    const std::string url = c.path == route::viaProxy ? "http://mcp.invalid/mcp" : server.url();
    std::map<std::string, std::string> env;
    if (c.path == route::viaProxy) env["HTTP_PROXY"] = mcp.url("");
    if (c.path == route::https) env["SSL_CERT_FILE"] = makeTestPKI().caFile;
    // One loop, so the call goes on the connection the handshake left idle.
    startGatewayOn(eventLoops::one, url, env);

    const std::string body = R"({"tool":"restart","args":{"entity_id":"service:caddy"}})";
    const std::string answer = normalised(
        rawExchange(gateway.port,
                    "POST /query HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\n\r\n" + body,
                    10s));
    std::string error;
    json::writeString(error, "Post \"" + url + "\": " + c.cause + std::string(unknownOutcome));
    EXPECT_EQ(answer, jsonAnswer(failure(error)));

    // The envelope is the outcome of the call, so a call sent again would
    // have reached the server before the answer came back.
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[1].jsonRPCMethod, "notifications/initialized");
    EXPECT_EQ(requests[2].jsonRPCMethod, "tools/call");
    EXPECT_EQ(requests[2].connection, requests[1].connection)
        << "the call was not on a kept-alive connection";
}

INSTANTIATE_TEST_SUITE_P(
    writtenCalls, sentOnceTest,
    ::testing::Values(sentOnceCase{"closedDirect", ending::close, route::direct, "EOF"},
                      sentOnceCase{"resetDirect", ending::reset, route::direct, resetCause},
                      sentOnceCase{"closedViaProxy", ending::close, route::viaProxy, "EOF"},
                      sentOnceCase{"resetViaProxy", ending::reset, route::viaProxy, resetCause},
                      sentOnceCase{"closedHTTPS", ending::close, route::https, "EOF"},
                      // Curl's TLS layer keeps no reset of a reused connection.
                      sentOnceCase{"resetHTTPS", ending::reset, route::https, "EOF"}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

// To keep that race rare, a connection idle for a second less than the
// server's Keep-Alive timeout is not used again: the next call goes on a
// new one, and one sent sooner on the same.
TEST_F(gatewayTest, idleConnectionsAreNotReusedPastTheServersHint) {
    mcp.setScript([](const receivedRequest& req, fakeMCPConnection& conn) {
        if (req.jsonRPCMethod != "tools/call") return defaultScript(req, conn);
        conn.write(httpAnswer(200, {"Content-Type: text/event-stream", "Keep-Alive: timeout=2"},
                              "data: {\"id\":" + req.jsonRPCID +
                                  ",\"jsonrpc\":\"2.0\",\"result\":{\"content\":[]}}\n"));
    });
    startGatewayOn(eventLoops::one, mcp.url());
    for (const char* tool : {"first", "soon", "late"}) {
        if (std::string_view(tool) == "late") std::this_thread::sleep_for(1200ms);
        EXPECT_EQ(bodyOf(normalised(query(R"({"tool":")" + std::string(tool) + R"("})"))),
                  success("null"));
    }
    std::vector<int> connections;
    for (const auto& r : mcp.requests()) {
        if (r.jsonRPCMethod == "tools/call") connections.push_back(r.connection);
    }
    ASSERT_EQ(connections.size(), 3u);
    EXPECT_EQ(connections[1], connections[0]);
    EXPECT_NE(connections[2], connections[1]);
}

}  // namespace
}  // namespace tavrin::testing
