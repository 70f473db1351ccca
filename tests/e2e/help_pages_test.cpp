// "help" over a listing of several pages: every page is asked for, in
// order, each with the cursor the one before named, and the answer holds
// every tool; a listing that never ends stops at its bound.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/e2e/gateway_fixture.hpp"

namespace tavrin::testing {
namespace {

// The body of the tools/list request numbered id, with cursor when given.
std::string listBody(int id, std::string_view cursor) {
    std::string params = cursor.empty() ? "{}" : R"({"cursor":")" + std::string(cursor) + "\"}";
    return R"({"id":)" + std::to_string(id) +
           R"(,"jsonrpc":"2.0","method":"tools/list","params":)" + params + "}";
}

std::vector<std::string> listBodies(const fakeMCPServer& mcp) {
    std::vector<std::string> out;
    for (const auto& r : mcp.requests())
        if (r.jsonRPCMethod == "tools/list") out.push_back(r.body);
    return out;
}

// Pages "" -> c1 -> c2 -> end; the second page holds no tool and something
// that is not one, and the last names an empty cursor (the end).
void threePages(const receivedRequest& req, fakeMCPConnection& conn) {
    if (req.jsonRPCMethod != "tools/list") return defaultScript(req, conn);
    std::string result;
    if (req.body.find(R"("cursor":"c1")") != std::string::npos) {
        result = R"({"tools":[7,"x"],"nextCursor":"c2"})";
    } else if (req.body.find(R"("cursor":"c2")") != std::string::npos) {
        result = R"({"tools":[{"name":"c","inputSchema":{"type":"object"}}],"nextCursor":""})";
    } else {
        result = R"({"tools":[{"name":"a"},{"name":"b","title":"B"}],"nextCursor":"c1",)"
                 R"("_meta":{"k":1}})";
    }
    conn.write(
        sseAnswer(R"({"id":)" + req.jsonRPCID + R"(,"jsonrpc":"2.0","result":)" + result + "}"));
}

TEST_F(gatewayTest, helpAnswersWithTheToolsOfEveryPage) {
    mcp.setScript(&threePages);
    startGateway();
    EXPECT_EQ(normalised(query(R"({"query":"help"})")),
              jsonAnswer(success(R"({"tools":[{"name":"a"},{"name":"b","title":"B"},)"
                                 R"({"inputSchema":{"type":"object"},"name":"c"}]})")));
    EXPECT_EQ(listBodies(mcp),
              (std::vector<std::string>{listBody(3, ""), listBody(4, "c1"), listBody(5, "c2")}));
}

// A server that names a new cursor on every page: 100 pages are asked for,
// then the listing fails, naming the bound.
TEST_F(gatewayTest, helpStopsAtTheHundredthPage) {
    mcp.setScript([](const receivedRequest& req, fakeMCPConnection& conn) {
        if (req.jsonRPCMethod != "tools/list") return defaultScript(req, conn);
        conn.write(
            sseAnswer(R"({"id":)" + req.jsonRPCID +
                      R"(,"jsonrpc":"2.0","result":{"tools":[{"name":"t"}],"nextCursor":"n)" +
                      req.jsonRPCID + R"("}})"));
    });
    startGateway();
    EXPECT_EQ(normalised(query(R"({"query":"help"})")),
              jsonAnswer(failure(R"("tools/list: more than 100 pages")")));
    const auto bodies = listBodies(mcp);
    ASSERT_EQ(bodies.size(), 100u);
    EXPECT_EQ(bodies.front(), listBody(3, ""));
    EXPECT_EQ(bodies.back(), listBody(102, "n101"));
}

}  // namespace
}  // namespace tavrin::testing
