// /mcp end to end (TAVRIN_MCP_FACE=1): the real gateway between a raw MCP
// client and the scripted fake server, exact bytes on both sides: the
// handshake tavrin answers itself, requests relayed under tavrin's ids and
// their answers under the client's, the server's errors passed on as
// written, a lost upstream session named, a client's cancellation sent on
// under tavrin's id, every refusal with its status and body, and the
// sessions' own streams carrying the server's changed lists. The SDK
// clients and a published server are in tests/face.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <regex>

#include "tests/e2e/admin_fixture.hpp"
#include "tests/e2e/raw_client.hpp"

namespace tavrin::testing {
namespace {

const std::string initializeBody =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
    R"("capabilities":{},"clientInfo":{"name":"raw","version":"1"}}})";

// A request on /mcp with the given extra header lines ("Name: value").
std::string request(std::string_view method, const std::vector<std::string>& headers,
                    std::string_view body = "") {
    std::string raw =
        std::string(method) + " /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
    for (const auto& h : headers)
        raw += h + "\r\n";
    if (method == "POST") raw += "Content-Type: application/json\r\n";
    return raw + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

// A minted session identifier written "S".
std::string withoutSession(std::string_view answer) {
    static const std::regex mintedRE("[0-9a-f]{32}-[0-9]+");
    return std::regex_replace(withoutDate(answer), mintedRE, "S");
}

std::string jsonAnswer(std::string_view statusLine, std::string_view body,
                       std::string_view extraHeaders = "") {
    return std::string(statusLine) + "\r\n" + std::string(extraHeaders) +
           "Content-Type: application/json\r\nDate: -\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + std::string(body);
}

class mcpFaceTest : public adminTest {
  protected:
    void start(std::map<std::string, std::string> env = {}) {
        env.emplace("TAVRIN_MCP_FACE", "1");
        startGateway(std::move(env));
    }
    std::string exchange(std::string_view method, const std::vector<std::string>& headers,
                         std::string_view body = "") {
        return rawExchange(gateway.port, request(method, headers, body));
    }
    // A new session's identifier, from initialize's answer.
    std::string openSession() {
        const std::string answer = exchange("POST", {}, initializeBody);
        static const std::regex sessionRE("\r\nMcp-Session-Id: ([!-~]+)\r\n");
        std::smatch found;
        EXPECT_TRUE(std::regex_search(answer, found, sessionRE)) << answer;
        return found[1];
    }
    std::string onSession(const std::string& session, std::string_view body) {
        return exchange("POST", {"Mcp-Session-Id: " + session}, body);
    }
    // The requests the fake received after tavrin's own handshake.
    std::vector<receivedRequest> relayed() const {
        auto all = mcp.requests();
        all.erase(all.begin(), all.begin() + 2);
        return all;
    }
};

TEST_F(mcpFaceTest, initializeIsAnsweredByTavrinAndRequestsGoOnUnderItsIDs) {
    mcp.setScript(withTools([](const receivedRequest& req) {
        if (toolName(req) == "nope") {
            return sseAnswer(
                "{\"id\":" + req.jsonRPCID +
                R"(,"jsonrpc":"2.0","error":{"code":-32602,"message":"Unknown tool: nope"}})");
        }
        return sseAnswer("{\"id\":" + req.jsonRPCID + R"(,"jsonrpc":"2.0","result":{"seen":)" +
                         req.jsonRPCID + "}}");
    }));
    start();
    // The revision is this client's; the server's serverInfo and capabilities.
    const std::string opened = exchange("POST", {}, initializeBody);
    EXPECT_EQ(
        withoutSession(opened),
        jsonAnswer("HTTP/1.1 200 OK",
                   R"({"jsonrpc":"2.0","id":1,"result":{"capabilities":{},)"
                   R"("protocolVersion":"2025-06-18","serverInfo":{"name":"fake","version":"1"}}})",
                   "Mcp-Session-Id: S\r\n"));
    const std::string session = openSession();
    EXPECT_EQ(mcp.requestCount(), 2u) << "initialize reached the server";

    const struct {
        std::string body;
        std::string answer;
    } cases[] = {
        {R"({"jsonrpc":"2.0","id":"c-1","method":"tools/call","params":{"name":"add","arguments":{"a":1}}})",
         R"({"jsonrpc":"2.0","id":"c-1","result":{"seen":3}})"},
        // The same client id again: the server sees tavrin's next id.
        {R"({"jsonrpc":"2.0","id":"c-1","method":"tools/call","params":{"name":"add","arguments":{"a":2}}})",
         R"({"jsonrpc":"2.0","id":"c-1","result":{"seen":4}})"},
        {R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"nope"}})",
         R"({"jsonrpc":"2.0","id":7,"error":{"code":-32602,"message":"Unknown tool: nope"}})"},
        // Absent params go on as an empty object, never as null.
        {R"({"jsonrpc":"2.0","id":8,"method":"resources/list"})",
         R"({"jsonrpc":"2.0","id":8,"result":{"seen":6}})"},
        {R"({"jsonrpc":"2.0","id":9,"method":"ping"})", R"({"jsonrpc":"2.0","id":9,"result":{}})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        EXPECT_EQ(withoutSession(onSession(session, c.body)),
                  jsonAnswer("HTTP/1.1 200 OK", c.answer));
    }
    EXPECT_EQ(withoutSession(
                  onSession(session, R"({"jsonrpc":"2.0","method":"notifications/initialized"})")),
              "HTTP/1.1 202 Accepted\r\nDate: -\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");

