// The MCP exchange seen end to end: the real gateway, direct tool calls on
// POST /query, and a fake MCP server scripted with raw answer bytes.
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <thread>

#include "tests/e2e/deflate.hpp"
#include "tests/e2e/gateway_fixture.hpp"
#include "tests/support/script_gate.hpp"

namespace tavrin::testing {
namespace {

using namespace std::chrono_literals;

// The envelope with its elapsed_ms value replaced by 0.
std::string envelope(std::string_view answer) {
    // Only the digits after elapsed_ms differ from run to run, so with them set to 0 the tests can
    // compare the whole envelope byte for byte. The pattern is static and therefore compiled once.
    static const std::regex elapsedRE("\"elapsed_ms\":[0-9]+");
    return std::regex_replace(bodyOf(answer), elapsedRE, "\"elapsed_ms\":0");
}

// The id is fixed at 3 because opening the session uses up the first two, so 3 is what the first
// tool call of a fresh gateway carries. The text item is itself JSON, and the envelope is expected
// to show it unwrapped, as {"ok":true}.
const std::string textResult =
    R"({"jsonrpc":"2.0","id":3,"result":{"content":[{"type":"text","text":"{\"ok\":true}"}]}})";

// Shared by the cases where the exchange worked at HTTP level but no message in the answer belongs
// to the call. The E: prefix marks an expected failure, as described at answerCase.
const std::string noAnswer = R"(E:"parse response: no JSON-RPC response in answer")";

// One scripted answer and the envelope it must lead to. The first character of the envelope field
// picks success or failure, the second is a separator, and the rest is the expected JSON.
struct answerCase {
    const char* name;
    std::string answer;    // raw bytes of the tool call's answer
    bool closeAfter;       // drop the connection after writing them
    std::string envelope;  // "R:<result JSON>" or "E:<error text JSON>" (PORT: the fake's port)
};

// Shown by name in test output.
inline void PrintTo(const answerCase& c, std::ostream* os) {
    *os << c.name;
}

class answerTest : public gatewayTest, public ::testing::WithParamInterface<answerCase> {};

// Each case gets a new fixture and so a new gateway, which is why all of them can rely on the tool
// call having id 3.
TEST_P(answerTest, isNormalisedIntoTheEnvelope) {
    const answerCase& c = GetParam();
    // The lambda may hold c by reference because the parameter outlives the test body and the
    // gateway's requests.
    mcp.setScript(withTools([&c](const receivedRequest&) { return c.answer; }));
    if (c.closeAfter) {
        // Replaces the script set just above, since closing needs the connection itself and not
        // only the bytes to return. Requests other than tools/call must still go to defaultScript,
        // or the session would never open.
        mcp.setScript([&c](const receivedRequest& req, fakeMCPConnection& conn) {
            if (req.jsonRPCMethod != "tools/call") return defaultScript(req, conn);
            conn.write(c.answer);
            conn.close();
        });
    }
    // The script has to be in place by now, because the gateway opens its session while starting
    // and not at the first query.
    startGateway();
    std::string want = c.envelope.substr(2);
    // The port is known only at run time, so it is filled in here. The loop ends because each
    // replacement is digits only and cannot bring in another PORT.
    for (std::size_t at; (at = want.find("PORT")) != std::string::npos;) {
        want.replace(at, 4, std::to_string(mcp.port()));
    }
    // The first character is read from c.envelope, as want has already lost its two-character
    // prefix.
    want = c.envelope[0] == 'R' ? success(want) : failure(want);
    EXPECT_EQ(envelope(query(R"({"tool":"t"})")), want);
}

// An answer that promises 100000 body bytes and delivers only those in sent. It is meant for cases
// with closeAfter set: with the connection left open, the gateway would go on waiting for the
// rest.
std::string truncatedAnswer(std::string_view contentType, std::string_view sent) {
    return "HTTP/1.1 200 OK\r\nContent-Type: " + std::string(contentType) +
           "\r\nContent-Length: 100000\r\n\r\n" + std::string(sent);
}

// Puts the result behind 10000 notifications, each an event of its own, so the gateway has to pass
// over every one of them before it finds the message that answers the call.
std::string progressThenResult() {
    std::string body;
    for (int i = 0; i < 10000; ++i) {
        body +=
            "event: message\ndata: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/progress\","
            "\"params\":{\"progress\":" +
            std::to_string(i) + ",\"progressToken\":1}}\n\n";
    }
    body += "event: message\ndata: " + textResult + "\n\n";
    return httpAnswer(200, {"Content-Type: text/event-stream"}, body);
}

