// Later MCP protocol revisions (TAVRIN_MCP_PROTOCOL): the revision offered
// and adopted, the MCP-Protocol-Version header, servers without sessions,
// event streams resumed by GET, the server's own requests answered, and
// the session ended by DELETE at shutdown. Exact bytes on the wire.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

#include "tests/e2e/gateway_fixture.hpp"

namespace tavrin::testing {
namespace {

using namespace std::chrono_literals;

// Longer than the 16 characters modernLine keeps, so the connect line shows it cut, as
// sess-modern-0123..., while the request headers carry it whole.
constexpr std::string_view modernSession = "sess-modern-0123456789-fake";

// The bytes of a message the gateway posts, with the protocol header after
// the session header when version is not empty.
std::string versionedRequest(unsigned short port, std::string_view session,
                             std::string_view version, std::string_view body) {
    // The header is spliced into gatewayRequest's finished text, so both forms share the other
    // bytes and a change there reaches these expectations too.
    std::string out = gatewayRequest("POST /mcp HTTP/1.1", port, session, body);
    if (!version.empty()) {
        // The text searched must hold Content-Length: if find gave npos, insert would throw
        // std::out_of_range. The first match is the header, since the body comes after it.
        out.insert(out.find("Content-Length: "),
                   "MCP-Protocol-Version: " + std::string(version) + "\r\n");
    }
    return out;
}

// Members stand in sorted order because the comparison is by bytes. The revision is pasted in
// unescaped, so it must need no JSON escaping. The id is fixed at 1, which fits the first
// handshake of a process.
std::string initializeBody(std::string_view revision) {
    return R"({"id":1,"jsonrpc":"2.0","method":"initialize","params":{"capabilities":{},"clientInfo":{"name":"tavrin","version":"2.0"},"protocolVersion":")" +
           std::string(revision) + R"("}})";
}

// A JSON-RPC notification, hence no id and no response owed to it.
constexpr std::string_view notificationBody =
    R"({"jsonrpc":"2.0","method":"notifications/initialized","params":{}})";
// The first call after the handshake carries id 3, though initialize has 1 and the notification
// shows none. A test that puts another numbered request before the call can't use this constant.
constexpr std::string_view echoCallBody =
    R"({"id":3,"jsonrpc":"2.0","method":"tools/call","params":{"arguments":{"a":1},"name":"echo"}})";
// Names its tool outright, so the call doesn't depend on how a question would be routed.
constexpr std::string_view echoQuery = R"({"tool":"echo","args":{"a":1}})";
// The default script hands a call's params back as the tool's result, so this is the params object
// of echoCallBody. Change the two together.
constexpr std::string_view echoResult = R"({"arguments":{"a":1},"name":"echo"})";

// The answer to initialize naming revision (no protocolVersion when empty),
// under session (no header when empty).
std::string initializeAnswer(std::string_view revision, std::string_view session) {
    // The result is put together left to right in sorted member order. With an empty revision it
    // is {"capabilities":{},"serverInfo":{...}}, still valid JSON, because the protocolVersion
    // piece brings its own trailing comma.
    std::string result = R"({"capabilities":{},)";
    if (!revision.empty()) result += R"("protocolVersion":")" + std::string(revision) + R"(",)";
    // The two braces at the end close serverInfo and the result; the one added below closes the
    // message.
    result += R"("serverInfo":{"name":"fake","version":"1"}})";
    return sseAnswer(R"({"id":1,"jsonrpc":"2.0","result":)" + result + "}", session);
}

// The handshake answered with answered and session, the rest as the default
// server answers it.
fakeMCPServer::script modernServer(std::string answered, std::string session) {
    // Both strings are captured by value, since the script is called after this function has
    // returned.
    return [answered, session](const receivedRequest& req, fakeMCPConnection& c) {
        if (req.jsonRPCMethod == "initialize") {
            c.write(initializeAnswer(answered, session));
            return;
        }
        defaultScript(req, c);
    };
}

// The expected connect line without its time stamp. A server with no session gives "INFO tavrin:
// mcp connected protocol=2025-11-25", with the session field left out altogether, not printed
// empty.
std::string modernLine(std::string_view session, std::string_view revision) {
    std::string line = "INFO tavrin: mcp connected";
    if (!session.empty()) line += " session=" + std::string(session.substr(0, 16)) + "...";
    return line + " protocol=" + std::string(revision);
}

// The offered revision shows in the initialize body alone; the answered one decides the logged
// protocol and whether later requests carry the header. Keeping them apart lets a case have the
// server answer with an older revision.
struct negotiationCase {
    const char* name;
    std::string offered;
    std::string answered;  // the server's protocolVersion
    std::string session;   // the server's Mcp-Session-Id, "" for none
    std::string header;    // the MCP-Protocol-Version sent after initialize, "" for none
};
// GoogleTest finds this by argument-dependent lookup, so it must stay in the struct's namespace.
// Without it a failing case would be printed as raw bytes.
inline void PrintTo(const negotiationCase& c, std::ostream* os) {
    *os << c.name;
}

// WithParamInterface adds the parameter alone. TestWithParam would bring in a second
// ::testing::Test base beside the fixture's own.
class negotiationTest : public gatewayTest,
                        public ::testing::WithParamInterface<negotiationCase> {};

