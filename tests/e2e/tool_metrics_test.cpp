// Tool calls counted by tool on /metrics: only names of the server's listing
// at start-up (followed page by page), at most 200 of them, have series of
// their own; every other name counts as "other", so callers cannot grow the
// page however many names they send.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <sstream>
#include <thread>

#include "tests/e2e/admin_fixture.hpp"

namespace tavrin::testing {
namespace {

// "t0" to "t299" in two pages; the second repeats a name of the first.
void pagedListing(const receivedRequest& req, fakeMCPConnection& c) {
    if (req.jsonRPCMethod != "tools/list") return defaultScript(req, c);
    const bool second = req.body.find(R"("cursor":"page-2")") != std::string::npos;
    std::string tools;
    for (int i = second ? 150 : 0; i < (second ? 300 : 150); ++i)
        tools += R"({"name":"t)" + std::to_string(i) + R"(","inputSchema":{"type":"object"}},)";
    tools += second ? R"({"name":"t7"})" : R"({"name":""})";
    c.write(sseAnswer(R"({"id":)" + req.jsonRPCID + R"(,"jsonrpc":"2.0","result":{"tools":[)" +
                      tools + "]" + (second ? "" : R"(,"nextCursor":"page-2")") + "}}"));
}

// The value by tool of the samples of name whose labels begin with first
// (the last sample of a tool, for a histogram's buckets).
std::map<std::string, std::string> byTool(std::string_view page, std::string_view name,
                                          std::string_view first = "") {
    std::map<std::string, std::string> out;
    const std::regex sample(std::string(name) + "\\{" + std::string(first) +
                            R"re((?:[^}]*,)?tool="([^"]*)"[^}]*\} (\S+))re");
    std::istringstream lines{std::string(page)};
    for (std::string line; std::getline(lines, line);) {
        std::smatch m;
        if (std::regex_match(line, m, sample)) out[m[1]] = m[2];
    }
    return out;
}

TEST_F(adminTest, toolSeriesAreBoundedByTheListingUnderTenThousandNames) {
    mcp.setScript(&pagedListing);
    startWithAdmin();
    const auto listed = gateway.process->waitForLine("tavrin: tools listed");
    ASSERT_TRUE(listed);
    EXPECT_EQ(withoutStamp(*listed), "INFO tavrin: tools listed tools=300 counted=200");
    const auto warned = gateway.process->waitForLine("count as other");
    ASSERT_TRUE(warned);
    EXPECT_EQ(withoutStamp(*warned),
              "WARN tavrin: tools beyond the first 200 count as other left_out=100");
    const auto pages = mcp.requests();
    ASSERT_GE(pages.size(), 4u);
    EXPECT_EQ(pages[2].body, R"({"id":3,"jsonrpc":"2.0","method":"tools/list","params":{}})");
    EXPECT_EQ(pages[3].body,
              R"({"id":4,"jsonrpc":"2.0","method":"tools/list","params":{"cursor":"page-2"}})");

    // 10,000 names, "t0" to "t9999", from four callers at once.
    constexpr int names = 10000;
    std::vector<std::thread> callers;
    for (int k = 0; k < 4; ++k) {
        callers.emplace_back([this, k] {
            for (int i = k; i < names; i += 4)
                query(R"({"tool":"t)" + std::to_string(i) + R"("})");
        });
    }
    for (auto& t : callers)
        t.join();
    EXPECT_EQ(mcp.requestCount(), 4u + names);

    const std::string page = bodyOf(adminGet("/metrics"));
    const auto ok = byTool(page, "tavrin_tool_calls_total", R"(outcome="ok",)");
    EXPECT_EQ(ok.size(), 201u);
    for (int i = 0; i < 200; ++i)
        EXPECT_EQ(ok.count("t" + std::to_string(i)) ? ok.at("t" + std::to_string(i)) : "", "1")
            << i;
    EXPECT_EQ(ok.count("t200"), 0u);
    EXPECT_EQ(ok.count("other") ? ok.at("other") : "", std::to_string(names - 200));
    const auto counted = byTool(page, "tavrin_tool_call_duration_seconds_count");
    EXPECT_EQ(counted.size(), 201u);
    EXPECT_EQ(counted.count("other") ? counted.at("other") : "", std::to_string(names - 200));
    EXPECT_EQ(byTool(page, "tavrin_tool_call_duration_seconds_bucket").size(), 201u);
    EXPECT_TRUE(page.contains(R"(tavrin_tool_calls_total{outcome="error",tool="t0"} 0)")) << page;
}

// Outcomes by tool, for a direct call and a routed question alike; a tool
// never called has no series.
TEST_F(adminTest, toolSeriesCountOutcomesOfCallsAndQuestions) {
    mcp.setScript([](const receivedRequest& req, fakeMCPConnection& c) {
        if (req.jsonRPCMethod == "tools/list") {
            return (void)c.write(sseAnswer(
                R"({"id":)" + req.jsonRPCID +
                R"(,"jsonrpc":"2.0","result":{"tools":[{"name":"get_health_summary"},{"name":"flaky"},{"name":"idle"}]}})"));
        }
        if (toolName(req) == "flaky" && req.body.find(R"("fail":true)") != std::string::npos) {
            return (void)c.write(sseAnswer(R"({"error":{"code":-1,"message":"x"},"id":)" +
                                           req.jsonRPCID + R"(,"jsonrpc":"2.0"})"));
        }
        if (toolName(req) == "flaky") {
            return (void)c.write(sseAnswer(
                R"({"id":)" + req.jsonRPCID +
                R"(,"jsonrpc":"2.0","result":{"content":[{"text":"no","type":"text"}],"isError":true}})"));
        }
        defaultScript(req, c);
    });
    startWithAdmin();
    query(R"({"query":"health"})");
    query(R"({"tool":"get_health_summary"})");
    query(R"({"tool":"flaky","args":{"fail":true}})");
    query(R"({"tool":"flaky"})");
    query(R"({"query":"restart everything"})");  // routing fails: no tool called
    const std::string page = bodyOf(adminGet("/metrics"));
    for (const char* line : {
             R"(tavrin_tool_calls_total{outcome="ok",tool="get_health_summary"} 2)",
             R"(tavrin_tool_calls_total{outcome="error",tool="get_health_summary"} 0)",
             R"(tavrin_tool_calls_total{outcome="ok",tool="flaky"} 0)",
             R"(tavrin_tool_calls_total{outcome="error",tool="flaky"} 1)",
             R"(tavrin_tool_calls_total{outcome="tool_error",tool="flaky"} 1)",
             R"(tavrin_tool_call_duration_seconds_count{tool="get_health_summary"} 2)",
             R"(tavrin_tool_call_duration_seconds_bucket{tool="flaky",le="+Inf"} 2)",
         })
        EXPECT_TRUE(page.contains(std::string(line) + "\n")) << line << "\n" << page;
    EXPECT_FALSE(page.contains(R"(tool="idle")")) << page;
    EXPECT_FALSE(page.contains(R"(tool="other")")) << page;
    EXPECT_TRUE(std::regex_search(page, std::regex("\nprocess_cpu_seconds_total [0-9.e+-]+\n")))
        << page;
}

// A listing that fails leaves the gateway serving, every tool as "other".
TEST_F(adminTest, aFailedListingCountsEveryToolAsOther) {
    mcp.setScript([](const receivedRequest& req, fakeMCPConnection& c) {
        if (req.jsonRPCMethod == "tools/list")
            return (void)c.write(sseAnswer(R"({"error":{"code":-32601,"message":"no"},"id":)" +
                                           req.jsonRPCID + R"(,"jsonrpc":"2.0"})"));
        defaultScript(req, c);
    });
    startWithAdmin();
    const auto warned = gateway.process->waitForLine("tools not listed");
    ASSERT_TRUE(warned);
    EXPECT_EQ(
        withoutStamp(*warned),
        R"(WARN tavrin: tools not listed; every tool counts as other error="rpc error: {\"code\":-32601,\"message\":\"no\"}")");
    query(R"({"tool":"echo"})");
    const std::string page = bodyOf(adminGet("/metrics"));
    EXPECT_TRUE(page.contains("tavrin_tool_calls_total{outcome=\"ok\",tool=\"other\"} 1\n"))
        << page;
}

}  // namespace
}  // namespace tavrin::testing
