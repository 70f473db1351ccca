// Hostile clients against the gateway's own HTTP server: malformed and
// oversized requests, bodies that lie about their length, hostile bytes in
// the query request, crowds of idle and half-sent connections and a process
// out of descriptors. The gateway must answer what it can, drop what it
// cannot, and go on serving everybody else.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "tests/e2e/gateway_fixture.hpp"
#include "tests/e2e/raw_client.hpp"

namespace tavrin::testing {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;

constexpr std::string_view badRequest =
    "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: "
    "close\r\n\r\n400 Bad Request";
constexpr std::string_view bodyTooLarge =
    "HTTP/1.1 413 Request Entity Too Large\r\nContent-Type: text/plain; "
    "charset=utf-8\r\nConnection: close\r\n\r\n413 Request Entity Too Large";

std::size_t openDescriptors(pid_t pid) {
    std::error_code ec;
    std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec);
    return ec ? 0 : static_cast<std::size_t>(std::distance(it, {}));
}

class hostileTest : public gatewayTest {
  protected:
    std::string health(std::chrono::milliseconds timeout = 2s) const {
        return bodyOf(rawExchange(gateway.port, "GET /healthz HTTP/1.0\r\n\r\n", timeout));
    }
    // The envelope the default fake's echo gives for a direct call of tool.
    std::string echoed(std::string_view tool) const {
        return R"({"agent_slug":"agent:tavrin","elapsed_ms":0,"mcp_url":")" + mcp.url() +
               R"(","result":{"arguments":{},"name":")" + std::string(tool) + "\"}}\n";
    }
    // The client connections the gateway holds on its port.
    std::vector<heldConnection> clients() const {
        std::vector<heldConnection> out;
        for (const auto& c : heldConnections(gateway.process->pid()))
            if (c.localPort == gateway.port) out.push_back(c);
        return out;
    }
    // Waits until the gateway holds n client connections and has read all
    // that arrived on them.
    bool waitForClientsRead(std::size_t n) const {
        return waitUntil([&] {
            const auto held = clients();
            return held.size() == n && std::all_of(held.begin(), held.end(),
                                                   [](const auto& c) { return c.unread == 0; });
        });
    }
    void expectServing() {
        EXPECT_EQ(health(), "ok");
        EXPECT_EQ(bodyOf(normalised(query(R"({"tool":"next"})"))), echoed("next"));
    }
};

struct malformedCase {
    const char* name;
    std::string request;
};

