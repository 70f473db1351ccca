// When a kept-alive connection is used again and when it is not: an answer
// read to its end on a connection that then stays quiet is reused; one that
// is followed by anything, or whose connection the server ends, is not; a
// reused connection that the server drops before answering is retried once
// on a new one, and only then.
#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "tests/http/client/test_support.hpp"
#include "tests/support/fake_mcp_server.hpp"

namespace tavrin::http::testing {
namespace {

class httpClientReuse : public transportTest {};
TAVRIN_OVER_BOTH_TRANSPORTS(httpClientReuse);

// A whole answer of its own: read as the second answer if the connection
// were wrongly reused.
const std::string stray = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nstray";

// What the first connection does once the client has read its first answer.
enum class whileIdle { nothing, sendStray, close };

struct reuseCase {
    const char* name;
    std::string firstAnswer;
    whileIdle idle;
    int connections;  // the server accepts over both exchanges
};

TEST_P(httpClientReuse, reusesOnlyAConnectionThatStayedQuiet) {
    const reuseCase cases[] = {
        {"kept alive", answer("first"), whileIdle::nothing, 1},
        {"bytes after the answer", answer("first") + stray, whileIdle::nothing, 2},
        {"bytes while idle", answer("first"), whileIdle::sendStray, 2},
        {"closed while idle", answer("first"), whileIdle::close, 2},
        {"Connection: close", answer("first", "Connection: close\r\n"), whileIdle::nothing, 2},
        {"HTTP/1.0", answer("first", {}, "HTTP/1.0 200 OK"), whileIdle::nothing, 2},
        {"body ended by close", "HTTP/1.1 200 OK\r\n\r\nfirst", whileIdle::close, 2},
    };
    for (const reuseCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::promise<void> firstRead;
        std::promise<void> idleDone;
        std::atomic<int> accepted{0};
        fakeMCPServer server([&](fakeMCPConnection& conn) {
            if (accepted++ == 0) {
                if (!conn.readRequest()) return;
                conn.write(c.firstAnswer);
                // The body that only a close ends needs the close first.
                if (c.idle == whileIdle::close && c.firstAnswer.find("Length") == std::string::npos)
                    conn.shutdown();
                firstRead.get_future().wait();
                if (c.idle == whileIdle::sendStray) conn.write(stray);
                if (c.idle == whileIdle::close) conn.shutdown();
                idleDone.set_value();
            }
            while (conn.readRequest())
                conn.write(answer("second"));
        });
        boost::asio::io_context ioc;
        std::vector<recordingSink> sinks(2);
        std::vector<outcome> outs(2);
        const passedBack mark = arrivalMark();
        spawnExchange(ioc, mcpRequest(url(server, "/one")), sinks[0], outs[0]);
        ioc.run_for(std::chrono::seconds(20));
        firstRead.set_value();
        idleDone.get_future().wait();
        awaitArrival(mark,
                     c.firstAnswer.size() + (c.idle == whileIdle::sendStray ? stray.size() : 0),
                     c.idle == whileIdle::close ? 1 : 0);
        ioc.restart();
        spawnExchange(ioc, mcpRequest(url(server, "/two")), sinks[1], outs[1]);
        ioc.run_for(std::chrono::seconds(20));

        for (const outcome& out : outs) {
            ASSERT_TRUE(out);
            ASSERT_TRUE(*out) << (*out).error().message();
            EXPECT_FALSE((*out)->bodyError);
        }
        EXPECT_EQ(sinks[0].body, "first");
        EXPECT_EQ(sinks[1].body, "second");
        EXPECT_EQ(server.acceptedConnections(), c.connections);
        EXPECT_EQ(server.requests().size(), 2u);
    }
}

// The server ends the kept-alive connection on reading the second request,
// as one does whose idle timer ran out just then.
TEST_P(httpClientReuse, retriesOnceWhenAReusedConnectionDiesUnanswered) {
    std::atomic<int> accepted{0};
    fakeMCPServer server([&accepted](fakeMCPConnection& conn) {
        if (accepted++ == 0) {
            if (conn.readRequest()) conn.write(answer("first"));
            conn.readRequest();
            return;
        }
        while (conn.readRequest())
            conn.write(answer("second"));
    });
    std::vector<recordingSink> sinks(2);
    const auto results =
        exchangeInTurn({mcpRequest(url(server, "/one")), mcpRequest(url(server, "/two"))}, sinks);
    ASSERT_TRUE(results[1]) << results[1].error().message();
    EXPECT_EQ(sinks[1].body, "second");
    EXPECT_EQ(server.acceptedConnections(), 2);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[1].raw, requests[2].raw);
}

// Part of an answer came, so the request may have been acted on: no retry.
TEST_P(httpClientReuse, doesNotRetryOnceAnAnswerHasBegun) {
    std::atomic<int> accepted{0};
    fakeMCPServer server([&accepted](fakeMCPConnection& conn) {
        ++accepted;
        if (conn.readRequest()) conn.write(answer("first"));
        if (conn.readRequest()) conn.write("HTTP/1.1 200 OK\r\nContent-Le");
    });
    std::vector<recordingSink> sinks(2);
    const std::string second = url(server, "/two");
    const auto results =
        exchangeInTurn({mcpRequest(url(server, "/one")), mcpRequest(second)}, sinks);
    ASSERT_TRUE(results[0]) << results[0].error().message();
    ASSERT_FALSE(results[1]);
    EXPECT_EQ(results[1].error().message(), "Post \"" + second + "\": EOF");
    EXPECT_EQ(server.acceptedConnections(), 1);
    EXPECT_EQ(server.requests().size(), 2u);
}

}  // namespace
}  // namespace tavrin::http::testing
