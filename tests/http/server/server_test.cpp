// The server's answers on the wire, byte for byte (Date normalised).
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/http/server/test_support.hpp"

namespace tavrin::http::testing {
namespace {

// Compared byte for byte with answers that went through withoutDate, which puts X in place of the
// date. Header order therefore counts: here Content-Type comes after Content-Length, while in
// notFoundAnswer it comes before Date.
const std::string healthzAnswer =
    "HTTP/1.1 200 OK\r\nDate: X\r\nContent-Length: 2\r\nContent-Type: text/plain; "
    "charset=utf-8\r\n\r\nok";
// The length of 19 counts the newline that ends the body.
const std::string notFoundAnswer =
    "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "X-Content-Type-Options: nosniff\r\nDate: X\r\nContent-Length: 19\r\n\r\n404 page not found\n";
// This answer has neither Date nor Content-Length; its body ends where the connection does. Tests
// therefore fetch it with readToClose and compare it without withoutDate.
const std::string badRequestAnswer =
    "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: "
    "close\r\n\r\n400 Bad Request";

// GoogleTest builds a new fixture for each test, so every test gets a server of its own and no
// connection state passes from one to the next.
class serverTest : public ::testing::Test {
  protected:
    // Sends bytes over a new connection and returns the first answer with its date normalised. The
    // connection goes away on return, so tests about keeping or closing one use a rawClient of
    // their own.
    std::string exchange(const std::string& bytes) {
        rawClient client(srv.port());
        client.send(bytes);
        return withoutDate(client.readAnswer());
    }

