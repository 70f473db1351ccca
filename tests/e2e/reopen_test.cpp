// Re-opening a session the MCP server has forgotten (TAVRIN_REOPEN_SESSION=1):
// a server restarted on the same port refuses the old identifier; the
// gateway opens one new session, however many queries meet the refusal, and
// sends each refused call once more. Calls whose outcome is unknown are
// never repeated.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>

#include "tests/e2e/admin_fixture.hpp"

namespace tavrin::testing {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view secondSession = "sess-second-0123456789-fake";

const std::string sessionNotFound =
    R"({"jsonrpc":"2.0","error":{"code":-32001,"message":"Session not found"},"id":null})";
const std::string noValidSession =
    R"({"jsonrpc":"2.0","error":{"code":-32000,"message":"Bad Request: No valid session ID provided"},"id":null})";

// How a restarted server refuses an identifier it does not know.
struct refusal {
    const char* name;
    std::string answer;
};
inline void PrintTo(const refusal& r, std::ostream* os) {
    *os << r.name;
}

std::string idOf(const receivedRequest& req) {
    const std::size_t at = req.body.find(R"("id":)");
    if (at == std::string::npos) return "null";
    return req.body.substr(at + 5, req.body.find(',', at) - at - 5);
}

// A server that knows only secondSession: it opens it on "initialize" and
// answers tool calls that carry it as the default fake does.
fakeMCPServer::script knowsOnlySecond(std::string refused) {
    return [refused](const receivedRequest& req, fakeMCPConnection& conn) {
        if (req.jsonRPCMethod == "initialize") {
            conn.write(sseAnswer(R"({"id":)" + idOf(req) +
                                     R"(,"jsonrpc":"2.0","result":{"capabilities":{},)"
                                     R"("protocolVersion":"2024-11-05",)"
                                     R"("serverInfo":{"name":"fake","version":"2"}}})",
                                 secondSession));
        } else if (req.header("Mcp-Session-Id") != secondSession) {
            conn.write(refused);
        } else {
            defaultScript(req, conn);
        }
    };
}

// The exposition line of one sample on the admin listener's /metrics, or "".
std::string sampleLine(std::string_view page, std::string_view name) {
    const std::string body = bodyOf(page);
    const std::string start = "\n" + std::string(name) + " ";
    const std::size_t at = body.find(start);
    if (at == std::string::npos) return {};
    return body.substr(at + 1, body.find('\n', at + 1) - at - 1);
}

// The gateway with re-opening on and its admin listener, to read the counters.
class reopenTest : public adminTest {
  protected:
    void SetUp() override { startWithAdmin({{"TAVRIN_REOPEN_SESSION", "1"}}); }
    std::string reopens() const {
        return sampleLine(adminGet("/metrics"), "tavrin_mcp_session_reopens_total");
    }

    std::string call(std::string_view tool) {
        return bodyOf(
            normalised(post(gateway.port, "/query", R"({"tool":")" + std::string(tool) + R"("})")));
    }
    std::string echoed(std::string_view tool) const {
        return success(R"({"arguments":{},"name":")" + std::string(tool) + R"("})");
    }
    // Stops the server and starts another on its port with script s.
    fakeMCPServer& restart(fakeMCPServer::script s) {
        mcp.stop();
        restarted.reset();
        restarted = std::make_unique<fakeMCPServer>(mcp.port());
        restarted->setScript(std::move(s));
        return *restarted;
    }

    std::unique_ptr<fakeMCPServer> restarted;
};

using reopenConcurrency = reopenTest;

class refusalTest : public reopenTest, public ::testing::WithParamInterface<refusal> {};

TEST_P(refusalTest, refusedCallOpensANewSessionAndIsSentOnceMore) {
    EXPECT_EQ(call("before"), echoed("before"));
    EXPECT_EQ(reopens(), "tavrin_mcp_session_reopens_total 0");
    fakeMCPServer& server = restart(knowsOnlySecond(GetParam().answer));
    EXPECT_EQ(call("after"), echoed("after"));
    EXPECT_EQ(call("again"), echoed("again"));

    // The refused call, the handshake exactly as at start-up but with the
    // next ids, the same call once more, then the next query (id 3 was the
    // start-up's tool listing, as with every admin listener).
    const auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 5u);
    EXPECT_EQ(reqs[0].header("Mcp-Session-Id"), fakeSessionID);
    EXPECT_EQ(
        reqs[0].body,
        R"({"id":5,"jsonrpc":"2.0","method":"tools/call","params":{"arguments":{},"name":"after"}})");
    EXPECT_EQ(reqs[1].head.find("Mcp-Session-Id"), std::string::npos) << reqs[1].head;
    EXPECT_EQ(
        reqs[1].body,
        R"({"id":6,"jsonrpc":"2.0","method":"initialize","params":{"capabilities":{},"clientInfo":{"name":"tavrin","version":"2.0"},"protocolVersion":"2024-11-05"}})");
    EXPECT_EQ(reqs[2].header("Mcp-Session-Id"), secondSession);
    EXPECT_EQ(reqs[2].body,
              R"({"jsonrpc":"2.0","method":"notifications/initialized","params":{}})");
    EXPECT_EQ(reqs[3].header("Mcp-Session-Id"), secondSession);
    EXPECT_EQ(
        reqs[3].body,
        R"({"id":8,"jsonrpc":"2.0","method":"tools/call","params":{"arguments":{},"name":"after"}})");
    EXPECT_EQ(reqs[4].header("Mcp-Session-Id"), secondSession);
    EXPECT_EQ(idOf(reqs[4]), "9");