// Runs one handshake and one call, then compares the three recorded requests byte for byte, so a
// header that is missing, added or out of place fails the case.
TEST_P(negotiationTest, offersAdoptsAndSendsTheHeaderAfterInitialize) {
    const negotiationCase& c = GetParam();
    // The script has to be in place before startGateway, because the gateway does its handshake
    // while starting, before a query arrives.
    mcp.setScript(modernServer(c.answered, c.session));
    startGateway({{"TAVRIN_MCP_PROTOCOL", c.offered}});
    EXPECT_EQ(normalised(query(echoQuery)), jsonAnswer(success(echoResult)));

    const auto reqs = mcp.requests();
    // Asserted, not merely expected, because the elements are indexed next.
    ASSERT_EQ(reqs.size(), 3u);
    // Initialize goes out with neither session nor protocol header, as nothing has been agreed
    // yet. Its body names the offered revision even where the server answers another.
    EXPECT_EQ(reqs[0].raw, versionedRequest(mcp.port(), "", "", initializeBody(c.offered)));
    // The notification already carries what initialize brought back: the session, if there is one,
    // and the header for the adopted revision.
    EXPECT_EQ(reqs[1].raw, versionedRequest(mcp.port(), c.session, c.header, notificationBody));
    EXPECT_EQ(reqs[2].raw, versionedRequest(mcp.port(), c.session, c.header, echoCallBody));
    const auto lines = gateway.process->lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(withoutStamp(lines[0]), modernLine(c.session, c.answered));
}

// In olderAnswerAdopted the gateway offers 2025-11-25 and is answered 2025-03-26. The initialize
// body then names 2025-11-25, the next two requests have no protocol header, and the log says
// protocol=2025-03-26. The header thus follows the answer, not the setting: 2025-06-18 and
// 2025-11-25 bring it, the two older revisions don't.
INSTANTIATE_TEST_SUITE_P(
    revisions, negotiationTest,
    ::testing::Values(negotiationCase{"latest", "2025-11-25", "2025-11-25",
                                      std::string(modernSession), "2025-11-25"},
                      negotiationCase{"juneAnswered", "2025-06-18", "2025-06-18",
                                      std::string(modernSession), "2025-06-18"},
                      negotiationCase{"marchHasNoHeader", "2025-03-26", "2025-03-26",
                                      std::string(modernSession), ""},
                      negotiationCase{"olderAnswerAdopted", "2025-11-25", "2025-03-26",
                                      std::string(modernSession), ""},
                      negotiationCase{"classicAnswerAdopted", "2025-11-25", "2024-11-05",
                                      std::string(modernSession), ""},
                      negotiationCase{"sessionless", "2025-11-25", "2025-11-25", "",
                                      "2025-11-25"}));

// The classic revision named outright is the default, byte for byte.
TEST_F(gatewayTest, classicRevisionNamedIsTheDefault) {
    // No script is set, so the fake's default one answers the handshake.
    startGateway({{"TAVRIN_MCP_PROTOCOL", "2024-11-05"}});
    EXPECT_EQ(normalised(query(echoQuery)), jsonAnswer(success(echoResult)));
    const auto reqs = mcp.requests();
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_EQ(reqs[0].raw, versionedRequest(mcp.port(), "", "", initializeBody("2024-11-05")));
    EXPECT_EQ(reqs[2].raw, versionedRequest(mcp.port(), fakeSessionID, "", echoCallBody));
    // Unlike modernLine's text, the classic connect line has no protocol field.
    EXPECT_EQ(withoutStamp(gateway.process->lines()[0]),
              "INFO tavrin: mcp connected session=sess-0123456789a...");
    // The gateway is stopped and waited for before the requests are counted; a DELETE sent on the
    // way out would otherwise be missed.
    gateway.process->signal(SIGTERM);
    EXPECT_EQ(gateway.process->wait(), 0);
    // The pointer is empty from here on, so log lines and the exit code have to be read first.
    gateway.process.reset();
    EXPECT_EQ(mcp.requestCount(), 3u) << "no DELETE in the classic client";
}

// When value is itself refused, answered holds a supported revision, so the failure can come from
// the setting alone.
struct startupCase {
    const char* name;
    std::string value;     // TAVRIN_MCP_PROTOCOL
    std::string answered;  // the server's protocolVersion, "" for none
    std::string line;      // the one line logged, after the URL for a connect failure
};
inline void PrintTo(const startupCase& c, std::ostream* os) {
    *os << c.name;
}

// Doesn't use the gateway fixture: these processes exit during start-up, so each test owns its
// fake and its process.
class protocolStartupTest : public ::testing::TestWithParam<startupCase> {};

TEST_P(protocolStartupTest, logsAndExitsBeforeListening) {
    const startupCase& c = GetParam();
    // Declared before the process so that it is destroyed after it; the fake stays up for as long
    // as the process might call it.
    fakeMCPServer fake;
    fake.setScript(modernServer(c.answered, std::string(modernSession)));
    // Port 0 lets the kernel choose a free port, so parallel runs don't collide.
    tavrinProcess p({"serve"}, {{"TAVRIN_MCP_URL", fake.url()},
                                {"TAVRIN_LISTEN", "127.0.0.1:0"},
                                {"TAVRIN_MCP_PROTOCOL", c.value}});
    // Waiting for the exit comes first, so the log is complete when its lines are counted.
    EXPECT_EQ(p.wait(), 1);
    const auto lines = p.lines();
    ASSERT_EQ(lines.size(), 1u) << p.errText();
    std::string want = c.line;
    // The fake's URL is known only at run time, so the expected line holds the word URL in its
    // place. The search is case-sensitive and passes over "url=", and just the first match is
    // replaced. A new case whose line names TAVRIN_MCP_URL would have that name altered instead.
    if (const std::size_t at = want.find("URL"); at != std::string::npos) {
        want.replace(at, 3, fake.url());
    }
    EXPECT_EQ(withoutStamp(lines[0]), want);
}