    const auto sent = relayed();
    ASSERT_EQ(sent.size(), 4u);
    const char* wanted[] = {
        R"({"id":3,"jsonrpc":"2.0","method":"tools/call","params":{"arguments":{"a":1},"name":"add"}})",
        R"({"id":4,"jsonrpc":"2.0","method":"tools/call","params":{"arguments":{"a":2},"name":"add"}})",
        R"({"id":5,"jsonrpc":"2.0","method":"tools/call","params":{"name":"nope"}})",
        R"({"id":6,"jsonrpc":"2.0","method":"resources/list","params":{}})",
    };
    for (std::size_t i = 0; i < sent.size(); ++i) {
        EXPECT_EQ(sent[i].body, wanted[i]);
        EXPECT_EQ(sent[i].header("Mcp-Session-Id"), fakeSessionID);
    }
}

TEST_F(mcpFaceTest, aSessionOf2025_03_26TakesBatches) {
    start();
    std::string body = initializeBody;
    body.replace(body.find("2025-06-18"), 10, "2025-03-26");
    const std::string opened = exchange("POST", {}, body);
    static const std::regex sessionRE("\r\nMcp-Session-Id: ([!-~]+)\r\n");
    std::smatch found;
    ASSERT_TRUE(std::regex_search(opened, found, sessionRE)) << opened;
    const std::string session = found[1];
    EXPECT_NE(opened.find(R"("protocolVersion":"2025-03-26")"), std::string::npos);
    const struct {
        std::string batch;
        std::string answer;
    } cases[] = {
        {R"([{"jsonrpc":"2.0","id":1,"method":"ping"},)"
         R"({"jsonrpc":"2.0","id":"b","method":"tools/call","params":{"name":"t","arguments":{}}},)"
         R"({"jsonrpc":"2.0","method":"notifications/initialized"},)"
         R"({"jsonrpc":"2.0","id":3,"method":"initialize","params":{}},5])",
         jsonAnswer(
             "HTTP/1.1 200 OK",
             R"([{"jsonrpc":"2.0","id":1,"result":{}},)"
             R"({"jsonrpc":"2.0","id":"b","result":{"content":[{"text":"{\"arguments\":{},\"name\":\"t\"}","type":"text"}]}},)"
             R"({"jsonrpc":"2.0","id":3,"error":{"code":-32600,"message":"Invalid Request: initialize opens a session and is sent without Mcp-Session-Id"}},)"
             R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request: not a JSON-RPC message"}}])")},
        {R"([{"jsonrpc":"2.0","method":"notifications/initialized"}])",
         "HTTP/1.1 202 Accepted\r\nDate: -\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
        {"[]",
         jsonAnswer(
             "HTTP/1.1 400 Bad Request",
             R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request: an empty batch"}})")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.batch);
        EXPECT_EQ(withoutSession(onSession(session, c.batch)), c.answer);
    }
    const auto sent = relayed();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(
        sent[0].body,
        R"({"id":3,"jsonrpc":"2.0","method":"tools/call","params":{"arguments":{},"name":"t"}})");
}