    const auto line = gateway.process->waitForLine("tavrin: mcp session reopened");
    ASSERT_TRUE(line);
    EXPECT_EQ(withoutStamp(*line), "INFO tavrin: mcp session reopened session=sess-second-0123...");
    EXPECT_EQ(reopens(), "tavrin_mcp_session_reopens_total 1");
}

INSTANTIATE_TEST_SUITE_P(
    forms, refusalTest,
    ::testing::Values(refusal{"notFound404",
                              httpAnswer(404, {"Content-Type: application/json"}, sessionNotFound)},
                      refusal{"noValidSession400",
                              httpAnswer(400, {"Content-Type: application/json"}, noValidSession)},
                      refusal{"plainText400", httpAnswer(400, {"Content-Type: text/plain"},
                                                         "Invalid or missing session ID")}),
    [](const auto& p) { return std::string(p.param.name); });

// A 400 that does not speak of a session is the server's answer, not a
// lost session: nothing is sent again.
TEST_F(reopenTest, otherRefusalsStand) {
    fakeMCPServer& server = restart([](const receivedRequest&, fakeMCPConnection& conn) {
        conn.write(httpAnswer(400, {"Content-Type: text/plain"}, "Bad Request: malformed body"));
    });
    EXPECT_EQ(call("x"), failure(R"("unexpected HTTP status 400")"));
    EXPECT_EQ(server.requestCount(), 1u);
}

// However many queries meet the lost session at once, on whatever loops,
// one handshake serves them all and each call is sent at most twice.
TEST_F(reopenConcurrency, refusalsOnManyLoopsShareOneHandshake) {
    constexpr int queries = 12;
    // Shared with the server's connection threads, which may outlive this body.
    struct gate {
        std::mutex m;
        std::condition_variable allIn;
        int refused = 0;
    };
    auto held = std::make_shared<gate>();
    const auto inner =
        knowsOnlySecond(httpAnswer(404, {"Content-Type: application/json"}, sessionNotFound));
    fakeMCPServer& server = restart([held, inner](const receivedRequest& req,
                                                  fakeMCPConnection& conn) {
        if (req.jsonRPCMethod == "tools/call" && req.header("Mcp-Session-Id") == fakeSessionID) {
            // Hold every refusal until all the queries have been refused.
            std::unique_lock lock(held->m);
            ++held->refused;
            held->allIn.notify_all();
            held->allIn.wait_for(lock, 5s, [&] { return held->refused >= queries; });
        }
        inner(req, conn);
    });

    std::vector<std::future<std::string>> answers;
    for (int i = 0; i < queries; ++i) {
        answers.push_back(
            std::async(std::launch::async, [this, i] { return call("q" + std::to_string(i)); }));
    }
    for (int i = 0; i < queries; ++i) {
        EXPECT_EQ(answers[static_cast<std::size_t>(i)].get(), echoed("q" + std::to_string(i)));
    }

    std::map<std::string, int> sent;
    int handshakes = 0;
    for (const auto& r : server.requests()) {
        if (r.jsonRPCMethod == "initialize") ++handshakes;
        if (r.jsonRPCMethod == "tools/call") ++sent[toolName(r)];
    }
    EXPECT_EQ(handshakes, 1);
    EXPECT_EQ(reopens(), "tavrin_mcp_session_reopens_total 1");
    ASSERT_EQ(sent.size(), static_cast<std::size_t>(queries));
    for (const auto& [tool, times] : sent)
        EXPECT_EQ(times, 2) << tool;
}

