// The stateless revision (TAVRIN_MCP_PROTOCOL=2026-07-28) and the detection
// of a server's era (auto): server/discover at the open, _meta and the
// headers on every request, the revision's errors, a lost answer sent again
// only for what can do no harm twice. Exact bytes on the wire.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "tests/e2e/admin_fixture.hpp"
#include "tests/e2e/gateway_fixture.hpp"
#include "tests/e2e/raw_client.hpp"

namespace tavrin::testing {
namespace {

constexpr std::string_view modern = "2026-07-28";
constexpr std::string_view meta =
    R"("_meta":{"io.modelcontextprotocol/clientCapabilities":{},"io.modelcontextprotocol/clientInfo":{"name":"tavrin","version":"2.0"},"io.modelcontextprotocol/protocolVersion":"2026-07-28"})";

// The bytes of a stateless request: the fixed headers, then the revision's
// own (name: value lines) before Content-Length.
std::string statelessRequest(unsigned short port, const std::vector<std::string>& own,
                             std::string_view body) {
    std::string out = gatewayRequest("POST /mcp HTTP/1.1", port, "", body);
    std::string lines = "MCP-Protocol-Version: " + std::string(modern) + "\r\n";
    for (const std::string& line : own)
        lines += line + "\r\n";
    out.insert(out.find("Content-Length: "), lines);
    return out;
}

// The _meta member, with the roots capability when env sets roots.
std::string metaOf(const std::map<std::string, std::string>& env) {
    std::string out(meta);
    if (env.contains("TAVRIN_MCP_ROOTS")) {
        out.replace(out.find("clientCapabilities\":{}") + 20, 2, "{\"roots\":{}}");
    }
    return out;
}

std::string requestBody(int id, std::string_view method, std::string_view rest = "") {
    return "{\"id\":" + std::to_string(id) + R"(,"jsonrpc":"2.0","method":")" +
           std::string(method) + R"(","params":{)" + std::string(meta) + std::string(rest) + "}}";
}

std::string jsonRPC(const receivedRequest& req, std::string_view member) {
    return "{\"id\":" + req.jsonRPCID + R"(,"jsonrpc":"2.0",)" + std::string(member) + "}";
}

std::string jsonAnswerOf(int status, std::string_view body) {
    return httpAnswer(status, {"Content-Type: application/json"}, body);
}

constexpr std::string_view discoverResult =
    R"("result":{"resultType":"complete","supportedVersions":["2026-07-28"],"capabilities":{"tools":{}},"_meta":{"io.modelcontextprotocol/serverInfo":{"name":"fake-modern","version":"1.0"}},"ttlMs":0,"cacheScope":"private"})";

// echo (no marks, read-only), write (no hints), marked (four marked
// parameters, one nested) and broken (a mark inside items).
constexpr std::string_view toolListing =
    R"("result":{"resultType":"complete","tools":[)"
    R"({"name":"echo","inputSchema":{"type":"object"},"annotations":{"readOnlyHint":true}},)"
    R"({"name":"write","inputSchema":{"type":"object"}},)"
    R"({"name":"marked","inputSchema":{"type":"object","properties":{)"
    R"("region":{"type":"string","x-mcp-header":"Region"},)"
    R"("count":{"type":"integer","x-mcp-header":"Count"},)"
    R"("dry":{"type":"boolean","x-mcp-header":"Dry"},)"
    R"("where":{"type":"object","properties":{"greeting":{"type":"string","x-mcp-header":"Greeting"}}}}}},)"
    R"({"name":"broken","inputSchema":{"type":"object","properties":{"list":{"type":"array","items":{"type":"string","x-mcp-header":"Item"}}}}}],)"
    R"("ttlMs":0,"cacheScope":"private"})";

// The call's arguments as the body wrote them.
std::string argumentsOf(const receivedRequest& req) {
    const std::size_t from = req.body.find("\"arguments\":");
    const std::size_t to =
        std::min(req.body.find(",\"inputResponses\":"), req.body.find(",\"name\":"));
    if (from == std::string::npos || to == std::string::npos) return "null";
    return req.body.substr(from + 12, to - from - 12);
}

// A tool result whose text is the call's arguments.
std::string echoArguments(const receivedRequest& req) {
    std::string text;
    for (char c : argumentsOf(req)) {
        if (c == '"' || c == '\\') text += '\\';
        text += c;
    }
    return jsonAnswerOf(
        200,
        jsonRPC(req, R"("result":{"resultType":"complete","content":[{"type":"text","text":")" +
                         text + R"("}]})"));
}

// A server of the revision: discover, the listing and calls echoed, unless
// onCall answers the call itself (true).
fakeMCPServer::script statelessServer(
    std::function<bool(const receivedRequest&, fakeMCPConnection&)> onCall = nullptr) {
    return [onCall](const receivedRequest& req, fakeMCPConnection& conn) {
        if (req.jsonRPCMethod == "server/discover") {
            conn.write(jsonAnswerOf(200, jsonRPC(req, discoverResult)));
        } else if (req.jsonRPCMethod == "tools/list") {
            conn.write(jsonAnswerOf(200, jsonRPC(req, toolListing)));
        } else if (!onCall || !onCall(req, conn)) {
            conn.write(echoArguments(req));
        }
    };
}