TEST_F(hostileTest, malformedRequestsAreRefusedWith400AndClosed) {
    const std::string head = "GET /healthz HTTP/1.1\r\nHost: x\r\n";
    const std::vector<malformedCase> cases{
        {"garbage", "\x01\x02\xff garbage\r\n\r\n"s},
        {"badMethodCharacter", "GE(T /healthz HTTP/1.1\r\nHost: x\r\n\r\n"},
        {"unknownVersion", "GET /healthz HTTP/9.9\r\nHost: x\r\n\r\n"},
        {"versionWithoutMinor", "GET /healthz HTTP/1\r\nHost: x\r\n\r\n"},
        {"spaceInTarget", "GET /a b HTTP/1.1\r\nHost: x\r\n\r\n"},
        {"headerWithoutColon", head + "NoColonHere\r\n\r\n"},
        {"spaceBeforeColon", "GET /healthz HTTP/1.1\r\nHost : x\r\n\r\n"},
        {"foldedFirstHeader", "GET /healthz HTTP/1.1\r\n Host: x\r\n\r\n"},
        {"nulInHeader", head + "X-A: a\0b\r\n\r\n"s},
        {"bareLineFeeds", "GET /healthz HTTP/1.1\nHost: x\n\n"},
        {"contentLengthNotANumber",
         "POST /query HTTP/1.1\r\nHost: x\r\nContent-Length: 12a\r\n\r\n{\"tool\":\"t\"}"},
        {"twoContentLengths",
         "POST /query HTTP/1.1\r\nHost: x\r\nContent-Length: 12\r\nContent-Length: "
         "13\r\n\r\n{\"tool\":\"t\"} "},
        {"contentLengthAndChunked",
         "POST /query HTTP/1.1\r\nHost: x\r\nContent-Length: "
         "12\r\nTransfer-Encoding: chunked\r\n\r\nc\r\n{\"tool\":"
         "\"t\"}\r\n0\r\n\r\n"},
        {"badChunkSize",
         "POST /query HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: "
         "chunked\r\n\r\nzz\r\n{\"tool\":\"t\"}\r\n0\r\n\r\n"},
        {"twoAuthorizations", head + "Authorization: Bearer a\r\nAuthorization: Bearer a\r\n\r\n"},
        {"twoHostsInHTTP10", "GET /healthz HTTP/1.0\r\nHost: x\r\nHost: x\r\n\r\n"},
        {"chunkLongerThanSaid",
         "POST /query HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: "
         "chunked\r\n\r\n4\r\n{\"tool\":\"t\"}\r\n0\r\n\r\n"},
    };
    startGateway();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        client conn(gateway.port);
        ASSERT_TRUE(conn.send(c.request));
        EXPECT_TRUE(conn.readToClose(2s)) << "the connection stays open";
        if (&c == &cases.front()) {
            EXPECT_EQ(conn.received, badRequest);
        } else {
            EXPECT_TRUE(conn.received.starts_with("HTTP/1.1 400 Bad Request\r\n")) << conn.received;
        }
    }
    EXPECT_EQ(mcp.requestCount(), 2u) << "no tool call";
    expectServing();
}

TEST_F(hostileTest, bodiesOverOneMebibyteAre413AndClosed) {
    constexpr std::size_t limit = 1024 * 1024;
    const std::string call = R"({"tool":"big"})";
    startGateway();
    {
        // Exactly the limit is served.
        client conn(gateway.port);
        ASSERT_TRUE(conn.send(postHead(limit, "Connection: close\r\n") + call +
                              std::string(limit - call.size(), ' ')));
        EXPECT_TRUE(conn.readToClose(10s));
        EXPECT_EQ(bodyOf(normalised(conn.received)), echoed("big"));
    }
    // Declared too long: refused from the head alone, with or without a
    // first piece of the body, and the client asking to send it or not.
    for (const std::string& head : {postHead(100 * 1000 * 1000), postHead(limit + 1) + call,
                                    postHead(100 * 1000 * 1000, "Expect: 100-continue\r\n")}) {
        SCOPED_TRACE(head);
        client conn(gateway.port);
        ASSERT_TRUE(conn.send(head));
        EXPECT_TRUE(conn.readToClose(5s)) << "the connection stays open";
        EXPECT_EQ(conn.received, bodyTooLarge);
    }
    // Chunked, counted by decoded size: streamed in 64 KiB chunks up to the
    // limit, then ended (served) or announcing one byte more (refused before
    // that byte is sent).
    for (const bool crossing : {false, true}) {
        SCOPED_TRACE(crossing ? "crossing" : "ending at the limit");
        client conn(gateway.port);
        ASSERT_TRUE(
            conn.send("POST /query HTTP/1.1\r\nHost: x\r\nConnection: close\r\nTransfer-Encoding: "
                      "chunked\r\n\r\ne\r\n" +
                      call + "\r\n"));
        const std::string chunk = "10000\r\n" + std::string(64 * 1024, ' ') + "\r\n";
        for (int i = 0; i < 15; ++i)
            ASSERT_TRUE(conn.send(chunk)) << i;
        ASSERT_TRUE(conn.send("fff2\r\n" + std::string(64 * 1024 - call.size(), ' ') + "\r\n"));
        ASSERT_TRUE(conn.send(crossing ? "1\r\n" : "0\r\n\r\n"));
        EXPECT_TRUE(conn.readToClose(10s));
        if (crossing) {
            EXPECT_EQ(conn.received, bodyTooLarge);
        } else {
            EXPECT_EQ(bodyOf(normalised(conn.received)), echoed("big"));
        }
    }
    EXPECT_EQ(toolCallBodies().size(), 2u);
    expectServing();
}

