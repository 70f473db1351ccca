// The access log, the JSON log format, request ids and trace context, seen
// from outside: the answers' X-Request-Id, the lines on standard error and
// what the MCP server is sent.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/admin_fixture.hpp"
#include "tests/e2e/gateway_fixture.hpp"

namespace tavrin::testing {
namespace {

using namespace std::chrono_literals;

const std::string toolCall = R"({"tool":"get_entity","args":{"slug_or_id":"service:caddy"}})";
const std::string traceID = "4bf92f3577b34da6a3ce929d0e0e4736";
const std::string callerParent = "00-" + traceID + "-00f067aa0ba902b7-01";

// One request on a connection of its own: the answer and the client's port.
struct exchanged {
    std::string answer;
    unsigned short clientPort = 0;
};

exchanged askOnce(unsigned short port, const std::string& raw, const char* address = "127.0.0.1") {
    exchanged out;
    const int fd = connectLoopback(port, address);
    if (fd < 0) return out;
    sockaddr_storage local{};
    socklen_t size = sizeof local;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size);
    out.clientPort =
        ntohs(local.ss_family == AF_INET6 ? reinterpret_cast<const sockaddr_in6*>(&local)->sin6_port
                                          : reinterpret_cast<const sockaddr_in*>(&local)->sin_port);
    if (sendAll(fd, raw)) out.answer = readAnswer(fd);
    ::close(fd);
    return out;
}

// A request on /query with extra header lines ("Name: value").
std::string request(std::string_view method, const std::vector<std::string>& headers,
                    std::string_view body = toolCall) {
    std::string raw = std::string(method) + " /query HTTP/1.1\r\nHost: x\r\nConnection: close\r\n";
    for (const auto& h : headers)
        raw += h + "\r\n";
    return raw + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

// The value of the answer's X-Request-Id, or "<none>".
std::string answeredID(const std::string& answer) {
    static const std::regex idRE("\r\nX-Request-Id: ([^\r]*)\r\n");
    std::smatch m;
    if (!std::regex_search(answer, m, idRE)) return "<none>";
    return m[1];
}

bool minted(const std::string& id) {
    static const std::regex mintedRE("[0-9a-f]{32}");
    return std::regex_match(id, mintedRE);
}

// The line with its stamp dropped (a minted id kept) and ms= written 0: the time a call takes
// is the machine's.
std::string withoutTimes(const std::string& line) {
    static const std::regex msRE(" ms=[0-9]+ ");
    return std::regex_replace(line.substr(20), msRE, " ms=0 ");
}

class accessLogTest : public gatewayTest {
  protected:
    // The request's access line, found by the id it carries.
    std::string accessLine(const std::string& id) {
        const auto line = gateway.process->waitForLine(" id=" + id + " ");
        return line ? withoutTimes(*line) : "<no line for " + id + ">";
    }
    tempDir dir;
};

// The same, for many requests at once.
using accessLogConcurrency = accessLogTest;

// Each kind of answer writes its one line: a direct call names its tool and
// outcome, a question its outcome, a refusal neither.
TEST_F(accessLogTest, oneLinePerAnsweredRequest) {
    startGateway({{"TAVRIN_ACCESS_LOG", "1"}});
    struct lineCase {
        std::string id;
        std::string raw;
        std::string statusAndMore;  // from status= to before id=
    };
    const std::vector<lineCase> cases{
        {"call-1", request("POST", {"X-Request-Id: call-1"}),
         "status=200 bytes=@ ms=0 tool=get_entity outcome=ok"},
        {"question-1", request("POST", {"X-Request-Id: question-1"}, R"({"query":"health?"})"),
         "status=200 bytes=@ ms=0 outcome=ok"},
        {"unrouted-1",
         request("POST", {"X-Request-Id: unrouted-1"}, R"({"query":"restart everything"})"),
         "status=200 bytes=@ ms=0 outcome=error"},
        {"get-1", request("GET", {"X-Request-Id: get-1"}, ""), "status=405 bytes=@ ms=0"},
        {"bad-1", request("POST", {"X-Request-Id: bad-1"}, "{"), "status=400 bytes=@ ms=0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        const exchanged got = askOnce(gateway.port, c.raw);
        ASSERT_EQ(answeredID(got.answer), c.id) << got.answer;
        std::string want = "INFO tavrin: request method=" + c.raw.substr(0, c.raw.find(' ')) +
                           " path=/query " + c.statusAndMore + " id=" + c.id +
                           " remote=127.0.0.1:" + std::to_string(got.clientPort);
        want.replace(want.find('@'), 1, std::to_string(bodyOf(got.answer).size()));
        EXPECT_EQ(accessLine(c.id), want);
    }
    // The failure line names the request too.
    const auto failed = gateway.process->waitForLine("query failed");
    ASSERT_TRUE(failed);
    EXPECT_EQ(withoutStamp(*failed),
              "ERROR tavrin: query failed query=\"restart everything\" error=\"no entity found in "
              "query: restart everything\" id=unrouted-1");
}

// Every answer has its one line, on either listener: the routes, paths
// without one, redirects and refusals (without method and path for a head
// refused before it was whole), with tool, outcome and id only on /query's
// own.
TEST_F(adminTest, everyAnswerHasItsAccessLine) {
    startWithAdmin({{"TAVRIN_ACCESS_LOG", "1"}});
    struct routeCase {
        const char* name;
        bool admin;
        std::string raw;
        std::string line;  // after "INFO tavrin: request ", "@" the body's size
    };
    const std::string get = " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    const std::vector<routeCase> cases{
        {"healthz", false, "GET /healthz" + get,
         "method=GET path=/healthz status=200 bytes=@ ms=0"},
        {"head", false, "HEAD /healthz" + get, "method=HEAD path=/healthz status=200 bytes=0 ms=0"},
        {"unknown", false, "GET /nope" + get, "method=GET path=/nope status=404 bytes=@ ms=0"},
        {"unclean", false, "GET /a/../healthz" + get,
         "method=GET path=/a/../healthz status=307 bytes=0 ms=0"},
        {"bodyRefused", false,
         "POST /healthz HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nabcde",
         "method=POST path=/healthz status=413 bytes=@ ms=0"},
        {"bodyTooLarge", false,
         "POST /query HTTP/1.1\r\nHost: x\r\nContent-Length: 2000000\r\n\r\n",
         "status=413 bytes=@ ms=0"},
        {"unparsed", false, "NOT HTTP\r\n\r\n", "status=400 bytes=@ ms=0"},
        {"query", false,
         "POST /query HTTP/1.1\r\nHost: x\r\nConnection: close\r\nX-Request-Id: r-1\r\n"
         "Content-Length: 12\r\n\r\n{\"tool\":\"t\"}",
         "method=POST path=/query status=200 bytes=@ ms=0 tool=t outcome=ok id=r-1"},
        {"metrics", true, "GET /metrics" + get, "method=GET path=/metrics status=200 bytes=@ ms=0"},
        {"readyz", true, "GET /readyz" + get, "method=GET path=/readyz status=200 bytes=@ ms=0"},
        {"adminUnknown", true, "GET /query" + get,
         "method=GET path=/query status=404 bytes=@ ms=0"},
    };
    static const std::regex msRE(" ms=[0-9]+ ");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const exchanged got = askOnce(c.admin ? adminPort : gateway.port, c.raw);
        ASSERT_FALSE(got.answer.empty());
        const std::string remote = " remote=127.0.0.1:" + std::to_string(got.clientPort);
        const auto line = gateway.process->waitForLine(remote);
        ASSERT_TRUE(line) << gateway.process->errText();
        std::string want = "INFO tavrin: request " + c.line + remote;
        if (const auto at = want.find('@'); at != std::string::npos)
            want.replace(at, 1, std::to_string(bodyOf(got.answer).size()));
        EXPECT_EQ(std::regex_replace(line->substr(20), msRE, " ms=0 "), want);
        std::size_t written = 0;
        for (const auto& l : gateway.process->lines())
            if (l.ends_with(remote)) ++written;
        EXPECT_EQ(written, 1u) << "one line per answer";
    }
}

// Refused from the head (no token): a line all the same, with the minted id
// the answer carries.
TEST_F(accessLogTest, refusalsAreLoggedWithTheirID) {
    startGateway(
        {{"TAVRIN_ACCESS_LOG", "1"}, {"TAVRIN_API_TOKEN_FILE", dir.write("token", "s3cr3t\n")}});
    const exchanged got = askOnce(gateway.port, request("POST", {}));
    const std::string id = answeredID(got.answer);
    ASSERT_TRUE(minted(id)) << got.answer;
    EXPECT_EQ(accessLine(id),
              "INFO tavrin: request method=POST path=/query status=401 bytes=13 "
              "ms=0 id=" +
                  id + " remote=127.0.0.1:" + std::to_string(got.clientPort));
    EXPECT_EQ(mcp.requestCount(), 2u) << "no tool call";
}

// On a listener of all interfaces (IPv6 taking IPv4 too), a caller is
// shown as it dialled: 127.0.0.1 without the ::ffff: of its mapped address.
TEST_F(accessLogTest, remoteAsDialled) {
    tavrinProcess process(
        {"serve"},
        {{"TAVRIN_MCP_URL", mcp.url()}, {"TAVRIN_LISTEN", ":0"}, {"TAVRIN_ACCESS_LOG", "1"}});
    const unsigned short port = waitForListeningPort(process.pid(), "::");
    ASSERT_NE(port, 0) << process.errText();
    for (const char* address : {"127.0.0.1", "::1"}) {
        SCOPED_TRACE(address);
        const std::string id = std::string("from-") + address;
        const exchanged got = askOnce(port, request("POST", {"X-Request-Id: " + id}), address);
        ASSERT_EQ(answeredID(got.answer), id) << got.answer;
        const std::string shown =
            std::string_view(address) == "::1" ? "[::1]" : std::string(address);
        const auto line = process.waitForLine(" id=" + id + " ");
        ASSERT_TRUE(line);
        EXPECT_TRUE(line->ends_with(" remote=" + shown + ":" + std::to_string(got.clientPort)))
            << *line;
    }
    process.signal(SIGTERM);
    EXPECT_EQ(process.wait(), 0);
}

// Off by default: the gateway stops having written no access line, though
// the answer still carries its id.
TEST_F(accessLogTest, offByDefault) {
    startGateway();
    EXPECT_TRUE(minted(answeredID(askOnce(gateway.port, request("POST", {})).answer)));
    gateway.process->signal(SIGTERM);
    ASSERT_EQ(gateway.process->wait(), 0);
    EXPECT_EQ(gateway.process->errText().find("tavrin: request"), std::string::npos)
        << gateway.process->errText();
    gateway.process.reset();
}

// Many requests at once on every loop: every line arrives, whole, once.
TEST_F(accessLogConcurrency, everyLineOfABurstArrivesWhole) {
    startGateway({{"TAVRIN_ACCESS_LOG", "1"}});
    constexpr int callers = 200;
    std::vector<std::thread> threads;
    for (int i = 0; i < callers; ++i) {
        threads.emplace_back([this, i] {
            askOnce(gateway.port, request("POST", {"X-Request-Id: burst-" + std::to_string(i)}));
        });
    }
    for (auto& t : threads)
        t.join();
    ASSERT_TRUE(gateway.process->waitForLine(" id=burst-" + std::to_string(callers - 1) + " "));
    gateway.process->signal(SIGTERM);
    ASSERT_EQ(gateway.process->wait(), 0);
    static const std::regex lineRE(
        "INFO tavrin: request method=POST path=/query status=200 bytes=[0-9]+ ms=0 "
        "tool=get_entity outcome=ok id=(burst-[0-9]+) remote=127\\.0\\.0\\.1:[0-9]+");
    std::set<std::string> seen;
    for (const auto& line : gateway.process->lines()) {
        if (line.find("tavrin: request") == std::string::npos) continue;
        std::smatch m;
        const std::string shown = withoutTimes(line);
        ASSERT_TRUE(std::regex_match(shown, m, lineRE)) << line;
        EXPECT_TRUE(seen.insert(m[1]).second) << "twice: " << line;
    }
    EXPECT_EQ(seen.size(), std::size_t{callers});
    gateway.process.reset();
}

// Kept when it is one field of 1 to 128 visible ASCII characters; anything
// else is replaced by a minted one, new for every request.
TEST_F(accessLogTest, requestIDsKeptOrReplaced) {
    startGateway({{"TAVRIN_ACCESS_LOG", "1"}});
    struct idCase {
        const char* name;
        std::vector<std::string> headers;
        std::string kept;  // empty: a minted one is wanted
    };
    const std::string longest(128, '~');
    const std::vector<idCase> cases{
        {"plain", {"X-Request-Id: abc-123"}, "abc-123"},
        {"everyVisibleCharacterButBackslash",
         {"x-request-id: !\"#$%&'()*+,-./:;<=>?@[]^_`{|}~09AZaz"},
         "!\"#$%&'()*+,-./:;<=>?@[]^_`{|}~09AZaz"},
        {"backslash", {"X-Request-Id: a\\b"}, "a\\b"},
        {"longest", {"X-Request-Id: " + longest}, longest},
        {"none", {}, ""},
        {"empty", {"X-Request-Id: "}, ""},
        {"tooLong", {"X-Request-Id: " + longest + "~"}, ""},
        {"space", {"X-Request-Id: a b"}, ""},
        {"tab", {"X-Request-Id: a\tb"}, ""},
        {"notASCII", {"X-Request-Id: caf\xc3\xa9"}, ""},
        {"twoFields", {"X-Request-Id: one", "X-Request-Id: two"}, ""},
    };
    std::set<std::string> mintedIDs;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = answeredID(askOnce(gateway.port, request("POST", c.headers)).answer);
        if (c.kept.empty()) {
            EXPECT_TRUE(minted(id)) << id;
            EXPECT_TRUE(mintedIDs.insert(id).second) << "minted twice: " << id;
        } else {
            EXPECT_EQ(id, c.kept);
        }
        // The access line carries the id the answer does (quoted where it must be).
        const std::string shown =
            id.find('"') == std::string::npos ? id : "\"" + quotedInLog(id) + "\"";
        EXPECT_TRUE(gateway.process->waitForLine(" id=" + shown + " remote=")) << shown;
    }
}