class statelessTest : public gatewayTest {
  protected:
    void startModern(std::map<std::string, std::string> env = {}) {
        env.emplace("TAVRIN_MCP_PROTOCOL", std::string(modern));
        startGateway(std::move(env));
    }
    std::string errorOf(std::string_view answer) {
        const std::string body = bodyOf(answer);
        const std::size_t at = body.find("\"error\":");
        return at == std::string::npos ? body : body.substr(at + 8, body.find("}\n") - at - 8);
    }
};

// The same, for many calls at once.
using statelessConcurrency = statelessTest;

// A caller's trace goes on in the request's _meta as well as in its
// headers, continued with a span id of the gateway's own.
TEST_F(statelessTest, theCallersTraceGoesInTheMetaToo) {
    mcp.setScript(statelessServer());
    startModern();
    const std::string parent = "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01";
    const std::string state = "rojo=00f067aa0ba902b7";
    const std::string body = R"({"tool":"echo","args":{}})";
    client caller(gateway.port);
    ASSERT_TRUE(caller.send(postHead(body.size(), "Connection: close\r\ntraceparent: " + parent +
                                                      "\r\ntracestate: " + state + "\r\n") +
                            body));
    ASSERT_TRUE(caller.readToClose(std::chrono::seconds(10)));
    const receivedRequest sent = mcp.requests().back();
    const std::string continued = sent.header("traceparent");
    ASSERT_EQ(continued.size(), parent.size()) << sent.raw;
    EXPECT_EQ(continued.substr(0, 36), parent.substr(0, 36));
    EXPECT_NE(continued.substr(36, 16), parent.substr(36, 16)) << "a span id of its own";
    EXPECT_EQ(continued.substr(52), "-01");
    EXPECT_EQ(sent.header("tracestate"), state);
    std::string withTrace(meta);
    withTrace.insert(withTrace.rfind('}'),
                     R"(,"traceparent":")" + continued + R"(","tracestate":")" + state + "\"");
    EXPECT_EQ(sent.body, R"({"id":3,"jsonrpc":"2.0","method":"tools/call","params":{)" + withTrace +
                             R"(,"arguments":{},"name":"echo"}})");
}

TEST_F(statelessTest, exactBytesOfTheOpenAndOfCalls) {
    mcp.setScript(statelessServer());
    startModern();
    const unsigned short port = mcp.port();
    const std::string discovered =
        statelessRequest(port, {"Mcp-Method: server/discover"}, requestBody(1, "server/discover"));
    const std::string listed =
        statelessRequest(port, {"Mcp-Method: tools/list"}, requestBody(2, "tools/list"));

    struct callCase {
        std::string query;
        std::vector<std::string> headers;
        std::string params;  // after _meta
        std::string result;
    };
    const std::vector<callCase> calls{
        {R"({"tool":"echo","args":{"a":1}})",
         {"Mcp-Method: tools/call", "Mcp-Name: echo"},
         R"(,"arguments":{"a":1},"name":"echo")",
         R"({"a":1})"},
        {R"({"tool":"echo"})",
         {"Mcp-Method: tools/call", "Mcp-Name: echo"},
         R"(,"arguments":{},"name":"echo")",
         "{}"},
        {R"({"tool":"marked","args":{"region":"us-west1","count":-7,"dry":false,"where":{"greeting":"Hello, 世界"}}})",
         {"Mcp-Method: tools/call", "Mcp-Name: marked", "Mcp-Param-Count: -7",
          "Mcp-Param-Dry: false", "Mcp-Param-Region: us-west1",
          "Mcp-Param-Greeting: =?base64?SGVsbG8sIOS4lueVjA==?="},
         R"(,"arguments":{"count":-7,"dry":false,"region":"us-west1","where":{"greeting":"Hello, 世界"}},"name":"marked")",
         R"({"count":-7,"dry":false,"region":"us-west1","where":{"greeting":"Hello, 世界"}})"},
        {R"({"tool":"marked","args":{"region":" padded ","dry":null}})",
         {"Mcp-Method: tools/call", "Mcp-Name: marked",
          "Mcp-Param-Region: =?base64?IHBhZGRlZCA=?="},
         R"(,"arguments":{"dry":null,"region":" padded "},"name":"marked")",
         R"({"dry":null,"region":" padded "})"},
    };
    int id = 3;
    for (const callCase& c : calls) {
        SCOPED_TRACE(c.query);
        const std::size_t before = mcp.requestCount();
        EXPECT_EQ(normalised(query(c.query)), jsonAnswer(success(c.result)));
        const auto reqs = mcp.requests();
        ASSERT_EQ(reqs.size(), before + 1);
        // A call made for /query carries the request's id too.
        std::vector<std::string> own = c.headers;
        const std::string idLine = mintedIDLine(reqs.back());
        own.push_back(idLine.substr(0, idLine.size() - 2));
        EXPECT_EQ(reqs.back().raw,
                  statelessRequest(port, own, requestBody(id++, "tools/call", c.params)));
    }
    // A tool whose marks cannot be mirrored is left out: never called, not
    // listed by help.
    const std::size_t before = mcp.requestCount();
    EXPECT_EQ(
        errorOf(query(R"({"tool":"broken"})")),
        R"("tool broken left out of the listing: x-mcp-header on a parameter not reached through properties alone")");
    EXPECT_EQ(mcp.requestCount(), before);
    const std::string help = bodyOf(query(R"({"query":"help"})"));
    EXPECT_NE(help.find("\"marked\""), std::string::npos) << help;
    EXPECT_EQ(help.find("\"broken\""), std::string::npos) << help;

    const auto reqs = mcp.requests();
    EXPECT_EQ(reqs[0].raw, discovered);
    EXPECT_EQ(reqs[1].raw, listed);
    const auto lines = gateway.process->lines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(
        withoutStamp(lines[0]),
        R"(WARN tavrin: tool left out tool=broken reason="x-mcp-header on a parameter not reached through properties alone")");
    EXPECT_EQ(withoutStamp(lines[1]),
              "INFO tavrin: mcp connected protocol=2026-07-28 server=fake-modern/1.0");
}

