// Faults on the MCP side seen end to end: a server that dies and comes back,
// connections cut in flight, answers that trickle, decompression bombs,
// oversized answer heads and chunk boundaries in awkward places. Each time
// the gateway must answer its client with the right envelope and go on
// serving.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <future>
#include <thread>

#include "tests/e2e/deflate.hpp"
#include "tests/e2e/gateway_fixture.hpp"
#include "tests/support/script_gate.hpp"

namespace tavrin::testing {
namespace {

using namespace std::chrono_literals;

const std::string textResult =
    R"({"jsonrpc":"2.0","id":3,"result":{"content":[{"type":"text","text":"{\"ok\":true}"}]}})";

// textResult as the answer to req, under its id.
std::string textResultFor(const receivedRequest& req) {
    return R"({"jsonrpc":"2.0","id":)" + req.jsonRPCID +
           R"(,"result":{"content":[{"type":"text","text":"{\"ok\":true}"}]}})";
}

// Raw deflate of data; a full flush ends a piece so that pieces concatenate.
std::string deflatePiece(std::string_view data, int flush) {
    z_stream z{};
    deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, -15, 9, Z_RLE);
    std::string out = deflateSome(z, data, flush);
    deflateEnd(&z);
    return out;
}

void appendLE32(std::string& out, uLong v) {
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// Gzip of text followed by `repeat` times `run`. The run is compressed once
// and repeated, so a huge inflated size costs neither time nor memory here.
std::string gzipOf(std::string_view text, std::string_view run = "", int repeat = 0) {
    std::string out("\x1f\x8b\x08\0\0\0\0\0\0\xff", 10);
    out += deflatePiece(text, Z_FULL_FLUSH);
    const std::string piece = deflatePiece(run, Z_FULL_FLUSH);
    const auto bytes = [](std::string_view s) { return reinterpret_cast<const Bytef*>(s.data()); };
    uLong crc = crc32(0, bytes(text), static_cast<uInt>(text.size()));
    const uLong runCRC = crc32(0, bytes(run), static_cast<uInt>(run.size()));
    for (int i = 0; i < repeat; ++i) {
        out += piece;
        crc = crc32_combine(crc, runCRC, static_cast<z_off_t>(run.size()));
    }
    out += deflatePiece({}, Z_FINISH);
    appendLE32(out, crc);
    appendLE32(out,
               static_cast<uLong>(text.size() + run.size() * static_cast<std::size_t>(repeat)) &
                   0xFFFFFFFFu);
    return out;
}

// A chunked answer head; the body follows as chunks.
std::string chunkedHead(std::vector<std::string> extra = {}) {
    std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n";
    for (const auto& h : extra)
        head += h + "\r\n";
    return head + "Transfer-Encoding: chunked\r\n\r\n";
}

std::string chunk(std::string_view data, std::string_view extension = "") {
    char size[32];
    std::snprintf(size, sizeof size, "%zx", data.size());
    return std::string(size) + std::string(extension) + "\r\n" + std::string(data) + "\r\n";
}

class faultTest : public gatewayTest {
  protected:
    // The envelope of a tool call, with elapsed_ms 0; "" when nothing came
    // back in time.
    std::string call(std::string_view tool, std::chrono::milliseconds timeout = 5s) {
        const std::string body = R"({"tool":")" + std::string(tool) + R"("})";
        return bodyOf(normalised(
            rawExchange(gateway.port,
                        "POST /query HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: " +
                            std::to_string(body.size()) + "\r\n\r\n" + body,
                        timeout)));
    }
    // The error text of a transport failure, as JSON.
    std::string postFailure(std::string_view cause) const {
        return R"("Post \")" + mcp.url() + R"(\": )" + std::string(cause) + "\"";
    }
    void startGateway(std::map<std::string, std::string> env = {}) {
        gatewayTest::startGateway(std::move(env));
        gatewayPID = gateway.process->pid();
    }
    // One event loop, so one connection pool: reuse shows that an answer
    // was read to its end.
    void startOnOneLoop() {
        startGatewayOn(eventLoops::one, mcp.url());
        gatewayPID = gateway.process->pid();
    }
    // For a script: writes each piece once the gateway has read the one
    // before, so that each arrives in a read of its own. The answer is the
    // same however the pieces arrive, so a wait that runs out (a loaded
    // machine, slow to list sockets) only writes the next piece sooner.
    void writeInPieces(fakeMCPConnection& conn, const std::vector<std::string>& pieces) const {
        for (std::size_t i = 0; i < pieces.size(); ++i) {
            if (i > 0) waitUntilReadFrom(gatewayPID, mcp.port(), 50ms);
            conn.write(pieces[i]);
        }
    }
    std::string health(std::chrono::milliseconds timeout = 2s) const {
        return bodyOf(rawExchange(gateway.port, "GET /healthz HTTP/1.0\r\n\r\n", timeout));
    }
    // The default fake echoes the call's params: a working round trip.
    void expectServing(std::string_view tool = "next") {
        EXPECT_EQ(health(), "ok");
        EXPECT_EQ(call(tool), success(R"({"arguments":{},"name":")" + std::string(tool) + R"("})"));
    }

    std::atomic<pid_t> gatewayPID{-1};  // read by the fake's scripts
};

// Answers a session the server no longer knows, as the MCP SDK does.
void sessionLost(const receivedRequest& req, fakeMCPConnection& conn) {
    if (req.jsonRPCMethod != "tools/call") return defaultScript(req, conn);
    conn.write(httpAnswer(
        404, {"Content-Type: application/json"},
        R"({"jsonrpc":"2.0","error":{"code":-32001,"message":"Session not found"},"id":null})"));
}

TEST_F(faultTest, serverKilledInFlightAndRestartedOnTheSamePort) {
    std::promise<void> started, killed;
    std::shared_future<void> wasKilled = killed.get_future().share();
    mcp.setScript([&started, wasKilled](const receivedRequest& req, fakeMCPConnection& conn) {
        if (toolName(req) != "inFlight") return defaultScript(req, conn);
        conn.write(
            "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nContent-Length: "
            "500\r\n\r\nevent: message\ndata: {\"result\":");
        started.set_value();
        wasKilled.wait_for(5s);
    });
    startGateway();
    EXPECT_EQ(call("before"), success(R"({"arguments":{},"name":"before"})"));

    auto inFlight = std::async(std::launch::async, [this] { return call("inFlight"); });
    ASSERT_EQ(started.get_future().wait_for(5s), std::future_status::ready);
    mcp.stop();
    killed.set_value();
    EXPECT_EQ(inFlight.get(), failure(R"("parse response: unexpected end of JSON input")"));

    // While nothing listens: refused at once, health unaffected.
    const std::string port = std::to_string(mcp.port());
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(call("down"), failure(postFailure("dial tcp 127.0.0.1:" + port +
                                                    ": connect: connection refused")));
        EXPECT_EQ(health(), "ok");
    }

    // The restarted server has forgotten the session; the gateway does not
    // open a new one.
    fakeMCPServer restarted(mcp.port());
    restarted.setScript(sessionLost);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(call("after"),
                  failure(R"("rpc error: {\"code\":-32001,\"message\":\"Session not found\"}")"));
    }
    const auto reqs = restarted.requests();
    ASSERT_EQ(reqs.size(), 2u);
    for (const auto& r : reqs) {
        EXPECT_EQ(r.jsonRPCMethod, "tools/call");
        EXPECT_EQ(r.header("Mcp-Session-Id"), fakeSessionID);
    }
    EXPECT_EQ(
        reqs[1].body,
        R"({"id":9,"jsonrpc":"2.0","method":"tools/call","params":{"arguments":{},"name":"after"}})");
    EXPECT_EQ(health(), "ok");
}

struct cutCase {
    const char* tool;
    std::vector<std::string> writes;  // written in turn, 50 ms apart, then the connection closes
    std::string error;  // the envelope's error text as JSON; "POST:cause" for a transport failure
};

TEST_F(faultTest, connectionCutInFlightFailsThatQueryOnly) {
    const std::string gzipped = gzipOf("event: message\ndata: " + textResult + "\n\n");
    const std::vector<cutCase> cases{
        {"afterHead",
         {"HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nContent-Length: 900\r\n\r\n"},
         "POST:unexpected EOF"},
        {"insideADataLine",
         {"HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nContent-Length: 900\r\n\r\n",
          "event: message\n", "data: {\"result\":{\"content\":[{\"ty"},
         R"("parse response: unexpected end of JSON input")"},
        {"insideAChunk",
         {chunkedHead(), "40\r\ndata: {\"result\":", "{\"content\":[{\"ty"},
         R"("parse response: unexpected end of JSON input")"},
        {"betweenChunks",
         {chunkedHead(), chunk("data: {\"result\":"), chunk("{\"content\":[")},
         R"("parse response: unexpected end of JSON input")"},
        {"insideGzip",
         {"HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nContent-Encoding: "
          "gzip\r\nContent-Length: " +
              std::to_string(gzipped.size()) + "\r\n\r\n",
          gzipped.substr(0, gzipped.size() / 2)},
         R"("parse response: unexpected end of JSON input")"},
    };
    mcp.setScript([this, &cases](const receivedRequest& req, fakeMCPConnection& conn) {
        for (const auto& c : cases) {
            if (toolName(req) != c.tool) continue;
            writeInPieces(conn, c.writes);
            return conn.close();
        }
        defaultScript(req, conn);
    });
    startGateway();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tool);
        const std::string want =
            c.error.starts_with("POST:") ? postFailure(c.error.substr(5)) : c.error;
        EXPECT_EQ(call(c.tool), failure(want));
        expectServing();
    }
}

