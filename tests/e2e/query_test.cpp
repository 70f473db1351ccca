// POST /query end to end: what the gateway sends the MCP server for each
// kind of request, and the exact answers it gives its client.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <map>
#include <regex>

#include "tests/e2e/gateway_fixture.hpp"
#include "tests/support/script_gate.hpp"

namespace tavrin::testing {
namespace {

using namespace std::chrono_literals;

// Params go in as finished JSON, neither quoted nor checked. The id is passed in because the
// gateway numbers its requests in one sequence: the handshake leaves 3 for the first call, and the
// next gets 4.
std::string callBody(int id, std::string_view params) {
    return R"({"id":)" + std::to_string(id) +
           R"(,"jsonrpc":"2.0","method":"tools/call","params":)" + std::string(params) + "}";
}

// A case fills either params or error. An empty error selects the success envelope and one
// expected call; otherwise the failure envelope and none.
struct questionCase {
    const char* name;
    std::string request;  // the body posted to /query
    std::string params;   // the tools/call params the MCP server must get; empty: no call
    std::string error;    // for a failure envelope: the error text as JSON
};

// Shown by name in test output.
inline void PrintTo(const questionCase& c, std::ostream* os) {
    *os << c.name;
}

class questionTest : public gatewayTest, public ::testing::WithParamInterface<questionCase> {};

// The default fake echoes a call's params as the tool's JSON text, so the
// result in the envelope shows exactly what the tool was asked.
TEST_P(questionTest, sendsTheCallAndAnswersTheEnvelope) {
    const questionCase& c = GetParam();
    // The slug holds characters that are special in HTML, so each case also checks that the
    // envelope escapes them.
    startGateway({{"TAVRIN_AGENT_SLUG", "agent:test-<&>"}});
    const std::string got = normalised(query(c.request));
    // Envelope members are in sorted order, so error takes the place that mcp_url and result have
    // on success. A failure names no mcp_url.
    std::string body = R"({"agent_slug":"agent:test-\u003c\u0026\u003e","elapsed_ms":0,)";
    if (c.error.empty()) {
        body += R"("mcp_url":")" + mcp.url() + R"(","result":)" + c.params + "}\n";
        // Comparing the whole list checks the number of calls as well as the text: a second call
        // would fail the case.
        EXPECT_EQ(toolCallBodies(), std::vector<std::string>{callBody(3, c.params)});
    } else {
        body += R"("error":)" + c.error + "}\n";
        // The question failed before anything was sent, so the server must have seen no tool call.
        EXPECT_EQ(toolCallBodies(), std::vector<std::string>{});
    }
    EXPECT_EQ(got, jsonAnswer(body));
}

// Questions are matched in lower case: "describe HL-NAS-01" asks for host:hl-nas-01, and with no
// entity found the whole lower-cased question becomes the id. A non-empty tool skips routing, so
// "Caddy" in args keeps its capital. Args are re-written with sorted keys and numbers in shortest
// form: 1.50 becomes 1.5 and 1e2 becomes 100. 9007199254740993, which is 2^53+1 and has no exact
// double, still comes through digit for digit.
INSTANTIATE_TEST_SUITE_P(
    requests, questionTest,
    ::testing::Values(
        questionCase{"blastRadius", R"({"query":"What does Caddy depend on?"})",
                     R"({"arguments":{"entity_id":"service:caddy"},"name":"get_blast_radius"})",
                     ""},
        questionCase{"blastRadiusNeedsAnEntity", R"({"query":"What depends on the database?"})", "",
                     R"("no entity found in query: what depends on the database?")"},
        questionCase{"entityBeforeStatus", R"({"query":"what is the status of gitea"})",
                     R"({"arguments":{"slug_or_id":"service:gitea"},"name":"get_entity"})", ""},
        questionCase{
            "describeWholeQuestion", R"({"query":"Describe the BACKUP job"})",
            R"({"arguments":{"slug_or_id":"describe the backup job"},"name":"get_entity"})", ""},
        questionCase{"host", R"({"query":"describe HL-NAS-01"})",
                     R"({"arguments":{"slug_or_id":"host:hl-nas-01"},"name":"get_entity"})", ""},
        questionCase{"health", R"({"Query":"HEALTH"})",
                     R"({"arguments":{},"name":"get_health_summary"})", ""},
        questionCase{
            "restart", R"({"query":"please reload vaultwarden"})",
            R"({"arguments":{"action":"restart","target":"service:vaultwarden"},"name":"request_execution"})",
            ""},
        questionCase{"restartNeedsAnEntity", R"({"query":"Restart everything"})", "",
                     R"("no entity found in query: restart everything")"},
        questionCase{"emptyToolRoutesAndIgnoresArgs",
                     R"({"tool":"","query":"good morning","args":{"a":1}})",
                     R"({"arguments":{},"name":"get_health_summary"})", ""},
        questionCase{"fallThrough", R"({"query":"good morning"})",
                     R"({"arguments":{},"name":"get_health_summary"})", ""},
        questionCase{"emptyObject", "{}", R"({"arguments":{},"name":"get_health_summary"})", ""},
        questionCase{"nullBody", "null", R"({"arguments":{},"name":"get_health_summary"})", ""},
        questionCase{"unicodeLowerCased", R"({"query":"WHAT IS ÉCLAIR Ω"})",
                     R"({"arguments":{"slug_or_id":"what is éclair ω"},"name":"get_entity"})", ""},
        questionCase{
            "directCallNotRouted",
            R"({"tool":"get_entity","args":{"slug_or_id":"Caddy"},"query":"RESTART everything"})",
            R"({"arguments":{"slug_or_id":"Caddy"},"name":"get_entity"})", ""},
        questionCase{"directCallNullArgs", R"({"tool":"x","args":null})",
                     R"({"arguments":{},"name":"x"})", ""},
        questionCase{"directCallWithoutArgs", R"({"tool":"x"})", R"({"arguments":{},"name":"x"})",
                     ""},
        questionCase{
            "numbersAndOrderInArgs",
            R"({"tool":"t","args":{"z":9007199254740993,"big":1e21,"small":1E-7,"neg":-0,"o":{"b":[1.50,100.0,1e2,1.0],"a":"<x>"},"huge":123456789012345678901234}})",
            R"({"arguments":{"big":1e+21,"huge":1.2345678901234569e+23,"neg":-0,"o":{"a":"\u003cx\u003e","b":[1.5,100,100,1]},"small":1e-7,"z":9007199254740993},"name":"t"})",
            ""},
        questionCase{
            "integersInArgsExact",
            R"({"tool":"t","args":{"n":9007199254740993,"u":18446744073709551615,"neg":-9223372036854775808}})",
            R"({"arguments":{"n":9007199254740993,"neg":-9223372036854775808,"u":18446744073709551615},"name":"t"})",
            ""}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

// Questions that ask for the tool listing, by name.
const std::map<std::string, std::string> helpQuestions{
    {"help", R"({"query":"help"})"},
    {"upperCase", R"({"Query":"HELP me"})"},
    {"whatCanYouDo", R"({"query":"What can you do?"})"},
    {"emptyToolRoutes", R"({"tool":"","query":"help","args":{"a":1}})"},
};

// "help" sends the protocol's own tools/list request, numbered like every
// other, and answers with its result as the server wrote it, re-written
// with sorted members; the next call takes the next id.
class helpTest : public gatewayTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(helpTest, listsTheToolsWithTheProtocolsRequest) {
    startGateway();
    EXPECT_EQ(normalised(query(helpQuestions.at(GetParam()))),
              jsonAnswer(R"({"agent_slug":"agent:tavrin","elapsed_ms":0,"mcp_url":")" + mcp.url() +
                         R"(","result":{"tools":[{"description":"Echoes \u003cparams\u003e",)"
                         R"("inputSchema":{"properties":{},"type":"object"},"name":"echo"}]}})"
                         "\n"));
    query(R"({"tool":"t"})");
    const auto reqs = mcp.requests();
    ASSERT_EQ(reqs.size(), 4u);
    EXPECT_EQ(reqs[2].raw,
              gatewayRequest("POST /mcp HTTP/1.1", mcp.port(), fakeSessionID,
                             R"({"id":3,"jsonrpc":"2.0","method":"tools/list","params":{}})",
                             mintedIDLine(reqs[2])));
    EXPECT_EQ(toolCallBodies(),
              std::vector<std::string>{callBody(4, R"({"arguments":{},"name":"t"})")});
}

// The key doubles as the test's name, so it may hold only characters GoogleTest accepts in names.
INSTANTIATE_TEST_SUITE_P(questions, helpTest,
                         ::testing::Values("help", "upperCase", "whatCanYouDo", "emptyToolRoutes"),
                         [](const auto& testInfo) { return std::string(testInfo.param); });

// Its failures are those of any exchange: a server without the method
// answers a JSON-RPC error, and an answer without a response is no listing.
TEST_F(gatewayTest, helpFailsAsAnyExchangeFails) {
    // Tells the two listings apart: the first gets an error, the next an empty 202.
    int lists = 0;
    mcp.setScript([&lists](const receivedRequest& req, fakeMCPConnection& conn) {
        if (req.jsonRPCMethod != "tools/list") return defaultScript(req, conn);
        // The error's id is 3 because the first listing follows the handshake directly. The 202
        // has no body, so its id doesn't come into it.
        conn.write(++lists == 1
                       ? sseAnswer(R"({"error":{"code":-32601,"message":"Method not found"},)"
                                   R"("id":3,"jsonrpc":"2.0"})")
                       : httpAnswer(202, {}, ""));
    });
    startGateway();
    // The server's error object is quoted as JSON text inside the message, which is why its quotes
    // appear escaped.
    EXPECT_EQ(
        normalised(query(R"({"query":"help"})")),
        jsonAnswer(failure(R"("rpc error: {\"code\":-32601,\"message\":\"Method not found\"}")")));
    EXPECT_EQ(normalised(query(R"({"query":"help"})")),
              jsonAnswer(failure(R"("parse response: no JSON-RPC response in answer")")));
}

TEST_F(gatewayTest, failedQueryIsLoggedAsReceived) {
    startGateway();
    query(R"({"query":"Restart Everything NOW"})");
    auto line = gateway.process->waitForLine("query failed");
    ASSERT_TRUE(line);
    EXPECT_EQ(
        withoutStamp(*line),
        R"(ERROR tavrin: query failed query="Restart Everything NOW" error="no entity found in query: restart everything now" id=-)");
}

TEST_F(gatewayTest, toolErrorIsAFailureEnvelopeAndLogged) {
    mcp.setScript(withTools([](const receivedRequest&) {
        return sseAnswer(
            R"({"error":{"code":-32602,"message":"Tool nope not found"},"id":3,"jsonrpc":"2.0"})");
    }));
    startGateway();
    EXPECT_EQ(
        normalised(query(R"({"tool":"nope"})")),
        jsonAnswer(
            R"({"agent_slug":"agent:tavrin","elapsed_ms":0,"error":"rpc error: {\"code\":-32602,\"message\":\"Tool nope not found\"}"})"
            "\n"));
    auto line = gateway.process->waitForLine("query failed");
    ASSERT_TRUE(line);
    EXPECT_EQ(
        withoutStamp(*line),
        R"(ERROR tavrin: query failed tool=nope error="rpc error: {\"code\":-32602,\"message\":\"Tool nope not found\"}" id=-)");
}

// A result the tool flagged as its own failure keeps its normalised value and
// gains "is_error":true between elapsed_ms and mcp_url; a flag that is false,
// null or not a boolean adds nothing.
TEST_F(gatewayTest, toolFailureFlagIsShownInTheSuccessEnvelope) {
    // Keyed by tool name: each query below picks its result by the tool it calls.
    const std::map<std::string, std::string> results = {
        {"flagged",
         R"({"content":[{"type":"text","text":"Tool flagged not found"}],"isError":true})"},
        {"flaggedJSON", R"({"isError":true,"content":[{"type":"text","text":"{\"error\":1}"}]})"},
        {"false", R"({"content":[{"type":"text","text":"fine"}],"isError":false})"},
        {"null", R"({"content":[{"type":"text","text":"fine"}],"isError":null})"},
        {"string", R"({"content":[{"type":"text","text":"fine"}],"isError":"true"})"},
    };
    mcp.setScript(withTools([&results](const receivedRequest& req) {
        // 8 is the length of the text searched for, so at points to the first letter of the name.
        // For a call to "flagged" the substring runs from there to the next quote. These queries
        // pass no arguments, so no earlier "name" member can match.
        const std::size_t at = req.body.find(R"("name":")") + 8;
        const std::string tool = req.body.substr(at, req.body.find('"', at) - at);
        // The id is echoed because five calls are made in this test, each with its own number.
        return sseAnswer(R"({"id":)" + req.jsonRPCID + R"(,"jsonrpc":"2.0","result":)" +
                         results.at(tool) + "}");
    }));
    startGateway();
    const std::string flagged =
        R"({"agent_slug":"agent:tavrin","elapsed_ms":0,"is_error":true,"mcp_url":")" + mcp.url() +
        R"(","result":)";
    // Text that isn't JSON is passed on as a string; the next case's text is JSON and comes back
    // as an object, though both are flagged.
    EXPECT_EQ(normalised(query(R"({"tool":"flagged"})")),
              jsonAnswer(flagged + R"("Tool flagged not found"})" + "\n"));
    EXPECT_EQ(normalised(query(R"({"tool":"flaggedJSON"})")),
              jsonAnswer(flagged + R"({"error":1}})" + "\n"));
    // success builds an envelope without is_error, so a flag wrongly taken as true, such as the
    // string "true", fails here.
    for (const char* tool : {"false", "null", "string"}) {
        EXPECT_EQ(normalised(query(R"({"tool":")" + std::string(tool) + R"("})")),
                  jsonAnswer(success(R"("fine")")))
            << tool;
    }
}

// Integers in a tool's JSON text come back digit for digit at the edges of
// both 64-bit ranges; numbers past them, and those with a fraction or an
// exponent, are doubles.
TEST_F(gatewayTest, integersInResultsAreExact) {
    // The integers sit in JSON text within a JSON string, hence the backslashes inside raw
    // literals. 9223372036854775808 is one past the signed range but fits the unsigned one, so it
    // must stay exact; 18446744073709551616 is one past the unsigned range and becomes a double.
    mcp.setScript(withTools([](const receivedRequest&) {
        return sseAnswer(
            R"({"id":3,"jsonrpc":"2.0","result":{"content":[{"type":"text","text":")"
            R"({\"n\":9007199254740993,\"u\":18446744073709551615,\"neg\":-9223372036854775808,)"
            R"(\"max\":9223372036854775807,\"over\":9223372036854775808,)"
            R"(\"past\":[18446744073709551616,-9223372036854775809,123456789012345678901234],)"
            R"(\"d\":[-0,1.0,100.0,1e2,1e21,0.5]})"
            R"("}]}})");
    }));
    startGateway();
    // Doubles are printed in their shortest form: 18446744073709551616 comes back as
    // 18446744073709552000, 1e2 as 100 and 1.0 as 1, while -0 keeps its sign.
    EXPECT_EQ(normalised(query(R"({"tool":"t"})")),
              jsonAnswer(success(
                  R"({"d":[-0,1,100,100,1e+21,0.5],"max":9223372036854775807,)"
                  R"("n":9007199254740993,"neg":-9223372036854775808,"over":9223372036854775808,)"
                  R"("past":[18446744073709552000,-9223372036854776000,1.2345678901234569e+23],)"
                  R"("u":18446744073709551615})")));
}