TEST_F(mcpFaceTest, aSessionTheServerForgotIsAnErrorThatSaysSoNeverAnEmptySuccess) {
    mcp.setScript(withTools([](const receivedRequest&) {
        return httpAnswer(
            404, {"Content-Type: application/json"},
            R"({"jsonrpc":"2.0","id":null,"error":{"code":-32001,"message":"Session not found"}})");
    }));
    start();
    const std::string session = openSession();
    EXPECT_EQ(
        withoutSession(onSession(session, R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})")),
        jsonAnswer("HTTP/1.1 200 OK",
                   R"({"jsonrpc":"2.0","id":1,"error":{"code":-32603,)"
                   R"("message":"mcp session lost: unexpected HTTP status 404"}})"));
}

TEST_F(mcpFaceTest, withReopeningTheClientsSessionOutlivesTheServersAndTheCallIsSentOnceMore) {
    std::atomic<int> opened{0};
    std::atomic<bool> restarted{false};
    mcp.setScript([&](const receivedRequest& req, fakeMCPConnection& conn) {
        if (req.jsonRPCMethod == "initialize") {
            const std::string n = std::to_string(++opened);
            conn.write(sseAnswer(
                "{\"id\":" + req.jsonRPCID +
                    R"(,"jsonrpc":"2.0","result":{"capabilities":{},)"
                    R"("protocolVersion":"2024-11-05","serverInfo":{"name":"fake","version":")" +
                    n + R"("}}})",
                "sess-" + n));
        } else if (req.jsonRPCMethod == "notifications/initialized") {
            conn.write(httpAnswer(202, {}, ""));
        } else if (req.header("Mcp-Session-Id") != "sess-" + std::to_string(opened.load()) ||
                   !restarted.exchange(true)) {
            // The first call finds the server restarted: it forgot the session.
            conn.write(httpAnswer(404, {}, ""));
        } else {
            conn.write(sseAnswer("{\"id\":" + req.jsonRPCID + R"(,"jsonrpc":"2.0","result":{}})"));
        }
    });
    start({{"TAVRIN_REOPEN_SESSION", "1"}});
    const std::string session = openSession();
    EXPECT_EQ(
        withoutSession(onSession(session, R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})")),
        jsonAnswer("HTTP/1.1 200 OK", R"({"jsonrpc":"2.0","id":1,"result":{}})"));
    const auto sent = relayed();
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(sent[0].body, R"({"id":3,"jsonrpc":"2.0","method":"tools/list","params":{}})");
    EXPECT_EQ(sent[1].jsonRPCMethod, "initialize");
    EXPECT_EQ(sent[2].jsonRPCMethod, "notifications/initialized");
    EXPECT_EQ(sent[3].body, R"({"id":6,"jsonrpc":"2.0","method":"tools/list","params":{}})");
    EXPECT_EQ(sent[3].header("Mcp-Session-Id"), "sess-2");
    // A client that comes now is told of the server as it is now.
    EXPECT_NE(
        exchange("POST", {}, initializeBody).find(R"("serverInfo":{"name":"fake","version":"2"})"),
        std::string::npos);
}

