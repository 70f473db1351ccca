// Requests from browser pages end to end: which origins the real gateway
// serves (TAVRIN_CORS_ORIGINS), the exact preflight answer, the headers on
// every answer to a listed origin, and the 403 for the others (and that the
// MCP server hears nothing of them). A bad list's refusals are in
// tests/cmd/config_test.cpp.
#include <gtest/gtest.h>

#include "tests/e2e/gateway_fixture.hpp"
#include "tests/e2e/raw_client.hpp"

namespace tavrin::testing {
namespace {

// startListing writes this to the token file with a line feed after it, while bearer presents it
// without one.
constexpr std::string_view token = "s3cr3t-T0ken";
// Lower case and with its port, as a browser writes it. preflightAnswer spells the same origin out
// by hand, so the two must change together.
constexpr std::string_view listed = "http://127.0.0.1:8080";
// echoed() expects these arguments and this tool name back, so a change here needs the same change
// there.
const std::string callJSON = R"({"tool":"get_entity","args":{"slug_or_id":"service:caddy"}})";

// A request on /query with the given extra header lines ("Name: value").
std::string request(std::string_view method, const std::vector<std::string>& headers,
                    std::string_view body = callJSON) {
    std::string raw = std::string(method) + " /query HTTP/1.1\r\nHost: x\r\nConnection: close\r\n";
    // Each entry gets its line end here, so callers pass bare lines; one with its own CRLF would
    // end the head early.
    for (const auto& h : headers)
        raw += h + "\r\n";
    // The length is sent even for an empty body: a POST with "" is a whole request of zero bytes,
    // not one still arriving.
    return raw + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

std::string origin(std::string_view o) {
    return "Origin: " + std::string(o);
}
const std::string bearer = "Authorization: Bearer " + std::string(token);

const std::string preflightAnswer =
    "HTTP/1.1 204 No Content\r\nX-Request-Id: -\r\nAccess-Control-Allow-Origin: "
    "http://127.0.0.1:8080\r\n"
    "Access-Control-Allow-Methods: POST\r\nAccess-Control-Allow-Headers: Authorization, "
    "Content-Type\r\nAccess-Control-Max-Age: 600\r\nVary: Origin\r\nDate: -\r\n"
    "Connection: close\r\n\r\n";

const std::string forbidden =
    "HTTP/1.1 403 Forbidden\r\nX-Request-Id: -\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "X-Content-Type-Options: nosniff\r\nDate: -\r\nContent-Length: 30\r\nConnection: "
    "close\r\n\r\nforbidden: origin not allowed\n";

// What the answers to a listed origin start with.
std::string allowedHeaders(std::string_view o = listed) {
    // The tests compare whole answers as text, so the order counts: these two lines come straight
    // after the status line.
    return "Access-Control-Allow-Origin: " + std::string(o) + "\r\nVary: Origin\r\n";
}

std::string plainAnswer(std::string_view statusLine, std::string_view extraHeaders,
                        std::string_view message) {
    return std::string(statusLine) + "\r\nX-Request-Id: -\r\n" + std::string(extraHeaders) +
           "Content-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\n" +
           (statusLine.starts_with("HTTP/1.1 401") ? "WWW-Authenticate: Bearer\r\n" : "") +
           (statusLine.starts_with("HTTP/1.1 405") ? "Allow: POST\r\n" : "") +
           "Date: -\r\nContent-Length: " + std::to_string(message.size() + 1) +
           "\r\nConnection: close\r\n\r\n" + std::string(message) + "\n";
}

class corsTest : public gatewayTest {
  protected:
    // The gateway with the listed origins (in the variable's own spelling)
    // and a token.
    void startListing(std::string_view origins) {
        startGateway({{"TAVRIN_CORS_ORIGINS", std::string(origins)},
                      {"TAVRIN_API_TOKEN_FILE", dir.write("token", std::string(token) + "\n")}});
    }
    std::string ask(const std::string& raw) { return normalised(rawExchange(gateway.port, raw)); }
    std::string echoed() const {
        return success(R"({"arguments":{"slug_or_id":"service:caddy"},"name":"get_entity"})");
    }
    // The answer for body with the listed origin's headers first.
    static std::string allowedJSON(std::string_view body, std::string_view o = listed) {
        return "HTTP/1.1 200 OK\r\nX-Request-Id: -\r\n" + allowedHeaders(o) +
               "Content-Type: application/json\r\nDate: -\r\nContent-Length: " +
               std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + std::string(body);
    }
    void TearDown() override {
        if (gateway.process) {
            // Nothing but the two start-up lines, and the failed query's.
            EXPECT_LE(gateway.process->lines().size(), 3u) << gateway.process->errText();
        }
        gatewayTest::TearDown();
    }
    tempDir dir;
};

TEST_F(corsTest, preflightIsAnsweredWithoutTheToken) {
    // The listed origin is the second entry, after a blank and with its scheme in upper case. The
    // answer still names it in lower case, so the match does not hang on the list's spelling.
    startListing("https://chat.example, HTTP://127.0.0.1:8080");
    // Browsers send no credentials with a preflight. If it were answered with 401, the page's real
    // POST would never be sent.
    EXPECT_EQ(ask(request("OPTIONS",
                          {origin(listed), "Access-Control-Request-Method: POST",
                           "Access-Control-Request-Headers: authorization,content-type"},
                          "")),
              preflightAnswer);
    // With a token presented too (a wrong one), the answer is the same.
    EXPECT_EQ(ask(request("OPTIONS", {origin(listed), "Authorization: Bearer nope"}, "")),
              preflightAnswer);
    EXPECT_EQ(mcp.requestCount(), 2u) << "only the handshake reached the MCP server";
}

// From the head alone, before any of the body is read: the refused
// origin's 403, and the listed origin's 401 without the token.
TEST_F(corsTest, originIsCheckedBeforeTheBodyIsRead) {
    using namespace std::chrono_literals;
    startListing("http://127.0.0.1:8080");
    // postHead takes whole header lines, so these carry their own CRLF. Neither case presents a
    // token: the 403 of the first shows that the origin is judged before the token.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"Origin: https://elsewhere.example\r\n", forbidden},
        {origin(listed) + "\r\n",
         plainAnswer("HTTP/1.1 401 Unauthorized", allowedHeaders(), "unauthorized")},
    };
    for (const auto& [headers, answer] : cases) {
        SCOPED_TRACE(headers);
        client conn(gateway.port);
        // The head promises 100000 bytes and none follow, so a gateway that read the body first
        // would stay silent past the two seconds.
        ASSERT_TRUE(conn.send(postHead(100 * 1000, headers)));
        EXPECT_TRUE(conn.readToClose(2s)) << "the gateway waits for the body";
        EXPECT_EQ(withoutDate(conn.received), answer);
    }
    EXPECT_EQ(mcp.requestCount(), 2u) << "only the handshake reached the MCP server";
}

TEST_F(corsTest, listedOriginIsNamedOnEveryAnswer) {
    startListing("http://127.0.0.1:8080");
    const std::string o = origin(listed);
    EXPECT_EQ(ask(request("POST", {o, bearer, "Content-Type: application/json"})),
              allowedJSON(echoed()));
    // Origin compared without regard to case.
    EXPECT_EQ(ask(request("POST", {"Origin: HTTP://127.0.0.1:8080", bearer})),
              allowedJSON(echoed()));
    // One call for each of the two POSTs above; the requests below must leave the count as it is.
    EXPECT_EQ(toolCallBodies().size(), 2u);

    // A query that names no entity is still a 200, with the failure in its JSON, and calls no
    // tool. This is the failed query that TearDown leaves room for.
    EXPECT_EQ(ask(request("POST", {o, bearer}, R"({"query":"restart everything"})")),
              allowedJSON(failure(R"("no entity found in query: restart everything")")));
    // With the origin's headers on the 401 too, the page can read why it was refused instead of
    // seeing a bare network error.
    EXPECT_EQ(ask(request("POST", {o})),
              plainAnswer("HTTP/1.1 401 Unauthorized", allowedHeaders(), "unauthorized"));
    EXPECT_EQ(
        ask(request("GET", {o, bearer}, "")),
        plainAnswer("HTTP/1.1 405 Method Not Allowed", allowedHeaders(), "method not allowed"));
    EXPECT_EQ(ask(request("POST", {o, bearer}, "")),
              plainAnswer("HTTP/1.1 400 Bad Request", allowedHeaders(), "bad request: EOF"));
    EXPECT_EQ(toolCallBodies().size(), 2u);
}

struct refusedCase {
    const char* name;
    std::string list;  // TAVRIN_CORS_ORIGINS
    std::string method;
    std::vector<std::string> headers;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in place of the
// struct's bytes.
inline void PrintTo(const refusedCase& c, std::ostream* os) {
    *os << c.name;
}

class refusedOriginTest : public corsTest, public ::testing::WithParamInterface<refusedCase> {};

// Refused before the token, the method and the body are looked at.
TEST_P(refusedOriginTest, answers403AndCallsNothing) {
    const refusedCase& c = GetParam();
    startListing(c.list);
    // Every case, the GET and the preflight included, carries the complete call as its body. Had
    // one been served, the count below would have passed 2.
    EXPECT_EQ(ask(request(c.method, c.headers)), forbidden);
    EXPECT_EQ(mcp.requestCount(), 2u) << "only the handshake reached the MCP server";
}

const std::string textPlain = "Content-Type: text/plain";

// An origin matches only when scheme, host and port all do: port 8081 or https is another origin.
// In defaultPortWritten the header equals the list's text and is still refused, because the list
// drops :80 and browsers never send it. An Origin field that is present but empty is refused as
// well, unlike one that is absent.
INSTANTIATE_TEST_SUITE_P(
    requests, refusedOriginTest,
    ::testing::Values(
        // The cross-site form post: a text/plain POST needs no preflight.
        refusedCase{"textPlainPost",
                    "http://127.0.0.1:8080",
                    "POST",
                    {origin("http://127.0.0.1:8081"), textPlain, bearer}},
        refusedCase{"withoutToken",
                    "http://127.0.0.1:8080",
                    "POST",
                    {origin("http://evil.example"), textPlain}},
        refusedCase{"preflight",
                    "http://127.0.0.1:8080",
                    "OPTIONS",
                    {origin("http://evil.example"), "Access-Control-Request-Method: POST"}},
        refusedCase{"get", "http://127.0.0.1:8080", "GET", {origin("http://evil.example")}},
        refusedCase{"otherScheme",
                    "http://127.0.0.1:8080",
                    "POST",
                    {origin("https://127.0.0.1:8080"), bearer}},
        refusedCase{"defaultPortWritten",
                    "http://chat.example:80",
                    "POST",
                    {origin("http://chat.example:80"), bearer}},
        refusedCase{"nullOrigin", "http://127.0.0.1:8080", "POST", {origin("null"), bearer}},
        refusedCase{"emptyOrigin", "http://127.0.0.1:8080", "POST", {"Origin:", bearer}}));

TEST_F(corsTest, defaultPortIsDroppedFromTheList) {
    startListing("http://chat.example:80");
    // The counterpart of defaultPortWritten: the same list serves the origin as browsers write it,
    // and the answer names it without the port.
    EXPECT_EQ(ask(request("POST", {origin("http://chat.example"), bearer})),
              allowedJSON(echoed(), "http://chat.example"));
}

TEST_F(corsTest, requestsWithoutOriginAreServedAsBefore) {
    startListing("http://127.0.0.1:8080");
    EXPECT_EQ(ask(request("POST", {bearer})), jsonAnswer(echoed()));
    // Without an Origin this is no preflight, so the ordinary order applies: the token first, then
    // the method. With the token it gets 405, without it 401.
    EXPECT_EQ(ask(request("OPTIONS", {bearer}, "")),
              plainAnswer("HTTP/1.1 405 Method Not Allowed", "", "method not allowed"));
    EXPECT_EQ(ask(request("OPTIONS", {}, "")),
              plainAnswer("HTTP/1.1 401 Unauthorized", "", "unauthorized"));
}

// Two Origin fields leave the page unknown, as two Authorization fields
// leave the caller: refused whichever comes first, even both listed.
TEST_F(corsTest, twoOriginsAreRefused) {
    startListing("http://127.0.0.1:8080, https://chat.example");
    const std::string badRequest =
        "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: "
        "close\r\n\r\n400 Bad Request";
    const std::string other = origin("https://elsewhere.example");
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases{
        {"listedThenUnlisted", {origin(listed), other, bearer}},
        {"unlistedThenListed", {other, origin(listed), bearer}},
        {"bothListed", {origin(listed), origin("https://chat.example"), bearer}},
        {"sameTwice", {origin(listed), bearer, origin(listed)}},
        {"emptyThenListed", {"Origin:", origin(listed), bearer}},
    };
    for (const auto& [name, headers] : cases) {
        SCOPED_TRACE(name);
        EXPECT_EQ(ask(request("POST", headers)), badRequest);
        EXPECT_EQ(ask(request("OPTIONS", headers, "")), badRequest);
    }
    EXPECT_EQ(mcp.requestCount(), 2u) << "only the handshake reached the MCP server";
    EXPECT_EQ(ask(request("POST", {origin(listed), bearer})), allowedJSON(echoed()));
}

// Without the variable no page may call the gateway; scripts still may.
TEST_F(corsTest, unsetRefusesEveryOrigin) {
    // Neither a list nor a token is set, which is why the last OPTIONS below gets 405 and not 401.
    startGateway();
    EXPECT_EQ(ask(request("POST", {origin(listed), textPlain})), forbidden);
    EXPECT_EQ(ask(request("OPTIONS", {origin(listed)}, "")), forbidden);
    // Checked before the next POST, which is served and so adds a request of its own.
    EXPECT_EQ(mcp.requestCount(), 2u);
    EXPECT_EQ(ask(request("POST", {})), jsonAnswer(echoed()));
    EXPECT_EQ(ask(request("OPTIONS", {}, "")),
              plainAnswer("HTTP/1.1 405 Method Not Allowed", "", "method not allowed"));
}

}  // namespace
}  // namespace tavrin::testing
