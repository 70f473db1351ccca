// One request, one answer, however its bytes arrive: each request of the
// table is sent to the real gateway in one piece, then again in pieces (one
// byte a piece unless the case says where to cut), each piece read by the
// gateway before the next is sent, and both times the gateway must send
// back the same bytes: the same refusal, the same check winning where two
// apply, no interim answer the other way does not give.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/e2e/gateway_fixture.hpp"
#include "tests/e2e/raw_client.hpp"

namespace tavrin::testing {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view token = "split-token";
constexpr std::string_view allowedOrigin = "http://ok.example";

const std::string badRequest =
    "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: "
    "close\r\n\r\n400 Bad Request";
const std::string bodyTooLarge =
    "HTTP/1.1 413 Request Entity Too Large\r\nContent-Type: text/plain; "
    "charset=utf-8\r\nConnection: close\r\n\r\n413 Request Entity Too Large";
const std::string unauthorised =
    "HTTP/1.1 401 Unauthorized\r\nX-Request-Id: -\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "X-Content-Type-Options: nosniff\r\nWWW-Authenticate: Bearer\r\nDate: -\r\n"
    "Content-Length: 13\r\nConnection: close\r\n\r\nunauthorized\n";
const std::string health =
    "HTTP/1.1 200 OK\r\nDate: -\r\nContent-Length: 2\r\nContent-Type: text/plain; "
    "charset=utf-8\r\n";

const std::string authorised = "Authorization: Bearer " + std::string(token) + "\r\n";
const std::string call = R"({"tool":"split"})";

// A POST on /query with the extra header lines and call as its body.
std::string posted(std::string_view extra, std::string_view body = call) {
    return "POST /query HTTP/1.1\r\nHost: x\r\n" + std::string(extra) +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

// The same with a chunked body: call as one chunk, then the last chunk.
std::string postedChunked(std::string_view extra, std::string_view trailer = "") {
    return "POST /query HTTP/1.1\r\nHost: x\r\n" + std::string(extra) +
           "Transfer-Encoding: chunked\r\n\r\n10\r\n" + call + "\r\n0\r\n" + std::string(trailer) +
           "\r\n";
}

// Where a request is cut: each piece ends just after the next of endings;
// no endings, one byte a piece.
struct cutting {
    std::vector<std::string_view> endings;
};
const cutting byteByByte{};

struct splitCase {
    const char* name;
    std::string request;
    // Every byte the gateway sends back before it closes, Date as "-" and
    // elapsed_ms as 0.
    std::string answer;
    std::vector<cutting> cuts{byteByByte};
};

std::vector<std::string_view> piecesOf(std::string_view request, const cutting& cut) {
    std::vector<std::string_view> out;
    if (cut.endings.empty()) {
        for (std::size_t i = 0; i < request.size(); ++i)
            out.push_back(request.substr(i, 1));
        return out;
    }
    std::size_t at = 0;
    for (const std::string_view ending : cut.endings) {
        const std::size_t found = request.find(ending, at);
        EXPECT_NE(found, std::string_view::npos) << ending;
        if (found == std::string_view::npos) break;
        const std::size_t end = found + ending.size();
        out.push_back(request.substr(at, end - at));
        at = end;
    }
    if (at < request.size()) out.push_back(request.substr(at));
    return out;
}

class splitArrivalTest : public gatewayTest {
  protected:
    void startChecking() {
        startGateway({{"TAVRIN_API_TOKEN_FILE", dir.write("token", std::string(token) + "\n")},
                      {"TAVRIN_CORS_ORIGINS", std::string(allowedOrigin)}});
    }
    // Sends the pieces on a connection of their own, each once the gateway
    // has read the one before; what the gateway sends back until it closes.
    std::string answerTo(const std::vector<std::string_view>& pieces) {
        client conn(gateway.port);
        conn.sendEachAtOnce();
        for (const std::string_view piece : pieces) {
            // Answered and closed early: the rest is not wanted.
            if (!conn.send(piece)) break;
            // A piece left unread (a handler running) is not waited for long.
            waitUntilGatewayRead(conn, 2s);
        }
        EXPECT_TRUE(conn.readToClose(5s)) << "the connection stays open";
        return shown(conn.received);
    }
    // Whether the gateway has read everything conn sent, or closed it.
    bool waitUntilGatewayRead(const client& conn, std::chrono::milliseconds timeout) const {
        const unsigned short port = conn.localPort();
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (unreadOn(gateway.port, port).value_or(0) != 0) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(20us);
        }
        return true;
    }
    static std::string shown(const std::string& received) {
        return withoutDate(received.find("\"elapsed_ms\":") == std::string::npos
                               ? received
                               : normalised(received));
    }
    std::string echoed() const { return jsonAnswer(success(R"({"arguments":{},"name":"split"})")); }
    tempDir dir;
};

TEST_F(splitArrivalTest, aRequestIsAnsweredAlikeWholeOrInPieces) {
    startChecking();
    const std::string close = "Connection: close\r\n";
    const std::string expecting = "Expect: 100-continue\r\n";
    const std::vector<splitCase> cases{
        // Lines that do not end in CR LF: the parser refuses them when it
        // sees them at once, so they are refused however they come.
        {"bareLineFeeds", "GET /healthz HTTP/1.1\nHost: x\n\n", badRequest},
        {"bareCarriageReturns", "GET /healthz HTTP/1.1\rHost: x\r\r", badRequest},
        {"headEndingInABareLineFeed", "GET /healthz HTTP/1.1\r\nHost: x\r\n\n", badRequest},
        // The chunk-size line came along with the head, so the client is
        // not waiting for 100 Continue, whether or not the head itself
        // came in pieces.
        {"expectingContinueWithAChunkSizeLine",
         postedChunked(authorised + close + expecting),
         echoed(),
         {cutting{{"\r\n\r\n10\r\n"}}, cutting{{"Host: x\r\n", "\r\n\r\n10\r\n"}}}},
        {"expectingContinueWithABodyByte",
         posted(authorised + close + expecting),
         echoed(),
         {cutting{{"\r\n\r\n{"}}, cutting{{"Host: x\r\n", "\r\n\r\n{"}}}},
        // The head check answers before any of the body is read.
        {"noToken", posted(close), unauthorised},
        {"noTokenWithAChunkedBodyTooLarge",
         "POST /query HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n200000\r\nxx",
         unauthorised},
        {"noTokenWithABadChunk",
         "POST /query HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n{}\r\n",
         unauthorised},
        {"originRefused", posted(authorised + "Origin: http://elsewhere.example\r\n"),
         "HTTP/1.1 403 Forbidden\r\nX-Request-Id: -\r\nContent-Type: text/plain; charset=utf-8\r\n"
         "X-Content-Type-Options: nosniff\r\nDate: -\r\nContent-Length: 30\r\nConnection: "
         "close\r\n\r\nforbidden: origin not allowed\n"},
        {"preflight",
         "OPTIONS /query HTTP/1.1\r\nHost: x\r\nOrigin: http://ok.example\r\n"
         "Access-Control-Request-Method: POST\r\nConnection: close\r\n\r\n",
         "HTTP/1.1 204 No Content\r\nX-Request-Id: -\r\nAccess-Control-Allow-Origin: "
         "http://ok.example\r\n"
         "Access-Control-Allow-Methods: POST\r\nAccess-Control-Allow-Headers: Authorization, "
         "Content-Type\r\nAccess-Control-Max-Age: 600\r\nVary: Origin\r\nDate: -\r\n"
         "Connection: close\r\n\r\n"},
        // Refusals of the head itself come before the head check.
        {"declaredBodyTooLargeWithoutToken",
         "POST /query HTTP/1.1\r\nHost: x\r\nContent-Length: 2000000\r\n\r\n{}", bodyTooLarge},
        {"twoHostsWithoutToken", "POST /query HTTP/1.1\r\nHost: x\r\nHost: x\r\n\r\n", badRequest},
        {"transferCodingNotChunked",
         "POST /query HTTP/1.1\r\nHost: x\r\n" + authorised + "Transfer-Encoding: gzip\r\n\r\n{}",
         badRequest},
        // A body refused after the head check let it through.
        {"chunkedBodyTooLarge",
         "POST /query HTTP/1.1\r\nHost: x\r\n" + authorised +
             "Transfer-Encoding: chunked\r\n\r\n200000\r\nxx",
         bodyTooLarge},
        {"badChunk",
         "POST /query HTTP/1.1\r\nHost: x\r\n" + authorised +
             "Transfer-Encoding: chunked\r\n\r\nzz\r\n{}\r\n",
         badRequest},
        // Served.
        {"query", posted(authorised + close), echoed()},
        {"queryChunkedWithATrailer", postedChunked(authorised + close, "X-Trailer: t\r\n"),
         echoed()},
        {"uncleanPath", "GET /a/../healthz?x=1 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
         "HTTP/1.1 307 Temporary Redirect\r\nLocation: /healthz?x=1\r\nDate: -\r\n"
         "Content-Length: 0\r\nConnection: close\r\n\r\n"},
        {"unknownPathWithABody",
         "POST /nowhere HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 3\r\n\r\nabc",
         "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\n"
         "X-Content-Type-Options: nosniff\r\nDate: -\r\nContent-Length: 19\r\nConnection: "
         "close\r\n\r\n404 page not found\n"},
        {"pipelinedHealth",
         "\r\nGET /healthz HTTP/1.1\r\nHost: x\r\n\r\nHEAD /healthz HTTP/1.0\r\n\r\n",
         health + "\r\nok" + health + "Connection: close\r\n\r\n"},
    };
    for (const splitCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(answerTo({c.request}), c.answer) << "in one piece";
        for (const cutting& cut : c.cuts)
            EXPECT_EQ(answerTo(piecesOf(c.request, cut)), c.answer)
                << "in pieces, cut after " << ::testing::PrintToString(cut.endings);
    }
}

}  // namespace
}  // namespace tavrin::testing