INSTANTIATE_TEST_SUITE_P(
    failures, protocolStartupTest,
    ::testing::Values(
        startupCase{
            "unsupportedAnswer", "2025-11-25", "2099-01-01",
            R"(ERROR tavrin: mcp connect url=URL error="initialize: unsupported protocol version \"2099-01-01\"")"},
        startupCase{
            "noVersionAnswered", "2025-06-18", "",
            R"(ERROR tavrin: mcp connect url=URL error="initialize: no protocol version in initialize response")"}));

// A server that forgets the session after the handshake: the later revision
// opens a new one unless TAVRIN_REOPEN_SESSION=0 says not to.
struct lostCase {
    const char* name;
    std::map<std::string, std::string> env;
    std::string envelope;  // the error's JSON text, or "" for the echoed result
    // Counts all the fake receives, including the handshake's two requests.
    std::size_t requests;
};
inline void PrintTo(const lostCase& c, std::ostream* os) {
    *os << c.name;
}

class lostSessionTest : public gatewayTest, public ::testing::WithParamInterface<lostCase> {};

// The fake refuses calls made under its first session and serves those under a later one. The
// count then tells a reopened session from an error passed straight on.
TEST_P(lostSessionTest, reopensByDefault) {
    const lostCase& c = GetParam();
    // Shared and atomic because the script runs on the fake's threads and keeps its own reference
    // to the counter.
    auto opened = std::make_shared<std::atomic<int>>(0);
    mcp.setScript([opened](const receivedRequest& req, fakeMCPConnection& conn) {
        if (req.jsonRPCMethod == "initialize") {
            // Incremented before use, so the first handshake gets sess-number-1 and the second
            // sess-number-2.
            const int n = ++*opened;
            // The request's own id is echoed, for a second initialize can't be assumed to have id
            // 1, which initializeAnswer writes in fixed.
            conn.write(
                sseAnswer("{\"id\":" + req.jsonRPCID +
                              R"(,"jsonrpc":"2.0","result":{"protocolVersion":"2025-11-25"}})",
                          "sess-number-" + std::to_string(n)));
            return;
        }
        // Tied to the first session's name: a retry that still sent the old id would get another
        // 404, so success proves the new session was used.
        if (req.jsonRPCMethod == "tools/call" && req.header("Mcp-Session-Id") == "sess-number-1") {
            conn.write(httpAnswer(404, {}, ""));
            return;
        }
        defaultScript(req, conn);
    });
    // The parameter is const, hence a copy to add the revision to.
    std::map<std::string, std::string> env = c.env;
    env["TAVRIN_MCP_PROTOCOL"] = "2025-11-25";
    startGateway(env);
    const std::string want = c.envelope.empty() ? success(echoResult) : failure(c.envelope);
    EXPECT_EQ(normalised(query(echoQuery)), jsonAnswer(want));
    // Six by default: initialize, notification, refused call, initialize, notification, call.
    // Three when turned off, as the 404 then ends the query.
    EXPECT_EQ(mcp.requestCount(), c.requests);
}

INSTANTIATE_TEST_SUITE_P(
    reopening, lostSessionTest,
    ::testing::Values(
        // The handshake, the refused call, a new handshake, the call again.
        lostCase{"byDefault", {}, "", 6},
        lostCase{
            "turnedOff", {{"TAVRIN_REOPEN_SESSION", "0"}}, R"("unexpected HTTP status 404")", 3}));

// A tool call's stream that ends after its priming event: how the GET that
// takes it up again is answered, and what the call gives.
struct resumeCase {
    const char* name;
    std::string primed;     // the POST's event-stream body
    // Empty also tells the test to expect three requests and to skip the checks on the GET and its
    // timing.
    std::string getAnswer;  // "" when no GET may come
    std::string envelope;   // the error's JSON text, or "" for the echoed result
};
inline void PrintTo(const resumeCase& c, std::ostream* os) {
    *os << c.name;
}

class resumeTest : public gatewayTest, public ::testing::WithParamInterface<resumeCase> {};

// The fake records when it is about to end the POST's stream and when the GET arrives. The test
// checks the client's answer first, then the GET's bytes, then the time between the two.
TEST_P(resumeTest, takesTheStreamUpByGetAfterItsRetryWait) {
    const resumeCase& c = GetParam();
    // Shared with the fake's threads, which may outlive this frame.
    struct times {
        std::mutex m;
        // Empty until the matching request has come, which lets the test tell "never happened"
        // from a time.
        std::optional<std::chrono::steady_clock::time_point> endedFrom, getAt;
    };
    auto seen = std::make_shared<times>();
    // Capturing c by value copies the case itself, not the reference, so the script holds no link
    // to this frame.
    mcp.setScript([seen, c](const receivedRequest& req, fakeMCPConnection& conn) {
        if (req.method == "GET") {
            {
                // The inner block releases the lock before the write, so it isn't held during
                // network traffic.
                std::lock_guard lock(seen->m);
                seen->getAt = std::chrono::steady_clock::now();
            }
            conn.write(c.getAnswer);
            conn.close();
            return;
        }
        if (req.jsonRPCMethod == "tools/call") {
            // Taken before the write: the gateway cannot see the stream end
            // sooner, however late this thread runs after it.
            {
                std::lock_guard lock(seen->m);
                seen->endedFrom = std::chrono::steady_clock::now();
            }
            conn.write(httpAnswer(200, {"Content-Type: text/event-stream"}, c.primed));
            conn.close();
            return;
        }
        modernServer("2025-11-25", std::string(modernSession))(req, conn);
    });
    startGateway({{"TAVRIN_MCP_PROTOCOL", "2025-11-25"}});
    const std::string want = c.envelope.empty() ? success(echoResult) : failure(c.envelope);
    EXPECT_EQ(normalised(query(echoQuery)), jsonAnswer(want));

    const auto reqs = mcp.requests();
    // Posting again could run the tool a second time; taking the stream up by GET asks for the
    // outcome of the first run.
    EXPECT_EQ(toolCallBodies().size(), 1u) << "the call is never posted again";
    if (c.getAnswer.empty()) {
        EXPECT_EQ(reqs.size(), 3u);
        return;
    }
    ASSERT_EQ(reqs.size(), 4u);
    // Last-Event-ID repeats the id from the primed stream. With no body to send, the GET has no
    // Content-Length, and it accepts an event stream alone.
    EXPECT_EQ(reqs[3].raw, "GET /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(mcp.port()) +
                               "\r\nUser-Agent: tavrin/2.0\r\nAccept-Encoding: gzip\r\n"
                               "Accept: text/event-stream\r\nLast-Event-ID: ev-7\r\n"
                               "Mcp-Session-Id: " +
                               std::string(modernSession) +
                               "\r\nMCP-Protocol-Version: 2025-11-25\r\n\r\n");
    // The fake's threads may still be running, so the times are read under the same lock they were
    // written with.
    std::lock_guard lock(seen->m);
    // Checked before the two are dereferenced below.
    ASSERT_TRUE(seen->endedFrom && seen->getAt);
    // 300 ms matches "retry: 300" in primedStream, since the retry field counts milliseconds.
    // Change both together.
    EXPECT_GE(*seen->getAt - *seen->endedFrom, 300ms) << "the stream's retry wait is honoured";
}