// A marked parameter that is an empty string is mirrored as its header's
// name alone, as any empty header is sent.
TEST_F(statelessTest, anEmptyParameterIsSentAsAnEmptyHeader) {
    mcp.setScript(statelessServer());
    startModern();
    EXPECT_EQ(normalised(query(R"({"tool":"marked","args":{"region":""}})")),
              jsonAnswer(success(R"({"region":""})")));
    const auto reqs = mcp.requests();
    ASSERT_EQ(reqs.size(), 3u);
    const std::string idLine = mintedIDLine(reqs.back());
    EXPECT_EQ(reqs.back().raw,
              statelessRequest(
                  mcp.port(),
                  {"Mcp-Method: tools/call", "Mcp-Name: marked",
                   "Mcp-Param-Region:", idLine.substr(0, idLine.size() - 2)},
                  requestBody(3, "tools/call", R"(,"arguments":{"region":""},"name":"marked")")));
}

// How a server of the revision refuses a call, and what the caller is told.
struct refusalCase {
    const char* name;
    std::vector<std::string> answers;  // the call's answers, in turn
    std::string error;                 // the envelope's error, "" for the echoed result
    std::size_t calls;                 // tools/call requests the server saw
    std::size_t listings;              // tools/list requests, the open's among them
};
inline void PrintTo(const refusalCase& c, std::ostream* os) {
    *os << c.name;
}

class statelessRefusalTest : public statelessTest,
                             public ::testing::WithParamInterface<refusalCase> {};

TEST_P(statelessRefusalTest, isRetriedOnlyWhenTheRevisionSaysSo) {
    const refusalCase& c = GetParam();
    auto turn = std::make_shared<std::atomic<std::size_t>>(0);
    const std::vector<std::string> answers = c.answers;
    mcp.setScript(
        statelessServer([turn, answers](const receivedRequest& req, fakeMCPConnection& conn) {
            const std::size_t n = (*turn)++;
            if (n >= answers.size()) return false;
            conn.write(jsonAnswerOf(400, jsonRPC(req, answers[n])));
            return true;
        }));
    startModern();
    const std::string answer = query(R"({"tool":"write","args":{"k":"v"}})");
    if (c.error.empty()) {
        EXPECT_EQ(normalised(answer), jsonAnswer(success(R"({"k":"v"})")));
    } else {
        EXPECT_EQ(errorOf(answer), c.error);
    }
    std::vector<std::string> ids;
    for (const auto& r : mcp.requests())
        if (r.jsonRPCMethod == "tools/call") ids.push_back(r.jsonRPCID);
    EXPECT_EQ(ids.size(), c.calls);
    std::size_t listings = 0;
    for (const auto& r : mcp.requests())
        if (r.jsonRPCMethod == "tools/list") ++listings;
    EXPECT_EQ(listings, c.listings);
    EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), ids.size())
        << "each try has an id of its own";
}

