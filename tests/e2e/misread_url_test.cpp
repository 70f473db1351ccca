// URLs whose host Boost.URL would misread, end to end: as the MCP URL
// (start-up stops before anything is sent), as a redirect's Location (the
// handshake fails and the target is never asked), as an allowed origin
// (start-up stops). The OAuth documents' URLs are in mcp_oauth_test.cpp.
#include <gtest/gtest.h>

#include "tests/e2e/gateway_fixture.hpp"
#include "tests/support/misread_hosts.hpp"

namespace tavrin::testing {
namespace {

TEST(misreadURLTest, mcpURLStopsTheStartUp) {
    fakeMCPServer mcp;
    for (const auto& h : misreadHosts) {
        const std::string url = "http://" + withPort(h.authority, mcp.port()) + "/mcp";
        const std::string shown = "http://" + shownAuthority(h, mcp.port()) + "/mcp";
        SCOPED_TRACE(url);
        tavrinProcess p({"serve"}, {{"TAVRIN_MCP_URL", url}, {"TAVRIN_LISTEN", "127.0.0.1:0"}});
        EXPECT_EQ(p.wait(), 1);
        const auto lines = p.lines();
        ASSERT_EQ(lines.size(), 1u) << p.errText();
        EXPECT_EQ(withoutStamp(lines[0]),
                  "ERROR tavrin: mcp connect url=" + shown + " error=\"initialize: parse \\\"" +
                      shown + "\\\": " + quotedInLog(withPort(h.reason, mcp.port())) + "\"");
    }
    EXPECT_EQ(mcp.requestCount(), 0u);
}

TEST(misreadURLTest, redirectFailsTheHandshake) {
    fakeMCPServer mcp;
    std::size_t starts = 0;
    for (const auto& h : misreadHosts) {
        const std::string location = "http://" + withPort(h.authority, mcp.port()) + "/mcp";
        const std::string shown = "http://" + shownAuthority(h, mcp.port()) + "/mcp";
        SCOPED_TRACE(location);
        mcp.setScript([location](const receivedRequest&, fakeMCPConnection& c) {
            c.write(httpAnswer(307, {"Location: " + location}, ""));
        });
        tavrinProcess p({"serve"},
                        {{"TAVRIN_MCP_URL", mcp.url()}, {"TAVRIN_LISTEN", "127.0.0.1:0"}});
        EXPECT_EQ(p.wait(), 1);
        const auto lines = p.lines();
        ASSERT_EQ(lines.size(), 1u) << p.errText();
        EXPECT_EQ(withoutStamp(lines[0]),
                  "ERROR tavrin: mcp connect url=" + mcp.url() + " error=\"initialize: Post \\\"" +
                      mcp.url() + "\\\": failed to parse Location header \\\"" + shown + "\\\"\"");
        // The initialize that met the redirect, and nothing at its target.
        EXPECT_EQ(mcp.requestCount(), ++starts);
    }
}

TEST(misreadURLTest, allowedOriginStopsTheStartUp) {
    fakeMCPServer mcp;
    for (const auto& h : misreadHosts) {
        const std::string entry = "http://" + withPort(h.authority, 8080);
        SCOPED_TRACE(entry);
        tavrinProcess p({"serve"}, {{"TAVRIN_MCP_URL", mcp.url()},
                                    {"TAVRIN_LISTEN", "127.0.0.1:0"},
                                    {"TAVRIN_CORS_ORIGINS", "https://chat.example," + entry}});
        EXPECT_EQ(p.wait(), 1);
        const auto lines = p.lines();
        ASSERT_EQ(lines.size(), 1u) << p.errText();
        EXPECT_EQ(withoutStamp(lines[0]),
                  "ERROR tavrin: config error=\"TAVRIN_CORS_ORIGINS=https://chat.example," + entry +
                      ": " + entry + ": want scheme://host[:port]\"");
    }
    EXPECT_EQ(mcp.requestCount(), 0u);
}

}  // namespace
}  // namespace tavrin::testing
