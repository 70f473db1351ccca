// The rate limit on re-opening a lost session, with the MCP client in this
// process against the scripted fake server and its interval chosen by the
// test, so that no case depends on how fast the machine runs: a failed
// handshake fails the exchange that waited for it; a refusal within the
// interval after that handshake began is failed with the same error and no
// new handshake; once the interval has passed, the next refusal tries a new
// one.
#include "mcp/session_reopen.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <memory>
#include <string>
#include <thread>

#include "mcp/client.hpp"
#include "mcp/http_transport.hpp"
#include "tests/support/fake_mcp_server.hpp"

namespace tavrin::testing {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr std::string_view secondSession = "sess-second-0123456789-fake";

// A server that opens fakeSessionID on the first "initialize", refuses that
// session on every call as a restarted server does, and answers every later
// "initialize" with 503 until healthy is set, then with secondSession.
fakeMCPServer::script restartedServer(std::shared_ptr<std::atomic<bool>> healthy,
                                      std::shared_ptr<std::atomic<int>> handshakes) {
    return [healthy, handshakes](const receivedRequest& req, fakeMCPConnection& conn) {
        if (req.jsonRPCMethod == "initialize" && handshakes->fetch_add(1) > 0) {
            if (!*healthy) {
                conn.write(httpAnswer(503, {}, ""));
                return;
            }
            conn.write(sseAnswer(R"({"id":)" + req.jsonRPCID +
                                     R"(,"jsonrpc":"2.0","result":{"capabilities":{},)"
                                     R"("protocolVersion":"2024-11-05",)"
                                     R"("serverInfo":{"name":"fake","version":"2"}}})",
                                 secondSession));
        } else if (req.jsonRPCMethod == "tools/call" &&
                   req.header("Mcp-Session-Id") == fakeSessionID) {
            conn.write(httpAnswer(
                404, {"Content-Type: application/json"},
                R"({"jsonrpc":"2.0","error":{"code":-32001,"message":"Session not found"},"id":null})"));
        } else {
            defaultScript(req, conn);
        }
    };
}

asio::awaitable<std::string> openFirst(mcp::mcpClient* client) {
    auto opened = co_await client->openSession();
    if (!opened) co_return opened.error().message();
    client->setSessionID(*opened);
    co_return *opened;
}

// "ok" for an answer with a result, otherwise the error's text.
asio::awaitable<std::string> callTool(mcp::mcpClient* client) {
    std::string method = "tools/call";
    auto answer =
        co_await client->doRequest(std::move(method), std::nullopt, mcp::answerNeed::required);
    co_return answer ? std::string("ok") : answer.error().message();
}

// One event loop on a thread of its own, as the gateway runs each.
class loopThread {
  public:
    loopThread() : thread_([this] { loop_.run(); }) {}
    ~loopThread() {
        work_.reset();
        loop_.stop();
        thread_.join();
    }
    std::string run(asio::awaitable<std::string> task) {
        return asio::co_spawn(loop_, std::move(task), asio::use_future).get();
    }

  private:
    asio::io_context loop_;
    asio::executor_work_guard<asio::io_context::executor_type> work_{loop_.get_executor()};
    std::thread thread_;
};

TEST(sessionReopenTest, oneHandshakePerInterval) {
    const std::string failed = "reopen session: initialize: unexpected HTTP status 503";
    struct intervalCase {
        const char* name;
        std::chrono::steady_clock::duration interval;
        int handshakesAfterFailures;  // re-opening ones, after two refused calls
        std::string afterRecovery;    // the next call once the server is healthy
        int handshakesAfterRecovery;
    };
    for (const auto& c : {
             // The second refusal and the one after recovery are within the
             // interval of the first handshake: its failure stands.
             intervalCase{"an hour", 1h, 1, failed, 1},
             // Every refusal comes after the interval: each tries anew.
             intervalCase{"none", 0s, 2, "ok", 3},
         }) {
        SCOPED_TRACE(c.name);
        auto healthy = std::make_shared<std::atomic<bool>>(false);
        auto handshakes = std::make_shared<std::atomic<int>>(0);
        fakeMCPServer mcp;
        mcp.setScript(restartedServer(healthy, handshakes));
        mcp::clientOptions options;
        options.reopen = mcp::reopenPolicy::onLostSession;
        options.reopenInterval = c.interval;
        mcp::mcpClient client(
            options, std::make_unique<mcp::httpTransport>(
                         mcp::httpTransportOptions{mcp.url(), mcp::defaultMaxMessageBytes, nullptr},
                         options.protocol));
        loopThread loop;
        ASSERT_EQ(loop.run(openFirst(&client)), fakeSessionID);

        EXPECT_EQ(loop.run(callTool(&client)), failed);
        EXPECT_EQ(loop.run(callTool(&client)), failed);
        EXPECT_EQ(*handshakes - 1, c.handshakesAfterFailures);
        EXPECT_EQ(client.sessionID(), fakeSessionID);

        *healthy = true;
        EXPECT_EQ(loop.run(callTool(&client)), c.afterRecovery);
        EXPECT_EQ(*handshakes - 1, c.handshakesAfterRecovery);
    }
}

}  // namespace
}  // namespace tavrin::testing