const std::string primedStream = "id: ev-7\nretry: 300\ndata: \n\n";
const std::string unresumableID =
    R"x("resume stream: event id not resumable (not visible ASCII, or over 1024 bytes)")x";

INSTANTIATE_TEST_SUITE_P(
    streams, resumeTest,
    ::testing::Values(
        resumeCase{
            "answeredOnTheGet", primedStream,
            sseAnswer(
                R"({"id":3,"jsonrpc":"2.0","result":{"content":[{"text":"{\"arguments\":{\"a\":1},\"name\":\"echo\"}","type":"text"}]}})"),
            ""},
        resumeCase{"getRefused", primedStream, httpAnswer(405, {}, ""),
                   R"("resume stream: unexpected HTTP status 405")"},
        resumeCase{"getFails", primedStream, httpAnswer(500, {}, "oops"),
                   R"("resume stream: unexpected HTTP status 500")"},
        resumeCase{"noEventID", "retry: 300\ndata: \n\n", "",
                   R"("parse response: no JSON-RPC response in answer")"},
        // A wait past what the clock can add is ignored: the second's wait.
        resumeCase{
            "retryBeyondTheClockIgnored", "id: ev-7\nretry: 9223372036854775807\ndata: \n\n",
            sseAnswer(
                R"({"id":3,"jsonrpc":"2.0","result":{"content":[{"text":"{\"arguments\":{\"a\":1},\"name\":\"echo\"}","type":"text"}]}})"),
            ""},
        // An id that cannot go back in a header as it came is never sent.
        resumeCase{"eventIDWithCR", "id: abc\rX-Injected: yes\nretry: 300\ndata: \n\n", "",
                   unresumableID},
        resumeCase{"eventIDOver1KiB", "id: " + std::string(1025, 'e') + "\ndata: \n\n", "",
                   unresumableID}));

// The server pings and asks for sampling on the call's own stream, and sends
// the call's result only once the ping's answer came.
TEST_F(gatewayTest, serverRequestsOnTheStreamAreAnsweredAtOnce) {
    mcp.setScript([this](const receivedRequest& req, fakeMCPConnection& conn) {
        if (req.jsonRPCMethod == "tools/call") {
            // Three events: a ping with a string id, a request with a numeric id, and a
            // notification. The notification has no id, so it must draw no answer.
            const std::string asks =
                "data: {\"jsonrpc\":\"2.0\",\"id\":\"p-1\",\"method\":\"ping\"}\n\n"
                "data: {\"jsonrpc\":\"2.0\",\"id\":7,\"method\":\"sampling/createMessage\","
                "\"params\":{}}\n\n"
                "data: "
                "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/message\",\"params\":{}}\n\n";
            const std::string result =
                "data: {\"id\":3,\"jsonrpc\":\"2.0\",\"result\":{\"content\":[{\"text\":"
                "\"{\\\"a\\\":1}\",\"type\":\"text\"}]}}\n\n";
            const std::string body = asks + result;
            // Content-Length covers both parts though just the first is sent now. The gateway
            // therefore knows the answer isn't complete and has to act on the events while it is
            // still arriving.
            conn.write("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nContent-Length: " +
                       std::to_string(body.size()) + "\r\n\r\n" + asks);
            // The handshake's two, this call and the two answers.
            mcp.waitForRequests(5, 10s);
            // Held back until five requests have come or 10 s have passed, so answers sent
            // promptly come before the result.
            conn.write(result);
            return;
        }
        // A JSON-RPC response has no method, which is how the gateway's two answers are told from
        // its requests here.
        if (req.jsonRPCMethod.empty()) {
            conn.write(httpAnswer(202, {}, ""));
            return;
        }
        modernServer("2025-11-25", std::string(modernSession))(req, conn);
    });
    startGateway({{"TAVRIN_MCP_PROTOCOL", "2025-11-25"}});
    EXPECT_EQ(normalised(query(echoQuery)), jsonAnswer(success(R"({"a":1})")));

    auto reqs = mcp.requests();
    ASSERT_EQ(reqs.size(), 5u);
    // The two answers may arrive in either order, so both lists are sorted before they are
    // compared.
    std::vector<std::string> answers{reqs[3].raw, reqs[4].raw};
    std::sort(answers.begin(), answers.end());
    // The id goes back with the type it came with: "p-1" stays a string and 7 below a number.
    // Members run jsonrpc, id, result here, not sorted as in the gateway's own requests.
    const std::string ping = R"({"jsonrpc":"2.0","id":"p-1","result":{}})";
    // -32601 is JSON-RPC's code for an unknown method; a request the gateway doesn't support is
    // refused by an answer, not left hanging.
    const std::string refused =
        R"({"jsonrpc":"2.0","id":7,"error":{"code":-32601,"message":"Method not found"}})";
    std::vector<std::string> want{
        versionedRequest(mcp.port(), modernSession, "2025-11-25", ping),
        versionedRequest(mcp.port(), modernSession, "2025-11-25", refused)};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(answers, want);
}