TEST_F(faultTest, tricklingAnswerHoldsOnlyItsOwnQuery) {
    const std::string line = "data: " + textResult + "\n";
    const std::size_t trickled = 30;  // bytes, one at a time, the gate halfway
    scriptGate halfway;
    mcp.setScript([&](const receivedRequest& req, fakeMCPConnection& conn) {
        if (toolName(req) != "slow") return defaultScript(req, conn);
        conn.write("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nContent-Length: " +
                   std::to_string(line.size()) + "\r\n\r\n" +
                   line.substr(0, line.size() - trickled));
        const std::string rest = line.substr(line.size() - trickled);
        conn.trickle(rest.substr(0, trickled / 2), 1ms);
        halfway.hold();
        conn.trickle(rest.substr(trickled / 2), 1ms);
    });
    startGateway();
    auto slow = std::async(std::launch::async, [this] { return call("slow", 10s); });
    ASSERT_TRUE(halfway.waitHeld());

    // Answered while the slow answer is stuck halfway.
    EXPECT_EQ(health(), "ok");
    EXPECT_EQ(call("fast"), success(R"({"arguments":{},"name":"fast"})"));
    EXPECT_EQ(slow.wait_for(0s), std::future_status::timeout) << "the trickle ended early";

    halfway.open();
    EXPECT_EQ(slow.get(), success(R"({"ok":true})"));
}