// A traceparent is continued (trace id and flags kept, a span id of the
// gateway's own); a malformed one is dropped and none is invented.
TEST_F(accessLogTest, traceContextContinuedOrDropped) {
    startGateway({{"TAVRIN_ACCESS_LOG", "1"}});
    struct traceCase {
        const char* name;
        std::vector<std::string> headers;
        std::string continued;  // the trace id and flags kept; empty: dropped
    };
    const std::vector<traceCase> cases{
        {"sampled", {"traceparent: " + callerParent}, traceID + "-@-01"},
        {"withState",
         {"traceparent: " + callerParent, "tracestate: congo=t61rcWkgMzE"},
         traceID + "-@-01"},
        {"notSampled", {"traceparent: 00-" + traceID + "-00f067aa0ba902b7-00"}, traceID + "-@-00"},
        {"laterVersion",
         {"traceparent: 01-" + traceID + "-00f067aa0ba902b7-01-what-comes"},
         traceID + "-@-01"},
        {"none", {}, ""},
        {"upperCase", {"traceparent: 00-4BF92F3577B34DA6A3CE929D0E0E4736-00f067aa0ba902b7-01"}, ""},
        {"versionFF", {"traceparent: ff-" + traceID + "-00f067aa0ba902b7-01"}, ""},
        {"zeroTraceID", {"traceparent: 00-" + std::string(32, '0') + "-00f067aa0ba902b7-01"}, ""},
        {"zeroParentID", {"traceparent: 00-" + traceID + "-0000000000000000-01"}, ""},
        {"version00WithMore", {"traceparent: " + callerParent + "-x"}, ""},
        {"short", {"traceparent: 00-" + traceID + "-00f067aa0ba902b7-1"}, ""},
        {"twoFields", {"traceparent: " + callerParent, "traceparent: " + callerParent}, ""},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.name);
        const std::string id = "trace-" + std::to_string(i);
        auto headers = c.headers;
        headers.push_back("X-Request-Id: " + id);
        askOnce(gateway.port, request("POST", headers));
        const std::string line = accessLine(id);
        const auto at = line.find(" traceparent=");
        if (c.continued.empty()) {
            EXPECT_EQ(at, std::string::npos) << line;
            continue;
        }
        ASSERT_NE(at, std::string::npos) << line;
        const std::string sent = line.substr(at + 13);
        static const std::regex continuedRE("00-([0-9a-f]{32})-([0-9a-f]{16})-([0-9a-f]{2})");
        std::smatch m;
        ASSERT_TRUE(std::regex_match(sent, m, continuedRE)) << sent;
        EXPECT_NE(m[2], "00f067aa0ba902b7") << "a span id of its own";
        EXPECT_NE(m[2], std::string(16, '0'));
        EXPECT_EQ(std::string(m[1]) + "-@-" + std::string(m[3]), c.continued);
    }
}