INSTANTIATE_TEST_SUITE_P(
    errors, statelessRefusalTest,
    ::testing::Values(
        refusalCase{
            "unsupportedVersionRetriedWithOneItSpeaks",
            {R"("error":{"code":-32022,"message":"Unsupported protocol version","data":{"supported":["2026-07-28"],"requested":"2026-07-28"}})"},
            "",
            2,
            1},
        refusalCase{
            "unsupportedVersionRetriedOnce",
            {R"("error":{"code":-32022,"message":"Unsupported protocol version","data":{"supported":["2026-07-28"]}})",
             R"("error":{"code":-32022,"message":"Unsupported protocol version","data":{"supported":["2026-07-28"]}})"},
            R"("rpc error: unsupported protocol version (-32022): {\"code\":-32022,\"message\":\"Unsupported protocol version\",\"data\":{\"supported\":[\"2026-07-28\"]}}")",
            2,
            1},
        refusalCase{
            "unsupportedVersionWithoutOneItSpeaks",
            {R"("error":{"code":-32022,"message":"Unsupported protocol version","data":{"supported":["2099-01-01"]}})"},
            R"("rpc error: unsupported protocol version (-32022): {\"code\":-32022,\"message\":\"Unsupported protocol version\",\"data\":{\"supported\":[\"2099-01-01\"]}}")",
            1,
            1},
        refusalCase{"headerMismatchRelistedAndSentAgain",
                    {R"("error":{"code":-32020,"message":"Header mismatch: Mcp-Param-Region"})"},
                    "",
                    2,
                    2},
        refusalCase{
            "headerMismatchTwice",
            {R"("error":{"code":-32020,"message":"Header mismatch: Mcp-Name"})",
             R"("error":{"code":-32020,"message":"Header mismatch: Mcp-Name"})"},
            R"("rpc error: header mismatch (-32020): {\"code\":-32020,\"message\":\"Header mismatch: Mcp-Name\"}")",
            2,
            2},
        refusalCase{
            "missingCapability",
            {R"("error":{"code":-32021,"message":"Missing required client capability: elicitation"})"},
            R"("rpc error: missing client capability (-32021): {\"code\":-32021,\"message\":\"Missing required client capability: elicitation\"}")",
            1,
            1},
        refusalCase{"otherErrorAsToday",
                    {R"("error":{"code":-32602,"message":"bad"})"},
                    R"("rpc error: {\"code\":-32602,\"message\":\"bad\"}")",
                    1,
                    1}));

// A stream broken before its answer: sent again, once, only for a tool the
// listing marked read-only or idempotent.
struct brokenCase {
    const char* name;
    std::string tool;
    std::size_t breaks;  // how many of the call's streams break
    bool withHead;       // a stream begun, or the connection closed at once
    std::string error;   // "" for the echoed result; URL stands for the server's
    std::size_t calls;
};
inline void PrintTo(const brokenCase& c, std::ostream* os) {
    *os << c.name;
}

class statelessBrokenStreamTest : public statelessTest,
                                  public ::testing::WithParamInterface<brokenCase> {};

TEST_P(statelessBrokenStreamTest, reissuesOnlyWhatCanBeDoneTwice) {
    const brokenCase& c = GetParam();
    auto broken = std::make_shared<std::atomic<std::size_t>>(0);
    const std::size_t breaks = c.breaks;
    const bool withHead = c.withHead;
    mcp.setScript(statelessServer([broken, breaks, withHead](const receivedRequest&,
                                                             fakeMCPConnection& conn) {
        if ((*broken)++ >= breaks) return false;
        if (withHead) {
            conn.write("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n\r\n: working\n\n");
        }
        conn.shutdown();
        return true;
    }));
    startModern();
    const std::string answer = query(R"({"tool":")" + c.tool + R"(","args":{"n":1}})");
    if (c.error.empty()) {
        EXPECT_EQ(normalised(answer), jsonAnswer(success(R"({"n":1})")));
    } else {
        std::string error = c.error;
        if (const std::size_t at = error.find("URL"); at != std::string::npos)
            error.replace(at, 3, mcp.url());
        EXPECT_EQ(errorOf(answer), error);
    }
    EXPECT_EQ(toolCallBodies().size(), c.calls);
}

INSTANTIATE_TEST_SUITE_P(
    streams, statelessBrokenStreamTest,
    ::testing::Values(
        brokenCase{"readOnlyReissued", "echo", 1, true, "", 2},
        brokenCase{"readOnlyUnansweredReissued", "echo", 1, false, "", 2},
        brokenCase{"readOnlyReissuedOnce", "echo", 2, false,
                   R"x("Post \"URL\": EOF (the request was sent; its outcome is unknown)")x", 2},
        brokenCase{"otherOutcomeUnknown", "write", 1, false,
                   R"x("Post \"URL\": EOF (the request was sent; its outcome is unknown)")x", 1},
        brokenCase{"otherStreamEnded", "write", 1, true,
                   R"("parse response: no JSON-RPC response in answer")", 1}));

// 200 calls at once, each with its own value: every caller gets its own.
TEST_F(statelessConcurrency, callsNeverCross) {
    mcp.setScript(statelessServer());
    startModern();
    constexpr int callers = 200;
    std::vector<std::string> answers(callers);
    std::vector<std::thread> threads;
    for (int i = 0; i < callers; ++i) {
        threads.emplace_back([this, i, &answers] {
            answers[static_cast<std::size_t>(i)] =
                query(R"({"tool":"marked","args":{"region":"r)" + std::to_string(i) + R"("}})");
        });
    }
    for (std::thread& t : threads)
        t.join();
    for (int i = 0; i < callers; ++i) {
        EXPECT_EQ(normalised(answers[static_cast<std::size_t>(i)]),
                  jsonAnswer(success(R"({"region":"r)" + std::to_string(i) + R"("})")));
    }
    for (const auto& r : mcp.requests()) {
        if (r.jsonRPCMethod != "tools/call") continue;
        EXPECT_EQ("{\"region\":\"" + r.header("Mcp-Param-Region") + "\"}", argumentsOf(r))
            << "the header and the body of one request agree";
    }
}

