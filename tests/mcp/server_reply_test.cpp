// A reply to the server's own request that fails before it first suspends:
// out of descriptors, its POST cannot open a socket, and the call whose
// stream carried the request is answered all the same. The MCP client runs
// in this process against the scripted fake server; the event loop runs
// until every coroutine it holds, the detached reply among them, has ended.
// Not under ASan+UBSan: UBSan's check of an object's dynamic type opens a
// pipe to probe memory, and out of descriptors it reports every virtual
// call it checks as made on an invalid object (valgrind finds this path
// clean).
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "mcp/client.hpp"
#include "mcp/http_transport.hpp"
#include "tests/http/descriptor_shortage.hpp"
#include "tests/support/fake_mcp_server.hpp"

namespace tavrin::testing {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// The shortage, taken by the server's thread and given back by the test's.
struct shortageHolder {
    std::mutex m;
    std::optional<http::testing::descriptorShortage> shortage;
};

asio::awaitable<void> openAndCall(mcp::mcpClient* client, std::string* outcome) {
    auto opened = co_await client->openSession();
    if (!opened) {
        *outcome = "initialize: " + opened.error().message();
        co_return;
    }
    client->setSessionID(*opened);
    std::string method = "tools/call";
    auto answer =
        co_await client->doRequest(std::move(method), std::nullopt, mcp::answerNeed::required);
    *outcome = answer ? answer->Result : answer.error().message();
}

TEST(serverReplyTest, replyFailingBeforeItSuspendsEndsCleanly) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "UBSan's type check needs descriptors of its own";
#endif
    auto held = std::make_shared<shortageHolder>();
    fakeMCPServer mcp;
    mcp.setScript([held](const receivedRequest& req, fakeMCPConnection& conn) {
        if (req.jsonRPCMethod == "initialize") {
            conn.write(sseAnswer(
                R"({"id":1,"jsonrpc":"2.0","result":{"capabilities":{},"protocolVersion":"2025-11-25","serverInfo":{"name":"fake","version":"1"}}})",
                fakeSessionID));
            return;
        }
        if (req.jsonRPCMethod == "tools/call") {
            // Every descriptor is taken before the ping is read, so its reply
            // cannot open the connection it needs.
            {
                std::lock_guard lock(held->m);
                held->shortage.emplace();
            }
            const std::string body =
                "data: {\"jsonrpc\":\"2.0\",\"id\":\"p-1\",\"method\":\"ping\"}\n\n"
                "data: {\"id\":3,\"jsonrpc\":\"2.0\",\"result\":{}}\n\n";
            conn.write(httpAnswer(200, {"Content-Type: text/event-stream"}, body));
            return;
        }
        defaultScript(req, conn);
    });
    mcp::clientOptions options;
    options.protocol = *mcp::revision::named("2025-11-25");
    mcp::mcpClient client(
        options, std::make_unique<mcp::httpTransport>(
                     mcp::httpTransportOptions{mcp.url(), mcp::defaultMaxMessageBytes, nullptr},
                     options.protocol));
    std::string outcome;
    {
        asio::io_context loop;
        asio::co_spawn(loop, openAndCall(&client, &outcome), asio::detached);
        loop.run();
    }
    {
        std::lock_guard lock(held->m);
        held->shortage.reset();
    }
    EXPECT_EQ(outcome, "{}");
    EXPECT_EQ(mcp.requestCount(), 3u) << "the ping's reply could not be posted";
}

}  // namespace
}  // namespace tavrin::testing