// 40 pings on one stream while the server holds every reply until 16 are
// there: the replies go out 16 at a time over the pool's connections, so
// far fewer connections are opened than there are replies, and each ping
// is answered once.
TEST_F(gatewayTest, repliesToTheServerAreSixteenInFlightAtMost) {
    constexpr int pings = 40;
    struct holding {
        std::mutex m;
        std::condition_variable cv;
        int held = 0;
        bool released = false;
    };
    auto hold = std::make_shared<holding>();
    mcp.setScript([this, hold](const receivedRequest& req, fakeMCPConnection& conn) {
        if (req.jsonRPCMethod == "tools/call") {
            std::string asks;
            for (int n = 0; n < pings; ++n)
                asks += "data: {\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(100 + n) +
                        ",\"method\":\"ping\"}\n\n";
            const std::string result =
                "data: {\"id\":3,\"jsonrpc\":\"2.0\",\"result\":{\"content\":[{\"text\":"
                "\"{\\\"a\\\":1}\",\"type\":\"text\"}]}}\n\n";
            conn.write("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nContent-Length: " +
                       std::to_string(asks.size() + result.size()) + "\r\n\r\n" + asks);
            mcp.waitForRequests(3 + pings, 20s);
            conn.write(result);
            return;
        }
        if (req.jsonRPCMethod.empty()) {
            std::unique_lock lock(hold->m);
            if (++hold->held >= 16) hold->released = true;
            hold->cv.notify_all();
            hold->cv.wait_for(lock, 20s, [&] { return hold->released; });
            conn.write(httpAnswer(202, {}, ""));
            return;
        }
        modernServer("2025-11-25", std::string(modernSession))(req, conn);
    });
    startGateway({{"TAVRIN_MCP_PROTOCOL", "2025-11-25"}});
    EXPECT_EQ(normalised(query(echoQuery)), jsonAnswer(success(R"({"a":1})")));

    std::vector<std::string> answered;
    for (const auto& r : mcp.requests()) {
        if (r.jsonRPCMethod.empty()) answered.push_back(r.body);
    }
    std::sort(answered.begin(), answered.end());
    std::vector<std::string> want;
    for (int n = 0; n < pings; ++n)
        want.push_back(R"({"jsonrpc":"2.0","id":)" + std::to_string(100 + n) + R"(,"result":{}})");
    std::sort(want.begin(), want.end());
    EXPECT_EQ(answered, want);
    // The handshake's and the call's connection, and one per reply in flight.
    EXPECT_LE(mcp.acceptedConnections(), 2 + 16);
}

// After the last query: one DELETE with the session, whatever it is answered.
TEST_F(gatewayTest, sessionIsEndedByDeleteAtShutdown) {
    // The DELETE is refused with 405, yet the exit code below must still be 0: ending the session
    // can't turn a clean shutdown into a failure.
    mcp.setScript([](const receivedRequest& req, fakeMCPConnection& conn) {
        if (req.method == "DELETE") {
            conn.write(httpAnswer(405, {}, ""));
            return;
        }
        modernServer("2025-11-25", std::string(modernSession))(req, conn);
    });
    startGateway({{"TAVRIN_MCP_PROTOCOL", "2025-11-25"}});
    EXPECT_EQ(normalised(query(echoQuery)), jsonAnswer(success(echoResult)));
    gateway.process->signal(SIGTERM);
    EXPECT_EQ(gateway.process->wait(), 0) << gateway.process->errText();
    gateway.process.reset();
    const auto reqs = mcp.requests();
    // Initialize, notification, call and one DELETE; a retry after the 405 would make it five.
    ASSERT_EQ(reqs.size(), 4u);
    EXPECT_EQ(reqs[3].raw, "DELETE /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(mcp.port()) +
                               "\r\nUser-Agent: tavrin/2.0\r\nAccept-Encoding: gzip\r\n"
                               "Mcp-Session-Id: " +
                               std::string(modernSession) +
                               "\r\nMCP-Protocol-Version: 2025-11-25\r\nContent-Length: 0\r\n\r\n");
}

// A server that never answers the DELETE holds the shutdown 2 s at most; a
// sessionless one is sent none.
TEST_F(gatewayTest, shutdownWaitsForTheDeleteTwoSecondsAtMost) {
    // Lets the test free the handler once the gateway has gone, so the fake doesn't sit out its
    // full wait.
    auto release = std::make_shared<std::atomic<bool>>(false);
    mcp.setScript([release](const receivedRequest& req, fakeMCPConnection& conn) {
        if (req.method == "DELETE") {
            // The 10 s here exceed the 5 s allowed below, so a gateway that waited for the
            // server's answer would fail the time check.
            waitUntil([release] { return release->load(); }, 10s);
            conn.close();
            return;
        }
        modernServer("2025-11-25", std::string(modernSession))(req, conn);
    });
    startGateway({{"TAVRIN_MCP_PROTOCOL", "2025-11-25"}});
    // Taken before the signal, so the measured time includes the whole shutdown.
    const auto start = std::chrono::steady_clock::now();
    gateway.process->signal(SIGTERM);
    EXPECT_EQ(gateway.process->wait(), 0) << gateway.process->errText();
    *release = true;
    gateway.process.reset();
    // Leaves room above the two seconds for a slow machine while staying well under the handler's
    // ten.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_EQ(mcp.requests().back().method, "DELETE");
}