// The call is sent on with the request's id and the trace it continues
// (a span id of the gateway's own), the access log off; malformed trace
// fields are dropped, never passed on, and none is invented.
TEST_F(accessLogTest, theCallCarriesTheRequestIDAndTheTraceContinued) {
    startGateway();
    const std::string state = "congo=t61rcWkgMzE,rojo=00f067aa0ba902b7";
    struct sentCase {
        const char* name;
        std::vector<std::string> headers;
        std::string id;     // the X-Request-Id sent; empty: a minted one
        std::string trace;  // the trace id and flags kept, "@" the new span id; empty: none
        std::string state;  // the tracestate sent; empty: none
    };
    const std::vector<sentCase> cases{
        {"nothing", {}, "", "", ""},
        {"callersID", {"X-Request-Id: caller-7"}, "caller-7", "", ""},
        {"refusedID", {"X-Request-Id: " + std::string(129, 'a')}, "", "", ""},
        {"trace", {"traceparent: " + callerParent}, "", traceID + "-@-01", ""},
        {"traceAndState",
         {"traceparent: " + callerParent, "tracestate: " + state},
         "",
         traceID + "-@-01",
         state},
        {"stateWithoutTrace", {"tracestate: " + state}, "", "", ""},
        {"malformedTrace",
         {"traceparent: 00-4BF92F3577B34DA6A3CE929D0E0E4736-00f067aa0ba902b7-01",
          "tracestate: " + state},
         "",
         "",
         ""},
        {"malformedState",
         {"traceparent: " + callerParent, "tracestate: =no-key"},
         "",
         traceID + "-@-01",
         ""},
    };
    const std::string call =
        R"({"id":@,"jsonrpc":"2.0","method":"tools/call","params":{"arguments":{"slug_or_id":"service:caddy"},"name":"get_entity"}})";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t before = mcp.requestCount();
        const std::string answer = askOnce(gateway.port, request("POST", c.headers)).answer;
        ASSERT_EQ(mcp.requestCount(), before + 1);
        const receivedRequest sent = mcp.requests().back();
        const std::string id = answeredID(answer);
        if (c.id.empty()) {
            EXPECT_TRUE(minted(id)) << id;
        } else {
            EXPECT_EQ(id, c.id);
        }
        std::string lines = "X-Request-Id: " + id + "\r\n";
        if (!c.trace.empty()) {
            const std::string parent = sent.header("traceparent");
            static const std::regex spanRE("00-[0-9a-f]{32}-([0-9a-f]{16})-[0-9a-f]{2}");
            std::smatch m;
            ASSERT_TRUE(std::regex_match(parent, m, spanRE)) << parent;
            EXPECT_NE(m[1], "00f067aa0ba902b7") << "a span id of its own";
            EXPECT_NE(m[1], std::string(16, '0'));
            std::string continued = c.trace;
            continued.replace(continued.find('@'), 1, std::string(m[1]));
            lines += "traceparent: 00-" + continued + "\r\n";
        }
        if (!c.state.empty()) lines += "tracestate: " + c.state + "\r\n";
        std::string body = call;
        body.replace(body.find('@'), 1, sent.jsonRPCID);
        EXPECT_EQ(sent.raw,
                  gatewayRequest("POST /mcp HTTP/1.1", mcp.port(), fakeSessionID, body, lines));
    }
}

