// TAVRIN_ROUTES_FILE end to end against the scripted server: the exact
// exchanges of the start-up (the tool listing page by page, the entity
// list's tool), its log lines, and a question routed by the file. Without
// the setting nothing is asked at start (query_test.cpp counts the
// exchanges). The file's faults are in tests/query/routes_test.cpp and
// tests/cmd/config_test.cpp.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/e2e/gateway_fixture.hpp"

namespace tavrin::testing {
namespace {

const std::string routes = R"({
  "entities": [{"prefix": "host:", "from": {"tool": "list_hosts", "args": {"zone": "a"},
                                           "path": "hosts[*].name"}}],
  "rules": [{"phrases": ["Ping"], "tool": "ping_host", "args": {"host": "{entity}"},
             "needs_entity": true},
            {"phrases": ["ping it"], "tool": "ping_host"},
            {"tool": "missing_tool"}]})";

std::string result(const receivedRequest& req, std::string_view resultJSON) {
    return sseAnswer(R"({"id":)" + req.jsonRPCID + R"(,"jsonrpc":"2.0","result":)" +
                     std::string(resultJSON) + "}");
}

// Tools on two pages; list_hosts names one host, every other call is echoed.
void pagedServer(const receivedRequest& req, fakeMCPConnection& conn) {
    if (req.jsonRPCMethod == "tools/list") {
        const bool second = req.body.find(R"("cursor":"p2")") != std::string::npos;
        conn.write(result(req, second ? R"({"tools":[{"name":"ping_host"}]})"
                                      : R"({"tools":[{"name":"list_hosts"}],"nextCursor":"p2"})"));
        return;
    }
    if (toolName(req) == "list_hosts") {
        conn.write(result(
            req, R"({"content":[{"type":"text","text":"{\"hosts\":[{\"name\":\"DB-1\"}]}"}]})"));
        return;
    }
    defaultScript(req, conn);
}

std::vector<std::string> bodiesAfterHandshake(const std::vector<receivedRequest>& reqs) {
    std::vector<std::string> out;
    for (std::size_t i = 2; i < reqs.size(); ++i)
        out.push_back(reqs[i].body);
    return out;
}

// The start-up's lines after the connection, without their time stamps.
std::vector<std::string> startLines(tavrinProcess& process) {
    std::vector<std::string> out;
    for (const std::string& line : process.lines()) {
        if (line.find("tavrin: routes") != std::string::npos) out.push_back(withoutStamp(line));
    }
    return out;
}

class routesFileTest : public gatewayTest {
  protected:
    tempDir dir;
};

TEST_F(routesFileTest, startUpListsToolsPageByPageTakesEntitiesThenRoutes) {
    const std::string file = dir.write("routes.json", routes);
    mcp.setScript(&pagedServer);
    startGateway({{"TAVRIN_ROUTES_FILE", file}});
    EXPECT_EQ(normalised(query(R"({"query":"Ping db-1 please"})")),
              jsonAnswer(success(R"({"arguments":{"host":"host:DB-1"},"name":"ping_host"})")));
    EXPECT_EQ(normalised(query(R"({"query":"ping the router"})")),
              jsonAnswer(failure(R"("no entity found in query: ping the router")")));
    EXPECT_EQ(
        bodiesAfterHandshake(mcp.requests()),
        (std::vector<std::string>{
            R"({"id":3,"jsonrpc":"2.0","method":"tools/list","params":{}})",
            R"({"id":4,"jsonrpc":"2.0","method":"tools/list","params":{"cursor":"p2"}})",
            R"({"id":5,"jsonrpc":"2.0","method":"tools/call","params":{"arguments":{"zone":"a"},"name":"list_hosts"}})",
            R"({"id":6,"jsonrpc":"2.0","method":"tools/call","params":{"arguments":{"host":"host:DB-1"},"name":"ping_host"}})",
        }));
    EXPECT_EQ(startLines(*gateway.process),
              (std::vector<std::string>{
                  "WARN tavrin: routes file=" + file +
                      R"( warning="rule 2 is never chosen: \"ping it\" holds \"ping\" of rule 1")",
                  "WARN tavrin: routes: tool not listed file=" + file +
                      R"( in="rule 3" tool=missing_tool)",
                  "INFO tavrin: routes: entities taken file=" + file +
                      R"( in="entity list 1" tool=list_hosts names=1)",
              }));
}

// A listing that fails is logged and leaves the tools unchecked; the
// gateway serves all the same.
TEST_F(routesFileTest, aFailedListingIsLoggedAndTheGatewayServes) {
    const std::string file = dir.write("routes.json", routes);
    mcp.setScript([](const receivedRequest& req, fakeMCPConnection& conn) {
        if (req.jsonRPCMethod != "tools/list") return pagedServer(req, conn);
        conn.write(sseAnswer(R"({"error":{"code":-32601,"message":"Method not found"},"id":)" +
                             req.jsonRPCID + R"(,"jsonrpc":"2.0"})"));
    });
    startGateway({{"TAVRIN_ROUTES_FILE", file}});
    EXPECT_EQ(normalised(query(R"({"query":"hello"})")),
              jsonAnswer(success(R"({"arguments":{},"name":"missing_tool"})")));
    const auto lines = startLines(*gateway.process);
    ASSERT_EQ(lines.size(), 3u) << gateway.process->errText();
    EXPECT_EQ(lines[1],
              "WARN tavrin: routes: tools not checked file=" + file +
                  R"( error="rpc error: {\"code\":-32601,\"message\":\"Method not found\"}")");
}

}  // namespace
}  // namespace tavrin::testing