TEST_F(mcpFaceTest, aClientsCancellationReachesTheServerUnderTavrinsID) {
    std::mutex held;
    std::condition_variable told;
    bool cancelled = false;
    mcp.setScript([&](const receivedRequest& req, fakeMCPConnection& conn) {
        if (req.jsonRPCMethod == "initialize" || req.jsonRPCMethod == "notifications/initialized") {
            defaultScript(req, conn);
        } else if (req.jsonRPCMethod == "notifications/cancelled") {
            conn.write(httpAnswer(202, {}, ""));
            std::lock_guard lock(held);
            cancelled = true;
            told.notify_all();
        } else {
            // The call is answered once its cancellation has come.
            std::unique_lock lock(held);
            told.wait_for(lock, std::chrono::seconds(20), [&] { return cancelled; });
            conn.write(sseAnswer("{\"id\":" + req.jsonRPCID + R"(,"jsonrpc":"2.0","result":{}})"));
        }
    });
    start();
    const std::string session = openSession();
    std::string callAnswer;
    std::thread call([&] {
        callAnswer = onSession(
            session,
            R"({"jsonrpc":"2.0","id":"slow","method":"tools/call","params":{"name":"wait"}})");
    });
    const bool arrived = mcp.waitForRequests(3, std::chrono::seconds(10));
    if (!arrived) call.join();
    ASSERT_TRUE(arrived);
    // Another client's id that is not with the server goes nowhere.
    EXPECT_EQ(
        withoutSession(onSession(session, R"({"jsonrpc":"2.0","method":"notifications/cancelled",)"
                                          R"("params":{"requestId":"other"}})")),
        "HTTP/1.1 202 Accepted\r\nDate: -\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(
        withoutSession(onSession(session, R"({"jsonrpc":"2.0","method":"notifications/cancelled",)"
                                          R"("params":{"reason":"user","requestId":"slow"}})")),
        "HTTP/1.1 202 Accepted\r\nDate: -\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    call.join();
    EXPECT_EQ(withoutSession(callAnswer),
              jsonAnswer("HTTP/1.1 200 OK", R"({"jsonrpc":"2.0","id":"slow","result":{}})"));
    const auto sent = relayed();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].body,
              R"({"id":3,"jsonrpc":"2.0","method":"tools/call","params":{"name":"wait"}})");
    EXPECT_EQ(
        sent[1].body,
        R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"reason":"user","requestId":3}})");
}