// The era of a server, as auto detects it, and the log lines that say so.
struct eraCase {
    const char* name;
    int status;  // of the answer to server/discover
    std::vector<std::string> headers;
    std::string body;  // "ID" standing for the request's id
    std::vector<std::string> lines;
};
inline void PrintTo(const eraCase& c, std::ostream* os) {
    *os << c.name;
}

class statelessEraTest : public statelessTest, public ::testing::WithParamInterface<eraCase> {};

TEST_P(statelessEraTest, isDetectedAndLogged) {
    const eraCase& c = GetParam();
    const bool modernFound = c.lines[0].find("era=modern") != std::string::npos;
    mcp.setScript([c, modernFound](const receivedRequest& req, fakeMCPConnection& conn) {
        if (req.jsonRPCMethod == "server/discover") {
            std::string body = c.body;
            if (const std::size_t at = body.find("ID"); at != std::string::npos) {
                body.replace(at, 2, req.jsonRPCID);
            }
            conn.write(httpAnswer(c.status, c.headers, body));
        } else if (modernFound) {
            statelessServer()(req, conn);
        } else if (req.jsonRPCMethod == "initialize") {
            conn.write(sseAnswer(jsonRPC(req, R"("result":{"protocolVersion":"2025-11-25"})"),
                                 fakeSessionID));
        } else {
            defaultScript(req, conn);
        }
    });
    startGateway({{"TAVRIN_MCP_PROTOCOL", "auto"}});
    EXPECT_NE(bodyOf(query(R"({"tool":"echo","args":{"a":1}})")).find("\"result\""),
              std::string::npos);
    const auto reqs = mcp.requests();
    const auto lines = gateway.process->lines();
    ASSERT_GE(lines.size(), c.lines.size());
    for (std::size_t i = 0; i < c.lines.size(); ++i)
        EXPECT_EQ(withoutStamp(lines[i]), c.lines[i]);
    ASSERT_GE(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].jsonRPCMethod, "server/discover");
    EXPECT_EQ(reqs[1].jsonRPCMethod, modernFound ? "tools/list" : "initialize");
    if (!modernFound) {
        EXPECT_EQ(
            reqs[1].body,
            R"({"id":2,"jsonrpc":"2.0","method":"initialize","params":{"capabilities":{},"clientInfo":{"name":"tavrin","version":"2.0"},"protocolVersion":"2025-11-25"}})");
        EXPECT_EQ(reqs.back().header("Mcp-Method"), "") << "no header of the revision";
    }
}

INSTANTIATE_TEST_SUITE_P(
    eras, statelessEraTest,
    ::testing::Values(
        eraCase{
            "modern",
            200,
            {"Content-Type: application/json"},
            R"({"id":ID,"jsonrpc":"2.0",)" + std::string(discoverResult) + "}",
            {R"(INFO tavrin: mcp era era=modern reason="server/discover answered")",
             R"(WARN tavrin: tool left out tool=broken reason="x-mcp-header on a parameter not reached through properties alone")",
             "INFO tavrin: mcp connected protocol=2026-07-28 server=fake-modern/1.0"}},
        eraCase{
            "legacySessionRequired",
            400,
            {"Content-Type: application/json"},
            R"({"jsonrpc":"2.0","error":{"code":-32000,"message":"Bad Request: Server not initialized"},"id":null})",
            {R"(INFO tavrin: mcp era era=legacy reason="server/discover: rpc error: {\"code\":-32000,\"message\":\"Bad Request: Server not initialized\"}")",
             "INFO tavrin: mcp connected session=sess-0123456789a... protocol=2025-11-25"}},
        eraCase{
            "legacyEmpty400",
            400,
            {},
            "",
            {R"(INFO tavrin: mcp era era=legacy reason="server/discover: unexpected HTTP status 400")",
             "INFO tavrin: mcp connected session=sess-0123456789a... protocol=2025-11-25"}},
        eraCase{
            "legacyNotFound",
            404,
            {"Content-Type: text/plain"},
            "Not Found",
            {R"(INFO tavrin: mcp era era=legacy reason="server/discover: unexpected HTTP status 404")",
             "INFO tavrin: mcp connected session=sess-0123456789a... protocol=2025-11-25"}}));

// A server that does not speak the revision stops the start, saying what it
// answered.
struct openFailureCase {
    const char* name;
    std::string value;  // TAVRIN_MCP_PROTOCOL
    std::string answer;
    std::string error;
};
inline void PrintTo(const openFailureCase& c, std::ostream* os) {
    *os << c.name;
}

