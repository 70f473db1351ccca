// The admin listener: /metrics counts what the gateway served, /readyz asks
// the MCP session for a ping. A bad address is refused in
// tests/cmd/config_test.cpp.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>

#include "tests/e2e/admin_fixture.hpp"

namespace tavrin::testing {
namespace {

using namespace std::chrono_literals;

// The exposition lines of an answer, without the comments.
std::set<std::string> samples(std::string_view answer) {
    // Each element is a whole line, labels and value included, so a lookup checks the count along
    // with the series. The order of the page is lost.
    std::set<std::string> out;
    std::istringstream lines(bodyOf(answer));
    for (std::string line; std::getline(lines, line);)
        if (!line.empty() && line[0] != '#') out.insert(line);
    return out;
}

// A tool call answered with an error member, or with a data line that is no
// JSON; every other tool call is echoed, and the listing is the fake's own.
std::string scriptedTool(const receivedRequest& req) {
    if (req.jsonRPCMethod == "tools/list")
        return sseAnswer(R"({"id":)" + req.jsonRPCID + R"(,"jsonrpc":"2.0","result":)" +
                         std::string(fakeToolList) + "}");
    if (req.body.find("\"broken\"") != std::string::npos)
        return sseAnswer(R"({"error":{"code":-32000,"message":"down"},"id":)" + req.jsonRPCID +
                         R"(,"jsonrpc":"2.0"})");
    if (req.body.find("\"garbled\"") != std::string::npos) return sseAnswer("[DONE");
    return sseAnswer(R"({"id":)" + req.jsonRPCID +
                     R"(,"jsonrpc":"2.0","result":{"content":[{"text":"{}","type":"text"}]}})");
}

using adminConcurrency = adminTest;

TEST_F(adminTest, metricsCountRequestsQueriesAndExchanges) {
    mcp.setScript(withTools(&scriptedTool));
    startWithAdmin();
    for (const char* body :
         {R"({"tool":"get_entity","args":{"slug_or_id":"caddy"}})",
          R"({"tool":"get_health_summary"})", R"({"tool":"broken"})", R"({"tool":"garbled"})",
          R"({"query":"health"})", R"({"query":"restart everything"})", R"({"query":"help"})"})
        ASSERT_EQ(bodyOf(query(body)).back(), '\n');
    rawExchange(gateway.port, "GET /query HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    rawExchange(gateway.port, "GET /nope HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    rawExchange(gateway.port, "GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");

    const std::string first = adminGet("/metrics");
    EXPECT_EQ(withoutDate(first.substr(0, first.find("\r\n\r\n") + 4)),
              "HTTP/1.1 200 OK\r\nContent-Type: text/plain; version=0.0.4; charset=utf-8\r\n"
              "Date: -\r\nContent-Length: " +
                  std::to_string(bodyOf(first).size()) + "\r\nConnection: close\r\n\r\n");
    const std::set<std::string> got = samples(first);
    for (const char* line : {
             R"(tavrin_http_requests_total{code="200",route="/query"} 7)",
             R"(tavrin_http_requests_total{code="405",route="/query"} 1)",
             R"(tavrin_http_requests_total{code="404",route="other"} 1)",
             R"(tavrin_http_requests_total{code="200",route="/healthz"} 1)",
             R"(tavrin_queries_total{kind="tool",outcome="ok"} 2)",
             R"(tavrin_queries_total{kind="tool",outcome="error"} 2)",
             R"(tavrin_queries_total{kind="tool",outcome="tool_error"} 0)",
             R"(tavrin_queries_total{kind="question",outcome="ok"} 2)",
             R"(tavrin_queries_total{kind="question",outcome="error"} 1)",
             R"(tavrin_query_duration_seconds_count{kind="tool"} 4)",
             R"(tavrin_query_duration_seconds_bucket{kind="tool",le="+Inf"} 4)",
             R"(tavrin_query_duration_seconds_count{kind="question"} 3)",
             R"(tavrin_queries_in_flight 0)",
             R"(tavrin_mcp_exchanges_total{method="initialize",outcome="ok"} 1)",
             R"(tavrin_mcp_exchanges_total{method="notifications/initialized",outcome="ok"} 1)",
             R"(tavrin_mcp_exchanges_total{method="tools/call",outcome="ok"} 3)",
             R"(tavrin_mcp_exchanges_total{method="tools/call",outcome="rpc"} 1)",
             R"(tavrin_mcp_exchanges_total{method="tools/call",outcome="parse"} 1)",
             R"(tavrin_mcp_exchanges_total{method="tools/call",outcome="transport"} 0)",
             // The start-up's listing, then the help question's.
             R"(tavrin_mcp_exchanges_total{method="tools/list",outcome="ok"} 2)",
             R"(tavrin_mcp_exchanges_total{method="ping",outcome="ok"} 0)",
             R"(tavrin_mcp_session_reopens_total 0)",
             R"(tavrin_build_info{version="2.0"} 1)",
         })
        EXPECT_TRUE(got.contains(line)) << line << "\n" << bodyOf(first);
    // No series for a route and code that never answered.
    EXPECT_FALSE(got.contains(R"(tavrin_http_requests_total{code="200",route="/metrics"} 0)"));

    // The scrape itself counts once it has been answered.
    const std::set<std::string> second = samples(adminGet("/metrics"));
    EXPECT_TRUE(second.contains(R"(tavrin_http_requests_total{code="200",route="/metrics"} 1)"));

    // The process figures are this process's own.
    const auto value = [&second](std::string_view name) {
        for (const auto& s : second)
            if (s.starts_with(name) && s[name.size()] == ' ')
                return std::stod(s.substr(name.size() + 1));
        return -1.0;
    };
    const double rss = value("process_resident_memory_bytes");
    const auto rssKB = static_cast<double>(statusKB(gateway.process->pid(), "VmRSS"));
    EXPECT_GT(rss, 0.5 * 1024 * rssKB);
    EXPECT_LT(rss, 2.0 * 1024 * rssKB);
    EXPECT_GE(value("process_open_fds"), 3);
    const double now = static_cast<double>(std::time(nullptr));
    EXPECT_GT(value("process_start_time_seconds"), now - 60);
    EXPECT_LE(value("process_start_time_seconds"), now + 1);
    EXPECT_GE(value("tavrin_http_open_connections"), 1);
}

TEST_F(adminTest, metricsPagePassesPromtool) {
    const std::string promtool = findProgram("promtool");
    if (promtool.empty())
        GTEST_SKIP() << "promtool is not installed (scripts/install-deps.sh test)";
    startWithAdmin();
    query(R"({"tool":"get_health_summary"})");
    query(R"({"tool":"echo"})");  // a tool of the listing: series of its own
    query(R"({"query":"restart everything"})");
    const std::string page = bodyOf(adminGet("/metrics"));
    ASSERT_TRUE(page.contains(R"(tavrin_tool_calls_total{outcome="ok",tool="echo"} 1)")) << page;
    const std::string file = ::testing::TempDir() + "tavrin_metrics_page.txt";
    std::ofstream(file) << page;
    const std::string command = promtool + " check metrics < " + file + " 2>&1";
    FILE* out = ::popen(command.c_str(), "r");
    ASSERT_NE(out, nullptr);
    std::string said;
    char buf[512];
    while (const std::size_t n = std::fread(buf, 1, sizeof buf, out))
        said.append(buf, n);
    EXPECT_EQ(::pclose(out), 0) << said << page;
    EXPECT_EQ(said, "") << page;
}

std::string readyAnswer() {
    // The form withoutDate leaves, with "-" for the date; the 6 bytes are "ready" and its newline.
    return "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nDate: -\r\n"
           "Content-Length: 6\r\nConnection: close\r\n\r\nready\n";
}

// One ping's outcome answers every probe while it is fresh, even once the
// server has gone.
TEST_F(adminTest, readinessPingsTheSessionAndKeepsItsOutcome) {
    startWithAdmin({{"TAVRIN_READY_CACHE", "3600"}});
    EXPECT_EQ(withoutDate(adminGet("/readyz")), readyAnswer());
    ASSERT_EQ(pings().size(), 1u);
    // Id 3 was the start-up's tool listing.
    EXPECT_EQ(pings()[0].body, R"({"id":4,"jsonrpc":"2.0","method":"ping","params":{}})");
    EXPECT_EQ(pings()[0].header("Mcp-Session-Id"), fakeSessionID);
    EXPECT_EQ(withoutDate(adminGet("/readyz")), readyAnswer());
    mcp.stop();
    EXPECT_EQ(withoutDate(adminGet("/readyz")), readyAnswer());
    EXPECT_EQ(pings().size(), 1u);
}

// Kept for no time, every probe pings: the answer follows the server.
TEST_F(adminTest, readinessFollowsTheServer) {
    startWithAdmin({{"TAVRIN_READY_CACHE", "0"}});
    EXPECT_EQ(withoutDate(adminGet("/readyz")), readyAnswer());

    const unsigned short mcpPort = mcp.port();
    mcp.stop();
    const std::string where = "127.0.0.1:" + std::to_string(mcpPort);
    const std::string reason = "mcp ping: Post \"http://" + where + "/mcp\": dial tcp " + where +
                               ": connect: connection refused\n";
    EXPECT_EQ(withoutDate(adminGet("/readyz")),
              "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
              "X-Content-Type-Options: nosniff\r\nDate: -\r\nContent-Length: " +
                  std::to_string(reason.size()) + "\r\nConnection: close\r\n\r\n" + reason);

    fakeMCPServer back(mcpPort);
    EXPECT_EQ(withoutDate(adminGet("/readyz")), readyAnswer());
    const std::set<std::string> got = samples(adminGet("/metrics"));
    EXPECT_TRUE(got.contains(R"(tavrin_mcp_exchanges_total{method="ping",outcome="transport"} 1)"));
    EXPECT_TRUE(got.contains(R"(tavrin_mcp_exchanges_total{method="ping",outcome="ok"} 2)"));
}

TEST_F(adminTest, readinessAnswersWithoutAResultAreNotReady) {
    mcp.setScript(withTools([](const receivedRequest&) { return httpAnswer(202, {}, ""); }));
    startWithAdmin({{"TAVRIN_READY_CACHE", "0"}});
    EXPECT_EQ(bodyOf(adminGet("/readyz")), "mcp ping: no result in the answer\n");
    mcp.setScript(withTools([](const receivedRequest& req) {
        return sseAnswer(R"({"error":{"code":-32601,"message":"no"},"id":)" + req.jsonRPCID +
                         R"(,"jsonrpc":"2.0"})");
    }));
    const std::string answer = adminGet("/readyz");
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 503 ")) << answer;
    EXPECT_EQ(bodyOf(answer), "mcp ping: rpc error: {\"code\":-32601,\"message\":\"no\"}\n");
}

// Every message answered with an empty result, a ping only once released.
fakeMCPServer::script pingsHeldUntil(std::shared_future<void> released) {
    // The shared future is copied into the script, so several handlers can wait on it, and after
    // the release later pings pass at once. Other methods are never held, which lets start-up
    // finish.
    return withTools([released](const receivedRequest& req) {
        if (req.jsonRPCMethod == "ping") released.wait();
        return sseAnswer(R"({"id":)" + req.jsonRPCID + R"(,"jsonrpc":"2.0","result":{}})");
    });
}

// The alias gives this test a suite name of its own with the same fixture. All eight probes are
// sent before any answer is read, so they are pending together.
TEST_F(adminConcurrency, concurrentProbesShareOnePing) {
    // Local to the test: if a failed ASSERT returns early, destroying the promise also ends the
    // wait in the fake.
    std::promise<void> release;
    mcp.setScript(pingsHeldUntil(release.get_future().share()));
    startWithAdmin();
    constexpr std::size_t probes = 8;
    std::vector<int> clients;
    for (std::size_t i = 0; i < probes; ++i) {
        clients.push_back(connectLoopback(adminPort));
        ASSERT_TRUE(
            sendAll(clients.back(),
                    "GET /readyz HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"));
    }
    // The third message is the ping, after initialize and notifications/initialized.
    ASSERT_TRUE(mcp.waitForRequests(3, 5s));
    // Held until the gateway has accepted every probe and read its request.
    EXPECT_TRUE(waitUntil([this] {
        // Counts the gateway's end of each probe. Releasing sooner would let a late probe be
        // answered from the cache, and a single ping would then say nothing about sharing.
        std::size_t read = 0;
        for (const auto& c : heldConnections(gateway.process->pid()))
            if (c.localPort == adminPort && c.unread == 0) ++read;
        return read == probes;
    }));
    release.set_value();
    for (const int fd : clients) {
        EXPECT_EQ(withoutDate(readAnswer(fd)), readyAnswer());
        ::close(fd);
    }
    EXPECT_EQ(pings().size(), 1u);
}

// A server that takes the ping and never answers makes the probe fail after
// the ping's own 5 seconds, well before the 30 s a tool call may take.
TEST_F(adminTest, readinessAgainstAHungServerFailsWithinFiveSeconds) {
    std::promise<void> release;
    mcp.setScript(pingsHeldUntil(release.get_future().share()));
    startWithAdmin();
    const auto sent = std::chrono::steady_clock::now();
    // The 15 s limit is the test's own and lies above the ping's 5, so the gateway gives up first
    // and its answer can be read.
    const std::string answer = rawExchange(
        adminPort, "GET /readyz HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", 15s);
    const auto took = std::chrono::steady_clock::now() - sent;
    // Released before the checks, so the fake's handler is no longer stuck when the fixture is
    // torn down.
    release.set_value();
    const std::string reason = "mcp ping: Post \"" + mcp.url() +
                               "\": context deadline exceeded (Client.Timeout exceeded while "
                               "awaiting headers)\n";
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 503 ")) << answer;
    EXPECT_EQ(bodyOf(answer), reason);
    // Half a second of slack below the 5; the upper bound comes from the 15 s limit on the
    // exchange.
    EXPECT_GE(took, 4500ms) << "the ping has 5 seconds";
}

TEST_F(adminTest, emptyAddressMeansNoAdminListener) {
    // Calls startGateway directly, since startWithAdmin would overwrite the empty address.
    startGateway({{"TAVRIN_ADMIN_LISTEN", ""}});
    query(R"({"tool":"get_health_summary"})");
    ASSERT_EQ(toolCallBodies().size(), 1u);
    // In the readiness test the first ping takes id 3; here the tool call has it, so no ping went
    // before.
    EXPECT_TRUE(toolCallBodies()[0].starts_with(R"({"id":3,)"));
    for (const auto& line : gateway.process->lines())
        EXPECT_EQ(line.find("admin"), std::string::npos) << line;
}

}  // namespace
}  // namespace tavrin::testing
