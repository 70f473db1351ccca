// When a kept-alive connection is used again and when it is not: an answer
// read to its end on a connection that then stays quiet is reused; one that
// is followed by anything, or whose connection the server ends, is not; a
// request written on a reused connection that the server then drops is
// never sent again, for the server may have acted on it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "tests/http/client/test_support.hpp"
#include "tests/support/fake_mcp_server.hpp"

namespace tavrin::http::testing {
namespace {

using namespace std::chrono_literals;

class httpClientReuse : public transportTest {};
TAVRIN_OVER_BOTH_TRANSPORTS(httpClientReuse);

// A whole answer of its own: read as the second answer if the connection
// were wrongly reused.
const std::string stray = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nstray";

// What the first connection does once the client has read its first answer.
enum class whileIdle { nothing, sendStray, close, pause };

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
        // A connection idles at most a second less than the server's hint.
        {"within Keep-Alive timeout=5", answer("first", "Keep-Alive: timeout=5, max=100\r\n"),
         whileIdle::nothing, 1},
        {"Keep-Alive timeout=1", answer("first", "Keep-Alive: timeout=1\r\n"), whileIdle::nothing,
         2},
        {"idle past Keep-Alive timeout=2", answer("first", "Keep-Alive: timeout=2\r\n"),
         whileIdle::pause, 2},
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
                // Direct, the client's side has them once this returns;
                // proxied, the proxy has, and awaitArrival waits until the
                // client's side has what the proxy passed on.
                conn.awaitDelivered();
                if (c.idle == whileIdle::pause) std::this_thread::sleep_for(1100ms);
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

const std::string unknownOutcome = " (the request was sent; its outcome is unknown)";

// The server ends the kept-alive connection on reading the second request,
// as one does that crashed or restarted while acting on it, or whose idle
// timer ran out just then: closed, or reset, before an answer or after part
// of one. The request may have run, so it is not sent again, and the failure
// says so: a POST with its body, and a request with none (a GET, a POST
// with an empty body), of which only the head was written.
TEST_P(httpClientReuse, neverResendsARequestOnceWritten) {
    const struct {
        const char* name;
        std::string written;  // of an answer, before the connection ends
        bool reset;
        std::string cause;
    } cases[] = {
        {"closed", "", false, "EOF"},
        // The relaying proxy passes a reset on as a close.
        {"reset", "", true,
         GetParam() == transport::proxied
             ? "EOF"
             : "failure when receiving data from the peer: recv failure: Connection reset by peer"},
        {"closed inside the head", "HTTP/1.1 200 OK\r\nContent-Le", false, "EOF"},
    };
    const struct {
        const char* method;
        const char* body;
        const char* op;  // as error texts name it
    } requests[] = {{"POST", R"({"id":1})", "Post"}, {"GET", "", "Get"}, {"POST", "", "Post"}};
    for (const auto& c : cases) {
        for (const auto& r : requests) {
            SCOPED_TRACE(std::string(c.name) + ", " + r.method + " with body \"" + r.body + "\"");
            fakeMCPServer server([&c](fakeMCPConnection& conn) {
                if (!conn.readRequest()) return;
                conn.write(answer("first"));
                if (!conn.readRequest()) return;
                conn.write(c.written);
                if (c.reset) conn.reset();
            });
            std::vector<recordingSink> sinks(2);
            const std::string second = url(server, "/two");
            clientRequest again = mcpRequest(second, r.body);
            again.method = r.method;
            const auto results =
                exchangeInTurn({mcpRequest(url(server, "/one")), std::move(again)}, sinks);
            ASSERT_TRUE(results[0]) << results[0].error().message();
            ASSERT_FALSE(results[1]);
            EXPECT_EQ(results[1].error().message(),
                      std::string(r.op) + " \"" + second + "\": " + c.cause +
                          " (the request was sent; its outcome is unknown)");
            EXPECT_EQ(server.requests().size(), 2u);
        }
    }
}

}  // namespace
}  // namespace tavrin::http::testing