TEST_F(gatewayTest, htmlInResultsIsEscaped) {
    mcp.setScript(withTools([](const receivedRequest&) {
        return sseAnswer(
            R"({"id":3,"jsonrpc":"2.0","result":{"content":[{"type":"text","text":"<script>alert('&')</script>"}]}})");
    }));
    startGateway();
    // The text isn't JSON, so it is returned as a string. The angle brackets and the ampersand are
    // escaped; the single quotes and the slash stay as they are.
    EXPECT_NE(bodyOf(query(R"({"tool":"t"})"))
                  .find(R"("result":"\u003cscript\u003ealert('\u0026')\u003c/script\u003e"})"),
              std::string::npos);
}

struct badRequestCase {
    const char* name;
    std::string request;  // whole raw request
    // The first newline separates the status from the body; later ones belong to the body.
    std::string answer;   // the expected status line and body
};

// Shown by name in test output.
inline void PrintTo(const badRequestCase& c, std::ostream* os) {
    *os << c.name;
}

class badRequestTest : public gatewayTest, public ::testing::WithParamInterface<badRequestCase> {};

TEST_P(badRequestTest, answersInThePlainTextForm) {
    startGateway();
    const std::string got = withoutDate(rawExchange(gateway.port, GetParam().request));
    const std::string& want = GetParam().answer;
    const std::size_t nl = want.find('\n');
    const std::string status = want.substr(0, nl), body = want.substr(nl + 1);
    // A 405 names the one method the route takes.
    const std::string allow = status.starts_with("405") ? "Allow: POST\r\n" : "";
    EXPECT_EQ(got, "HTTP/1.1 " + status +
                       "\r\nX-Request-Id: -\r\nContent-Type: text/plain; "
                       "charset=utf-8\r\nX-Content-Type-Options: "
                       "nosniff\r\n" +
                       allow + "Date: -\r\nContent-Length: " + std::to_string(body.size()) +
                       "\r\nConnection: close\r\n\r\n" + body);
    EXPECT_EQ(mcp.requestCount(), 2u) << "no tool call";
}