TEST_F(faultTest, gzipStreamFlushedEventByEventInChunks) {
    // Each event compressed and flushed on its own, sent as a chunk of its own.
    const auto chunksFor = [](const receivedRequest& req) {
        z_stream z{};
        deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
        const auto compressed = [&z](std::string_view data, int flush) {
            return deflateSome(z, data, flush);
        };
        std::vector<std::string> chunks;
        for (int i = 0; i < 20; ++i) {
            chunks.push_back(
                compressed("event: message\ndata: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/"
                           "progress\",\"params\":{\"progress\":" +
                               std::to_string(i) + "}}\n\n",
                           Z_SYNC_FLUSH));
        }
        chunks.push_back(
            compressed("event: message\r\ndata: " + textResultFor(req) + "\r\n\r\n", Z_FINISH));
        deflateEnd(&z);
        return chunks;
    };

    mcp.setScript([this, &chunksFor](const receivedRequest& req, fakeMCPConnection& conn) {
        if (req.jsonRPCMethod != "tools/call") return defaultScript(req, conn);
        std::vector<std::string> pieces{chunkedHead({"Content-Encoding: gzip"})};
        for (const auto& c : chunksFor(req))
            pieces.push_back(chunk(c));
        // The body's end comes with the answer, as one piece.
        pieces.back() += "0\r\n\r\n";
        writeInPieces(conn, pieces);
    });
    startOnOneLoop();
    EXPECT_EQ(call("t", 30s), success(R"({"ok":true})"));
    EXPECT_EQ(call("t", 30s), success(R"({"ok":true})"));
    // Both answers were read to their end with the answer, so the
    // connection was reused.
    EXPECT_EQ(mcp.acceptedConnections(), 1);
}