// Every line one JSON object: the start-up line, the access line and the
// failure line, with the same content as the text lines.
TEST_F(accessLogTest, jsonLines) {
    startGateway({{"TAVRIN_ACCESS_LOG", "1"}, {"TAVRIN_LOG_FORMAT", "json"}});
    const exchanged got = askOnce(
        gateway.port, request("POST", {"X-Request-Id: j-1"}, R"({"query":"restart <all>"})"));
    ASSERT_EQ(answeredID(got.answer), "j-1");
    ASSERT_TRUE(gateway.process->waitForLine("\"id\":\"j-1\",\"remote\""));
    gateway.process->signal(SIGTERM);
    ASSERT_EQ(gateway.process->wait(), 0);

    // Local time, RFC 3339 with milliseconds and the zone's offset.
    static const std::regex timeRE(
        R"(^\{"time":"[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3}[+-][0-9]{2}:[0-9]{2}",)");
    static const std::regex msRE(R"("ms":"[0-9]+")");
    std::vector<std::string> shown;
    for (const auto& line : gateway.process->lines()) {
        ASSERT_TRUE(std::regex_search(line, timeRE)) << line;
        shown.push_back(
            std::regex_replace(std::regex_replace(line, timeRE, "{"), msRE, "\"ms\":\"0\""));
    }
    const std::string port = std::to_string(gateway.port);
    ASSERT_EQ(shown.size(), 5u) << gateway.process->errText();
    EXPECT_TRUE(shown[0].starts_with(R"({"level":"INFO","msg":"tavrin: mcp connected",)"))
        << shown[0];
    EXPECT_TRUE(shown[1].starts_with(
        R"({"level":"INFO","msg":"tavrin: gateway listening","addr":"127.0.0.1:0","mcp":")" +
        mcp.url() + R"(","loops":")"))
        << shown[1];
    EXPECT_EQ(
        shown[2],
        R"({"level":"ERROR","msg":"tavrin: query failed","query":"restart \u003call\u003e","error":"no entity found in query: restart \u003call\u003e","id":"j-1"})");
    EXPECT_EQ(
        shown[3],
        R"({"level":"INFO","msg":"tavrin: request","method":"POST","path":"/query","status":"200","bytes":")" +
            std::to_string(bodyOf(got.answer).size()) +
            R"(","ms":"0","outcome":"error","id":"j-1","remote":"127.0.0.1:)" +
            std::to_string(got.clientPort) + R"("})");
    EXPECT_EQ(shown[4], R"({"level":"INFO","msg":"tavrin: shutting down"})");
    gateway.process.reset();
}

}  // namespace
}  // namespace tavrin::testing
