// Bytes that reach a pooled MCP connection while it is idle: a second,
// unrequested answer written after the real one, or the tail of a body whose
// Content-Length was counted short. Whatever the connection later carries
// would be taken as the next exchange's answer, so each client in turn must
// get its own answer, never the one before it: on one event loop or several,
// directly, through a proxy, and over https.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <set>

#include "json/write.hpp"
#include "tests/e2e/gateway_fixture.hpp"
#include "tests/support/test_pki.hpp"

namespace tavrin::testing {
namespace {

using namespace std::chrono_literals;

// The fake writes its late bytes only when the test says so, after the
// client has its envelope, so they arrive while the connection is idle.
class lateBytes {
  public:
    // Called by the fake after answering: waits for the go, writes, reports.
    void writeWhenReleased(fakeMCPConnection& conn, std::string_view bytes) {
        std::unique_lock lock(mutex_);
        const int turn = ++taken_;
        if (!changed_.wait_for(lock, 10s, [&] { return released_ >= turn; })) return;
        conn.write(bytes);
        ++written_;
        changed_.notify_all();
    }
    // Lets the next late write go and waits until it has been written.
    bool release() {
        std::unique_lock lock(mutex_);
        const int want = ++released_;
        changed_.notify_all();
        return changed_.wait_for(lock, 10s, [&] { return written_ >= want; });
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int taken_ = 0, released_ = 0, written_ = 0;
};

// A data line answering req with one plain text item.
std::string dataLine(const receivedRequest& req, std::string_view text) {
    std::string quoted;
    json::writeString(quoted, text);
    return "data: {\"id\":" + req.jsonRPCID + ",\"jsonrpc\":\"2.0\",\"result\":{\"content\":[{" +
           "\"text\":" + quoted + ",\"type\":\"text\"}]}}\n";
}

enum class fault { strayAnswer, shortContentLength };
enum class route { direct, viaProxy, https };

struct lateCase {
    const char* name;
    fault kind;
    eventLoops loops;
    route path;
};

inline void PrintTo(const lateCase& c, std::ostream* os) {
    *os << c.name;
}

class idleConnectionTest : public gatewayTest, public ::testing::WithParamInterface<lateCase> {
  protected:
    std::string call(std::string_view tool) {
        const std::string body = R"({"tool":")" + std::string(tool) + R"("})";
        return normalised(
            rawExchange(gateway.port,
                        "POST /query HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: " +
                            std::to_string(body.size()) + "\r\n\r\n" + body,
                        10s));
    }

    lateBytes late;
};

TEST_P(idleConnectionTest, eachClientGetsItsOwnAnswer) {
    const lateCase& c = GetParam();
    std::unique_ptr<fakeMCPServer> tlsServer;
    if (c.path == route::https) tlsServer = std::make_unique<fakeMCPServer>(makeTestPKI().server);
    fakeMCPServer& server = tlsServer ? *tlsServer : mcp;
    server.setScript([this, &c](const receivedRequest& req, fakeMCPConnection& conn) {
        if (req.jsonRPCMethod != "tools/call") return defaultScript(req, conn);
        const std::string tool = toolName(req);
        const std::string own = "event: message\n" + dataLine(req, "answer to " + tool) + "\n";
        if (c.kind == fault::strayAnswer) {
            conn.write(httpAnswer(200, {"Content-Type: text/event-stream"}, own));
            late.writeWhenReleased(
                conn, httpAnswer(200, {"Content-Type: text/event-stream"},
                                 "event: message\n" + dataLine(req, "stray after " + tool) + "\n"));
            return;
        }
        // The length leaves out the last line feed, which follows later.
        conn.write("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nContent-Length: " +
                   std::to_string(own.size() - 1) + "\r\n\r\n" + own.substr(0, own.size() - 1));
        late.writeWhenReleased(conn, "\n");
    });
    // The proxy path is taken for any host but loopback; the fake answers
    // as proxy and server at once.
    const std::string url = c.path == route::viaProxy ? "http://mcp.invalid/mcp" : server.url();
    std::map<std::string, std::string> env;
    if (c.path == route::viaProxy) env["HTTP_PROXY"] = mcp.url("");
    if (c.path == route::https) env["SSL_CERT_FILE"] = makeTestPKI().caFile;
    startGatewayOn(c.loops, url, env);

    for (const char* tool : {"alpha", "beta", "gamma"}) {
        SCOPED_TRACE(tool);
        const std::string body = R"({"agent_slug":"agent:tavrin","elapsed_ms":0,"mcp_url":")" +
                                 url + R"(","result":"answer to )" + tool + "\"}\n";
        EXPECT_EQ(call(tool), jsonAnswer(body));
        ASSERT_TRUE(late.release()) << "the fake did not write its late bytes";
    }
    // Every tool call came on a connection of its own after the first.
    std::set<int> connections;
    for (const auto& r : server.requests()) {
        if (r.jsonRPCMethod == "tools/call") connections.insert(r.connection);
    }
    EXPECT_EQ(connections.size(), 3u);
}

INSTANTIATE_TEST_SUITE_P(
    lateBytes, idleConnectionTest,
    ::testing::Values(
        lateCase{"strayAnswerOneLoop", fault::strayAnswer, eventLoops::one, route::direct},
        lateCase{"strayAnswerAllLoops", fault::strayAnswer, eventLoops::all, route::direct},
        lateCase{"strayAnswerViaProxy", fault::strayAnswer, eventLoops::one, route::viaProxy},
        lateCase{"shortContentLengthOneLoop", fault::shortContentLength, eventLoops::one,
                 route::direct},
        lateCase{"shortContentLengthAllLoops", fault::shortContentLength, eventLoops::all,
                 route::direct},
        lateCase{"shortContentLengthViaProxy", fault::shortContentLength, eventLoops::one,
                 route::viaProxy},
        lateCase{"strayAnswerHTTPS", fault::strayAnswer, eventLoops::one, route::https},
        lateCase{"shortContentLengthHTTPS", fault::shortContentLength, eventLoops::one,
                 route::https}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

}  // namespace
}  // namespace tavrin::testing
