// A password in the MCP URL is sent to the server but shown as "xxxxx" in
// every place the gateway shows the URL: the start-up log, the envelope's
// mcp_url and the error texts of failed exchanges and handshakes.
#include <gtest/gtest.h>

#include "tests/e2e/gateway_fixture.hpp"

namespace tavrin::testing {
namespace {

std::string withPassword(const fakeMCPServer& server, std::string_view path = "/mcp") {
    return "http://user:S3cr3t@127.0.0.1:" + std::to_string(server.port()) + std::string(path);
}

std::string shown(const fakeMCPServer& server, std::string_view path = "/mcp") {
    return "http://user:xxxxx@127.0.0.1:" + std::to_string(server.port()) + std::string(path);
}

TEST_F(gatewayTest, passwordIsSentButNeverShown) {
    gateway = testing::startGateway(withPassword(mcp));
    const std::string answer = normalised(query(R"({"tool":"t"})"));
    EXPECT_EQ(answer,
              jsonAnswer(R"({"agent_slug":"agent:tavrin","elapsed_ms":0,"mcp_url":")" + shown(mcp) +
                         R"(","result":{"arguments":{},"name":"t"}})"
                         "\n"));
    const auto reqs = mcp.requests();
    ASSERT_EQ(reqs.size(), 3u);
    for (const auto& r : reqs)
        EXPECT_EQ(r.header("Authorization"), "Basic dXNlcjpTM2NyM3Q=") << r.raw;

    auto listening = gateway.process->waitForLine("gateway listening");
    ASSERT_TRUE(listening);
    EXPECT_EQ(withoutDefaultLoops(withoutStamp(*listening)),
              "INFO tavrin: gateway listening addr=127.0.0.1:0 mcp=" + shown(mcp));

    // With the server gone the transport's error names the URL too.
    mcp.stop();
    const std::string port = std::to_string(mcp.port());
    EXPECT_EQ(normalised(query(R"({"tool":"t"})")),
              jsonAnswer(failure(R"("Post \")" + shown(mcp) + R"(\": dial tcp 127.0.0.1:)" + port +
                                 R"(: connect: connection refused")")));
    auto failed = gateway.process->waitForLine("query failed");
    ASSERT_TRUE(failed);
    EXPECT_EQ(withoutStamp(*failed), R"(ERROR tavrin: query failed tool=t error="Post \")" +
                                         shown(mcp) + R"(\": dial tcp 127.0.0.1:)" + port +
                                         R"(: connect: connection refused" id=-)");
    EXPECT_EQ(gateway.process->errText().find("S3cr3t"), std::string::npos)
        << gateway.process->errText();
}

// A secret in the query string is sent as it is and shown masked, as the
// password is.
TEST_F(gatewayTest, secretQueryParametersAreSentButNeverShown) {
    const std::string base = "http://127.0.0.1:" + std::to_string(mcp.port()) + "/mcp";
    gateway = testing::startGateway(base + "?api_key=sk-live-123&region=eu");
    // As JSON strings write it ("&" escaped), and as log lines do (quoted).
    const std::string shownURL = base + "?api_key=xxxxx\\u0026region=eu";
    EXPECT_EQ(normalised(query(R"({"tool":"t"})")),
              jsonAnswer(R"({"agent_slug":"agent:tavrin","elapsed_ms":0,"mcp_url":")" + shownURL +
                         R"(","result":{"arguments":{},"name":"t"}})"
                         "\n"));
    for (const auto& r : mcp.requests())
        EXPECT_EQ(r.target, "/mcp?api_key=sk-live-123&region=eu");
    auto listening = gateway.process->waitForLine("gateway listening");
    ASSERT_TRUE(listening);
    EXPECT_EQ(withoutDefaultLoops(withoutStamp(*listening)),
              "INFO tavrin: gateway listening addr=127.0.0.1:0 mcp=\"" + base +
                  "?api_key=xxxxx&region=eu\"");
    mcp.stop();
    EXPECT_EQ(
        normalised(query(R"({"tool":"t"})")),
        jsonAnswer(failure(R"("Post \")" + shownURL + R"(\": dial tcp 127.0.0.1:)" +
                           std::to_string(mcp.port()) + R"(: connect: connection refused")")));
    ASSERT_TRUE(gateway.process->waitForLine("query failed"));
    EXPECT_EQ(gateway.process->errText().find("sk-live"), std::string::npos)
        << gateway.process->errText();
}

TEST_F(gatewayTest, redirectTargetsPasswordIsNotShown) {
    mcp.setScript([this](const receivedRequest& req, fakeMCPConnection& c) {
        if (req.jsonRPCMethod == "tools/call") {
            return (void)c.write(
                httpAnswer(307, {"Location: " + withPassword(mcp, "/elsewhere")}, ""));
        }
        defaultScript(req, c);
    });
    startGateway();
    EXPECT_EQ(normalised(query(R"({"tool":"t"})")),
              jsonAnswer(failure(R"("Post \")" + shown(mcp, "/elsewhere") +
                                 R"(\": stopped after 10 redirects")")));
}

struct handshakeCase {
    const char* name;
    bool listening;     // whether the fake server runs
    std::string path;   // after the fake's host and port
    std::string error;  // the logged error text, with SHOWN for the shown URL and PORT for the port
};

// Shown by name in test output.
inline void PrintTo(const handshakeCase& c, std::ostream* os) {
    *os << c.name;
}

class passwordHandshakeTest : public ::testing::TestWithParam<handshakeCase> {};

TEST_P(passwordHandshakeTest, failureLogShowsNoPassword) {
    const handshakeCase& c = GetParam();
    auto fake = std::make_unique<fakeMCPServer>();
    const std::string url = withPassword(*fake, c.path), shownURL = shown(*fake, c.path);
    std::string want = c.error;
    for (std::size_t at; (at = want.find("SHOWN")) != std::string::npos;)
        want.replace(at, 5, shownURL);
    for (std::size_t at; (at = want.find("PORT")) != std::string::npos;)
        want.replace(at, 4, std::to_string(fake->port()));
    if (!c.listening) fake.reset();
    tavrinProcess p({"serve"}, {{"TAVRIN_MCP_URL", url}, {"TAVRIN_LISTEN", "127.0.0.1:0"}});
    EXPECT_EQ(p.wait(), 1);
    const auto lines = p.lines();
    ASSERT_EQ(lines.size(), 1u) << p.errText();
    EXPECT_EQ(withoutStamp(lines[0]),
              "ERROR tavrin: mcp connect url=" + shownURL + " error=" + want);
}

INSTANTIATE_TEST_SUITE_P(
    failures, passwordHandshakeTest,
    ::testing::Values(
        handshakeCase{
            "refused", false, "/mcp",
            R"("initialize: Post \"SHOWN\": dial tcp 127.0.0.1:PORT: connect: connection refused")"},
        handshakeCase{"doesNotParse", true, "/%zz",
                      R"("initialize: parse \"SHOWN\": invalid URL syntax")"}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

}  // namespace
}  // namespace tavrin::testing
