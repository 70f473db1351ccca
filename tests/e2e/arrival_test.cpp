// Requests that arrive slowly, stop arriving or hold too much while they
// arrive, against the real gateway with a short request timeout and a small
// pending budget: a head must be whole within the timeout of its first
// byte, a body must bring bytes once per timeout, an answered connection is
// not held open by its peer for longer, and the requests still arriving
// hold no more than the budget together; a connection that sends nothing is
// closed one request timeout after its accept, and a kept-alive one after
// the idle timeout, which the request timeout does not shorten.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "tests/e2e/gateway_fixture.hpp"
#include "tests/e2e/raw_client.hpp"

namespace tavrin::testing {
namespace {

using namespace std::chrono_literals;
using clock = std::chrono::steady_clock;

constexpr std::string_view requestTimeout =
    "HTTP/1.1 408 Request Timeout\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: "
    "close\r\n\r\n408 Request Timeout";
constexpr std::string_view overloaded =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: "
    "close\r\n\r\n503 Service Unavailable";
constexpr std::string_view healthAnswer =
    "HTTP/1.1 200 OK\r\nDate: -\r\nContent-Length: 2\r\nContent-Type: text/plain; "
    "charset=utf-8\r\n\r\nok";

class arrivalTest : public gatewayTest {
  protected:
    // A request timeout of one second.
    void startTimed() { startGateway({{"TAVRIN_REQUEST_TIMEOUT", "1"}}); }
    // A pending budget of one MiB.
    void startBudgeted() { startGateway({{"TAVRIN_REQUEST_MEMORY", "1"}}); }
    std::string echoed(std::string_view tool) const {
        return R"({"agent_slug":"agent:tavrin","elapsed_ms":0,"mcp_url":")" + mcp.url() +
               R"(","result":{"arguments":{},"name":")" + std::string(tool) + "\"}}\n";
    }
    void expectServing() {
        EXPECT_EQ(bodyOf(rawExchange(gateway.port, "GET /healthz HTTP/1.0\r\n\r\n", 2s)), "ok");
    }
};

struct stalledCase {
    const char* name;
    std::string sent;
    std::string answeredBefore;  // what the gateway answers before the 408
};

TEST_F(arrivalTest, requestsThatStopArrivingAre408AndClosed) {
    const std::vector<stalledCase> cases{
        {"requestLineOnly", "GET /healthz HTTP/1.1\r\n", ""},
        {"headWithoutItsEnd", "POST /query HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n", ""},
        {"bodyShortOfItsLength", postHead(100) + R"({"tool":)", ""},
        {"bodyNotBegun", postHead(100), ""},
        {"chunkedWithoutItsLastChunk",
         "POST /query HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n", ""},
        {"secondRequestOfAConnection",
         "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\nGET /healthz HTTP/1.1\r\nHost: x\r\n",
         std::string(healthAnswer)},
    };
    startTimed();
    std::vector<client> conns;
    std::vector<clock::time_point> sentAt;
    for (const auto& c : cases) {
        conns.emplace_back(gateway.port);
        ASSERT_TRUE(conns.back().send(c.sent)) << c.name;
        sentAt.push_back(clock::now());
    }
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_TRUE(conns[i].readToClose(5s)) << "the connection stays open";
        const auto took = clock::now() - sentAt[i];
        EXPECT_EQ(withoutDate(conns[i].received),
                  cases[i].answeredBefore + std::string(requestTimeout));
        EXPECT_GE(took, 900ms);
    }
    EXPECT_EQ(toolCallBodies().size(), 0u);
    expectServing();
}

// Sends bytes one at a time, every gap, until the gateway answers or all
// are sent; true when it answered.
bool trickle(client& conn, std::string_view bytes, std::chrono::milliseconds gap) {
    for (const char c : bytes) {
        if (!conn.send(std::string_view(&c, 1))) return true;
        if (conn.readUntil("\r\n\r\n", gap) || !conn.received.empty()) return true;
    }
    return false;
}

TEST_F(arrivalTest, aHeadArrivingByteByByteMustStillBeWholeInTime) {
    startTimed();
    client conn(gateway.port);
    // Four seconds of head, a byte every 100 ms.
    const std::string head =
        "GET /healthz HTTP/1.1\r\nHost: x\r\nX-Slow: " + std::string(12, 's') + "\r\n\r\n";
    const auto start = clock::now();
    EXPECT_TRUE(trickle(conn, head, 100ms)) << "the head was taken whole";
    EXPECT_TRUE(conn.readToClose(2s));
    EXPECT_EQ(conn.received, requestTimeout);
    // Refused well before the whole head could have come.
    EXPECT_LT(clock::now() - start, head.size() * 100ms / 2);
}

TEST_F(arrivalTest, aBodyThatKeepsArrivingIsServedHoweverLongItTakes) {
    startTimed();
    const std::string call = R"({"tool":"slow_body"})";
    for (const bool chunked : {false, true}) {
        SCOPED_TRACE(chunked ? "chunked" : "with its length");
        client conn(gateway.port);
        ASSERT_TRUE(conn.send(chunked ? "POST /query HTTP/1.1\r\nHost: x\r\nConnection: "
                                        "close\r\nTransfer-Encoding: chunked\r\n\r\n"
                                      : postHead(call.size(), "Connection: close\r\n")));
        // Two and a half seconds of body, a piece every 250 ms.
        for (std::size_t at = 0; at < call.size(); at += 2) {
            std::this_thread::sleep_for(250ms);
            const std::string piece = call.substr(at, 2);
            ASSERT_TRUE(conn.send(chunked ? std::to_string(piece.size()) + "\r\n" + piece + "\r\n"
                                          : piece));
        }
        if (chunked) {
            ASSERT_TRUE(conn.send("0\r\n\r\n"));
        }
        EXPECT_TRUE(conn.readToClose(5s));
        EXPECT_EQ(bodyOf(normalised(conn.received)), echoed("slow_body"));
    }
}

TEST_F(arrivalTest, idleKeptAliveConnectionsAreNotHeldToTheRequestTimeout) {
    startTimed();
    client conn(gateway.port);
    ASSERT_TRUE(conn.send("GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(conn.readUntil("\r\n\r\nok", 2s));
    conn.received.clear();
    // Two request timeouts run out, one after the other, on stalled
    // connections opened after this one went idle: a timer on the idle
    // connection would have closed it before the first did.
    for (int i = 0; i < 2; ++i) {
        client stalled(gateway.port);
        ASSERT_TRUE(stalled.send("GET /healthz HTTP/1.1\r\n"));
        ASSERT_TRUE(stalled.readToClose(5s));
        EXPECT_EQ(stalled.received, requestTimeout);
    }
    EXPECT_FALSE(conn.readToClose(0ms)) << "an idle connection was closed";
    ASSERT_TRUE(conn.send("GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    EXPECT_TRUE(conn.readToClose(2s));
    EXPECT_EQ(withoutDate(conn.received),
              "HTTP/1.1 200 OK\r\nDate: -\r\nContent-Length: 2\r\nContent-Type: text/plain; "
              "charset=utf-8\r\nConnection: close\r\n\r\nok");
}

struct quietCase {
    const char* name;
    std::string sent;                       // before it goes quiet
    std::string answered;                   // what it is answered before the close
    std::chrono::milliseconds closedAfter;  // from the answer, or the connect
};

TEST_F(arrivalTest, quietConnectionsAreClosedWithoutAnAnswerOnTime) {
    // The two bounds apart, so that each case shows which one closed it;
    // the sweep that closes them comes once a second.
    constexpr std::chrono::milliseconds requestBound = 1s, idleBound = 3s, sweep = 1s,
                                        slack = 500ms;
    const std::vector<quietCase> cases{
        {"nothingSent", "", "", requestBound},
        {"onlyEmptyLines", "\r\n\r\n", "", requestBound},
        {"keptAliveAfterAnAnswer", "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n",
         std::string(healthAnswer), idleBound},
        {"keptAliveAfterAPipelinedPair",
         "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\nGET /healthz HTTP/1.1\r\nHost: x\r\n\r\n",
         std::string(healthAnswer) + std::string(healthAnswer), idleBound},
    };
    startGateway({{"TAVRIN_REQUEST_TIMEOUT", "1"}, {"TAVRIN_IDLE_TIMEOUT", "3"}});
    std::vector<client> conns;
    std::vector<clock::time_point> from;
    for (const auto& c : cases) {
        from.push_back(clock::now());
        conns.emplace_back(gateway.port);
        ASSERT_TRUE(conns.back().send(c.sent)) << c.name;
    }
    for (std::size_t i = 0; i < cases.size(); ++i) {
        if (cases[i].answered.empty()) continue;
        // Read in short steps until the whole answer is there, so that its
        // arrival marks the start of the idle time.
        const auto until = clock::now() + 2s;
        while (withoutDate(conns[i].received).size() < cases[i].answered.size() &&
               clock::now() < until)
            conns[i].readToClose(10ms);
        from[i] = clock::now();
    }
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        const bool closed = conns[i].readToClose(cases[i].closedAfter + sweep + 2s);
        const auto took = clock::now() - from[i];
        ASSERT_TRUE(closed) << "the connection stays open";
        EXPECT_EQ(withoutDate(conns[i].received), cases[i].answered);
        EXPECT_GE(took, cases[i].closedAfter);
        EXPECT_LT(took, cases[i].closedAfter + sweep + slack);
    }
    expectServing();
}

TEST_F(arrivalTest, eachRequestStartsTheIdleTimeoutAgain) {
    startGateway({{"TAVRIN_IDLE_TIMEOUT", "2"}});
    client conn(gateway.port);
    clock::time_point lastAnswer;
    // Three requests, each well within the bound of the one before but
    // together longer than it.
    for (int i = 0; i < 3; ++i) {
        if (i > 0) std::this_thread::sleep_for(1200ms);
        conn.received.clear();
        ASSERT_TRUE(conn.send("GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n"));
        ASSERT_TRUE(conn.readUntil("\r\n\r\nok", 2s)) << "request " << i;
        lastAnswer = clock::now();
    }
    conn.received.clear();
    ASSERT_TRUE(conn.readToClose(5s)) << "the connection stays open";
    const auto took = clock::now() - lastAnswer;
    EXPECT_EQ(conn.received, "");
    EXPECT_GE(took, 2s);
    EXPECT_LT(took, 3500ms);
}

TEST_F(arrivalTest, anAnsweredPeerThatKeepsSendingIsClosedInTime) {
    startTimed();
    client conn(gateway.port);
    // Refused from its head; the peer goes on sending the body and never
    // closes, while the gateway reads and drops what it sends, until it
    // closes its end for good and the peer's sending fails.
    ASSERT_TRUE(conn.send(postHead(100 * 1000 * 1000)));
    ASSERT_TRUE(conn.readUntil("413 Request Entity Too Large", 2s));
    const auto answered = clock::now();
    const std::string piece(4096, ' ');
    bool taken = true;
    while (taken && clock::now() - answered < 5s) {
        taken = conn.send(piece);
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_FALSE(taken) << "the answered connection is held";
    // Closed after one timeout of reading, not held as long as the peer goes on.
    EXPECT_GE(clock::now() - answered, 900ms);
    EXPECT_LT(clock::now() - answered, 4s);
}

TEST_F(arrivalTest, requestsPastThePendingBudgetAre503) {
    startBudgeted();
    constexpr std::size_t length = 600 * 1000;
    const std::string call = R"({"tool":"big"})";
    const std::string body = call + std::string(length - call.size(), ' ');
    // The first holds its declared 600 kB while it arrives.
    client first(gateway.port);
    ASSERT_TRUE(first.send(postHead(length) + body.substr(0, 100)));
    ASSERT_TRUE(waitUntilReadFrom(gateway.process->pid(), first.localPort()));
    // A second as large does not fit beside it, and is not read.
    {
        client second(gateway.port);
        ASSERT_TRUE(second.send(postHead(length) + body.substr(0, 100)));
        EXPECT_TRUE(second.readToClose(2s)) << "the second is held";
        EXPECT_EQ(second.received, overloaded);
    }
    // The first is served once it is whole, and gives its share back.
    ASSERT_TRUE(first.send(body.substr(100)));
    ASSERT_TRUE(first.readUntil("}}\n", 5s)) << first.received;
    EXPECT_EQ(bodyOf(normalised(first.received)), echoed("big"));
    {
        client third(gateway.port);
        ASSERT_TRUE(third.send(postHead(length, "Connection: close\r\n") + body));
        EXPECT_TRUE(third.readToClose(5s));
        EXPECT_EQ(bodyOf(normalised(third.received)), echoed("big"));
    }
    EXPECT_EQ(toolCallBodies().size(), 2u);
}

TEST_F(arrivalTest, halfSentHeadsHoldNoMoreThanTheBudget) {
    startBudgeted();
    // 40 heads of 60 KiB, none ended: 2.4 MB if all were held.
    std::string half = "GET /healthz HTTP/1.1\r\nHost: x\r\n";
    for (int i = 0; i < 60; ++i)
        half += "X-Filler-" + std::to_string(i) + ": " + std::string(1000, 'f') + "\r\n";
    std::vector<client> crowd;
    for (int i = 0; i < 40; ++i) {
        crowd.emplace_back(gateway.port);
        ASSERT_TRUE(crowd.back().send(half)) << i;
    }
    std::size_t refused = 0;
    std::size_t held = 0;
    for (auto& conn : crowd) {
        if (conn.readToClose(500ms)) {
            EXPECT_EQ(conn.received, overloaded);
            ++refused;
        } else {
            EXPECT_EQ(conn.received, "");
            ++held;
        }
    }
    std::printf("[ budget   ] of 40 half-sent 60 KiB heads, %zu held, %zu refused with 503\n", held,
                refused);
    EXPECT_GE(held, 1u);
    EXPECT_LE(held, 16u) << "more than 1 MiB held";
    // Those held are served once whole.
    ASSERT_GE(held, 1u);
    for (auto& conn : crowd) {
        if (!conn.received.empty()) continue;
        ASSERT_TRUE(conn.send("\r\n"));
        EXPECT_TRUE(conn.readUntil("\r\n\r\nok", 2s)) << conn.received;
    }
    crowd.clear();
    expectServing();
}

// A crowd from one address, each holding a declared body that never comes,
// takes what it may of the budget; a caller from another address is still
// given room, and served.
TEST_F(arrivalTest, aCrowdFromOneAddressLeavesOthersTheirShare) {
    startBudgeted();
    constexpr std::size_t length = 100 * 1000;
    const std::string head = postHead(length, "Expect: 100-continue\r\n");
    constexpr std::string_view goOn = "HTTP/1.1 100 Continue\r\n\r\n";
    // Each takes its length as soon as it is admitted, and then says so.
    std::vector<client> crowd;
    for (;;) {
        crowd.emplace_back(gateway.port);
        ASSERT_TRUE(crowd.back().send(head));
        ASSERT_TRUE(crowd.back().readUntil(goOn, 2s) || crowd.back().readToClose(2s));
        if (crowd.back().received != goOn) break;
        ASSERT_LE(crowd.size(), 11u) << "more than 1 MiB held";
    }
    EXPECT_EQ(crowd.back().received, overloaded);
    std::printf("[ budget   ] one address holds %zu declared 100 kB bodies\n", crowd.size() - 1);

    const std::string call = R"({"tool":"small"})";
    const std::string body = call + std::string(length - call.size(), ' ');
    client other(gateway.port, "127.0.0.2");
    ASSERT_TRUE(other.send(head));
    ASSERT_TRUE(other.readUntil(goOn, 2s)) << other.received;
    // While the other holds its share, the crowd's address may take no more.
    {
        client more(gateway.port);
        ASSERT_TRUE(more.send(head));
        EXPECT_TRUE(more.readToClose(2s));
        EXPECT_EQ(more.received, overloaded);
    }
    ASSERT_TRUE(other.send(body));
    ASSERT_TRUE(other.readUntil("}}\n", 5s)) << other.received;
    EXPECT_EQ(bodyOf(normalised(other.received.substr(goOn.size()))), echoed("small"));
    EXPECT_EQ(toolCallBodies().size(), 1u);
}

// A body that nothing would read is not waited for, nor held: routes that
// read none refuse it from the head, whatever its framing, and a path
// without a route is answered at once; without a body they answer as ever.
TEST_F(arrivalTest, bodiesThatNothingReadsAreAnsweredFromTheHead) {
    startGateway();
    const std::string tooLarge =
        "HTTP/1.1 413 Request Entity Too Large\r\nContent-Type: text/plain; "
        "charset=utf-8\r\nConnection: close\r\n\r\n413 Request Entity Too Large";
    const std::string notFound =
        "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\n"
        "X-Content-Type-Options: nosniff\r\nDate: -\r\nContent-Length: 19\r\nConnection: "
        "close\r\n\r\n404 page not found\n";
    const std::string redirect =
        "HTTP/1.1 307 Temporary Redirect\r\nLocation: /healthz\r\nDate: -\r\n"
        "Content-Length: 0\r\nConnection: close\r\n\r\n";
    const std::string declared = " HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\n\r\nab";
    const std::vector<std::tuple<const char*, std::string, std::string>> refused{
        {"declared", "POST /healthz" + declared, tooLarge},
        {"oneByte", "GET /healthz HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\n\r\n", tooLarge},
        {"chunked", "POST /healthz HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n",
         tooLarge},
        {"expectingContinue",
         "POST /healthz HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: "
         "10\r\n\r\n",
         tooLarge},
        {"noRoute", "POST /nowhere" + declared, notFound},
        {"notClean", "POST /x/../healthz" + declared, redirect},
    };
    for (const auto& [name, sent, answer] : refused) {
        SCOPED_TRACE(name);
        client conn(gateway.port);
        ASSERT_TRUE(conn.send(sent));
        EXPECT_TRUE(conn.readToClose(2s)) << "the gateway waits for the body";
        EXPECT_EQ(withoutDate(conn.received), answer);
    }
    const std::vector<std::string> served{
        "POST /healthz HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n",
        "POST /healthz HTTP/1.1\r\nHost: x\r\n\r\n",
        "DELETE /healthz HTTP/1.1\r\nHost: x\r\nContent-Length: 00\r\n\r\n",
    };
    for (const auto& sent : served) {
        SCOPED_TRACE(sent);
        EXPECT_EQ(withoutDate(rawExchange(gateway.port, sent, 2s)), healthAnswer);
    }
}

}  // namespace
}  // namespace tavrin::testing