// With no Mcp-Session-Id from the server there is no session to end. No query is made, so the two
// requests counted are the handshake's.
TEST_F(gatewayTest, sessionlessServerIsSentNoDelete) {
    mcp.setScript(modernServer("2025-11-25", ""));
    startGateway({{"TAVRIN_MCP_PROTOCOL", "2025-11-25"}});
    gateway.process->signal(SIGTERM);
    EXPECT_EQ(gateway.process->wait(), 0) << gateway.process->errText();
    gateway.process.reset();
    EXPECT_EQ(mcp.requestCount(), 2u);
}

}  // namespace
}  // namespace tavrin::testing

namespace tavrin::testing {
namespace {

// A server whose every stream ends primed again is asked 10 times, each
// time with the newest event id, and the call then fails.
TEST_F(gatewayTest, streamIsTakenUpTenTimesAtMost) {
    // Numbers the GETs across connections; shared with the script, which runs on the fake's
    // threads.
    auto gets = std::make_shared<std::atomic<int>>(0);
    mcp.setScript([gets](const receivedRequest& req, fakeMCPConnection& conn) {
        if (req.method == "GET" || req.jsonRPCMethod == "tools/call") {
            // The POST's stream is primed with ev-0 and the nth GET's with ev-n, so each GET must
            // bring back the number of the stream just before it.
            const int n = req.method == "GET" ? ++*gets : 0;
            // The retry of 1 ms keeps ten waits short.
            conn.write(httpAnswer(200, {"Content-Type: text/event-stream"},
                                  "id: ev-" + std::to_string(n) + "\nretry: 1\ndata: \n\n"));
            return;
        }
        modernServer("2025-11-25", std::string(modernSession))(req, conn);
    });
    startGateway({{"TAVRIN_MCP_PROTOCOL", "2025-11-25"}});
    // Running out of attempts reports the same error as an answer that never held a response.
    EXPECT_EQ(normalised(query(echoQuery)),
              jsonAnswer(failure(R"("parse response: no JSON-RPC response in answer")")));
    std::vector<std::string> lastIDs;
    for (const auto& r : mcp.requests()) {
        if (r.method == "GET") lastIDs.push_back(r.header("Last-Event-ID"));
    }
    // Ten ids for ten GETs. The tenth GET is answered with ev-10, which never comes back because
    // the gateway has stopped asking.
    const std::vector<std::string> want{"ev-0", "ev-1", "ev-2", "ev-3", "ev-4",
                                        "ev-5", "ev-6", "ev-7", "ev-8", "ev-9"};
    EXPECT_EQ(lastIDs, want);
    // Even after ten fruitless GETs the call itself isn't posted again.
    EXPECT_EQ(toolCallBodies().size(), 1u);
}

// The head of an event stream whose end never comes: it stays open until
// the gateway closes it. Its chunks are made by streamChunk.
std::string openStreamHead(std::string_view session) {
    std::string head =
        "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n";
    if (!session.empty()) head += "Mcp-Session-Id: " + std::string(session) + "\r\n";
    return head + "\r\n";
}

std::string streamChunk(std::string_view data) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string size;
    for (std::size_t n = data.size(); n > 0; n /= 16)
        size.insert(size.begin(), digits[n % 16]);
    return size + "\r\n" + std::string(data) + "\r\n";
}

// What the fake's threads tell the test: how many held streams the gateway
// closed.
struct closings {
    std::mutex m;
    std::condition_variable cv;
    int closed = 0;