    testServer srv;
};

TEST_F(serverTest, healthzAnswersEveryMethod) {
    // BREW is no registered method, which shows that the route does not check against a list. HEAD
    // is left out because its answer has no body; headAnswersTheHeadWithoutTheBody covers it.
    for (const std::string method : {"GET", "POST", "PUT", "DELETE", "PATCH", "OPTIONS", "BREW"}) {
        SCOPED_TRACE(method);
        EXPECT_EQ(exchange(method + " /healthz HTTP/1.1\r\nHost: x\r\n\r\n"), healthzAnswer);
    }
}

TEST_F(serverTest, dateIsAnIMFFixdate) {
    rawClient client(srv.port());
    client.send("GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n");
    // Kept as received, since withoutDate would remove the very value under test.
    const std::string answer = client.readAnswer();
    const std::size_t at = answer.find("\r\nDate: ");
    ASSERT_NE(at, std::string::npos);
    // The match "\r\nDate: " is 8 bytes long, so the value starts at at + 8. The search for its
    // end starts at at + 2 to step over the CRLF that opens the match.
    const std::string date = answer.substr(at + 8, answer.find("\r\n", at + 2) - at - 8);
    tm parsed{};
    // strptime returns null on a mismatch and otherwise points at the first character it did not
    // use, so the check for '\0' rules out trailing text.
    const char* end = strptime(date.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &parsed);
    ASSERT_NE(end, nullptr) << date;
    EXPECT_EQ(*end, '\0') << date;
    // strptime also accepts a day or hour of one digit. The fixed length catches that: "Sun, 06
    // Nov 1994 08:49:37 GMT" has 29 characters.
    EXPECT_EQ(date.size(), 29u);
}

TEST_F(serverTest, unknownPathsAnswer404) {
    // These paths are already clean, so they get a 404 and no redirect. Matching is exact: a
    // trailing slash, another case or one more letter makes a different path.
    for (const std::string target : {"/", "/healthz/", "/HEALTHZ", "/healthzz", "/query"}) {
        SCOPED_TRACE(target);
        EXPECT_EQ(exchange("GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n"), notFoundAnswer);
    }
}

TEST_F(serverTest, uncleanPathsRedirectToTheCleanPath) {
    struct testCase {
        std::string target;
        std::string location;
    };
    // The query and the percent escapes come back as sent, and an absolute target loses its scheme
    // and host. A trailing slash survives only if the target's path ended in one: "/healthz//"
    // gives "/healthz/", but "/healthz/." gives "/healthz". Cleaning comes before the route
    // lookup, so "/.." redirects to "/" although that path answers 404.
    const std::vector<testCase> cases = {
        {"//healthz", "/healthz"},
        {"/./healthz", "/healthz"},
        {"/a/../healthz?x=1", "/healthz?x=1"},
        {"/healthz/.", "/healthz"},
        {"/healthz//", "/healthz/"},
        {"/..", "/"},
        {"/a%20b/../c%20d/./", "/c%20d/"},
        {"http://example.com//healthz?q", "/healthz?q"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        // Status 307 obliges the client to repeat the request with the same method, which is why
        // the request here is a POST.
        EXPECT_EQ(exchange("POST " + c.target + " HTTP/1.1\r\nHost: x\r\n\r\n"),
                  "HTTP/1.1 307 Temporary Redirect\r\nLocation: " + c.location +
                      "\r\nDate: X\r\nContent-Length: 0\r\n\r\n");
    }
}

TEST_F(serverTest, requestReachesTheHandlerDecoded) {
    struct testCase {
        std::string target;
        std::string firstLine;
    };
    // The path arrives decoded, so %65 becomes "e" and still finds the route, while the query
    // stays raw, as in b=%20. A bare "?" looks the same as no query at all.
    const std::vector<testCase> cases = {
        {"/inspect", "GET /inspect ? v11"},
        {"/inspect?a=1&b=%20", "GET /inspect ?a=1&b=%20 v11"},
        {"/insp%65ct?", "GET /inspect ? v11"},
        {"http://example.com:8080/inspect?x", "GET /inspect ?x v11"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        // The second header has extra blanks around its value and a lower-case name: the blanks
        // must be trimmed and the name kept as written.
        const std::string answer =
            exchange("GET " + c.target + " HTTP/1.1\r\nHost: x\r\nX-One: 1\r\nx-two:  2 \r\n\r\n");
        const std::string body = answer.substr(answer.find("\r\n\r\n") + 4);
        EXPECT_EQ(body, c.firstLine + "\nHost: x\nX-One: 1\nx-two: 2\nbody 0\n");
    }
}

TEST_F(serverTest, malformedRequestsAnswer400AndClose) {
    // All but the last are refused for their head: the request line, the target, a header name or
    // the Content-Length. The last has a valid head, and fails only at the chunk size "zz", once
    // the body is being read.
    const std::vector<std::string> requests = {
        "GARBAGE\r\n\r\n",
        "GET /healthz HTTP/1.1 extra\r\nHost: x\r\n\r\n",
        "GET /healthz HTTP/2.0\r\nHost: x\r\n\r\n",
        "GET /%zz HTTP/1.1\r\nHost: x\r\n\r\n",
        "GET /%4 HTTP/1.1\r\nHost: x\r\n\r\n",
        "OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n",
        "GET healthz HTTP/1.1\r\nHost: x\r\n\r\n",
        "GET /healthz HTTP/1.1\r\nBad Header: x\r\n\r\n",
        "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: abc\r\n\r\n",
        "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
    };
    for (const auto& r : requests) {
        SCOPED_TRACE(r);
        rawClient client(srv.port());
        client.send(r);
        EXPECT_EQ(client.readToClose(), badRequestAnswer);
    }
}

TEST_F(serverTest, headerBlockLimitIs64KiB) {
    // The other header bytes add 43 to the value: 60 KiB gives a block of 61483 bytes, under the
    // limit of 65536, and 70 KiB gives 71723, over it. The test brackets the limit and does not
    // pin its exact byte.
    const auto request = [](std::size_t valueSize) {
        return "GET /healthz HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(valueSize, 'a') +
               "\r\n\r\n";
    };
    EXPECT_EQ(exchange(request(60 * 1024)), healthzAnswer);

    rawClient client(srv.port());
    client.send(request(70 * 1024));
    EXPECT_EQ(client.readToClose(),
              "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; "
              "charset=utf-8\r\nConnection: close\r\n\r\n431 Request Header Fields Too Large");
}

TEST_F(serverTest, keepAliveFollowsTheVersionRules) {
    // Requests sent in turn on one connection, each with the Connection
    // header its answer carries ("" for none); the server closes after the
    // last.
    struct step {
        std::string request;
        std::string connection;
    };
    const std::string http11 = "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n";
    const std::string http11Close = "GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    // HTTP/1.0 does not require a Host header, so its absence must not bring a 400.
    const std::string http10 = "GET /healthz HTTP/1.0\r\n\r\n";
    const std::string http10KeepAlive = "GET /healthz HTTP/1.0\r\nConnection: keep-alive\r\n\r\n";
    const struct {
        const char* name;
        std::vector<step> steps;
    } cases[] = {
        {"HTTP/1.1 until the client asks to close",
         {{http11, ""}, {http11, ""}, {http11, ""}, {http11Close, "close"}}},
        {"HTTP/1.0 while the client asks to keep it",
         {{http10KeepAlive, "keep-alive"}, {http10KeepAlive, "keep-alive"}, {http10, "close"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        rawClient client(srv.port());
        for (const step& s : c.steps) {
            client.send(s.request);
            // The header brings its own CRLF. With "" the expected text below is the same as
            // healthzAnswer; otherwise the header stands last, just before the blank line.
            const std::string header =
                s.connection.empty() ? "" : "Connection: " + s.connection + "\r\n";
            EXPECT_EQ(withoutDate(client.readAnswer()),
                      "HTTP/1.1 200 OK\r\nDate: X\r\nContent-Length: 2\r\nContent-Type: "
                      "text/plain; charset=utf-8\r\n" +
                          header + "\r\nok");
        }
        // Checked after the last step only; an earlier close would already have failed the next
        // step's answer.
        EXPECT_TRUE(client.closedByServer());
    }
}

TEST_F(serverTest, handlerAskingToCloseClosesTheConnection) {
    rawClient client(srv.port());
    // The request is plain HTTP/1.1 without a Connection header, so the close can only come from
    // the handler.
    client.send("GET /close HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(withoutDate(client.readAnswer()),
              "HTTP/1.1 200 OK\r\nDate: X\r\nContent-Length: 3\r\nContent-Type: text/plain; "
              "charset=utf-8\r\nConnection: close\r\n\r\nbye");
    EXPECT_TRUE(client.closedByServer());
}

TEST_F(serverTest, pipelinedRequestsAreAnsweredInOrder) {
    rawClient client(srv.port());
    // All three requests go out in one send. Nothing separates "first" from the GET after it, so
    // the server must take exactly the 5 bytes of Content-Length and keep the rest for the next
    // request.
    client.send(
        "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n"
        "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nfirst"
        "GET /nowhere HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(withoutDate(client.readAnswer()), healthzAnswer);
    EXPECT_EQ(withoutDate(client.readAnswer()),
              "HTTP/1.1 200 OK\r\nDate: X\r\nContent-Length: 5\r\nContent-Type: text/plain; "
              "charset=utf-8\r\n\r\nfirst");
    EXPECT_EQ(withoutDate(client.readAnswer()), notFoundAnswer);
}

// Each answer on a kept connection carries its own headers only, whatever
// the one before it set.
TEST_F(serverTest, answersInARowCarryOnlyTheirOwnHeaders) {
    rawClient client(srv.port());
    // The order puts unlike answers next to each other: a 404 with nosniff, a redirect with
    // Location, then a plain 200. The two redirects go to different places, so a Location left
    // from the first would show in the second.
    client.send(
        "GET /nowhere HTTP/1.1\r\nHost: x\r\n\r\n"
        "GET //healthz HTTP/1.1\r\nHost: x\r\n\r\n"
        "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n"
        "GET /a/../b HTTP/1.1\r\nHost: x\r\n\r\n"
        "GET /nowhere HTTP/1.1\r\nHost: x\r\n\r\n");
    const std::string redirect = "HTTP/1.1 307 Temporary Redirect\r\nLocation: ";
    const std::string redirectEnd = "\r\nDate: X\r\nContent-Length: 0\r\n\r\n";
    EXPECT_EQ(withoutDate(client.readAnswer()), notFoundAnswer);
    EXPECT_EQ(withoutDate(client.readAnswer()), redirect + "/healthz" + redirectEnd);
    EXPECT_EQ(withoutDate(client.readAnswer()), healthzAnswer);
    EXPECT_EQ(withoutDate(client.readAnswer()), redirect + "/b" + redirectEnd);
    EXPECT_EQ(withoutDate(client.readAnswer()), notFoundAnswer);
}

struct arrivingCase {
    const char* name;
    std::string whileHandled;  // sent while the gated request waits
    std::string afterAnswer;   // sent once its answer is read
    bool thenEnd = false;      // the client ends sending after whileHandled
};

// Bytes that come while a handler waits find the connection with no read
// pending, and so may the end of the stream; they are served once it
// answers, and the end closes the connection.
TEST(serverArrival, requestsArrivingWhileTheLastIsHandledAreServedAfterIt) {
    const std::string gated =
        "HTTP/1.1 200 OK\r\nDate: X\r\nContent-Length: 6\r\nContent-Type: text/plain; "
        "charset=utf-8\r\n\r\npassed";
    const std::string next = "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n";
    // The first 9 bytes of next are "GET /heal", so firstPart breaks off inside the target and the
    // server must hold that piece until the rest comes.
    const std::vector<arrivingCase> cases{
        {"whole", next, ""},
        {"firstPart", next.substr(0, 9), next.substr(9)},
        {"twoWhole", next + next, ""},
        {"wholeThenEnd", next, "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case has its own server, and so a gate that no earlier case has opened.
        testServer srv;
        rawClient client(srv.port());
        client.send("GET /gate HTTP/1.1\r\nHost: x\r\n\r\n");
        // The order matters: only once the handler has been entered do the next bytes surely
        // arrive while it waits. Sent sooner, they could be read together with the gated request,
        // which is another path through the server.
        srv.requestGate().waitEntered();
        client.send(c.whileHandled);
        if (c.thenEnd) client.endSending();
        srv.requestGate().open();
        EXPECT_EQ(withoutDate(client.readAnswer()), gated);
        if (!c.afterAnswer.empty()) client.send(c.afterAnswer);
        EXPECT_EQ(withoutDate(client.readAnswer()), healthzAnswer);
        // Only twoWhole sends more than one request's bytes here, so only it has a second healthz
        // answer to read.
        if (c.whileHandled.size() > next.size()) {
            EXPECT_EQ(withoutDate(client.readAnswer()), healthzAnswer);
        }
        // Ending the sending side leaves the client able to read. The server must answer the
        // request it already holds before the end of the stream closes the connection.
        if (c.thenEnd) {
            EXPECT_TRUE(client.closedByServer());
        }
    }
}

// Many idle connections woken together, round after round: each gets the
// answer to its own request.
TEST_F(serverTest, connectionsWokenTogetherKeepTheirOwnBytes) {
    constexpr std::size_t connections = 64;
    constexpr std::size_t rounds = 5;
    std::vector<std::unique_ptr<rawClient>> clients;
    for (std::size_t i = 0; i < connections; ++i)
        clients.push_back(std::make_unique<rawClient>(srv.port()));
    // Each body names its connection and round, and its length differs too: connection 0 adds no
    // dots and connection 63 adds 441. Bytes taken from another connection, or left from an
    // earlier round, would change the text or the length.
    const auto bodyOf = [](std::size_t i, std::size_t round) {
        return "connection " + std::to_string(i) + " round " + std::to_string(round) +
               std::string(i * 7, '.');
    };
    for (std::size_t round = 0; round < rounds; ++round) {
        // All requests of a round are sent before any answer is read, so that many connections are
        // ready at the same time. One loop for both would wake them singly.
        for (std::size_t i = 0; i < connections; ++i) {
            const std::string body = bodyOf(i, round);
            clients[i]->send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                             std::to_string(body.size()) + "\r\n\r\n" + body);
        }
        for (std::size_t i = 0; i < connections; ++i) {
            SCOPED_TRACE(i);
            const std::string body = bodyOf(i, round);
            EXPECT_EQ(
                withoutDate(clients[i]->readAnswer()),
                "HTTP/1.1 200 OK\r\nDate: X\r\nContent-Length: " + std::to_string(body.size()) +
                    "\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" + body);
        }
    }
}

TEST_F(serverTest, expectContinueGetsAnInterimAnswerBeforeTheBody) {
    rawClient client(srv.port());
    // The capital C in 100-Continue is deliberate input: the value is matched without regard to
    // case.
    client.send(
        "POST /echo HTTP/1.1\r\nHost: x\r\nExpect: 100-Continue\r\nContent-Length: 5\r\n\r\n");
    // The body is held back until the interim answer has been read, so a server that waited for
    // the body first would get stuck here. An interim answer has no Date, hence the comparison
    // without withoutDate.
    EXPECT_EQ(client.readAnswer(), "HTTP/1.1 100 Continue\r\n\r\n");
    client.send("hello");
    EXPECT_EQ(withoutDate(client.readAnswer()),
              "HTTP/1.1 200 OK\r\nDate: X\r\nContent-Length: 5\r\nContent-Type: text/plain; "
              "charset=utf-8\r\n\r\nhello");

    // A body sent along with the head needs no interim answer.
    client.send(
        "POST /echo HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\nhi");
    // An interim answer sent by mistake would be read here in place of the final one and fail the
    // comparison.
    EXPECT_EQ(withoutDate(client.readAnswer()),
              "HTTP/1.1 200 OK\r\nDate: X\r\nContent-Length: 2\r\nContent-Type: text/plain; "
              "charset=utf-8\r\n\r\nhi");

    // Nor does one whose first bytes came along with the head.
    client.send(
        "POST /echo HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\nhe");
    client.send("llo");
    EXPECT_EQ(withoutDate(client.readAnswer()),
              "HTTP/1.1 200 OK\r\nDate: X\r\nContent-Length: 5\r\nContent-Type: text/plain; "
              "charset=utf-8\r\n\r\nhello");
}

TEST_F(serverTest, headAnswersTheHeadWithoutTheBody) {
    rawClient client(srv.port());
    client.send(
        "HEAD /healthz HTTP/1.1\r\nHost: x\r\n\r\n"
        "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n");
    const std::string get = withoutDate(healthzAnswer);
    // The argument true tells the reader that no body follows, although Content-Length still says
    // 2 as it would for GET. Cutting two bytes takes the "ok" off the expected text.
    EXPECT_EQ(withoutDate(client.readAnswer(true)), get.substr(0, get.size() - 2));
    // The GET was sent along with the HEAD, so body bytes wrongly sent for the HEAD would turn up
    // at the start of this answer.
    EXPECT_EQ(withoutDate(client.readAnswer()), healthzAnswer);
}

TEST_F(serverTest, chunkedBodyIsDecoded) {
    // The chunks hold 5 and 6 bytes, which makes the Content-Length of 11. The chunk extension
    // ";ext=1" and the trailer must be consumed without reaching the body.
    EXPECT_EQ(exchange("POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                       "5\r\nhello\r\n6;ext=1\r\n world\r\n0\r\nTrailer: t\r\n\r\n"),
              "HTTP/1.1 200 OK\r\nDate: X\r\nContent-Length: 11\r\nContent-Type: text/plain; "
              "charset=utf-8\r\n\r\nhello world");
}

// Beast asserts in a debug build when a last chunk it has begun comes back
// with fewer than five bytes; the server waits for them.
TEST_F(serverTest, lastChunkArrivingByteByByteEndsTheBody) {
    rawClient client(srv.port());
    client.send("POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n");
    for (const std::string piece : {"0", "\r", "\n", "\r", "\n"}) {
        // The pause lets each byte arrive in a read of its own; without it, the pieces could reach
        // the server together and the case would not be tested.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        client.send(piece);
    }
    EXPECT_EQ(withoutDate(client.readAnswer()),
              "HTTP/1.1 200 OK\r\nDate: X\r\nContent-Length: 0\r\n\r\n");
}

// A route's head check answers before the body is read: the connection is
// closed when a body was to follow, and kept when none was.
TEST_F(serverTest, headCheckAnswersBeforeTheBody) {
    // Stops after Content-Length, so that each use can add either a Connection header or just the
    // blank line.
    const std::string refused =
        "HTTP/1.1 403 Forbidden\r\nContent-Type: text/plain; charset=utf-8\r\n"
        "X-Content-Type-Options: nosniff\r\nDate: X\r\nContent-Length: 8\r\n";
    {
        rawClient client(srv.port());
        // The five announced body bytes are left unsent. An answer therefore proves that the check
        // ran without waiting for them.
        client.send(
            "POST /checked HTTP/1.1\r\nHost: x\r\nX-Refuse: 1\r\nContent-Length: 5\r\n\r\n");
        EXPECT_EQ(withoutDate(client.readAnswer()), refused + "Connection: close\r\n\r\nrefused\n");
        EXPECT_TRUE(client.closedByServer());
    }
    {
        rawClient client(srv.port());
        // A refused request without a body leaves nothing unread on the connection, so the POST
        // sent along with it is still served, and passes the check since it has no X-Refuse.
        client.send(
            "GET /checked HTTP/1.1\r\nHost: x\r\nX-Refuse: 1\r\n\r\n"
            "POST /checked HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nhi");
        EXPECT_EQ(withoutDate(client.readAnswer()), refused + "\r\nrefused\n");
        EXPECT_EQ(withoutDate(client.readAnswer()),
                  "HTTP/1.1 200 OK\r\nDate: X\r\nContent-Length: 2\r\nContent-Type: text/plain; "
                  "charset=utf-8\r\n\r\nhi");
    }
    {
        // A check that throws drops only its connection, with the diagnostic.
        logCapture log;
        rawClient client(srv.port());
        client.send("GET /checked HTTP/1.1\r\nHost: x\r\nX-Throw: 1\r\n\r\n");
        EXPECT_EQ(client.readToClose(), "");
        const std::string logged = log.finish();
        // The client's port differs from run to run, so the log line is matched in two parts: the
        // text up to the port, and the exception's message at the end.
        EXPECT_NE(logged.find(" http: panic serving 127.0.0.1:"), std::string::npos) << logged;
        EXPECT_TRUE(logged.ends_with(": head check\n")) << logged;
    }
    EXPECT_EQ(exchange("GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n"), healthzAnswer);
}

TEST_F(serverTest, trailerFieldsAreNotHeaders) {
    // The trailer repeats Host with another value and adds an Authorization field. Neither may
    // show among the headers the handler lists, so a trailer cannot replace a header or add a
    // credential.
    const std::string answer = exchange(
        "POST /inspect HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
        "5\r\nhello\r\n0\r\nAuthorization: Bearer t\r\nHost: y\r\n\r\n");
    EXPECT_EQ(answer.substr(answer.find("\r\n\r\n") + 4),
              "POST /inspect ? v11\nHost: x\nTransfer-Encoding: chunked\nbody 5\n");
}

TEST_F(serverTest, bodiesUpToOneMebibyteAreAccepted) {
    const std::size_t limit = 1024 * 1024;
    const std::string head = "POST /inspect HTTP/1.1\r\nHost: x\r\n";
    const std::string whole = exchange(head + "Content-Length: " + std::to_string(limit) +
                                       "\r\n\r\n" + std::string(limit, 'b'));
    EXPECT_NE(whole.find("\nbody 1048576\n"), std::string::npos) << whole;
    // Chunk sizes are hexadecimal: 80000 is 524288 bytes, and two such chunks make exactly the
    // limit of 1048576, which is still accepted.
    const std::string chunked = exchange(head + "Transfer-Encoding: chunked\r\n\r\n80000\r\n" +
                                         std::string(limit / 2, 'c') + "\r\n80000\r\n" +
                                         std::string(limit / 2, 'c') + "\r\n0\r\n\r\n");
    EXPECT_NE(chunked.find("\nbody 1048576\n"), std::string::npos) << chunked;

    const std::string tooLarge =
        "HTTP/1.1 413 Request Entity Too Large\r\nContent-Type: text/plain; "
        "charset=utf-8\r\nConnection: close\r\n\r\n413 Request Entity Too Large";
    // The first request is one byte over by its Content-Length and sends no body, so the head
    // alone must refuse it. The second fills the limit with one chunk of hexadecimal 100000, which
    // is 1048576 bytes, and then only announces one byte more, so the size line must be enough.
    for (const std::string& over : {head + "Content-Length: 1048577\r\n\r\n",
                                    head + "Transfer-Encoding: chunked\r\n\r\n100000\r\n" +
                                        std::string(limit, 'c') + "\r\n1\r\n"}) {
        rawClient client(srv.port());
        client.send(over);
        EXPECT_EQ(client.readToClose(), tooLarge);
    }
}

TEST_F(serverTest, bodiesAreLabelledBySniffing) {
    struct testCase {
        std::string body;
        std::string type;
    };
    // Leading white space and letter case do not hide HTML, but the tag name has to end:
    // "<htmlish>" stays plain text. Valid UTF-8 counts as text; a zero byte, or bytes that cannot
    // occur in UTF-8, make it binary. The explicit length 3 keeps the zero byte in the string,
    // which would otherwise end at "a".
    const std::vector<testCase> cases = {
        {"plain words", "text/plain; charset=utf-8"},
        {"caf\xc3\xa9 \xe2\x82\xac", "text/plain; charset=utf-8"},
        {" \n<!doctype html><p>", "text/html; charset=utf-8"},
        {"<HTML>", "text/html; charset=utf-8"},
        {"<htmlish>", "text/plain; charset=utf-8"},
        {std::string("a\0b", 3), "application/octet-stream"},
        {"\xff\xfe", "application/octet-stream"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        EXPECT_EQ(exchange("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                           std::to_string(c.body.size()) + "\r\n\r\n" + c.body),
                  "HTTP/1.1 200 OK\r\nDate: X\r\nContent-Length: " + std::to_string(c.body.size()) +
                      "\r\nContent-Type: " + c.type + "\r\n\r\n" + c.body);
    }
    // With no body there is nothing to sniff, so the answer has no Content-Type at all.
    EXPECT_EQ(exchange("POST /echo HTTP/1.1\r\nHost: x\r\n\r\n"),
              "HTTP/1.1 200 OK\r\nDate: X\r\nContent-Length: 0\r\n\r\n");
}

TEST_F(serverTest, statusLinesAndBodylessStatuses) {
    // The query picks the status. 599 has no standard reason phrase, so the server makes one from
    // the number.
    EXPECT_EQ(exchange("GET /status?599 HTTP/1.1\r\nHost: x\r\n\r\n"),
              "HTTP/1.1 599 status code 599\r\nDate: X\r\nContent-Length: 4\r\nContent-Type: "
              "text/plain; charset=utf-8\r\n\r\nbody");
    // A 204 has no body by definition, so both Content-Length and Content-Type must be absent,
    // unlike the empty 200 answer, which still says Content-Length: 0.
    EXPECT_EQ(exchange("GET /status?204 HTTP/1.1\r\nHost: x\r\n\r\n"),
              "HTTP/1.1 204 No Content\r\nDate: X\r\n\r\n");
    EXPECT_EQ(exchange("GET /status?503 HTTP/1.1\r\nHost: x\r\n\r\n"),
              "HTTP/1.1 503 Service Unavailable\r\nDate: X\r\nContent-Length: 4\r\nContent-Type: "
              "text/plain; charset=utf-8\r\n\r\nbody");
}

TEST_F(serverTest, throwingHandlerDropsOnlyItsConnection) {
    for (const std::string path : {"/throw", "/throw-now"}) {
        SCOPED_TRACE(path);
        // A new capture for each path, so the second check cannot pass on the line logged for the
        // first.
        logCapture log;
        {
            rawClient client(srv.port());
            client.send("GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n");
            // The connection closes without an answer; the exception's text goes to the log only.
            EXPECT_TRUE(client.closedByServer());
        }
        const std::string logged = log.finish();
        EXPECT_NE(logged.find(" http: panic serving 127.0.0.1:"), std::string::npos) << logged;
        EXPECT_TRUE(logged.ends_with(": boom\n")) << logged;
        EXPECT_EQ(exchange("GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n"), healthzAnswer);
    }
}

using serverConcurrency = serverTest;

// Needs the fixture's server to run two loops. Each answer's body identifies the thread that
// served it, and the set keeps the distinct ones.
TEST_F(serverConcurrency, connectionsAreSpreadOverTheLoops) {
    std::set<std::string> threads;
    // All 32 connections are opened before the first request and stay open to the end, so the
    // spread is measured over connections that exist side by side.
    std::vector<std::unique_ptr<rawClient>> clients;
    for (int i = 0; i < 32; ++i)
        clients.push_back(std::make_unique<rawClient>(srv.port()));
    for (auto& client : clients) {
        client->send("GET /thread HTTP/1.1\r\nHost: x\r\n\r\n");
        const std::string answer = client->readAnswer();
        threads.insert(answer.substr(answer.find("\r\n\r\n") + 4));
    }
    // Exactly two: one would mean that a loop got no connection, and more would mean that handlers
    // ran outside the two loops' threads.
    EXPECT_EQ(threads.size(), 2u);
}

}  // namespace
}  // namespace tavrin::http::testing