class statelessOpenFailureTest : public ::testing::TestWithParam<openFailureCase> {};

TEST_P(statelessOpenFailureTest, stopsTheStart) {
    const openFailureCase& c = GetParam();
    fakeMCPServer fake;
    const std::string answer = c.answer;
    fake.setScript(
        [answer](const receivedRequest&, fakeMCPConnection& conn) { conn.write(answer); });
    tavrinProcess p({"serve"}, {{"TAVRIN_MCP_URL", fake.url()},
                                {"TAVRIN_LISTEN", "127.0.0.1:0"},
                                {"TAVRIN_MCP_PROTOCOL", c.value}});
    EXPECT_EQ(p.wait(), 1);
    const auto lines = p.lines();
    ASSERT_FALSE(lines.empty()) << p.errText();
    EXPECT_EQ(withoutStamp(lines.back()),
              "ERROR tavrin: mcp connect url=" + fake.url() + " error=\"" + c.error + "\"");
}

INSTANTIATE_TEST_SUITE_P(
    servers, statelessOpenFailureTest,
    ::testing::Values(
        openFailureCase{
            "legacyServer", "2026-07-28",
            httpAnswer(
                400, {"Content-Type: application/json"},
                R"({"jsonrpc":"2.0","error":{"code":-32000,"message":"Bad Request: Server not initialized"},"id":null})"),
            R"(server/discover: not answered as a server of 2026-07-28 answers: rpc error: {\"code\":-32000,\"message\":\"Bad Request: Server not initialized\"})"},
        openFailureCase{
            "noVersionInCommon", "2026-07-28",
            httpAnswer(
                400, {"Content-Type: application/json"},
                R"({"id":1,"jsonrpc":"2.0","error":{"code":-32022,"message":"Unsupported protocol version","data":{"supported":["2099-01-01"]}}})"),
            R"(server/discover: rpc error: unsupported protocol version (-32022): {\"code\":-32022,\"message\":\"Unsupported protocol version\",\"data\":{\"supported\":[\"2099-01-01\"]}})"},
        openFailureCase{
            "modernOnlyOtherRevisionEvenWithAuto", "auto",
            httpAnswer(
                400, {"Content-Type: application/json"},
                R"({"id":1,"jsonrpc":"2.0","error":{"code":-32022,"message":"Unsupported protocol version","data":{"supported":["2099-01-01"]}}})"),
            R"(server/discover: rpc error: unsupported protocol version (-32022): {\"code\":-32022,\"message\":\"Unsupported protocol version\",\"data\":{\"supported\":[\"2099-01-01\"]}})"},
        openFailureCase{"resultWithoutVersions", "2026-07-28",
                        httpAnswer(200, {"Content-Type: application/json"},
                                   R"({"id":1,"jsonrpc":"2.0","result":{}})"),
                        "server/discover: no supportedVersions in the server/discover result"}));

// A result that asks for input: answered by the headless policy and the
// request sent again, with requestState as it came, at most three times.
constexpr std::string_view askAll =
    R"("inputRequests":{"name":{"method":"elicitation/create","params":{"message":"Who?","requestedSchema":{"type":"object"}}},"where":{"method":"roots/list"},"think":{"method":"sampling/createMessage","params":{"messages":[],"maxTokens":1}}})";

// The request's requestState as written, "" when it has none.
std::string requestStateOf(const receivedRequest& req) {
    const std::size_t at = req.body.find(R"("requestState":)");
    if (at == std::string::npos) return "";
    return req.body.substr(at + 15, req.body.size() - 2 - (at + 15));
}

struct roundsCase {
    const char* name;
    std::map<std::string, std::string> env;
    std::size_t asking;        // how many answers ask for input before one completes
    std::string asked;         // the members of each input_required result
    std::string error;         // "" when the call completes
    std::string secondParams;  // the second request's params after _meta, "" to skip
};
inline void PrintTo(const roundsCase& c, std::ostream* os) {
    *os << c.name;
}

class statelessRoundsTest : public statelessTest,
                            public ::testing::WithParamInterface<roundsCase> {};

