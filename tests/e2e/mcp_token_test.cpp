// TAVRIN_MCP_TOKEN_FILE end to end: the token goes to the MCP server as
// "Authorization: Bearer <token>" on every request, on both transports, and
// after a redirect only to the same origin; it is never logged. MCP
// credentials that cannot go together are refused in
// tests/cmd/config_test.cpp.
#include <gtest/gtest.h>

#include "tests/e2e/gateway_fixture.hpp"
#include "tests/support/test_pki.hpp"

namespace tavrin::testing {
namespace {

// Every character a bearer token may hold, ending in the padding.
constexpr std::string_view token = "mcp-T0k._~+/en9==";
// The whole header value, scheme word included, so comparisons with it also catch a token that was
// cut short or had its punctuation changed.
const std::string bearer = "Bearer " + std::string(token);

// The request's bytes with the Authorization header where the gateway puts
// it, after Host.
std::string withAuthorization(std::string request, std::string_view value) {
    // The match starts at the line break that ends the header before User-Agent, so the inserted
    // text brings its own break in front and leaves the old one to end it: "Host: h\r\nUser-Agent:
    // u" becomes "Host: h\r\nAuthorization: v\r\nUser-Agent: u". A request without User-Agent
    // gives npos, and insert then throws std::out_of_range.
    const std::size_t at = request.find("\r\nUser-Agent: ");
    return request.insert(at, "\r\nAuthorization: " + std::string(value));
}

class mcpTokenTest : public gatewayTest {
  protected:
    // The file ends in a line feed that is no part of the token. As the tests compare with bearer
    // exactly, they also show that the line feed is not sent.
    std::map<std::string, std::string> tokenEnv() {
        return {{"TAVRIN_MCP_TOKEN_FILE", dir.write("mcp-token", std::string(token) + "\n")}};
    }
    // Checking here covers each test of this fixture and of the fixture derived from it, without a
    // line in the tests themselves. The error text is read before the base class's TearDown gets
    // to act on the gateway.
    void TearDown() override {
        if (gateway.process) {
            EXPECT_EQ(gateway.process->errText().find(token), std::string::npos)
                << gateway.process->errText();
        }
        gatewayTest::TearDown();
    }
    tempDir dir;
};

TEST_F(mcpTokenTest, everyRequestCarriesTheToken) {
    startGateway(tokenEnv());
    EXPECT_EQ(normalised(query(R"({"tool":"t","args":{"a":1}})")),
              jsonAnswer(success(R"({"arguments":{"a":1},"name":"t"})")));
    const auto reqs = mcp.requests();
    ASSERT_EQ(reqs.size(), 3u);
    const std::string init =
        R"({"id":1,"jsonrpc":"2.0","method":"initialize","params":{"capabilities":{},)"
        R"("clientInfo":{"name":"tavrin","version":"2.0"},"protocolVersion":"2024-11-05"}})";
    const std::string note =
        R"({"jsonrpc":"2.0","method":"notifications/initialized","params":{}})";
    const std::string call =
        R"({"id":3,"jsonrpc":"2.0","method":"tools/call","params":{"arguments":{"a":1},"name":"t"}})";
    EXPECT_EQ(reqs[0].raw, withAuthorization(
                               gatewayRequest("POST /mcp HTTP/1.1", mcp.port(), "", init), bearer));
    EXPECT_EQ(reqs[1].raw,
              withAuthorization(
                  gatewayRequest("POST /mcp HTTP/1.1", mcp.port(), fakeSessionID, note), bearer));
    EXPECT_EQ(reqs[2].raw,
              withAuthorization(gatewayRequest("POST /mcp HTTP/1.1", mcp.port(), fakeSessionID,
                                               call, mintedIDLine(reqs[2])),
                                bearer));
}

// A fixed token is what the server gets: its 401 is an answer like any other.
TEST_F(mcpTokenTest, refusedTokenIsTheAnswer) {
    // Only the tool call is refused. The handshake still goes through defaultScript, so the
    // gateway starts normally and the 401 meets an established session.
    mcp.setScript([](const receivedRequest& req, fakeMCPConnection& c) {
        if (req.jsonRPCMethod == "tools/call") {
            return (void)c.write(httpAnswer(401, {"WWW-Authenticate: Bearer"}, ""));
        }
        defaultScript(req, c);
    });
    startGateway(tokenEnv());
    EXPECT_EQ(normalised(query(R"({"tool":"t"})")),
              jsonAnswer(failure(R"("unexpected HTTP status 401")")));
    // One call body means that the gateway did not send the call again after the 401.
    EXPECT_EQ(toolCallBodies().size(), 1u);
}

struct redirectCase {
    // Also the suffix of the test's name, so it must be unique in its suite and hold only letters,
    // digits and underscores.
    const char* name;
    bool sameOrigin;  // to another path of the same server, or to another server
    int status;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// redirectCase; otherwise failures would show the struct's raw bytes.
inline void PrintTo(const redirectCase& c, std::ostream* os) {
    *os << c.name;
}

class tokenRedirectTest : public mcpTokenTest,
                          public ::testing::WithParamInterface<redirectCase> {};

// The token follows a redirect to the same scheme, host and port only.
TEST_P(tokenRedirectTest, tokenStaysWithItsOrigin) {
    fakeMCPServer other;
    const std::string target = GetParam().sameOrigin ? mcp.url("/moved") : other.url("/moved");
    const int status = GetParam().status;
    // Target and status are captured by copy because mcp belongs to the fixture and keeps the
    // script after the locals of this test are gone.
    mcp.setScript([target, status](const receivedRequest& req, fakeMCPConnection& c) {
        // The path is part of the condition so that a call arriving at /moved on the same server
        // is answered, not redirected to itself again.
        if (req.jsonRPCMethod == "tools/call" && req.target == "/mcp") {
            return (void)c.write(httpAnswer(status, {"Location: " + target}, ""));
        }
        defaultScript(req, c);
    });
    startGateway(tokenEnv());
    // The answer is ignored: after a 302 or 303 a client may repeat a POST as a GET, so the answer
    // can differ between the cases. What counts is the request that reaches /moved.
    query(R"({"tool":"t"})");
    fakeMCPServer& moved = GetParam().sameOrigin ? mcp : other;
    std::optional<receivedRequest> arrived;
    for (const auto& r : moved.requests())
        if (r.target == "/moved") arrived = r;
    // Without this, a redirect that was never followed would look like one that arrived without a
    // token, and the cases with another origin would pass for nothing.
    ASSERT_TRUE(arrived);
    EXPECT_EQ(arrived->header("Authorization"), GetParam().sameOrigin ? bearer : "")
        << arrived->raw;
}

INSTANTIATE_TEST_SUITE_P(redirects, tokenRedirectTest,
                         ::testing::Values(redirectCase{"samePath307", true, 307},
                                           redirectCase{"samePath302", true, 302},
                                           redirectCase{"otherPort307", false, 307},
                                           redirectCase{"otherPort303", false, 303}),
                         [](const auto& testInfo) { return std::string(testInfo.param.name); });

// Over https the exchange is libcurl's: the token goes the same way.
TEST(mcpTokenTLSTest, httpsRequestsCarryTheToken) {
    const testPKI& pki = makeTestPKI();
    fakeMCPServer server(pki.server);
    const tempDir dir;
    // There is no fixture here, so the gateway is started and stopped by hand. SSL_CERT_FILE names
    // the test CA that the server's certificate is checked against. The token file has no final
    // line feed this time, so both forms of the file are covered.
    auto gateway =
        startGateway(server.url(), {{"SSL_CERT_FILE", pki.caFile},
                                    {"TAVRIN_MCP_TOKEN_FILE", dir.write("t", std::string(token))}});
    EXPECT_TRUE(bodyOf(post(gateway.port, "/query", R"({"tool":"t"})")).find("\"result\"") !=
                std::string::npos);
    const auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 3u);
    for (const auto& r : reqs) {
        EXPECT_EQ(r.header("Authorization"), bearer) << r.raw;
        // Equal first and last positions mean a single header. Both would also be npos if there
        // were none, but the line above fails in that case.
        EXPECT_EQ(r.head.find("Authorization:"), r.head.rfind("Authorization:")) << "one header";
    }
    gateway.process->signal(SIGTERM);
    EXPECT_EQ(gateway.process->wait(), 0);
}

}  // namespace
}  // namespace tavrin::testing