// A failed handshake fails the waiting query with its error. Until a second
// has passed since that handshake began, a refusal is failed with the same
// error and no new handshake; the first refusal after it tries a new one, and
// serving resumes. (How the interval is kept, whatever the machine's speed,
// is checked with chosen intervals in tests/mcp/session_reopen_test.cpp.)
TEST_F(reopenTest, failedHandshakeFailsFastThenRecovers) {
    auto healthy = std::make_shared<std::atomic<bool>>(false);
    const auto good =
        knowsOnlySecond(httpAnswer(404, {"Content-Type: application/json"}, sessionNotFound));
    fakeMCPServer& server =
        restart([healthy, good](const receivedRequest& req, fakeMCPConnection& conn) {
            if (req.jsonRPCMethod == "initialize" && !*healthy) {
                conn.write(httpAnswer(503, {}, ""));
                return;
            }
            good(req, conn);
        });
    const auto handshakes = [&server] {
        int n = 0;
        for (const auto& r : server.requests())
            n += r.jsonRPCMethod == "initialize" ? 1 : 0;
        return n;
    };
    const std::string failed =
        failure(R"("reopen session: initialize: unexpected HTTP status 503")");
    EXPECT_EQ(call("a"), failed);
    EXPECT_EQ(handshakes(), 1);
    EXPECT_EQ(reopens(), "tavrin_mcp_session_reopens_total 0")
        << "a failed handshake re-opens none";

    *healthy = true;
    // However long the machine takes, every refusal before the first that
    // comes after the interval is failed fast with the stored failure.
    std::string got;
    ASSERT_TRUE(waitUntil([&] { return (got = call("c")) != failed; }, 30s)) << got;
    EXPECT_EQ(got, echoed("c"));
    EXPECT_EQ(handshakes(), 2);
    EXPECT_EQ(reopens(), "tavrin_mcp_session_reopens_total 1");
}

// A call whose outcome is unknown may have run: it is never sent again,
// not even when the answer that was cut off began as a refusal.
TEST_F(reopenTest, callWithUnknownOutcomeIsNotRepeated) {
    const std::vector<std::pair<std::string, std::string>> cuts{
        {"", "EOF (the request was sent; its outcome is unknown)"},
        {"HTTP/1.1 404 Not Found\r\nContent-Length: 90\r\n\r\n{\"jsonrpc\"", "unexpected EOF"},
    };
    fakeMCPServer* server = nullptr;
    for (const auto& [written, cause] : cuts) {
        SCOPED_TRACE(cause);
        server = &restart([written](const receivedRequest& req, fakeMCPConnection& conn) {
            if (req.jsonRPCMethod != "tools/call") return defaultScript(req, conn);
            conn.write(written);
            conn.close();
        });
        EXPECT_EQ(call("restart"), failure(R"("Post \")" + mcp.url() + R"(\": )" + cause + "\""));
        ASSERT_EQ(server->requestCount(), 1u);
        EXPECT_EQ(server->requests()[0].jsonRPCMethod, "tools/call");
    }
}

// Without re-opening, a lost session fails the queries as the server
// answers them, and the log says once what would mend it: not again within
// the minute, and not for a refusal that does not speak of a session.
TEST_F(gatewayTest, lostSessionWithoutReopeningIsWarnedOnce) {
    startGateway();
    const std::string warning =
        "WARN tavrin: mcp session lost; TAVRIN_REOPEN_SESSION=1 re-opens it";
    const auto warnings = [this, &warning] {
        int n = 0;
        for (const auto& line : gateway.process->lines())
            n += withoutStamp(line) == warning ? 1 : 0;
        return n;
    };
    mcp.setScript([](const receivedRequest& req, fakeMCPConnection& conn) {
        if (toolName(req) == "other") {
            conn.write(
                httpAnswer(400, {"Content-Type: text/plain"}, "Bad Request: malformed body"));
        } else {
            conn.write(httpAnswer(404, {"Content-Type: application/json"}, sessionNotFound));
        }
    });
    const auto ask = [this](std::string_view tool) {
        return bodyOf(
            normalised(post(gateway.port, "/query", R"({"tool":")" + std::string(tool) + R"("})")));
    };
    EXPECT_EQ(ask("other"), failure(R"("unexpected HTTP status 400")"));
    EXPECT_EQ(warnings(), 0);
    const std::string refused =
        failure(R"("rpc error: {\"code\":-32001,\"message\":\"Session not found\"}")");
    EXPECT_EQ(ask("a"), refused);
    ASSERT_TRUE(gateway.process->waitForLine("mcp session lost"));
    EXPECT_EQ(ask("b"), refused);
    EXPECT_EQ(ask("c"), refused);
    EXPECT_EQ(warnings(), 1) << gateway.process->errText();
    // Nothing was sent again and no new session opened.
    EXPECT_EQ(toolCallBodies().size(), 4u);
    int handshakes = 0;
    for (const auto& r : mcp.requests())
        handshakes += r.jsonRPCMethod == "initialize" ? 1 : 0;
    EXPECT_EQ(handshakes, 1);
}

}  // namespace
}  // namespace tavrin::testing