    void hold(fakeMCPConnection& conn) {
        conn.waitForClose();
        std::lock_guard lock(m);
        ++closed;
        cv.notify_all();
    }
    bool waitFor(int n) {
        std::unique_lock lock(m);
        return cv.wait_for(lock, 10s, [&] { return closed >= n; });
    }
};

// A server that writes each answer and keeps its stream open: the
// handshake's (with a priming event first in the later revisions) and the
// call's, on the POST's stream or on the GET that takes it up.
struct heldCase {
    const char* name;
    std::string revision;  // "": the default
    bool resumed;          // the call's answer comes on the GET that takes its stream up
};
inline void PrintTo(const heldCase& c, std::ostream* os) {
    *os << c.name;
}

class heldStreamTest : public gatewayTest, public ::testing::WithParamInterface<heldCase> {};

TEST_P(heldStreamTest, answersAtOnceAndClosesTheStream) {
    const heldCase& c = GetParam();
    const bool later = !c.revision.empty();
    const std::string session(later ? modernSession : fakeSessionID);
    const std::string version = later && c.revision != "2025-03-26" ? c.revision : "";
    auto seen = std::make_shared<closings>();
    mcp.setScript([seen, c, later, session](const receivedRequest& req, fakeMCPConnection& conn) {
        const std::string callAnswer =
            "event: message\ndata: " +
            std::string(R"({"id":3,"jsonrpc":"2.0","result":{"content":[{"text":")") +
            R"({\"arguments\":{\"a\":1},\"name\":\"echo\"}","type":"text"}]}})" + "\n\n";
        if (req.jsonRPCMethod == "initialize") {
            const std::string primed = later ? "id: init-0\ndata: \n\n" : "";
            const std::string answered = later ? c.revision : "2024-11-05";
            conn.write(
                openStreamHead(session) +
                streamChunk(
                    primed + "event: message\ndata: " +
                    R"({"id":1,"jsonrpc":"2.0","result":{"capabilities":{},"protocolVersion":")" +
                    answered + R"(","serverInfo":{"name":"fake","version":"1"}}})" + "\n\n"));
            seen->hold(conn);
            return;
        }
        if (req.jsonRPCMethod == "tools/call" && c.resumed) {
            conn.write(httpAnswer(200, {"Content-Type: text/event-stream"},
                                  "id: ev-1\nretry: 10\ndata: \n\n"));
            return;
        }
        if (req.jsonRPCMethod == "tools/call" || req.method == "GET") {
            conn.write(openStreamHead("") + streamChunk(callAnswer));
            seen->hold(conn);
            return;
        }
        conn.write(httpAnswer(202, {}, ""));
    });
    std::map<std::string, std::string> env{{"TAVRIN_CALL_TIMEOUT", "5"}};
    if (later) env["TAVRIN_MCP_PROTOCOL"] = c.revision;
    startGateway(env);
    EXPECT_EQ(normalised(query(echoQuery)), jsonAnswer(success(echoResult)));
    // Both held streams are closed by the gateway, the call's as it answers.
    EXPECT_TRUE(seen->waitFor(2));

    // Nothing was cancelled: no limit ended an exchange.
    const auto reqs = mcp.requests();
    ASSERT_EQ(reqs.size(), c.resumed ? 4u : 3u);
    EXPECT_EQ(reqs[0].raw, versionedRequest(mcp.port(), "", "",
                                            initializeBody(later ? c.revision : "2024-11-05")));
    EXPECT_EQ(reqs[1].raw, versionedRequest(mcp.port(), session, version, notificationBody));
    EXPECT_EQ(reqs[2].raw, versionedRequest(mcp.port(), session, version, echoCallBody));
    if (c.resumed) {
        EXPECT_EQ(reqs[3].raw,
                  "GET /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(mcp.port()) +
                      "\r\nUser-Agent: tavrin/2.0\r\nAccept-Encoding: gzip\r\n"
                      "Accept: text/event-stream\r\nLast-Event-ID: ev-1\r\n"
                      "Mcp-Session-Id: " +
                      session + "\r\nMCP-Protocol-Version: " + version + "\r\n\r\n");
    }
}

INSTANTIATE_TEST_SUITE_P(revisions, heldStreamTest,
                         ::testing::Values(heldCase{"classic", "", false},
                                           heldCase{"march", "2025-03-26", false},
                                           heldCase{"june", "2025-06-18", false},
                                           heldCase{"november", "2025-11-25", false},
                                           heldCase{"novemberResumedByGet", "2025-11-25", true}));

// The server asks for sampling, elicitation and roots on the call's own
// stream and sends the result only once all three are answered: by default
// (no protocol header), and in a later revision with roots configured,
// which initialize declares.
struct askedCase {
    const char* name;
    std::string revision;  // "": the default
    std::string roots;     // TAVRIN_MCP_ROOTS
    std::string capabilities;
    std::string rootsResult;
};
inline void PrintTo(const askedCase& c, std::ostream* os) {
    *os << c.name;
}

class askedTest : public gatewayTest, public ::testing::WithParamInterface<askedCase> {};

TEST_P(askedTest, theServersRequestsDuringACallAreAnsweredAtOnce) {
    const askedCase& c = GetParam();
    const bool later = !c.revision.empty();
    const std::string session(later ? modernSession : fakeSessionID);
    mcp.setScript([this, later, c, session](const receivedRequest& req, fakeMCPConnection& conn) {
        if (req.jsonRPCMethod == "tools/call") {
            const std::string asks =
                "data: {\"jsonrpc\":\"2.0\",\"id\":7,\"method\":\"sampling/createMessage\","
                "\"params\":{\"messages\":[],\"maxTokens\":5}}\n\n"
                "data: {\"jsonrpc\":\"2.0\",\"id\":\"e-1\",\"method\":\"elicitation/create\","
                "\"params\":{\"message\":\"name?\",\"requestedSchema\":{}}}\n\n"
                "data: {\"jsonrpc\":\"2.0\",\"id\":9,\"method\":\"roots/list\"}\n\n";
            const std::string result =
                "data: {\"id\":3,\"jsonrpc\":\"2.0\",\"result\":{\"content\":[{\"text\":"
                "\"{\\\"a\\\":1}\",\"type\":\"text\"}]}}\n\n";
            conn.write("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nContent-Length: " +
                       std::to_string(asks.size() + result.size()) + "\r\n\r\n" + asks);
            // The handshake's two, this call and the three answers.
            mcp.waitForRequests(6, 10s);
            conn.write(result);
            return;
        }
        if (req.jsonRPCMethod.empty()) {
            conn.write(httpAnswer(202, {}, ""));
            return;
        }
        if (later) return modernServer(c.revision, session)(req, conn);
        defaultScript(req, conn);
    });
    std::map<std::string, std::string> env;
    if (later) env["TAVRIN_MCP_PROTOCOL"] = c.revision;
    if (!c.roots.empty()) env["TAVRIN_MCP_ROOTS"] = c.roots;
    startGateway(env);
    EXPECT_EQ(normalised(query(echoQuery)), jsonAnswer(success(R"({"a":1})")));

    const auto reqs = mcp.requests();
    ASSERT_EQ(reqs.size(), 6u);
    const std::string offered = later ? c.revision : "2024-11-05";
    EXPECT_EQ(reqs[0].body,
              R"({"id":1,"jsonrpc":"2.0","method":"initialize","params":{"capabilities":)" +
                  c.capabilities +
                  R"(,"clientInfo":{"name":"tavrin","version":"2.0"},"protocolVersion":")" +
                  offered + R"("}})");
    std::vector<std::string> answers{reqs[3].raw, reqs[4].raw, reqs[5].raw};
    std::sort(answers.begin(), answers.end());
    const std::string version = later ? c.revision : "";
    std::vector<std::string> want{
        versionedRequest(
            mcp.port(), session, version,
            R"({"jsonrpc":"2.0","id":7,"error":{"code":-32601,"message":"Method not found"}})"),
        versionedRequest(mcp.port(), session, version,
                         R"({"jsonrpc":"2.0","id":"e-1","result":{"action":"decline"}})"),
        versionedRequest(mcp.port(), session, version,
                         R"({"jsonrpc":"2.0","id":9,"result":)" + c.rootsResult + "}")};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(answers, want);
}