// Content-Length is taken from the body given, so a case such as cutOff is a complete HTTP request
// with incomplete JSON. Connection: close makes the end of the answer visible as the end of the
// connection.
std::string postRaw(std::string_view body) {
    return "POST /query HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

// HTTP methods are case-sensitive, so "post" is refused like GET. A body of white space counts as
// empty and gives EOF, while JSON that breaks off gives unexpected EOF. The million brackets are
// fewer bytes than the 1048576 a body may have, so they get as far as the parser and are stopped
// by its depth limit.
INSTANTIATE_TEST_SUITE_P(
    answers, badRequestTest,
    ::testing::Values(
        badRequestCase{"get", "GET /query HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
                       "405 Method Not Allowed\nmethod not allowed\n"},
        badRequestCase{"lowerCasePost",
                       "post /query HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
                       "405 Method Not Allowed\nmethod not allowed\n"},
        badRequestCase{"emptyBody", postRaw(""), "400 Bad Request\nbad request: EOF\n"},
        badRequestCase{"whiteSpaceBody", postRaw(" \n "), "400 Bad Request\nbad request: EOF\n"},
        badRequestCase{"cutOff", postRaw(R"({"query":)"),
                       "400 Bad Request\nbad request: unexpected EOF\n"},
        badRequestCase{"queryNumber", postRaw(R"({"query":7})"),
                       "400 Bad Request\nbad request: cannot unmarshal number into member "
                       "\"query\" of type string\n"},
        badRequestCase{
            "array", postRaw(R"(["help"])"),
            "400 Bad Request\nbad request: cannot unmarshal array into the query request\n"},
        badRequestCase{"millionBrackets", postRaw(std::string(1000000, '[')),
                       "400 Bad Request\nbad request: exceeded max depth\n"}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

// The order is forced by the gate: the call reaches the fake, the client closes its connection,
// and then the fake answers. A later query shows that the gateway still serves.
TEST_F(gatewayTest, exchangeOutlivesAClientThatLeaves) {
    std::promise<void> answered;
    auto done = answered.get_future();
    scriptGate leaving;
    mcp.setScript([&answered, &leaving](const receivedRequest& req, fakeMCPConnection& c) {
        if (req.jsonRPCMethod != "tools/call") return defaultScript(req, c);
        // The quotes are part of the search, so it matches the tool's name as a JSON string. The
        // later call to "after" passes without being held.
        const bool first = req.body.find("\"leaving\"") != std::string::npos;
        if (first) leaving.hold();
        defaultScript(req, c);
        // Done for the first call alone, because a promise may be set only once; a second
        // set_value would throw.
        if (first) answered.set_value();
    });
    startGateway();
    {
        const int fd = connectLoopback(gateway.port);
        ASSERT_GE(fd, 0);
        const std::string req = postRaw(R"({"tool":"leaving"})");
        // MSG_NOSIGNAL makes a closed connection an error return; otherwise SIGPIPE could end the
        // test program.
        ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(req.size()));
        // Without this wait the client might leave before its call was sent on, and the test would
        // cover a different case.
        ASSERT_TRUE(leaving.waitHeld());
        ::close(fd);
    }
    // The client has gone while its tool call is still unanswered.
    leaving.open();
    // Ready once the fake has written its answer to the abandoned call.
    ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
    EXPECT_NE(bodyOf(query(R"({"tool":"after"})")).find(R"("name":"after")"), std::string::npos);
}

TEST_F(gatewayTest, largeBodyDoesNotStallOtherConnections) {
    startGateway();
    // As large as a body may be.
    const std::string call = R"({"query":"help"})";
    // Spaces after the JSON value are legal, so the padding brings the body to exactly 1048576
    // bytes without changing the question.
    const std::string body = call + std::string(1024 * 1024 - call.size(), ' ');
    const int fd = connectLoopback(gateway.port);
    ASSERT_GE(fd, 0);
    const std::string head =
        "POST /query HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: " +
        std::to_string(body.size()) + "\r\n\r\n";
    ASSERT_GT(::send(fd, head.data(), head.size(), MSG_NOSIGNAL), 0);
    // Half the body now; meanwhile the gateway keeps answering others.
    const std::size_t half = body.size() / 2;
    // send may take fewer bytes than offered, so the loop goes on from where the last one stopped
    // until 524288 bytes are out.
    for (std::size_t at = 0; at < half;) {
        const ssize_t n = ::send(fd, body.data() + at, half - at, MSG_NOSIGNAL);
        ASSERT_GT(n, 0);
        at += static_cast<std::size_t>(n);
    }
    // Asked on a second connection while the first is stuck halfway. The 2 s limit turns a gateway
    // blocked on reading the large body into a failure.
    EXPECT_EQ(bodyOf(rawExchange(gateway.port, "GET /healthz HTTP/1.0\r\n\r\n", 2s)), "ok");
    for (std::size_t at = half; at < body.size();) {
        const ssize_t n = ::send(fd, body.data() + at, body.size() - at, MSG_NOSIGNAL);
        ASSERT_GT(n, 0);
        at += static_cast<std::size_t>(n);
    }
    std::string answer;
    char buf[65536];
    // Reads until recv gives 0 at the close the request asked for; an error, being negative, ends
    // the loop too.
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;)
        answer.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    // A tool listing shows that the body was accepted whole and read as the help question. The
    // failure message is cut to 300 characters to keep the output readable.
    EXPECT_NE(bodyOf(answer).find(R"("result":{"tools":[{"description":)"), std::string::npos)
        << answer.substr(0, 300);
}

}  // namespace
}  // namespace tavrin::testing
