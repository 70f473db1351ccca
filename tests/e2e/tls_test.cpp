// An https MCP server whose certificate comes from a private CA, made at
// test time: reached when SSL_CERT_FILE or SSL_CERT_DIR names that CA, and
// refused, before the gateway listens, when neither does.
#include <gtest/gtest.h>

#include "tests/e2e/gateway_fixture.hpp"
#include "tests/support/test_pki.hpp"

namespace tavrin::testing {
namespace {

struct trustCase {
    const char* name;
    std::map<std::string, std::string>
        env;  // CA: the CA file, DIR: its directory, OTHER: another CA
    bool trusted;
};

inline void PrintTo(const trustCase& c, std::ostream* os) {
    *os << c.name;
}

class trustTest : public ::testing::TestWithParam<trustCase> {};

TEST_P(trustTest, privateCAIsTrustedOnlyWhenNamed) {
    const testPKI& pki = makeTestPKI();
    fakeMCPServer server(pki.server);
    std::map<std::string, std::string> env = GetParam().env;
    for (auto& [name, value] : env) {
        for (const auto& [from, to] : {std::pair{std::string("CA"), pki.caFile},
                                       {"DIR", pki.caDir},
                                       {"OTHER", pki.otherCA}}) {
            for (std::size_t at; (at = value.find(from)) != std::string::npos;)
                value.replace(at, from.size(), to);
        }
    }
    const std::string url = server.url();

    if (GetParam().trusted) {
        auto gateway = startGateway(url, env);
        EXPECT_EQ(normalised(post(gateway.port, "/query", R"({"tool":"t","args":{"a":1}})")),
                  jsonAnswer(R"({"agent_slug":"agent:tavrin","elapsed_ms":0,"mcp_url":")" + url +
                             R"(","result":{"arguments":{"a":1},"name":"t"}})"
                             "\n"));
        gateway.process->signal(SIGTERM);
        EXPECT_EQ(gateway.process->wait(), 0);
        return;
    }
    env["TAVRIN_MCP_URL"] = url;
    env["TAVRIN_LISTEN"] = "127.0.0.1:0";
    tavrinProcess p({"serve"}, env);
    EXPECT_EQ(p.wait(), 1);
    const auto lines = p.lines();
    ASSERT_EQ(lines.size(), 1u) << p.errText();
    EXPECT_EQ(withoutStamp(lines[0]),
              "ERROR tavrin: mcp connect url=" + url + " error=\"initialize: Post \\\"" + url +
                  "\\\": SSL peer certificate or SSH remote key was not OK: SSL certificate "
                  "problem: unable to get local issuer certificate\"");
    EXPECT_EQ(server.requestCount(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    privateCA, trustTest,
    ::testing::Values(trustCase{"certFile", {{"SSL_CERT_FILE", "CA"}}, true},
                      trustCase{"certDir", {{"SSL_CERT_DIR", "DIR"}}, true},
                      trustCase{"certDirList", {{"SSL_CERT_DIR", "/nonexistent:DIR"}}, true},
                      trustCase{"fileOfAnotherCAWithTheDir",
                                {{"SSL_CERT_FILE", "OTHER"}, {"SSL_CERT_DIR", "DIR"}},
                                true},
                      trustCase{"neither", {}, false},
                      trustCase{"bothEmpty", {{"SSL_CERT_FILE", ""}, {"SSL_CERT_DIR", ""}}, false},
                      trustCase{"fileOfAnotherCA", {{"SSL_CERT_FILE", "OTHER"}}, false}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

}  // namespace
}  // namespace tavrin::testing