TEST_P(statelessRoundsTest, answersAndRetries) {
    const roundsCase& c = GetParam();
    auto seen = std::make_shared<std::atomic<std::size_t>>(0);
    const std::size_t asking = c.asking;
    const std::string asked = c.asked;
    mcp.setScript(
        statelessServer([seen, asking, asked](const receivedRequest& req, fakeMCPConnection& conn) {
            const std::size_t n = (*seen)++;
            if (n >= asking) return false;
            conn.write(jsonAnswerOf(
                200, jsonRPC(req, R"("result":{"resultType":"input_required",)" + asked + "}")));
            return true;
        }));
    startModern(c.env);
    const std::string answer = query(R"({"tool":"write","args":{"k":"v"}})");
    const auto calls = [&] {
        std::vector<receivedRequest> out;
        for (const auto& r : mcp.requests())
            if (r.jsonRPCMethod == "tools/call") out.push_back(r);
        return out;
    }();
    if (c.error.empty()) {
        EXPECT_EQ(normalised(answer), jsonAnswer(success(R"({"k":"v"})")));
        EXPECT_EQ(calls.size(), asking + 1);
    } else {
        EXPECT_EQ(errorOf(answer), c.error);
        EXPECT_EQ(calls.size(), 4u) << "the first request and three rounds";
    }
    std::set<std::string> ids;
    for (const auto& r : calls)
        ids.insert(r.jsonRPCID);
    EXPECT_EQ(ids.size(), calls.size()) << "each round has an id of its own";
    if (!c.secondParams.empty()) {
        ASSERT_GE(calls.size(), 2u);
        const std::string withMeta = metaOf(c.env);
        EXPECT_EQ(calls[1].body, "{\"id\":" + calls[1].jsonRPCID +
                                     R"(,"jsonrpc":"2.0","method":"tools/call","params":{)" +
                                     withMeta + c.secondParams + "}}");
    }
}

INSTANTIATE_TEST_SUITE_P(
    rounds, statelessRoundsTest,
    ::testing::Values(
        roundsCase{
            "eachKindAnswered",
            {},
            1,
            std::string(askAll) + R"(,"requestState":"st\u00e9\"1")",
            "",
            R"(,"arguments":{"k":"v"},"inputResponses":{"name":{"action":"decline"},"where":{"roots":[]}},"name":"write","requestState":"st\u00e9\"1")"},
        roundsCase{
            "rootsGivenAndDeclared",
            {{"TAVRIN_MCP_ROOTS", "file:///srv/data,file:///home/me"}},
            1,
            R"("inputRequests":{"where":{"method":"roots/list"}})",
            "",
            R"(,"arguments":{"k":"v"},"inputResponses":{"where":{"roots":[{"uri":"file:///srv/data"},{"uri":"file:///home/me"}]}},"name":"write")"},
        roundsCase{
            "stateAlone",
            {},
            1,
            R"("requestState":"opaque")",
            "",
            R"(,"arguments":{"k":"v"},"inputResponses":{},"name":"write","requestState":"opaque")"},
        roundsCase{"threeRounds", {}, 3, std::string(askAll), "", ""},
        roundsCase{"aFourthStillAsking",
                   {},
                   4,
                   std::string(askAll),
                   R"("input required: elicitation/create, roots/list, sampling/createMessage")",
                   ""}));

// Two calls at once, each with a requestState of its own: each retry carries
// its own, never the other's.
TEST_F(statelessConcurrency, requestStatesAreNeverShared) {
    struct meeting {
        std::mutex mutex;
        std::condition_variable both;
        int firsts = 0;
    };
    auto met = std::make_shared<meeting>();
    mcp.setScript(statelessServer([met](const receivedRequest& req, fakeMCPConnection& conn) {
        const std::string state = requestStateOf(req);
        if (!state.empty()) {
            std::string text;
            for (char ch : state)
                if (ch != '"') text += ch;
            conn.write(
                jsonAnswerOf(200, jsonRPC(req, R"("result":{"content":[{"type":"text","text":")" +
                                                   text + R"("}]})")));
            return true;
        }
        // Both first rounds are held until both have come, so that both
        // calls are in flight at once.
        {
            std::unique_lock lock(met->mutex);
            ++met->firsts;
            met->both.notify_all();
            met->both.wait_for(lock, std::chrono::seconds(10), [&] { return met->firsts == 2; });
        }
        conn.write(jsonAnswerOf(
            200, jsonRPC(req, R"("result":{"resultType":"input_required","requestState":"state-)" +
                                  argumentsOf(req).substr(6, 1) + R"("})")));
        return true;
    }));
    startModern();
    std::string a, b;
    std::thread first([&] { a = query(R"({"tool":"write","args":{"w":"a"}})"); });
    std::thread second([&] { b = query(R"({"tool":"write","args":{"w":"b"}})"); });
    first.join();
    second.join();
    EXPECT_EQ(normalised(a), jsonAnswer(success(R"("state-a")")));
    EXPECT_EQ(normalised(b), jsonAnswer(success(R"("state-b")")));
    std::lock_guard lock(met->mutex);
    EXPECT_EQ(met->firsts, 2);
}

// A listing is kept for its ttlMs only when a shared intermediary may keep
// it: help is then answered without asking the server again.
struct keepCase {
    const char* name;
    std::string hint;      // the listing's ttlMs and cacheScope members
    std::size_t listings;  // tools/list requests for the open and two helps
};
inline void PrintTo(const keepCase& c, std::ostream* os) {
    *os << c.name;
}

class statelessKeepTest : public statelessTest, public ::testing::WithParamInterface<keepCase> {};