INSTANTIATE_TEST_SUITE_P(
    policy, askedTest,
    ::testing::Values(askedCase{"classicWithoutRoots", "", "", "{}", R"({"roots":[]})"},
                      askedCase{"classicWithRoots", "", "file:///srv/data", R"({"roots":{}})",
                                R"({"roots":[{"uri":"file:///srv/data"}]})"},
                      askedCase{"laterWithRoots", "2025-06-18", "file:///srv/a,file:///srv/b",
                                R"({"roots":{}})",
                                R"({"roots":[{"uri":"file:///srv/a"},{"uri":"file:///srv/b"}]})"}));

// The session's own stream: opened once the session is up, the server's
// requests on it answered, a call served while it stays open, and opened
// again (after the wait it asked for) when it drops.
TEST_F(gatewayTest, theSessionsOwnStreamIsListenedTo) {
    auto seen = std::make_shared<closings>();
    auto opened = std::make_shared<std::atomic<int>>(0);
    mcp.setStreamScript([this, seen, opened](const receivedRequest&, fakeMCPConnection& conn) {
        if (++*opened > 1) {
            conn.write(openStreamHead(""));
            seen->hold(conn);
            return;
        }
        conn.write(openStreamHead("") +
                   streamChunk("retry: 20\ndata: {\"jsonrpc\":\"2.0\",\"id\":40,\"method\":"
                               "\"elicitation/create\",\"params\":{}}\n\n"
                               "data: {\"jsonrpc\":\"2.0\",\"id\":41,\"method\":\"ping\"}\n\n"));
        // The handshake's two and both replies; then a call while it is open.
        mcp.waitForRequests(5, 10s);
        conn.write(
            streamChunk("data: {\"jsonrpc\":\"2.0\",\"id\":42,\"method\":\"tasks/list\"}\n\n"));
        mcp.waitForRequests(6, 10s);
        conn.write("0\r\n\r\n");
    });
    mcp.setScript([](const receivedRequest& req, fakeMCPConnection& conn) {
        if (req.jsonRPCMethod.empty()) {
            conn.write(httpAnswer(202, {}, ""));
            return;
        }
        modernServer("2025-11-25", std::string(modernSession))(req, conn);
    });
    startGateway({{"TAVRIN_MCP_PROTOCOL", "2025-11-25"}});
    ASSERT_TRUE(mcp.waitForRequests(4, 10s));
    EXPECT_EQ(normalised(query(echoQuery)), jsonAnswer(success(echoResult)));
    // Dropped, it is opened again.
    ASSERT_TRUE(mcp.waitForStreamRequests(2, 10s));

    const std::string get = "GET /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(mcp.port()) +
                            "\r\nUser-Agent: tavrin/2.0\r\nAccept-Encoding: gzip\r\n"
                            "Accept: text/event-stream\r\nMcp-Session-Id: " +
                            std::string(modernSession) +
                            "\r\nMCP-Protocol-Version: 2025-11-25\r\n\r\n";
    const auto streams = mcp.streamRequests();
    ASSERT_EQ(streams.size(), 2u);
    EXPECT_EQ(streams[0].raw, get);
    EXPECT_EQ(streams[1].raw, get);

    const auto reqs = mcp.requests();
    ASSERT_EQ(reqs.size(), 6u);
    std::vector<std::string> answers;
    for (const auto& r : reqs) {
        if (r.jsonRPCMethod.empty()) answers.push_back(r.raw);
    }
    std::sort(answers.begin(), answers.end());
    const auto reply = [this](std::string_view body) {
        return versionedRequest(mcp.port(), modernSession, "2025-11-25", body);
    };
    std::vector<std::string> want{
        reply(R"({"jsonrpc":"2.0","id":40,"result":{"action":"decline"}})"),
        reply(R"({"jsonrpc":"2.0","id":41,"result":{}})"),
        reply(R"({"jsonrpc":"2.0","id":42,"error":{"code":-32601,"message":"Method not found"}})")};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(answers, want);
}

// A session stream that drops at once, carrying nothing but a priming event,
// is opened again ten times, and then no more.
TEST_F(gatewayTest, aSessionStreamThatKeepsDroppingIsOpenedTenTimesMore) {
    mcp.setStreamScript([](const receivedRequest&, fakeMCPConnection& conn) {
        conn.write(httpAnswer(200, {"Content-Type: text/event-stream"}, "retry: 1\ndata: \n\n"));
    });
    mcp.setScript(modernServer("2025-11-25", std::string(modernSession)));
    startGateway({{"TAVRIN_MCP_PROTOCOL", "2025-11-25"}});
    ASSERT_TRUE(mcp.waitForStreamRequests(11, 10s));
    // A call is served meanwhile, and after it the count has not moved.
    EXPECT_EQ(normalised(query(echoQuery)), jsonAnswer(success(echoResult)));
    EXPECT_EQ(mcp.streamRequests().size(), 11u);
}

}  // namespace
}  // namespace tavrin::testing