TEST_F(hostileTest, transferEncodingInHTTP10Is400AndClosed) {
    startGateway();
    for (const char* host : {"", "Host: x\r\n"}) {
        client conn(gateway.port);
        ASSERT_TRUE(
            conn.send("POST /query HTTP/1.0\r\n" + std::string(host) +
                      "Transfer-Encoding: chunked\r\n\r\nc\r\n{\"tool\":\"t\"}\r\n0\r\n\r\n"));
        EXPECT_TRUE(conn.readToClose(2s));
        EXPECT_EQ(conn.received, badRequest);
    }
    EXPECT_EQ(toolCallBodies().size(), 0u);
    expectServing();
}

TEST_F(hostileTest, emptyLinesBeforeARequestLineAreIgnored) {
    startGateway();
    const std::string call = R"({"tool":"first"})";
    const std::string body = echoed("first");
    const std::string first =
        "HTTP/1.1 200 OK\r\nX-Request-Id: -\r\nContent-Type: application/json\r\nDate: "
        "-\r\nContent-Length: " +
        std::to_string(body.size()) + "\r\n\r\n" + body;
    const std::string second =
        "HTTP/1.1 200 OK\r\nDate: -\r\nContent-Length: 2\r\nContent-Type: text/plain; "
        "charset=utf-8\r\nConnection: close\r\n\r\nok";
    for (const char* lines : {"\r\n", "\r\n\r\n\r\n", "\n", "\n\r\n"}) {
        SCOPED_TRACE(::testing::PrintToString(std::string(lines)));
        client conn(gateway.port);
        ASSERT_TRUE(conn.send(lines + postHead(call.size()) + call + lines +
                              "GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
        EXPECT_TRUE(conn.readToClose(5s));
        const std::size_t at = conn.received.find("HTTP/", 1);
        ASSERT_NE(at, std::string::npos) << conn.received;
        EXPECT_EQ(normalised(conn.received.substr(0, at)), first);
        EXPECT_EQ(withoutDate(conn.received.substr(at)), second);
    }
}

TEST_F(hostileTest, shutdownClosesStalledPeersAfterTenSecondsAndAwaitsHandlers) {
    std::promise<void> callArrived;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    mcp.setScript([&callArrived, released](const receivedRequest& req, fakeMCPConnection& c) {
        if (req.jsonRPCMethod == "tools/call") {
            callArrived.set_value();
            released.wait_for(120s);
        }
        defaultScript(req, c);
    });
    // The request time-out far beyond the test, so that only the shutdown's
    // grace can close the stalled peers.
    startGateway({{"TAVRIN_REQUEST_TIMEOUT", "3600"}});

    // Half a request, sent after a whole one in the same piece: once that is
    // answered, the gateway is reading the rest of the second.
    client halfSent(gateway.port);
    ASSERT_TRUE(
        halfSent.send("GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n" + postHead(40) + R"({"tool":)"));
    ASSERT_TRUE(halfSent.readUntil("\r\n\r\nok", 2s)) << halfSent.received;
    const std::string firstAnswer = halfSent.received;
    // Requests whose answers are never read, until the gateway stops taking
    // them because its answer cannot be written.
    client unread(gateway.port);
    std::string burst;
    for (int i = 0; i < 256; ++i)
        burst += "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n";
    const auto sendingDeadline = std::chrono::steady_clock::now() + 20s;
    while (unread.sendNow(burst)) {
        if (std::chrono::steady_clock::now() > sendingDeadline) {
            FAIL() << "the gateway keeps reading";
        }
    }
    // A query in its handler.
    auto answer = std::async(std::launch::async, [this] { return query(R"({"tool":"slow"})"); });
    ASSERT_EQ(callArrived.get_future().wait_for(5s), std::future_status::ready);

    const auto signalled = std::chrono::steady_clock::now();
    gateway.process->signal(SIGTERM);
    // Closed by the grace: not before its 10 s (less half a second of slack),
    // and while the query is still in its handler, which the shutdown does
    // not hurry. The upper bound only keeps a gateway that never closes them
    // from hanging the test; a slow machine under ASan stays far inside it.
    EXPECT_TRUE(halfSent.readToClose(60s)) << "the half-sent request is held";
    const auto held = std::chrono::steady_clock::now() - signalled;
    EXPECT_GE(held, 9500ms);
    EXPECT_EQ(answer.wait_for(0s), std::future_status::timeout) << "the query was answered first";
    EXPECT_EQ(halfSent.received, firstAnswer) << "nothing after the first answer";
    EXPECT_TRUE(unread.readToClose(60s)) << "the unread connection is held";

    // The query's handler is waited for, however long it takes.
    EXPECT_EQ(gateway.process->wait(0ms), -1);
    release.set_value();
    EXPECT_EQ(normalised(answer.get()), jsonAnswer(echoed("slow")));
    EXPECT_EQ(gateway.process->wait(5s), 0);
    gateway.process.reset();
}

TEST_F(hostileTest, bodyLengthOnlyFromTheLastChunkedCoding) {
    startGateway();
    for (const char* codings : {"gzip", "chunked, gzip"}) {
        SCOPED_TRACE(codings);
        client conn(gateway.port);
        // What a proxy in front forwards as one request's body.
        ASSERT_TRUE(conn.send(
            "POST /query HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: " + std::string(codings) +
            "\r\n\r\nGET /healthz HTTP/1.1\r\nHost: x\r\nConnection: "
            "close\r\n\r\n"));
        EXPECT_TRUE(conn.readToClose(2s));
        EXPECT_EQ(conn.received, badRequest);
    }
}

TEST_F(hostileTest, hostHeaderRequiredExactlyOnceInHTTP11) {
    startGateway();
    for (const char* hosts : {"", "Host: a\r\nHost: b\r\n"}) {
        client conn(gateway.port);
        ASSERT_TRUE(conn.send("GET /healthz HTTP/1.1\r\n" + std::string(hosts) + "\r\n"));
        EXPECT_TRUE(conn.readToClose(2s));
        EXPECT_TRUE(conn.received.starts_with("HTTP/1.1 400 Bad Request\r\n")) << conn.received;
    }
}

TEST_F(hostileTest, headerBlockOverTheLimitIs431AndClosed) {
    startGateway();
    const auto withHeaders = [](std::size_t kib) {
        std::string req = "GET /healthz HTTP/1.1\r\nHost: x\r\n";
        for (std::size_t i = 0; i < kib; ++i)
            req += "X-Filler-" + std::to_string(i) + ": " + std::string(1000, 'f') + "\r\n";
        return req + "\r\n";
    };
    {
        client conn(gateway.port);
        ASSERT_TRUE(conn.send(withHeaders(70)));
        EXPECT_TRUE(conn.readToClose(2s)) << "the connection stays open";
        EXPECT_EQ(conn.received,
                  "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; "
                  "charset=utf-8\r\nConnection: close\r\n\r\n431 Request Header Fields Too Large");
    }
    {
        client conn(gateway.port);
        ASSERT_TRUE(conn.send(withHeaders(60)));
        EXPECT_TRUE(conn.readUntil("\r\n\r\nok", 2s)) << conn.received;
    }
    expectServing();
}

struct piecesCase {
    const char* name;
    std::vector<std::size_t> kib;  // filler header KiB per piece
    bool refused;
};

// The limit holds for the whole block however it arrives: the first piece
// goes with the request line, each later one once the gateway has read the
// ones before.
TEST_F(hostileTest, headerBlockInPiecesIsLimitedAsAWhole) {
    startGateway();
    const std::vector<piecesCase> cases{
        {"underInTwo", {30, 30}, false},
        {"overInTwo", {10, 60}, true},
        {"overInFour", {20, 20, 20, 10}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        client conn(gateway.port);
        std::string piece = "GET /healthz HTTP/1.1\r\nHost: x\r\n";
        std::size_t field = 0;
        for (const std::size_t kib : c.kib) {
            for (std::size_t i = 0; i < kib; ++i)
                piece +=
                    "X-Filler-" + std::to_string(field++) + ": " + std::string(1000, 'f') + "\r\n";
            if (field != kib) {
                ASSERT_TRUE(waitForClientsRead(1));
            }
            ASSERT_TRUE(conn.send(piece));
            piece.clear();
        }
        ASSERT_TRUE(conn.send("\r\n"));
        if (c.refused) {
            EXPECT_TRUE(conn.readToClose(2s)) << "the connection stays open";
            EXPECT_EQ(conn.received,
                      "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; "
                      "charset=utf-8\r\nConnection: close\r\n\r\n431 Request Header Fields "
                      "Too Large");
        } else {
            EXPECT_TRUE(conn.readUntil("\r\n\r\nok", 2s)) << conn.received;
        }
    }
    expectServing();
}

TEST_F(hostileTest, bodiesThatLieAboutTheirLength) {
    startGateway();
    {
        // Longer than sent: the request never completes, so nothing is called.
        client conn(gateway.port);
        ASSERT_TRUE(conn.send(postHead(100) + R"({"tool":"t"})"));
        EXPECT_TRUE(waitForClientsRead(1)) << "the short body is read before the end comes";
        conn.endSending();
        EXPECT_TRUE(conn.readToClose(2s));
        EXPECT_EQ(conn.received, "");
    }
    {
        // The same, the client vanishing without a word.
        client conn(gateway.port);
        ASSERT_TRUE(conn.send(postHead(100) + R"({"tool":"t"})"));
    }
    // Done with both once it has closed them.
    EXPECT_TRUE(waitForClientsRead(0));
    EXPECT_EQ(mcp.requestCount(), 2u) << "no tool call";
    {
        // Shorter than sent: the rest is the next request on the connection.
        client conn(gateway.port);
        ASSERT_TRUE(conn.send(postHead(16) + R"({"tool":"short"}trailing garbage)" + "\r\n\r\n"));
        EXPECT_TRUE(conn.readToClose(5s));
        const std::size_t second = conn.received.find("HTTP/", 1);
        ASSERT_NE(second, std::string::npos) << conn.received;
        const std::string body = echoed("short");
        EXPECT_EQ(normalised(conn.received.substr(0, second)),
                  "HTTP/1.1 200 OK\r\nX-Request-Id: -\r\nContent-Type: application/json\r\nDate: "
                  "-\r\nContent-Length: " +
                      std::to_string(body.size()) + "\r\n\r\n" + body);
        EXPECT_EQ(conn.received.substr(second), badRequest);
    }
    EXPECT_EQ(toolCallBodies().size(), 1u);
    expectServing();
}

TEST_F(hostileTest, hundredMegabyteTargetIs431BeforeItEnds) {
    startGateway();
    const pid_t pid = gateway.process->pid();
    ASSERT_EQ(health(), "ok");
    const long baseline = statusKB(pid, "VmRSS");
    const std::string megabyte(1 << 20, 'q');
    client conn(gateway.port);
    ASSERT_TRUE(conn.send("GET /healthz?" + megabyte));
    // The answer comes while the request line is still arriving.
    const std::string tooLarge =
        "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; "
        "charset=utf-8\r\nConnection: close\r\n\r\n431 Request Header Fields Too Large";
    EXPECT_TRUE(conn.readUntil(tooLarge, 5s));
    EXPECT_EQ(conn.received, tooLarge);
    // The gateway drains the rest without keeping it.
    for (int i = 1; i < 100; ++i)
        ASSERT_TRUE(conn.send(megabyte)) << "after " << i << " MB";
    conn.send(" HTTP/1.1\r\nHost: x\r\n\r\n");
    conn.endSending();
    EXPECT_TRUE(conn.readToClose(5s));
    const long peak = statusKB(pid, "VmHWM");
    std::printf("[ target   ] 100 MB target: gateway RSS baseline %ld kB, peak %ld kB\n", baseline,
                peak);
    EXPECT_LT(peak - baseline, 20 * 1024);
    expectServing();
}

TEST_F(hostileTest, invalidUTF8AndNULsInEveryMember) {
    // The tool's error carries an invalid byte and an escaped NUL of its own.
    const std::string toolError = "{\"code\":-1,\"message\":\"no \xff\\u0000\"}";
    mcp.setScript(withTools([&toolError](const receivedRequest&) {
        return sseAnswer("{\"error\":" + toolError + ",\"id\":3,\"jsonrpc\":\"2.0\"}");
    }));
    startGateway();
    const std::string request =
        "{\"tool\":\"t\xff\\u0000x\",\"args\":{\"k\xfe\\u0000\":\"v\xc3(\\u0000\xe2\x82\"},"
        "\"query\":\"q\xff\\u0000\xed\xa0\x80\\ud800\"}";
    const std::string got = normalised(query(request));

    // Invalid bytes are read as U+FFFD, one per byte, and sent on as UTF-8.
    const std::string fffd = "\xef\xbf\xbd";
    EXPECT_EQ(toolCallBodies(),
              std::vector<std::string>{
                  "{\"id\":3,\"jsonrpc\":\"2.0\",\"method\":\"tools/call\",\"params\":{"
                  "\"arguments\":{\"k" +
                  fffd + "\\u0000\":\"v" + fffd + "(\\u0000" + fffd + fffd + "\"},\"name\":\"t" +
                  fffd + "\\u0000x\"}}"});
    // The error's raw text keeps its invalid byte, written as \ufffd.
    EXPECT_EQ(got, jsonAnswer("{\"agent_slug\":\"agent:tavrin\",\"elapsed_ms\":0,\"error\":"
                              "\"rpc error: {\\\"code\\\":-1,\\\"message\\\":\\\"no "
                              "\\ufffd\\\\u0000\\\"}\"}\n"));
    const auto line = gateway.process->waitForLine("query failed");
    ASSERT_TRUE(line);
    // A direct call is named by its tool.
    EXPECT_EQ(withoutStamp(*line),
              "ERROR tavrin: query failed tool=\"t" + fffd +
                  "\\x00x\" error=\"rpc error: {\\\"code\\\":-1,\\\"message\\\":"
                  "\\\"no \\xff\\\\u0000\\\"}\" id=-");
    EXPECT_EQ(gateway.process->lines().size(), 3u) << "one line for the failure";

    // A raw control byte inside a string is no JSON.
    EXPECT_EQ(bodyOf(query("{\"query\":\"a\0b\"}"s)),
              "bad request: invalid character '\\x00' in string literal\n");
}

// One failing question of half a megabyte writes a line of two kilobytes: each
// value is cut to its first 1,024 bytes and "...", here inside a two-byte
// character, whose first byte is then escaped.
TEST_F(hostileTest, hugeValuesAreCutInTheLog) {
    startGateway();
    std::string question = "restart x";
    for (std::size_t i = 0; i < 256 * 1024; ++i)
        question += "\xc3\xa9";  // é
    const std::string got = normalised(query("{\"query\":\"" + question + "\"}"));
    EXPECT_TRUE(got.ends_with("\"error\":\"no entity found in query: " + question + "\"}\n"));
    const auto line = gateway.process->waitForLine("query failed");
    ASSERT_TRUE(line);
    const auto repeat = [](std::size_t n) {
        std::string out;
        for (std::size_t i = 0; i < n; ++i)
            out += "\xc3\xa9";
        return out;
    };
    // 9 + 2 * 507 + 1 and 26 + 9 + 2 * 494 + 1 bytes.
    EXPECT_EQ(withoutStamp(*line), "ERROR tavrin: query failed query=\"restart x" + repeat(507) +
                                       "\\xc3...\" error=\"no entity found in query: restart x" +
                                       repeat(494) + "\\xc3...\" id=-");
}

// Raises the descriptor limit for the test process and the gateway it
// starts; restores it on the way out.
class descriptorLimit {
  public:
    explicit descriptorLimit(rlim_t wanted) {
        ::getrlimit(RLIMIT_NOFILE, &saved_);
        rlimit raised = saved_;
        raised.rlim_cur = std::max(saved_.rlim_cur, std::min(wanted, saved_.rlim_max));
        ::setrlimit(RLIMIT_NOFILE, &raised);
        available = raised.rlim_cur;
    }
    ~descriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
    rlim_t available;

  private:
    rlimit saved_{};
};

template <class F>
std::chrono::microseconds medianLatency(F exchange) {
    std::vector<std::chrono::microseconds> times;
    for (int i = 0; i < 51; ++i) {
        const auto start = std::chrono::steady_clock::now();
        exchange();
        times.push_back(std::chrono::duration_cast<std::chrono::microseconds>(
            std::chrono::steady_clock::now() - start));
    }
    std::nth_element(times.begin(), times.begin() + 25, times.end());
    return times[25];
}

TEST_F(hostileTest, idleAndHalfSentCrowdsDoNotSlowOthers) {
    constexpr std::size_t idle = 5000, halfSent = 5000;  // four-digit indices
    descriptorLimit limit(65536);
    if (limit.available < idle + halfSent + 1000) {
        GTEST_SKIP() << "descriptor limit " << limit.available << " is too low for "
                     << idle + halfSent << " connections";
    }
    // The request time-out far beyond the test, so that however long a slow
    // machine takes to connect the crowd, the half-sent requests are still
    // held at the end, and a gateway that served others only once the crowd
    // timed out would not answer them at all in the test's time.
    startGateway({{"TAVRIN_REQUEST_TIMEOUT", "3600"}});
    const pid_t pid = gateway.process->pid();
    const auto healthCall = [this] { EXPECT_EQ(health(), "ok"); };
    const auto queryCall = [this] {
        EXPECT_EQ(bodyOf(normalised(query(R"({"tool":"t"})"))), echoed("t"));
    };
    const auto healthBefore = medianLatency(healthCall);
    const auto queryBefore = medianLatency(queryCall);
    // Settled: the last warm-up connection may still be closing.
    ASSERT_TRUE(waitForClientsRead(0));
    const std::size_t descriptorsBefore = openDescriptors(pid);
    const long rssBefore = statusKB(pid, "VmRSS");

    // Connected in batches that the accept queues can hold, so that no
    // handshake is dropped and left to the kernel's slow retries.
    const auto accepted = [&](std::size_t n) {
        return waitUntil([&] { return openDescriptors(pid) >= descriptorsBefore + n; }, 30s);
    };
    std::vector<client> crowd;
    crowd.reserve(idle + halfSent);
    for (std::size_t i = 0; i < idle + halfSent; ++i) {
        if (i % 1000 == 0) {
            ASSERT_TRUE(accepted(i)) << "descriptors before: " << descriptorsBefore;
        }
        crowd.emplace_back(gateway.port);
        ASSERT_TRUE(crowd.back().connected()) << "connection " << i;
        if (i < idle) continue;
        // Alternately a head without its blank line and a body short of its length.
        const bool headOnly = i % 2 == 0;
        ASSERT_TRUE(crowd.back().send(
            headOnly
                ? "POST /query HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 19\r\n"
                : postHead(19, "Connection: close\r\n") + R"({"tool":)"));
    }
    ASSERT_TRUE(accepted(idle + halfSent)) << "descriptors before: " << descriptorsBefore;

    const auto healthLoaded = medianLatency(healthCall);
    const auto queryLoaded = medianLatency(queryCall);
    std::printf(
        "[ crowd    ] median /healthz %lld us -> %lld us, /query %lld us -> %lld us with "
        "%zu idle and %zu half-sent connections; gateway RSS %ld kB -> %ld kB\n",
        static_cast<long long>(healthBefore.count()), static_cast<long long>(healthLoaded.count()),
        static_cast<long long>(queryBefore.count()), static_cast<long long>(queryLoaded.count()),
        idle, halfSent, rssBefore, statusKB(pid, "VmRSS"));
    // The figures above show the cost of the crowd; what is checked is that
    // it holds nobody up: every exchange is answered while the crowd is
    // held (medianLatency checks each answer), and the median stays under a
    // second, far above what a 2-core machine under ASan with other suites
    // beside it takes, and far below waiting on the crowd, which would be
    // never here.
    EXPECT_LT(healthLoaded, 1s);
    EXPECT_LT(queryLoaded, 1s);

    // The half-sent requests were held, not dropped: finished, they are served.
    for (std::size_t i = idle; i < idle + 10; ++i) {
        SCOPED_TRACE(i);
        auto& conn = crowd[i];
        const std::string tool = "late" + std::to_string(i);  // as long as the length says
        ASSERT_TRUE(
            conn.send(i % 2 == 0 ? "\r\n{\"tool\":\"" + tool + "\"}" : "\"" + tool + "\"}"));
        EXPECT_TRUE(conn.readToClose(5s));
        EXPECT_EQ(bodyOf(normalised(conn.received)), echoed(tool));
    }
    crowd.clear();
    expectServing();
}

TEST_F(hostileTest, outOfDescriptorsWaitsAndRecovers) {
#if defined(__SANITIZE_ADDRESS__)  // built with UBSan alongside
    GTEST_SKIP() << "UBSan's vptr check probes memory through a pipe and misreports when no "
                    "descriptor is free";
#endif
    startGateway();
    const pid_t pid = gateway.process->pid();
    // Room for a few more connections than it holds now, far fewer than come.
    const rlim_t cap = openDescriptors(pid) + 64;
    const rlimit low{cap, cap};
    ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &low, nullptr), 0);
    std::vector<client> crowd;
    for (rlim_t i = 0; i < cap + 64; ++i) {
        crowd.emplace_back(gateway.port);
        ASSERT_TRUE(crowd.back().connected());
    }
    const auto line = gateway.process->waitForLine("http: Accept error", 5s);
    ASSERT_TRUE(line) << gateway.process->errText();
    EXPECT_EQ(withoutStamp(*line),
              "http: Accept error: accept tcp 127.0.0.1:" + std::to_string(gateway.port) +
                  ": accept4: too many open files; retrying in 5ms");

    // A newcomer waits in the queue, while the gateway goes on trying to
    // accept and failing, and is served once descriptors are free.
    const auto failedAccepts = [&process = *gateway.process] {
        const auto lines = process.lines();
        return std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
            return l.find("http: Accept error") != std::string::npos;
        });
    };
    client waiting(gateway.port);
    ASSERT_TRUE(waiting.connected());
    ASSERT_TRUE(waiting.send("GET /healthz HTTP/1.0\r\n\r\n"));
    const auto failedBefore = failedAccepts();
    EXPECT_TRUE(waitUntil([&] { return failedAccepts() > failedBefore; }, 5s))
        << "no accept was tried again";
    EXPECT_FALSE(waiting.readUntil("ok", 0ms)) << waiting.received;
    EXPECT_EQ(gateway.process->wait(0ms), -1) << "the gateway exited";
    crowd.clear();
    EXPECT_TRUE(waiting.readUntil("\r\n\r\nok", 5s)) << waiting.received;
    expectServing();
}

}  // namespace
}  // namespace tavrin::testing