struct bombCase {
    const char* name;
    std::string contentType;
    std::string prefix;  // inflated bytes before the run of 'a'
};

// Under a 1 MiB message bound: the reading stops there whatever the bomb
// inflates to (with the 16 MiB default, each case's buffer growth, kept by
// ASan's quarantine, would add up across the cases).
TEST_F(faultTest, gzipBombIsBoundedByTheLineLimit) {
    constexpr int megabytes = 300;
    const std::string megabyte(1 << 20, 'a');
    const std::vector<bombCase> cases{
        {"dataLine", "text/event-stream", "event: message\ndata: "},
        {"lineWithoutNewline", "text/event-stream", ""},
        {"jsonBody", "application/json", "{\"result\":\""},
    };
    std::vector<std::string> bombs;
    for (const auto& c : cases)
        bombs.push_back(gzipOf(c.prefix, megabyte, megabytes));
    mcp.setScript([&](const receivedRequest& req, fakeMCPConnection& conn) {
        for (std::size_t i = 0; i < cases.size(); ++i) {
            if (toolName(req) != cases[i].name) continue;
            conn.write(
                httpAnswer(200, {"Content-Type: " + cases[i].contentType, "Content-Encoding: gzip"},
                           bombs[i]));
            return;
        }
        defaultScript(req, conn);
    });
    startGateway({{"TAVRIN_MAX_MESSAGE_BYTES", "1048576"}});
    expectServing("warmUp");
    const pid_t pid = gateway.process->pid();
    const long baseline = statusKB(pid, "VmRSS");
    ASSERT_GT(baseline, 0);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(
            call(cases[i].name, 20s),
            failure(
                R"x("parse response: line longer than 1048576 bytes (TAVRIN_MAX_MESSAGE_BYTES)")x"));
        const long peak = statusKB(pid, "VmHWM");
        std::printf(
            "[ bomb     ] %s: %zu bytes gzip for %d MB; gateway RSS baseline %ld kB, "
            "peak %ld kB\n",
            cases[i].name, bombs[i].size(), megabytes, baseline, peak);
        EXPECT_LT(peak - baseline, 100 * 1024);
        expectServing();
    }
}

TEST_F(faultTest, oversizedAnswerHeadFailsCleanly) {
    // The whole head may take 65,536 bytes; one line past curl's own bound
    // for a line, one within it but past ours, and many short lines.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"longHeaderLine", "X-Big: " + std::string(200 * 1024, 'h') + "\r\n"},
        {"lineWithinCurlsBoundPastOurs", "X-Big: " + std::string(65536, 'h') + "\r\n"},
        {"manyHeaders",
         [] {
             std::string h;
             for (int i = 0; i < 40000; ++i)
                 h += "X-H" + std::to_string(i) + ": v\r\n";
             return h;
         }()},
    };
    mcp.setScript([&cases](const receivedRequest& req, fakeMCPConnection& conn) {
        for (const auto& [name, headers] : cases) {
            if (toolName(req) != name) continue;
            conn.write("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n" + headers +
                       "Content-Length: " + std::to_string(textResult.size() + 7) +
                       "\r\n\r\ndata: " + textResult + "\n");
            return;
        }
        defaultScript(req, conn);
    });
    startGateway();
    for (const auto& [name, headers] : cases) {
        SCOPED_TRACE(name);
        EXPECT_EQ(call(name), failure(postFailure("response head longer than 65536 bytes")));
        expectServing();
    }
}