// The cases fix how messages are matched. A result under id 2 is no answer and an error under id 7
// is skipped, but an error with a null or absent id counts as ours. A malformed data line after
// the result fails the call, while a connection dropped after it does not. Handwritten lengths add
// 7 to the result's size: 6 for "data: " and 1 for the newline. The last argument makes the case
// names part of the test names, so they must be unique and alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    answers, answerTest,
    ::testing::Values(
        answerCase{"eventStream", sseAnswer(textResult), false, R"(R:{"ok":true})"},
        answerCase{"accepted202Empty", httpAnswer(202, {}, ""), false, noAnswer},
        answerCase{"empty200", httpAnswer(200, {"Content-Type: text/event-stream"}, ""), false,
                   noAnswer},
        answerCase{"onlyCommentsAndNotifications",
                   httpAnswer(200, {"Content-Type: text/event-stream"},
                              ": keep-alive\n\nevent: message\ndata: "
                              "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/progress\"}\n\n"
                              "data: null\n\n"),
                   false, noAnswer},
        answerCase{
            "dataLinesWithoutTheSpace",
            httpAnswer(200, {"Content-Type: text/event-stream"}, "data:" + textResult + "\n"),
            false, noAnswer},
        answerCase{"answerToAnotherRequest",
                   sseAnswer(R"({"jsonrpc":"2.0","id":2,"result":{"content":[]}})"), false,
                   noAnswer},
        answerCase{"answerToAnotherRequestThenOurs",
                   httpAnswer(200, {"Content-Type: text/event-stream"},
                              "data: {\"jsonrpc\":\"2.0\",\"id\":7,\"error\":{\"code\":1}}\n"
                              "data: " +
                                  textResult + "\n"),
                   false, R"(R:{"ok":true})"},
        answerCase{"plainJSONLineUnlabelled",
                   httpAnswer(200, {"Content-Type: text/plain"}, textResult), false, noAnswer},
        answerCase{"plainJSONBody", httpAnswer(200, {"Content-Type: application/json"}, textResult),
                   false, R"(R:{"ok":true})"},
        answerCase{"serverErrorHTML",
                   httpAnswer(500, {"Content-Type: text/html"}, "<html>oops</html>"), false,
                   R"(E:"unexpected HTTP status 500")"},
        answerCase{"serverErrorWithRPCError",
                   httpAnswer(500, {"Content-Type: text/event-stream"},
                              "data: {\"error\":{\"code\":-32603,\"message\":\"boom\"}}\n"),
                   false, R"(E:"rpc error: {\"code\":-32603,\"message\":\"boom\"}")"},
        answerCase{
            "forgottenSession",
            httpAnswer(
                404, {"Content-Type: application/json"},
                R"({"jsonrpc":"2.0","error":{"code":-32001,"message":"Session not found"},"id":null})"),
            false, R"(E:"rpc error: {\"code\":-32001,\"message\":\"Session not found\"}")"},
        answerCase{"errorNull", sseAnswer(R"({"error":null,"id":3,"jsonrpc":"2.0"})"), false,
                   R"(E:"rpc error: null")"},
        answerCase{"doneMarker",
                   httpAnswer(200, {"Content-Type: text/event-stream"},
                              "data: " + textResult + "\ndata: [DONE]\n"),
                   false,
                   R"(E:"parse response: invalid character 'D' looking for beginning of value")"},
        answerCase{"gzipEventStream",
                   httpAnswer(200, {"Content-Type: text/event-stream", "Content-Encoding: gzip"},
                              gzip("event: message\ndata: " + textResult + "\n\n")),
                   false, R"(R:{"ok":true})"},
        answerCase{"lineOfSpaces",
                   httpAnswer(200, {"Content-Type: text/event-stream"},
                              "data: " + std::string(70000, ' ') + "\n"),
                   false, R"(E:"parse response: unexpected end of JSON input")"},
        answerCase{"droppedInsideADataLine",
                   truncatedAnswer("text/event-stream", "data: {\"result\":{\"con"), true,
                   R"(E:"parse response: unexpected end of JSON input")"},
        answerCase{"droppedAfterAResult",
                   truncatedAnswer("text/event-stream", "data: " + textResult + "\n"), true,
                   R"(R:{"ok":true})"},
        answerCase{"droppedBeforeAnyLine", truncatedAnswer("text/event-stream", "event: mess"),
                   true, R"(E:"Post \"http://127.0.0.1:PORT/mcp\": unexpected EOF")"},
        answerCase{
            "closedBeforeHeaders", "", true,
            R"x(E:"Post \"http://127.0.0.1:PORT/mcp\": EOF (the request was sent; its outcome is unknown)")x"},
        // Read as curl reads them, or refused at once with the cause named;
        // the connection stays open, so nothing waits for its close.
        answerCase{"bareLineFeeds",
                   "HTTP/1.1 200 OK\nContent-Type: text/event-stream\nContent-Length: " +
                       std::to_string(textResult.size() + 7) + "\n\ndata: " + textResult + "\n",
                   false, R"(R:{"ok":true})"},
        answerCase{
            "switchingProtocols",
            "HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\n\r\n" + sseAnswer(textResult), false,
            R"(E:"Post \"http://127.0.0.1:PORT/mcp\": unsupported protocol: 101 Switching Protocols, which was not asked for")"},
        answerCase{
            "statusAbove599", httpAnswer(600, {}, "data: " + textResult + "\n"), false,
            R"(E:"Post \"http://127.0.0.1:PORT/mcp\": unsupported protocol: unsupported response code in HTTP response")"},
        answerCase{
            "gzipTransferCoding",
            "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n" +
                std::string("6\r\ndata: \r\n0\r\n\r\n"),
            false,
            R"(E:"Post \"http://127.0.0.1:PORT/mcp\": unrecognized or bad HTTP Content or Transfer-Encoding: unsupported transfer coding \"gzip, chunked\"")"},
        answerCase{
            "badChunkSize", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\ndata: \r\n",
            false,
            R"(E:"Post \"http://127.0.0.1:PORT/mcp\": failure when receiving data from the peer: illegal or missing hexadecimal sequence in chunked-encoding")"},
        answerCase{
            "noStatusLine", "data: " + textResult + "\n", false,
            R"(E:"Post \"http://127.0.0.1:PORT/mcp\": unsupported protocol: received HTTP/0.9 when not allowed")"},
        answerCase{"redirectWithoutLocation", httpAnswer(302, {}, ""), false,
                   R"(E:"unexpected HTTP status 302")"},
        answerCase{"tenThousandProgressLines", progressThenResult(), false, R"(R:{"ok":true})"}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

// Three calls in a row show which answers may change the stored session identifier: the first
// offers one with a result, the second offers another with an error.
TEST_F(gatewayTest, sessionIdentifierFollowsSuccessfulAnswersOnly) {
    int calls = 0;
    mcp.setScript(withTools([&calls](const receivedRequest&) {
        ++calls;
        if (calls == 1) return sseAnswer(textResult, "sess-second");
        // The id is 4, that of the second call, so this is a proper answer to it and the error
        // alone decides that sess-third is not taken up.
        if (calls == 2) return sseAnswer(R"({"error":{"code":1},"id":4})", "sess-third");
        return sseAnswer(textResult);
    }));
    startGateway();
    // One query after the other, so each answer has been handled before the next request picks its
    // session identifier.
    for (int i = 0; i < 3; ++i)
        query(R"({"tool":"t"})");
    const auto reqs = mcp.requests();
    // Two requests open the session and three are tool calls. This must be an ASSERT, since the
    // lines below index up to 4.
    ASSERT_EQ(reqs.size(), 5u);
    EXPECT_EQ(reqs[2].header("Mcp-Session-Id"), fakeSessionID);
    // The second call already carries what the first answer offered; the third still does, because
    // the error in between changed nothing.
    EXPECT_EQ(reqs[3].header("Mcp-Session-Id"), "sess-second");
    EXPECT_EQ(reqs[4].header("Mcp-Session-Id"), "sess-second");
    // The query left out args, and the gateway sends an empty arguments object in its place. The
    // id has moved on to 5, so the failed call used up its number too.
    EXPECT_EQ(
        reqs[4].body,
        R"({"id":5,"jsonrpc":"2.0","method":"tools/call","params":{"arguments":{},"name":"t"}})");
}

// An identifier the gateway would have to send back with a control byte, a
// space or a byte beyond ASCII in it is ignored: the next request carries the
// stored one, byte for byte, and nothing the answer tried to add.
class unsafeSessionTest : public gatewayTest, public ::testing::WithParamInterface<std::string> {};

TEST_P(unsafeSessionTest, isIgnoredAndTheStoredOneKept) {
    const std::string offered = GetParam();
    int calls = 0;
    mcp.setScript(withTools([&calls, &offered](const receivedRequest& req) {
        std::string answer = textResult;
        answer.replace(answer.find("\"id\":3"), 6, "\"id\":" + req.jsonRPCID);
        return sseAnswer(answer, ++calls == 1 ? offered : "");
    }));
    startGateway();
    EXPECT_EQ(envelope(query(R"({"tool":"t"})")), success(R"({"ok":true})"));
    EXPECT_EQ(envelope(query(R"({"tool":"u","args":{}})")), success(R"({"ok":true})"));
    const auto reqs = mcp.requests();
    ASSERT_EQ(reqs.size(), 4u);
    const std::string body =
        R"({"id":4,"jsonrpc":"2.0","method":"tools/call","params":{"arguments":{},"name":"u"}})";
    EXPECT_EQ(reqs[3].raw, gatewayRequest("POST /mcp HTTP/1.1", mcp.port(), fakeSessionID, body,
                                          mintedIDLine(reqs[3])));
}

// One value each for a carriage return followed by header text, a space, a tab, a low control
// byte, DEL, and a two-byte UTF-8 letter.
INSTANTIATE_TEST_SUITE_P(ids, unsafeSessionTest,
                         ::testing::Values("evil\rX-Injected: yes", "in ner", "tab\tbed", "ctl\x01",
                                           "del\x7f", "caf\xc3\xa9"));

TEST_F(gatewayTest, redirectsKeepOrDropTheBodyByStatus) {
    mcp.setScript([](const receivedRequest& req, fakeMCPConnection& c) {
        if (req.target == "/mcp" && req.jsonRPCMethod == "tools/call") {
            return (void)c.write(httpAnswer(307, {"Location: /again"}, "moved"));
        }
        if (req.target == "/again") {
            return (void)c.write(httpAnswer(
                303, {"Location: http://127.0.0.1:" + req.header("Host").substr(10) + "/final"},
                ""));
        }
        if (req.target == "/final") return (void)c.write(sseAnswer(textResult));
        defaultScript(req, c);
    });
    startGateway();
    EXPECT_EQ(envelope(query(R"({"tool":"t","args":{}})")), success(R"({"ok":true})"));
    const auto reqs = mcp.requests();
    ASSERT_EQ(reqs.size(), 5u);
    const std::string body =
        R"({"id":3,"jsonrpc":"2.0","method":"tools/call","params":{"arguments":{},"name":"t"}})";
    // The call's own lines go with it wherever it is sent.
    const std::string idLine = mintedIDLine(reqs[2]);
    EXPECT_EQ(reqs[3].raw,
              gatewayRequest("POST /again HTTP/1.1", mcp.port(), fakeSessionID, body, idLine));
    EXPECT_EQ(reqs[4].raw, gatewayRequest("GET /final HTTP/1.1", mcp.port(), fakeSessionID,
                                          std::nullopt, idLine));
}

TEST_F(gatewayTest, tenthRedirectFails) {
    // The 307 points back to the same path and keeps the body, so each followed request is a
    // tools/call again and the chain never ends by itself.
    mcp.setScript([](const receivedRequest& req, fakeMCPConnection& c) {
        if (req.jsonRPCMethod == "tools/call") {
            return (void)c.write(httpAnswer(307, {"Location: /mcp"}, ""));
        }
        defaultScript(req, c);
    });
    startGateway();
    EXPECT_EQ(envelope(query(R"({"tool":"t"})")),
              failure(R"("Post \"http://127.0.0.1:)" + std::to_string(mcp.port()) +
                      R"(/mcp\": stopped after 10 redirects")"));
    // After the two session requests come the original call and nine followed redirects. The tenth
    // redirect answer is the one that fails, so no eleventh request is sent.
    EXPECT_EQ(mcp.requestCount(), 2u + 10u);
}

TEST_F(gatewayTest, answerWhoseHeadersNeverComeTimesOutAfter30Seconds) {
    mcp.setScript([](const receivedRequest& req, fakeMCPConnection& c) {
        // The 30-second limit itself must pass: this waits for time, not an event.
        if (req.jsonRPCMethod == "tools/call") return std::this_thread::sleep_for(32s);
        defaultScript(req, c);
    });
    startGateway();
    const auto start = std::chrono::steady_clock::now();
    const std::string got = envelope(query(R"({"tool":"t"})"));
    // The lower bound shows that the call really waited for the limit and did not fail early; the
    // second below 30 leaves room for timer differences.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 29s);
    EXPECT_EQ(
        got,
        failure(
            R"("Post \"http://127.0.0.1:)" + std::to_string(mcp.port()) +
            R"x(/mcp\": context deadline exceeded (Client.Timeout exceeded while awaiting headers)")x"));
    // Health is served all along.
    EXPECT_EQ(bodyOf(rawExchange(gateway.port, "GET /healthz HTTP/1.0\r\n\r\n")), "ok");
    mcp.stop();
}

// The .invalid domain is reserved and never resolves, so a session with that host can open only
// through the proxy.
TEST(proxyTest, nonLoopbackGoesThroughTheProxyAndLoopbackNever) {
    fakeMCPServer proxy;  // answers like an MCP server, so the session opens through it
    // The two variables disagree on purpose: the session reaches the fake only if HTTP_PROXY is
    // followed and not the lower-case http_proxy.
    auto viaProxy = startGateway("http://mcp.invalid/mcp", {{"HTTP_PROXY", proxy.url("")},
                                                            {"http_proxy", "http://127.0.0.1:1"}});
    auto reqs = proxy.requests();
    // Starting the gateway is enough to cause both requests; no query is sent in this test.
    ASSERT_EQ(reqs.size(), 2u);
    // A proxy is sent the full URL in the request line, where a direct server gets only the path.
    EXPECT_TRUE(
        reqs[0].raw.starts_with("POST http://mcp.invalid/mcp HTTP/1.1\r\nHost: mcp.invalid\r\n"))
        << reqs[0].raw;
    viaProxy.process->signal(SIGTERM);
    EXPECT_EQ(viaProxy.process->wait(), 0);

    fakeMCPServer direct;
    auto loopback = startGateway(direct.url(), {{"HTTP_PROXY", proxy.url("")}});
    EXPECT_EQ(direct.requestCount(), 2u);
    // Still the two from the first gateway, so the loopback one sent nothing here although
    // HTTP_PROXY was set for it.
    EXPECT_EQ(proxy.requestCount(), 2u);
    loopback.process->signal(SIGTERM);
    EXPECT_EQ(loopback.process->wait(), 0);
}

TEST_F(gatewayConcurrency, thousandConcurrentExchangesGetDistinctIDs) {
    constexpr int count = 1000;
    // Every call is held until all of them are in flight at once.
    scriptGate calls;
    // Only tool calls are held. Holding the session requests too would keep the gateway from
    // starting.
    mcp.setScript([&calls](const receivedRequest& req, fakeMCPConnection& c) {
        if (req.jsonRPCMethod == "tools/call") calls.hold();
        defaultScript(req, c);
    });
    startGateway();
    // Sized up front so that each thread writes to its own element and the vector never moves; no
    // lock is needed.
    std::vector<std::string> answers(count);
    std::vector<std::thread> clients;
    clients.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        // The index is captured by value because the loop changes it while the threads run. It
        // also travels as n, which ties each answer to its sender.
        clients.emplace_back([this, i, &answers] {
            answers[i] = query(R"({"tool":"t","args":{"n":)" + std::to_string(i) + "}}");
        });
    }
    // An EXPECT and not an ASSERT: returning here would destroy threads that are still joinable,
    // which ends the whole test program.
    EXPECT_TRUE(calls.waitHeld(count, 30s)) << mcp.requestCount() << " requests arrived";
    // Must come before the joins, since every client waits for an answer that the gate holds back.
    calls.open();
    for (auto& t : clients)
        t.join();
    for (std::size_t i = 0; i < count; ++i) {
        // The default script echoes the call's params, so a mix-up between concurrent exchanges
        // would show as another client's n.
        EXPECT_EQ(envelope(answers[i]),
                  success(R"({"arguments":{"n":)" + std::to_string(i) + R"(},"name":"t"})"));
    }
    std::set<int> ids;
    // Anchored at the start of the body, where the gateway writes the id, so the number n in the
    // arguments cannot match instead.
    static const std::regex idRE(R"(^\{"id":([0-9]+),)");
    for (const auto& body : toolCallBodies()) {
        std::smatch m;
        ASSERT_TRUE(std::regex_search(body, m, idRE)) << body;
        ids.insert(std::stoi(m[1]));
    }
    // The set drops duplicates, so a shared id would make it smaller than 1000.
    EXPECT_EQ(ids.size(), static_cast<std::size_t>(count));
    EXPECT_EQ(*ids.begin(), 3);
    // From 3 to 1002 there are exactly 1000 numbers; together with the size and the smallest id
    // this shows that none was skipped.
    EXPECT_EQ(*ids.rbegin(), count + 2);
}

}  // namespace
}  // namespace tavrin::testing
