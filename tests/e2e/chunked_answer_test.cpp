// Chunked answers whose framing lines end in a bare LF, read as curl reads
// them, or refused at once in curl's words, on both transports: directly
// (the gateway's own HTTP/1.1), through a proxy and over https (curl). The
// server keeps the connection open after each answer, so a query answered
// before the exchange's 30 s ran out was answered by the framing's end.
#include <gtest/gtest.h>

#include "json/write.hpp"
#include "tests/e2e/gateway_fixture.hpp"
#include "tests/support/test_pki.hpp"

namespace tavrin::testing {
namespace {

enum class route { direct, viaProxy, https };

struct chunkedRoute {
    const char* name;
    route path;
};

inline void PrintTo(const chunkedRoute& c, std::ostream* os) {
    *os << c.name;
}

const std::string eventHead =
    "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n";

// A tool call's answer line, for the call's id, with a text item holding {"ok":true}.
std::string resultLine(const std::string& id) {
    return "data: {\"jsonrpc\":\"2.0\",\"id\":" + id +
           R"(,"result":{"content":[{"type":"text","text":"{\"ok\":true}"}]}})"
           "\n";
}

// body in chunks of seven bytes, each line ended by a bare LF, up to the
// last chunk's size line.
std::string lfChunks(std::string_view body) {
    std::string out;
    for (std::size_t at = 0; at < body.size(); at += 7) {
        const std::string_view part = body.substr(at, 7);
        out.append(1, "0123456789abcdef"[part.size()]).append("\n").append(part).append("\n");
    }
    return out + "0\n";
}

struct chunkedCase {
    const char* name;
    // The answer to the call of the given id.
    std::string (*answer)(const std::string& id);
    std::string result;  // the envelope's result, or empty
    std::string error;   // else its error, after "Post \"URL\": "
};

const std::string badChunk =
    "failure when receiving data from the peer: illegal or missing hexadecimal sequence in "
    "chunked-encoding";

const std::vector<chunkedCase> answers{
    {"bareLFChunkLinesAndTrailers",
     [](const std::string& id) {
         return eventHead + lfChunks(resultLine(id)) + "X-Trailer: t\n\n";
     },
     R"({"ok":true})", ""},
    {"bareLFHeadAndChunkLines",
     [](const std::string& id) {
         return "HTTP/1.1 200 OK\nContent-Type: text/event-stream\nTransfer-Encoding: chunked\n\n" +
                lfChunks(resultLine(id)) + "\n";
     },
     R"({"ok":true})", ""},
    {"aByteAfterChunkData", [](const std::string&) { return eventHead + "5\nevent!\n0\n\n"; }, "",
     badChunk},
    {"aTrailerWithoutAColon",
     [](const std::string&) { return eventHead + "5\nevent\n0\nno colon\n\n"; }, "", badChunk},
};

class chunkedAnswerTest : public gatewayTest, public ::testing::WithParamInterface<chunkedRoute> {};

TEST_P(chunkedAnswerTest, isReadAsCurlReadsItOrRefusedAtOnce) {
    const route path = GetParam().path;
    std::unique_ptr<fakeMCPServer> tlsServer;
    if (path == route::https) tlsServer = std::make_unique<fakeMCPServer>(makeTestPKI().server);
    fakeMCPServer& server = tlsServer ? *tlsServer : mcp;
    server.setScript(withTools([](const receivedRequest& req) {
        for (const chunkedCase& c : answers) {
            if (toolName(req) == c.name) return c.answer(req.jsonRPCID);
        }
        return std::string();
    }));
    const std::string url = path == route::viaProxy ? "http://mcp.invalid/mcp" : server.url();
    std::map<std::string, std::string> env;
    if (path == route::viaProxy) env["HTTP_PROXY"] = mcp.url("");
    if (path == route::https) env["SSL_CERT_FILE"] = makeTestPKI().caFile;
    startGatewayOn(eventLoops::one, url, env);

    for (const chunkedCase& c : answers) {
        SCOPED_TRACE(c.name);
        std::string want;
        if (c.error.empty()) {
            want = R"({"agent_slug":"agent:tavrin","elapsed_ms":0,"mcp_url":")" + url +
                   R"(","result":)" + c.result + "}\n";
        } else {
            std::string error;
            json::writeString(error, "Post \"" + url + "\": " + c.error);
            want = failure(error);
        }
        EXPECT_EQ(normalised(query(R"({"tool":")" + std::string(c.name) + R"("})")),
                  jsonAnswer(want));
    }
}

INSTANTIATE_TEST_SUITE_P(routes, chunkedAnswerTest,
                         ::testing::Values(chunkedRoute{"direct", route::direct},
                                           chunkedRoute{"viaProxy", route::viaProxy},
                                           chunkedRoute{"https", route::https}),
                         [](const auto& testInfo) { return std::string(testInfo.param.name); });

}  // namespace
}  // namespace tavrin::testing