// The answer to req in chunks cut inside its data lines.
std::vector<std::string> cutIntoChunks(const receivedRequest& req) {
    const std::string body =
        "event: message\r\ndata: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/"
        "progress\"}\r\n\r\nevent: message\r\ndata: " +
        textResultFor(req) + "\r\n\r\n";
    // Cut after "data", inside "data: ", inside the JSON, between "\r" and
    // "\n" of the result's line, and one byte at a time around them.
    std::vector<std::size_t> cuts{4, 5, 6, 9, 30, 31};
    const std::size_t resultLine = body.find("data: {\"jsonrpc\":\"2.0\",\"id\"");
    for (std::size_t at : {resultLine + 3, resultLine + 6, resultLine + 20,
                           body.find("\r\n", resultLine) + 1, body.size() - 1})
        cuts.push_back(at);
    std::sort(cuts.begin(), cuts.end());
    cuts.erase(std::unique(cuts.begin(), cuts.end()),
               cuts.end());  // no empty chunk: it would end the body
    std::vector<std::string> chunks;
    std::size_t from = 0;
    for (std::size_t i = 0; i < cuts.size(); ++i) {
        chunks.push_back(chunk(body.substr(from, cuts[i] - from), i % 3 == 0 ? ";ext=1" : ""));
        from = cuts[i];
    }
    chunks.push_back(chunk(body.substr(from)));
    chunks.push_back("0\r\nX-Trailer: t\r\n\r\n");
    return chunks;
}

TEST_F(faultTest, answerHeadBoundIsExact) {
    // The tool name is the head's size, status line to blank line.
    mcp.setScript([](const receivedRequest& req, fakeMCPConnection& conn) {
        if (req.jsonRPCMethod != "tools/call") return defaultScript(req, conn);
        const std::string body = "data: " + textResultFor(req) + "\n";
        const std::string start =
            "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nContent-Length: " +
            std::to_string(body.size()) + "\r\n";
        const std::size_t size = std::stoul(toolName(req));
        const std::string pad(size - start.size() - std::string_view("X-Pad: \r\n\r\n").size(),
                              'p');
        conn.write(start + "X-Pad: " + pad + "\r\n\r\n" + body);
    });
    startGateway();
    EXPECT_EQ(call("65536"), success(R"({"ok":true})"));
    EXPECT_EQ(call("65537"), failure(postFailure("response head longer than 65536 bytes")));
    EXPECT_EQ(call("65536"), success(R"({"ok":true})"));
}

TEST_F(faultTest, chunkBoundariesInsideDataLines) {
    mcp.setScript([this](const receivedRequest& req, fakeMCPConnection& conn) {
        if (req.jsonRPCMethod != "tools/call") return defaultScript(req, conn);
        conn.write(chunkedHead());
        // The chunks from the one that ends the answer's line (the last two
        // of data) and the body's end come as one piece.
        std::vector<std::string> pieces = cutIntoChunks(req);
        for (int joined = 0; joined < 2; ++joined) {
            pieces[pieces.size() - 2] += pieces.back();
            pieces.pop_back();
        }
        writeInPieces(conn, pieces);
    });
    startOnOneLoop();
    EXPECT_EQ(call("t", 30s), success(R"({"ok":true})"));
    EXPECT_EQ(call("t", 30s), success(R"({"ok":true})"));
    EXPECT_EQ(mcp.acceptedConnections(), 1) << "the chunked answer was read to its end";
}

}  // namespace
}  // namespace tavrin::testing