TEST_P(statelessKeepTest, keepsOnlyWhatMayBeShared) {
    const keepCase& c = GetParam();
    const std::string listing =
        R"("result":{"resultType":"complete","tools":[{"name":"echo","inputSchema":{"type":"object"}}],)" +
        c.hint + "}";
    mcp.setScript([listing](const receivedRequest& req, fakeMCPConnection& conn) {
        if (req.jsonRPCMethod == "tools/list") {
            conn.write(jsonAnswerOf(200, jsonRPC(req, listing)));
            return;
        }
        statelessServer()(req, conn);
    });
    startModern();
    const std::string first = normalised(query(R"({"query":"help"})"));
    const std::string second = normalised(query(R"({"query":"help"})"));
    EXPECT_NE(first.find(R"("name":"echo")"), std::string::npos) << first;
    EXPECT_EQ(first, second);
    std::size_t listings = 0;
    for (const auto& r : mcp.requests())
        if (r.jsonRPCMethod == "tools/list") ++listings;
    EXPECT_EQ(listings, c.listings);
}

INSTANTIATE_TEST_SUITE_P(
    hints, statelessKeepTest,
    ::testing::Values(keepCase{"publicKept", R"("ttlMs":600000,"cacheScope":"public")", 1},
                      keepCase{"privateNeverShared", R"("ttlMs":600000,"cacheScope":"private")", 3},
                      keepCase{"noTime", R"("ttlMs":0,"cacheScope":"public")", 3},
                      keepCase{"noHint", R"("nextCursor":"")", 3}));

// A server found modern that turns into one of the handshake's era: with
// auto, the refusal leads to one new detection and the call is sent as the
// new era asks.
TEST_F(statelessTest, aServerThatChangedIsDetectedAgain) {
    auto legacy = std::make_shared<std::atomic<bool>>(false);
    const std::string notInitialized =
        R"({"jsonrpc":"2.0","error":{"code":-32000,"message":"Bad Request: Server not initialized"},"id":null})";
    mcp.setScript([legacy, notInitialized](const receivedRequest& req, fakeMCPConnection& conn) {
        if (!*legacy) {
            statelessServer()(req, conn);
        } else if (req.jsonRPCMethod == "initialize") {
            conn.write(sseAnswer(jsonRPC(req, R"("result":{"protocolVersion":"2025-11-25"})"),
                                 fakeSessionID));
        } else if (req.header("Mcp-Session-Id").empty()) {
            conn.write(jsonAnswerOf(400, notInitialized));
        } else {
            defaultScript(req, conn);
        }
    });
    startGateway({{"TAVRIN_MCP_PROTOCOL", "auto"}});
    EXPECT_EQ(normalised(query(R"({"tool":"echo","args":{"a":1}})")),
              jsonAnswer(success(R"({"a":1})")));
    *legacy = true;
    const std::string answer = query(R"({"tool":"echo","args":{"a":2}})");
    EXPECT_NE(answer.find(R"("arguments":{"a":2},"name":"echo")"), std::string::npos) << answer;
    std::vector<std::string> methods;
    for (const auto& r : mcp.requests())
        methods.push_back(r.jsonRPCMethod);
    EXPECT_EQ(methods, (std::vector<std::string>{"server/discover", "tools/list", "tools/call",
                                                 "tools/call", "server/discover", "initialize",
                                                 "notifications/initialized", "tools/call"}));
    const auto lines = gateway.process->lines();
    std::vector<std::string> eraLines;
    for (const std::string& line : lines)
        if (line.find("tavrin: mcp era") != std::string::npos)
            eraLines.push_back(withoutStamp(line));
    EXPECT_EQ(
        eraLines,
        (std::vector<std::string>{
            R"(INFO tavrin: mcp era era=modern reason="server/discover answered")",
            R"(INFO tavrin: mcp era era=legacy reason="server/discover: rpc error: {\"code\":-32000,\"message\":\"Bad Request: Server not initialized\"}")"}));
}

// There is no ping in the revision: readiness asks server/discover.
class statelessAdminTest : public adminTest {};

TEST_F(statelessAdminTest, readinessAsksDiscover) {
    mcp.setScript(statelessServer());
    startWithAdmin({{"TAVRIN_MCP_PROTOCOL", std::string(modern)}, {"TAVRIN_READY_CACHE", "0"}});
    EXPECT_EQ(bodyOf(adminGet("/readyz")), "ready\n");
    // After the open's discover and listing, and the admin listener's listing.
    const auto reqs = mcp.requests();
    ASSERT_EQ(reqs.size(), 4u);
    EXPECT_EQ(reqs[3].raw, statelessRequest(mcp.port(), {"Mcp-Method: server/discover"},
                                            requestBody(4, "server/discover")));
    const unsigned short port = mcp.port();
    mcp.stop();
    const std::string where = "127.0.0.1:" + std::to_string(port);
    EXPECT_EQ(bodyOf(adminGet("/readyz")), "mcp server/discover: Post \"http://" + where +
                                               "/mcp\": dial tcp " + where +
                                               ": connect: connection refused\n");
}

}  // namespace
}  // namespace tavrin::testing
