#include <gtest/gtest.h>
#include <signal.h>

#include <future>

#include "tests/e2e/gateway_fixture.hpp"
#include "tests/support/script_gate.hpp"

namespace tavrin::testing {
namespace {

using namespace std::chrono_literals;

TEST(commandLineTest, usageAndUnknownCommand) {
    struct commandCase {
        std::vector<std::string> args;
        std::string err;
    };
    for (const auto& c : std::vector<commandCase>{
             {{}, "usage: tavrin serve|login\n"},
             {{"Serve"}, "unknown command: Serve\n"},
             {{"help", "serve"}, "unknown command: help\n"},
         }) {
        tavrinProcess p(c.args, {});
        EXPECT_EQ(p.wait(), 1);
        EXPECT_EQ(p.errText(), c.err);
    }
}

// --version and --help answer on standard output and exit 0, whatever the
// environment holds; neither opens a session.
TEST(commandLineTest, versionAndHelp) {
    fakeMCPServer mcp;
    const std::map<std::string, std::string> env{{"TAVRIN_MCP_URL", mcp.url()},
                                                 {"TAVRIN_LOOPS", "nonsense"}};
    tavrinProcess version({"--version"}, env);
    EXPECT_EQ(version.wait(), 0);
    EXPECT_EQ(version.outText(), "tavrin 2.0\n");
    EXPECT_EQ(version.errText(), "");

    tavrinProcess help({"--help", "serve"}, env);
    EXPECT_EQ(help.wait(), 0);
    EXPECT_EQ(help.errText(), "");
    const std::string text = help.outText();
    EXPECT_TRUE(
        text.starts_with("usage: tavrin serve\n       tavrin login [--client-metadata]\n"
                         "       tavrin --version\n"
                         "       tavrin --help\n\n"))
        << text;
    // Each variable on a line of its own, then its meaning and its default.
    for (const char* name :
         {"TAVRIN_MCP_URL", "TAVRIN_AGENT_SLUG", "TAVRIN_LISTEN", "TAVRIN_API_TOKEN_FILE",
          "TAVRIN_REOPEN_SESSION", "TAVRIN_ADMIN_LISTEN", "TAVRIN_LOOPS", "TAVRIN_REQUEST_TIMEOUT",
          "TAVRIN_REQUEST_MEMORY"}) {
        const std::size_t at = text.find("\n  " + std::string(name) + "\n      ");
        ASSERT_NE(at, std::string::npos) << name << "\n" << text;
        EXPECT_NE(text.find("\n      default: ", at), std::string::npos) << name;
    }
    EXPECT_NE(text.find("      default: http://127.0.0.1:8090/mcp\n"), std::string::npos);
    EXPECT_EQ(mcp.requestCount(), 0u);
}

// A setting that cannot be used (tests/cmd/config_test.cpp holds every
// refusal) stops the start-up with status 1 and one line, quoted and escaped
// as every log line is, before the MCP server is asked anything.
TEST(commandLineTest, refusedSettingLogsOneLineAndExits) {
    fakeMCPServer mcp;
    tavrinProcess p({"serve"}, {{"TAVRIN_MCP_URL", mcp.url()},
                                {"TAVRIN_LISTEN", "127.0.0.1:0"},
                                {"TAVRIN_MCP_CLIENT_ID", "g\x01w"}});
    EXPECT_EQ(p.wait(), 1);
    const auto lines = p.lines();
    ASSERT_EQ(lines.size(), 1u) << p.errText();
    EXPECT_EQ(withoutStamp(lines[0]),
              R"(ERROR tavrin: config error="TAVRIN_MCP_CLIENT_ID=g\x01w: want printable ASCII")");
    EXPECT_EQ(mcp.requestCount(), 0u);
}

// The parameter is the number of the signal that stops the process.
class lifecycleConcurrency : public gatewayTest, public ::testing::WithParamInterface<int> {};

TEST_P(lifecycleConcurrency, connectsServesAndStopsOnSignal) {
    // Started by hand because this test needs extra words after "serve". They must not stop the
    // start, and they show up later as a warning.
    gateway.process = std::make_unique<tavrinProcess>(
        std::vector<std::string>{"serve", "extra", "arguments"},
        std::map<std::string, std::string>{{"TAVRIN_MCP_URL", mcp.url()},
                                           {"TAVRIN_LISTEN", "127.0.0.1:0"}});
    ASSERT_TRUE(gateway.process->waitForLine("gateway listening"));
    const unsigned short port = waitForListeningPort(gateway.process->pid(), "127.0.0.1");
    ASSERT_NE(port, 0) << gateway.process->errText();
    gateway.port = port;

    // The handshake, byte for byte.
    ASSERT_TRUE(mcp.waitForRequests(2, 5s));
    // Copied after the wait for two requests, since indexes 0 and 1 are read below: first the
    // initialize call, then the notification that carries the session ID from its answer.
    const auto reqs = mcp.requests();
    const std::string init =
        R"({"id":1,"jsonrpc":"2.0","method":"initialize","params":{"capabilities":{},"clientInfo":{"name":"tavrin","version":"2.0"},"protocolVersion":"2024-11-05"}})";
    EXPECT_EQ(reqs[0].raw, gatewayRequest("POST /mcp HTTP/1.1", mcp.port(), "", init));
    const std::string note =
        R"({"jsonrpc":"2.0","method":"notifications/initialized","params":{}})";
    EXPECT_EQ(reqs[1].body, note);
    EXPECT_EQ(reqs[1].header("Mcp-Session-Id"), fakeSessionID);
    EXPECT_EQ(reqs[1].header("Content-Length"), std::to_string(note.size()));

    // Health on any method, and a 404 for anything else.
    for (const char* method : {"GET", "POST", "DELETE", "BREW"}) {
        // BREW is not a registered HTTP method, so its 200 shows that the health path answers
        // without checking the method against a known list.
        const std::string answer =
            rawExchange(port, std::string(method) +
                                  " /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
        EXPECT_EQ(bodyOf(answer), "ok") << method;
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
    }

    gateway.process->signal(GetParam());
    EXPECT_EQ(gateway.process->wait(), 0);
    const auto lines = gateway.process->lines();
    // The exact count rules out additional log lines, and the assertion ends the test before the
    // indexes below could run past the end.
    ASSERT_EQ(lines.size(), 4u) << gateway.process->errText();
    // The arguments after the command word are ignored, but not silently.
    EXPECT_EQ(withoutStamp(lines[0]), R"(WARN tavrin: arguments ignored args="extra arguments")");
    EXPECT_EQ(withoutStamp(lines[1]), "INFO tavrin: mcp connected session=sess-0123456789a...");
    EXPECT_EQ(withoutDefaultLoops(withoutStamp(lines[2])),
              "INFO tavrin: gateway listening addr=127.0.0.1:0 mcp=" + mcp.url());
    EXPECT_EQ(withoutStamp(lines[3]), "INFO tavrin: shutting down");
    // The process has been waited for, so the fixture's pointer is cleared before teardown.
    gateway.process.reset();
}

// Both signals must give the same clean stop: status 0 and the same four lines.
INSTANTIATE_TEST_SUITE_P(signals, lifecycleConcurrency, ::testing::Values(SIGTERM, SIGINT));

// One way for the handshake to fail. The script decides what the fake answers, the suffix decides
// which URL the process is given, and the error is what it must log before exiting with 1.
struct handshakeCase {
    const char* name;
    std::function<void(const receivedRequest&, fakeMCPConnection&)>
        script;             // null: nothing listens
    // A leading "=" makes the rest the whole URL, with the fake left out: "=localhost/mcp" gives
    // "localhost/mcp".
    std::string urlSuffix;  // after the fake's base
    // Written as it appears in the log, with outer quotes and escaped inner ones. A text ending in
    // a colon and a space is compared as a beginning.
    std::string error;      // the logged error text, with PORT for the fake's port
};

// Shown by name in test output.
inline void PrintTo(const handshakeCase& c, std::ostream* os) {
    *os << c.name;
}

// A script answering initialize with an empty result under session ("" for
// no session header).
fakeMCPServer::script initializeWithSession(std::string session) {
    // The session is captured by value because the returned script runs after this function's
    // parameter is gone.
    return [session](const receivedRequest&, fakeMCPConnection& c) {
        c.write(sseAnswer(R"({"id":1,"jsonrpc":"2.0","result":{}})", session));
    };
}

// Not built on the gateway fixture: each case makes its own fake, so that it can also destroy it.
class handshakeFailureTest : public ::testing::TestWithParam<handshakeCase> {};

TEST_P(handshakeFailureTest, logsAndExitsBeforeListening) {
    const handshakeCase& c = GetParam();
    // Held by pointer so that it can be closed early. Its port and URL are read first, which
    // leaves a port that was just in use and now refuses connections.
    auto fake = std::make_unique<fakeMCPServer>();
    const std::string port = std::to_string(fake->port());
    std::string url =
        c.urlSuffix.starts_with("=") ? c.urlSuffix.substr(1) : fake->url() + c.urlSuffix;
    if (c.script) {
        fake->setScript(c.script);
    } else {
        fake.reset();
    }
    tavrinProcess p({"serve"}, {{"TAVRIN_MCP_URL", url}, {"TAVRIN_LISTEN", "127.0.0.1:0"}});
    EXPECT_EQ(p.wait(), 1);
    const auto lines = p.lines();
    // A single line means the error is all that was logged: no "gateway listening" came before it.
    ASSERT_EQ(lines.size(), 1u) << p.errText();
    std::string want = c.error;
    for (std::size_t at; (at = want.find("PORT")) != std::string::npos;)
        want.replace(at, 4, port);
    const std::string got = withoutStamp(lines[0]);
    const std::string prefix = "ERROR tavrin: mcp connect url=" + url + " error=";
    // Where only the start is given, the rest is the URL parser's own reason.
    if (want.ends_with(": ")) {
        EXPECT_TRUE(got.starts_with(prefix + want)) << got;
    } else {
        EXPECT_EQ(got, prefix + want);
    }
}

// Failures of the exchange itself are logged with "initialize: " in front, while a missing or
// malformed session ID has a message without it. The cases with a bad URL need no server, so their
// script is null.
INSTANTIATE_TEST_SUITE_P(
    failures, handshakeFailureTest,
    ::testing::Values(
        handshakeCase{
            "nothingListening", nullptr, "",
            R"("initialize: Post \"http://127.0.0.1:PORT/mcp\": dial tcp 127.0.0.1:PORT: connect: connection refused")"},
        handshakeCase{"noSessionHeader", initializeWithSession(""), "",
                      R"("no session ID in initialize response")"},
        handshakeCase{"sessionWithCR", initializeWithSession("evil\rX-Injected: yes"), "",
                      R"("invalid session ID in initialize response")"},
        handshakeCase{"sessionWithSpace", initializeWithSession("a b"), "",
                      R"("invalid session ID in initialize response")"},
        handshakeCase{"sessionBeyondASCII", initializeWithSession("sess-\xc3\xa9"), "",
                      R"("invalid session ID in initialize response")"},
        handshakeCase{
            "rpcError",
            [](const receivedRequest&, fakeMCPConnection& c) {
                // A valid session ID goes with the error, so the logged reason must be the RPC
                // error and not a missing session.
                c.write(sseAnswer(
                    R"({"error":{"code":-32600,"message":"bad version"},"id":1,"jsonrpc":"2.0"})",
                    "s-1"));
            },
            "", R"("initialize: rpc error: {\"code\":-32600,\"message\":\"bad version\"}")"},
        handshakeCase{
            "notFoundEmpty",
            [](const receivedRequest&, fakeMCPConnection& c) { c.write(httpAnswer(404, {}, "")); },
            "", R"("initialize: unexpected HTTP status 404")"},
        handshakeCase{"urlDoesNotParse", nullptr, "=127.0.0.1:1/mcp",
                      R"("initialize: parse \"127.0.0.1:1/mcp\": )"},
        handshakeCase{"noScheme", nullptr, "=localhost/mcp",
                      R"("initialize: Post \"localhost/mcp\": unsupported protocol scheme \"\"")"},
        handshakeCase{
            "otherScheme", nullptr, "=ftp://127.0.0.1/mcp",
            R"("initialize: Post \"ftp://127.0.0.1/mcp\": unsupported protocol scheme \"ftp\"")"}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

// The initialize call still gets the default answer and just the notification after it is refused
// with 400. The health answer then proves that the gateway went on to serve.
TEST_F(gatewayTest, notificationRefusalDoesNotStopStartUp) {
    mcp.setScript([](const receivedRequest& req, fakeMCPConnection& c) {
        if (req.jsonRPCMethod == "notifications/initialized") {
            c.write(httpAnswer(
                400, {"Content-Type: application/json"},
                R"({"jsonrpc":"2.0","error":{"code":-32000,"message":"no"},"id":null})"));
            return;
        }
        defaultScript(req, c);
    });
    // Comes after the script is set, because the handshake is part of starting up.
    startGateway();
    EXPECT_EQ(bodyOf(rawExchange(gateway.port, "GET /healthz HTTP/1.0\r\n\r\n")), "ok");
}

TEST_F(gatewayTest, listenerFailureExitsWithStatusOne) {
    // Hold the port the gateway is told to use.
    fakeMCPServer squatter;
    // The second fake is there to occupy the port and has to stay alive until the process has
    // tried to bind it.
    const std::string listen = "127.0.0.1:" + std::to_string(squatter.port());
    tavrinProcess p({"serve"}, {{"TAVRIN_MCP_URL", mcp.url()}, {"TAVRIN_LISTEN", listen}});
    EXPECT_EQ(p.wait(), 1);
    const auto lines = p.lines();
    ASSERT_EQ(lines.size(), 3u) << p.errText();
    // This line is logged before the bind is known to have worked, as the error after it shows.
    // Seeing it is no proof that the port is open, which is why other tests also look for the
    // listening socket.
    EXPECT_EQ(withoutDefaultLoops(withoutStamp(lines[1])),
              "INFO tavrin: gateway listening addr=" + listen + " mcp=" + mcp.url());
    EXPECT_EQ(withoutStamp(lines[2]), "ERROR tavrin: serve error=\"listen tcp " + listen +
                                          ": bind: address already in use\"");
}

// A signal that arrives in mid-handshake doesn't cut it short: the process still connects, then
// shuts down and exits with 0.
TEST_F(gatewayConcurrency, signalDuringHandshakeStopsOnceConnected) {
    scriptGate initialize;
    mcp.setScript([&initialize](const receivedRequest& req, fakeMCPConnection& c) {
        if (req.jsonRPCMethod == "initialize") initialize.hold();
        defaultScript(req, c);
    });
    tavrinProcess p({"serve"}, {{"TAVRIN_MCP_URL", mcp.url()}, {"TAVRIN_LISTEN", "127.0.0.1:0"}});
    ASSERT_TRUE(initialize.waitHeld());
    // The signal is pending before the handshake is answered.
    p.signal(SIGINT);
    // Opened after the signal is sent. The other way round, the handshake could finish first and
    // the test would cover an ordinary stop.
    initialize.open();
    EXPECT_EQ(p.wait(), 0);
    const std::string err = p.errText();
    EXPECT_NE(err.find("INFO tavrin: mcp connected"), std::string::npos) << err;
    EXPECT_NE(err.find("INFO tavrin: shutting down"), std::string::npos) << err;
}

// Further signals must neither kill the process nor drop the query in progress; it exits once that
// query has been answered.
TEST_F(gatewayConcurrency, secondSignalWaitsForTheSlowQuery) {
    scriptGate call;
    mcp.setScript([&call](const receivedRequest& req, fakeMCPConnection& c) {
        if (req.jsonRPCMethod == "tools/call") call.hold();
        defaultScript(req, c);
    });
    startGateway();
    // The query blocks until the gate opens, so it needs a thread of its own. A deferred launch
    // would not send it until get(), and the wait below would find nothing held.
    auto answer = std::async(std::launch::async, [this] { return query(R"({"tool":"slow"})"); });
    ASSERT_TRUE(call.waitHeld());
    gateway.process->signal(SIGINT);
    // Waiting here keeps the two SIGINTs apart, since a second one sent while the first is still
    // pending would merge with it.
    ASSERT_TRUE(gateway.process->waitForLine("shutting down"));
    gateway.process->signal(SIGINT);
    gateway.process->signal(SIGTERM);
    // Once stopping, nothing new is accepted, while the slow query goes on.
    EXPECT_TRUE(waitUntilNotListening(gateway.process->pid(), gateway.port));
    EXPECT_EQ(rawExchange(gateway.port, "GET /healthz HTTP/1.0\r\n\r\n", 200ms), "");
    // With no time to wait, -1 means the process is still running, although it has had three
    // signals by now.
    EXPECT_EQ(gateway.process->wait(0ms), -1);
    call.open();
    // Collected after the gate opens, or this would block on an answer that the fake is still
    // holding.
    const std::string got = answer.get();
    EXPECT_NE(bodyOf(got).find(R"("result":{"arguments":{},"name":"slow"})"), std::string::npos)
        << got;
    EXPECT_EQ(gateway.process->wait(), 0);
    gateway.process.reset();
}

// An address without a host listens on all interfaces: on the IPv6
// wildcard, which IPv4 reaches too. (That an empty TAVRIN_LISTEN means ":8092" is checked on
// the configuration, tests/cmd, so that no test binds a fixed port.)
TEST(listenDefaultTest, emptyHostMeansAllInterfaces) {
    fakeMCPServer mcp;
    tavrinProcess p({"serve"}, {{"TAVRIN_MCP_URL", mcp.url()}, {"TAVRIN_LISTEN", ":0"}});
    auto line = p.waitForLine("gateway listening");
    ASSERT_TRUE(line);
    EXPECT_NE(line->find(" addr=:0 "), std::string::npos) << *line;
    const unsigned short port = waitForListeningPort(p.pid(), "::");
    ASSERT_NE(port, 0) << p.errText();
    EXPECT_EQ(bodyOf(rawExchange(port, "GET /healthz HTTP/1.0\r\n\r\n")), "ok");
    p.signal(SIGTERM);
    EXPECT_EQ(p.wait(), 0);
}

}  // namespace
}  // namespace tavrin::testing