TEST_F(mcpFaceTest, badRequestsAreRefusedWithTheirStatusAndBody) {
    start({{"TAVRIN_MAX_MESSAGE_BYTES", "65535"}});
    const std::string session = openSession();
    const std::string onIt = "Mcp-Session-Id: " + session;
    const std::string list = R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})";
    const std::string unknown = "Mcp-Session-Id: 00000000000000000000000000000000-0";
    const struct {
        std::string what;
        std::string method;
        std::vector<std::string> headers;
        std::string body;
        std::string answer;
    } cases[] = {
        {"no session",
         "POST",
         {},
         list,
         jsonAnswer(
             "HTTP/1.1 400 Bad Request",
             R"({"jsonrpc":"2.0","id":1,"error":{"code":-32000,"message":"Bad Request: Mcp-Session-Id header is required"}})")},
        {"an unknown session",
         "POST",
         {unknown},
         list,
         jsonAnswer(
             "HTTP/1.1 404 Not Found",
             R"({"jsonrpc":"2.0","id":1,"error":{"code":-32001,"message":"Session not found"}})")},
        {"a session tavrin never minted",
         "POST",
         {"Mcp-Session-Id: abc"},
         list,
         jsonAnswer(
             "HTTP/1.1 404 Not Found",
             R"({"jsonrpc":"2.0","id":1,"error":{"code":-32001,"message":"Session not found"}})")},
        {"an unknown revision",
         "POST",
         {onIt, "MCP-Protocol-Version: 2024-13-01"},
         list,
         jsonAnswer(
             "HTTP/1.1 400 Bad Request",
             R"({"jsonrpc":"2.0","id":null,"error":{"code":-32000,"message":"Bad Request: unsupported MCP-Protocol-Version: 2024-13-01"}})")},
        {"another revision than the session's",
         "POST",
         {onIt, "MCP-Protocol-Version: 2025-03-26"},
         list,
         jsonAnswer(
             "HTTP/1.1 400 Bad Request",
             R"({"jsonrpc":"2.0","id":1,"error":{"code":-32000,"message":"Bad Request: MCP-Protocol-Version 2025-03-26 is not the session's 2025-06-18"}})")},
        {"JSON that does not parse",
         "POST",
         {onIt},
         R"({"jsonrpc":"2.0",)",
         jsonAnswer(
             "HTTP/1.1 400 Bad Request",
             R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error: unexpected end of JSON input"}})")},
        {"a batch",
         "POST",
         {onIt},
         "[" + list + "]",
         jsonAnswer(
             "HTTP/1.1 400 Bad Request",
             R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request: batches are not accepted"}})")},
        {"an answer nobody asked for",
         "POST",
         {onIt},
         R"({"jsonrpc":"2.0","id":4,"result":{}})",
         jsonAnswer(
             "HTTP/1.1 400 Bad Request",
             R"({"jsonrpc":"2.0","id":4,"error":{"code":-32600,"message":"Invalid Request: no request of tavrin's waits for an answer"}})")},
        {"params that are no object",
         "POST",
         {onIt},
         R"({"jsonrpc":"2.0","id":2,"method":"tools/list","params":[1]})",
         jsonAnswer(
             "HTTP/1.1 400 Bad Request",
             R"({"jsonrpc":"2.0","id":2,"error":{"code":-32602,"message":"Invalid params: params must be an object"}})")},
        {"a null id",
         "POST",
         {onIt},
         R"({"jsonrpc":"2.0","id":null,"method":"tools/list"})",
         jsonAnswer(
             "HTTP/1.1 400 Bad Request",
             R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request: id must be a string or an integer"}})")},
        {"no jsonrpc",
         "POST",
         {onIt},
         R"({"id":3,"method":"tools/list"})",
         jsonAnswer(
             "HTTP/1.1 400 Bad Request",
             R"({"jsonrpc":"2.0","id":3,"error":{"code":-32600,"message":"Invalid Request: jsonrpc must be \"2.0\""}})")},
        {"initialize within a session",
         "POST",
         {onIt},
         initializeBody,
         jsonAnswer(
             "HTTP/1.1 400 Bad Request",
             R"({"jsonrpc":"2.0","id":1,"error":{"code":-32600,"message":"Invalid Request: initialize opens a session and is sent without Mcp-Session-Id"}})")},
        {"a body over the message bound",
         "POST",
         {onIt},
         std::string(65536, ' '),
         jsonAnswer(
             "HTTP/1.1 413 Request Entity Too Large",
             R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request: message over 65535 bytes"}})")},
        {"PUT",
         "PUT",
         {onIt},
         "",
         jsonAnswer(
             "HTTP/1.1 405 Method Not Allowed",
             R"({"jsonrpc":"2.0","id":null,"error":{"code":-32000,"message":"Method Not Allowed"}})",
             "Allow: GET, POST, DELETE\r\n")},
        {"a foreign Host",
         "POST",
         {"Host: rebound.example"},
         list,
         "HTTP/1.1 403 Forbidden\r\nContent-Type: text/plain; "
         "charset=utf-8\r\nX-Content-Type-Options: "
         "nosniff\r\nDate: -\r\nContent-Length: 28\r\nConnection: close\r\n\r\nforbidden: host not "
         "allowed\n"},
        {"a foreign Origin",
         "POST",
         {"Origin: http://evil.example"},
         list,
         "HTTP/1.1 403 Forbidden\r\nContent-Type: text/plain; "
         "charset=utf-8\r\nX-Content-Type-Options: "
         "nosniff\r\nDate: -\r\nContent-Length: 30\r\nConnection: close\r\n\r\nforbidden: origin "
         "not allowed\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> headers = c.headers;
        std::string raw = request(c.method, headers, c.body);
        // A second Host would be refused as unsound: the case's replaces the default.
        if (c.what == "a foreign Host") raw.erase(raw.find("Host: 127.0.0.1\r\n"), 17);
        EXPECT_EQ(withoutSession(rawExchange(gateway.port, raw)), c.answer);
    }
    EXPECT_EQ(mcp.requestCount(), 2u) << "a refused request reached the server";
}

TEST_F(mcpFaceTest, sessionsEndByDeleteAndWhenIdleAndAreCappedAndCounted) {
    startWithAdmin({{"TAVRIN_MCP_FACE", "1"},
                    {"TAVRIN_MCP_FACE_SESSIONS", "2"},
                    {"TAVRIN_MCP_FACE_IDLE", "1"}});
    const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
    const std::string first = openSession();
    const std::string second = openSession();
    EXPECT_NE(first, second);
    EXPECT_EQ(
        withoutSession(exchange("POST", {}, initializeBody)),
        jsonAnswer(
            "HTTP/1.1 503 Service Unavailable",
            R"({"jsonrpc":"2.0","id":1,"error":{"code":-32000,"message":"Service Unavailable: too many sessions open"}})"));
    EXPECT_EQ(withoutSession(exchange("DELETE", {"Mcp-Session-Id: " + first})),
              "HTTP/1.1 200 OK\r\nDate: -\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    const std::string notFound = jsonAnswer(
        "HTTP/1.1 404 Not Found",
        R"({"jsonrpc":"2.0","id":1,"error":{"code":-32001,"message":"Session not found"}})");
    EXPECT_EQ(withoutSession(onSession(first, ping)), notFound);
    // The room the ended one left is taken again.
    EXPECT_FALSE(openSession().empty());
    EXPECT_NE(adminGet("/metrics").find("\ntavrin_mcp_face_sessions 2\n"), std::string::npos);
    // Left alone, both end after a second or two.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::string metrics;
    while (std::chrono::steady_clock::now() < deadline) {
        metrics = adminGet("/metrics");
        if (metrics.find("\ntavrin_mcp_face_sessions 0\n") != std::string::npos) break;
    }
    EXPECT_NE(metrics.find("\ntavrin_mcp_face_sessions 0\n"), std::string::npos) << metrics;
    EXPECT_EQ(withoutSession(onSession(second, ping)), notFound);
    metrics = adminGet("/metrics");
    for (const char* line : {
             "tavrin_mcp_face_requests_total{method=\"initialize\",outcome=\"ok\"} 3\n",
             "tavrin_mcp_face_requests_total{method=\"initialize\",outcome=\"refused\"} 1\n",
             "tavrin_mcp_face_requests_total{method=\"ping\",outcome=\"refused\"} 2\n",
             "tavrin_mcp_face_requests_total{method=\"ping\",outcome=\"ok\"} 0\n",
             "tavrin_mcp_face_requests_total{method=\"other\",outcome=\"ok\"} 1\n",
         }) {
        EXPECT_NE(metrics.find(line), std::string::npos) << line;
    }
}

// A changed list, said by the server on its own stream, reaches the stream
// of every session as the next event with that stream's id; a notification
// of another kind does not. A session holds one stream at a time; ending the
// session ends its stream, and a stream its client closed frees the room.
TEST_F(mcpFaceTest, theServersChangedListsReachEverySessionsStream) {
    const std::string toolsChanged =
        R"({"jsonrpc":"2.0","method":"notifications/tools/list_changed"})";
    const std::string promptsChanged =
        R"({"jsonrpc":"2.0","method":"notifications/prompts/list_changed","params":{}})";
    auto speak = std::make_shared<std::promise<void>>();
    auto done = std::make_shared<std::promise<void>>();
    std::shared_future<void> spoken = speak->get_future().share();
    std::shared_future<void> finished = done->get_future().share();
    mcp.setStreamScript([=](const receivedRequest&, fakeMCPConnection& conn) {
        conn.write(
            "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: "
            "chunked\r\n\r\n");
        spoken.wait();
        const std::string events =
            "data: " + toolsChanged +
            "\n\ndata: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/message\",\"params\":{"
            "\"level\":\"info\",\"data\":\"x\"}}\n\ndata: " +
            promptsChanged + "\n\n";
        std::ostringstream chunk;
        chunk << std::hex << events.size() << "\r\n" << events << "\r\n";
        conn.write(chunk.str());
        finished.wait_for(std::chrono::seconds(20));
    });
    mcp.setScript([](const receivedRequest& req, fakeMCPConnection& conn) {
        if (req.jsonRPCMethod == "initialize") {
            conn.write(sseAnswer(
                R"({"id":1,"jsonrpc":"2.0","result":{"capabilities":{"tools":{"listChanged":true}},)"
                R"("protocolVersion":"2025-06-18","serverInfo":{"name":"fake","version":"1"}}})",
                fakeSessionID));
            return;
        }
        conn.write(httpAnswer(202, {}, ""));
    });
    startWithAdmin({{"TAVRIN_MCP_FACE", "1"}, {"TAVRIN_MCP_PROTOCOL", "2025-06-18"}});
    ASSERT_TRUE(mcp.waitForStreamRequests(1, std::chrono::seconds(10)));
    // The list's changes are promised now that they are brought.
    EXPECT_NE(exchange("POST", {}, initializeBody)
                  .find(R"("capabilities":{"tools":{"listChanged":true}})"),
              std::string::npos);
    const std::string first = openSession();
    const std::string second = openSession();
    const std::string head =
        "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\nDate: "
        "-\r\nConnection: close\r\n\r\n";
    const auto openStream = [this](const std::string& session) {
        auto c = std::make_unique<client>(gateway.port);
        c->send(request("GET", {"Mcp-Session-Id: " + session}));
        c->readUntil("\r\n\r\n", std::chrono::seconds(10));
        return c;
    };
    auto a = openStream(first);
    auto b = openStream(second);
    EXPECT_EQ(withoutDate(a->received), head);
    EXPECT_EQ(withoutDate(b->received), head);
    EXPECT_EQ(
        withoutSession(exchange("GET", {"Mcp-Session-Id: " + first})),
        jsonAnswer(
            "HTTP/1.1 405 Method Not Allowed",
            R"({"jsonrpc":"2.0","id":null,"error":{"code":-32000,"message":"Method Not Allowed: the session has a stream open already"}})",
            "Allow: GET, POST, DELETE\r\n"));
    EXPECT_NE(adminGet("/metrics").find("\ntavrin_mcp_face_streams 2\n"), std::string::npos);

    speak->set_value();
    const std::string events =
        "id: 1\ndata: " + toolsChanged + "\n\nid: 2\ndata: " + promptsChanged + "\n\n";
    EXPECT_TRUE(a->readUntil(events, std::chrono::seconds(10))) << a->received;
    EXPECT_TRUE(b->readUntil(events, std::chrono::seconds(10))) << b->received;
    // Ending the first session ends its stream, with nothing more on it.
    exchange("DELETE", {"Mcp-Session-Id: " + first});
    EXPECT_TRUE(a->readToClose(std::chrono::seconds(10)));
    EXPECT_EQ(withoutDate(a->received), head + events);
    // The second's client goes; its session may open a stream again.
    b.reset();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::string metrics;
    while (std::chrono::steady_clock::now() < deadline) {
        metrics = adminGet("/metrics");
        if (metrics.find("\ntavrin_mcp_face_streams 0\n") != std::string::npos) break;
    }
    EXPECT_NE(metrics.find("\ntavrin_mcp_face_streams 0\n"), std::string::npos) << metrics;
    auto again = openStream(second);
    EXPECT_EQ(withoutDate(again->received), head);
    done->set_value();
}

// A client that reads nothing while events pile up for it past the bound is
// closed, with what it had been sent a prefix of what the others got; a
// client that reads keeps its stream and every event.
TEST_F(mcpFaceTest, aStreamsReaderThatFallsBehindIsClosedAndTheOthersGetEverything) {
    constexpr int events = 200;
    const std::string padding(64 * 1024, 'p');
    const auto event = [&padding](int n) {
        return "id: " + std::to_string(n) +
               "\ndata: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/tools/list_changed\","
               "\"params\":{\"_meta\":{\"pad\":\"" +
               padding + "\"}}}\n\n";
    };
    // How many events the reader took (-1: the test is done), for the fake.
    struct progress {
        std::mutex mutex;
        std::condition_variable changed;
        int taken = 0;
        void set(int n) {
            {
                std::lock_guard lock(mutex);
                taken = n;
            }
            changed.notify_all();
        }
    };
    auto took = std::make_shared<progress>();
    mcp.setStreamScript([took, padding](const receivedRequest&, fakeMCPConnection& conn) {
        conn.write(
            "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: "
            "chunked\r\n\r\n");
        for (int i = 1; i <= events; ++i) {
            std::unique_lock lock(took->mutex);
            // The next event goes once the reader took the last.
            if (!took->changed.wait_for(lock, std::chrono::seconds(20),
                                        [&] { return took->taken == i - 1; }))
                return;
            lock.unlock();
            const std::string data =
                "data: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/tools/list_changed\","
                "\"params\":{\"_meta\":{\"pad\":\"" +
                padding + "\"}}}\n\n";
            std::ostringstream chunk;
            chunk << std::hex << data.size() << "\r\n" << data << "\r\n";
            conn.write(chunk.str());
        }
        std::unique_lock lock(took->mutex);
        took->changed.wait_for(lock, std::chrono::seconds(20), [&] { return took->taken < 0; });
    });
    mcp.setScript([](const receivedRequest& req, fakeMCPConnection& conn) {
        if (req.jsonRPCMethod == "initialize") {
            conn.write(sseAnswer(
                R"({"id":1,"jsonrpc":"2.0","result":{"capabilities":{},)"
                R"("protocolVersion":"2025-06-18","serverInfo":{"name":"fake","version":"1"}}})",
                fakeSessionID));
            return;
        }
        conn.write(httpAnswer(202, {}, ""));
    });
    took->set(-events - 1);  // nothing goes before both streams are open
    startWithAdmin({{"TAVRIN_MCP_FACE", "1"}, {"TAVRIN_MCP_PROTOCOL", "2025-06-18"}});
    const std::string head =
        "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\nDate: "
        "-\r\nConnection: close\r\n\r\n";
    client slow(gateway.port);
    slow.send(request("GET", {"Mcp-Session-Id: " + openSession()}));
    client reader(gateway.port);
    reader.send(request("GET", {"Mcp-Session-Id: " + openSession()}));
    ASSERT_TRUE(slow.readUntil("\r\n\r\n", std::chrono::seconds(10)));
    ASSERT_TRUE(reader.readUntil("\r\n\r\n", std::chrono::seconds(10)));
    // From here on the slow one reads nothing until the end.
    std::string want = head;
    took->set(0);
    for (int i = 1; i <= events; ++i) {
        want += event(i);
        ASSERT_TRUE(reader.readUntil(event(i), std::chrono::seconds(10))) << i;
        took->set(i);
    }
    EXPECT_EQ(withoutDate(reader.received), want);
    EXPECT_TRUE(slow.readToClose(std::chrono::seconds(10)));
    const std::string slowGot = withoutDate(slow.received);
    EXPECT_LT(slowGot.size(), want.size());
    EXPECT_EQ(want.substr(0, slowGot.size()), slowGot);
    EXPECT_NE(adminGet("/metrics").find("\ntavrin_mcp_face_streams 1\n"), std::string::npos);
    took->set(-1);
}

TEST_F(mcpFaceTest, aListedOriginsPreflightAllowsTheMCPHeaders) {
    start({{"TAVRIN_CORS_ORIGINS", "http://127.0.0.1:8080"}});
    EXPECT_EQ(withoutDate(exchange("OPTIONS", {"Origin: http://127.0.0.1:8080"})),
              "HTTP/1.1 204 No Content\r\nAccess-Control-Allow-Origin: http://127.0.0.1:8080\r\n"
              "Access-Control-Allow-Methods: GET, POST, DELETE\r\nAccess-Control-Allow-Headers: "
              "Authorization, Content-Type, Mcp-Session-Id, MCP-Protocol-Version, Last-Event-ID\r\n"
              "Access-Control-Max-Age: 600\r\nVary: Origin\r\nAccess-Control-Expose-Headers: "
              "Mcp-Session-Id\r\nDate: -\r\nConnection: close\r\n\r\n");
    const std::string opened = exchange("POST", {"Origin: http://127.0.0.1:8080"}, initializeBody);
    EXPECT_NE(opened.find("\r\nAccess-Control-Allow-Origin: http://127.0.0.1:8080\r\nVary: "
                          "Origin\r\nAccess-Control-Expose-Headers: Mcp-Session-Id\r\n"),
              std::string::npos)
        << opened;
}

TEST_F(mcpFaceTest, theAPITokenOfQueryGuardsMCPToo) {
    tempDir dir;
    const std::string tokenFile = dir.write("token", "s3cr3t-T0ken\n");
    start({{"TAVRIN_API_TOKEN_FILE", tokenFile}});
    EXPECT_EQ(withoutDate(exchange("POST", {}, initializeBody)),
              "HTTP/1.1 401 Unauthorized\r\nContent-Type: text/plain; charset=utf-8\r\n"
              "X-Content-Type-Options: nosniff\r\nWWW-Authenticate: Bearer\r\nDate: -\r\n"
              "Content-Length: 13\r\nConnection: close\r\n\r\nunauthorized\n");
    const std::string opened =
        exchange("POST", {"Authorization: Bearer s3cr3t-T0ken"}, initializeBody);
    EXPECT_TRUE(opened.starts_with("HTTP/1.1 200 OK\r\nMcp-Session-Id: ")) << opened;
}

}  // namespace
}  // namespace tavrin::testing
