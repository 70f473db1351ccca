// A 401 or 403 from the MCP server is an authorization failure, whatever
// its body holds: the text names the status and the challenge's error (or
// the OAuth error of the body), and, when tavrin holds no credential for the
// server, what to set. Never "rpc error": the server answered no call.
#include <gtest/gtest.h>

#include "tests/e2e/gateway_fixture.hpp"

namespace tavrin::testing {
namespace {

constexpr std::string_view advice =
    "run tavrin login, or set TAVRIN_MCP_CLIENT_ID and TAVRIN_MCP_CLIENT_SECRET_FILE";

struct refusalCase {
    const char* name;
    bool withToken;  // TAVRIN_MCP_TOKEN_FILE set, or no credential at all
    int status;
    std::vector<std::string> headers;
    std::string body;
    std::string error;  // the envelope's error text
};

inline void PrintTo(const refusalCase& c, std::ostream* os) {
    *os << c.name;
}

const std::string jsonType = "Content-Type: application/json";
const std::string rpcError = R"({"jsonrpc":"2.0","id":3,"error":{"code":-32001,"message":"no"}})";

std::vector<refusalCase> refusalCases() {
    const std::string hint = "; " + std::string(advice);
    return {
        {"oauthBodyNoCredential",
         false,
         401,
         {jsonType},
         R"({"error":"invalid_token"})",
         "unexpected HTTP status 401: invalid_token" + hint},
        {"challengeAndBodyNoCredential",
         false,
         401,
         {jsonType, R"(WWW-Authenticate: Bearer error="invalid_request", resource_metadata="x")"},
         R"({"error":"invalid_token"})",
         "unexpected HTTP status 401: invalid_request" + hint},
        {"bareNoCredential", false, 401, {}, "", "unexpected HTTP status 401" + hint},
        {"htmlNoCredential",
         false,
         401,
         {"Content-Type: text/html"},
         "<p>sign in</p>",
         "unexpected HTTP status 401" + hint},
        {"oauthBodyWithToken",
         true,
         401,
         {jsonType},
         R"({"error":"invalid_token"})",
         "unexpected HTTP status 401: invalid_token"},
        {"scopeWithToken",
         true,
         403,
         {R"(WWW-Authenticate: Bearer error="insufficient_scope", scope="admin")"},
         "",
         "unexpected HTTP status 403: insufficient_scope"},
        {"jsonRPCErrorWithToken", true, 403, {jsonType}, rpcError, "unexpected HTTP status 403"},
        {"quotedCodeLeftOut",
         true,
         401,
         {jsonType},
         R"({"error":"a\"b"})",
         "unexpected HTTP status 401"},
    };
}

class authorizationFailureTest : public gatewayTest,
                                 public ::testing::WithParamInterface<refusalCase> {
  protected:
    tempDir dir;
};

TEST_P(authorizationFailureTest, refusalNamesStatusAndWhatToDo) {
    const refusalCase& c = GetParam();
    mcp.setScript([c](const receivedRequest& req, fakeMCPConnection& conn) {
        if (req.jsonRPCMethod == "tools/call")
            return (void)conn.write(httpAnswer(c.status, c.headers, c.body));
        defaultScript(req, conn);
    });
    std::map<std::string, std::string> env;
    if (c.withToken) env["TAVRIN_MCP_TOKEN_FILE"] = dir.write("mcp-token", "tok\n");
    startGateway(env);
    EXPECT_EQ(normalised(query(R"({"tool":"t"})")), jsonAnswer(failure('"' + c.error + '"')));
    EXPECT_EQ(toolCallBodies().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(refusals, authorizationFailureTest, ::testing::ValuesIn(refusalCases()),
                         [](const auto& testInfo) { return std::string(testInfo.param.name); });

// At start-up the handshake's refusal stops tavrin with the same text.
TEST_F(authorizationFailureTest, refusedHandshakeSaysWhatToSet) {
    mcp.setScript([](const receivedRequest&, fakeMCPConnection& conn) {
        conn.write(httpAnswer(401, {jsonType}, R"({"error":"invalid_token"})"));
    });
    tavrinProcess p({"serve"}, {{"TAVRIN_MCP_URL", mcp.url()}, {"TAVRIN_LISTEN", "127.0.0.1:0"}});
    EXPECT_EQ(p.wait(), 1);
    EXPECT_NE(p.errText().find("error=\"initialize: unexpected HTTP status 401: invalid_token; " +
                               std::string(advice) + "\""),
              std::string::npos)
        << p.errText();
}

}  // namespace
}  // namespace tavrin::testing
