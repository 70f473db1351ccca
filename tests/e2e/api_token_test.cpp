// TAVRIN_API_TOKEN_FILE end to end: which requests on /query the real
// gateway lets through, the exact 401 it answers the others with (and that
// the MCP server hears nothing of them), and the longest token taken. The
// refusals of a bad token file are in tests/cmd/config_test.cpp.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "tests/e2e/gateway_fixture.hpp"
#include "tests/e2e/raw_client.hpp"

namespace tavrin::testing {
namespace {

// Every character a bearer token may hold, ending in the padding.
constexpr std::string_view token = "t0K-en._~+/Az9==";

std::string queryRequest(std::string_view method, std::string_view authorization) {
    const std::string body = R"({"tool":"get_entity","args":{"slug_or_id":"service:caddy"}})";
    std::string raw = std::string(method) + " /query HTTP/1.1\r\nHost: x\r\nConnection: close\r\n";
    if (!authorization.empty()) raw += "Authorization: " + std::string(authorization) + "\r\n";
    return raw + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

const std::string unauthorised =
    "HTTP/1.1 401 Unauthorized\r\nX-Request-Id: -\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "X-Content-Type-Options: nosniff\r\nWWW-Authenticate: Bearer\r\nDate: -\r\n"
    "Content-Length: 13\r\nConnection: close\r\n\r\nunauthorized\n";

class apiTokenTest : public gatewayTest {
  protected:
    // Starts the gateway with the token in a file that ends in a line feed.
    void startWithToken(std::string_view contents) {
        startGateway({{"TAVRIN_API_TOKEN_FILE", dir.write("token", contents)}});
    }
    std::string ask(std::string_view method, std::string_view authorization) {
        return normalised(rawExchange(gateway.port, queryRequest(method, authorization)));
    }
    void TearDown() override {
        if (gateway.process) {
            // Nothing but the two start-up lines: no refusal is logged, and
            // the token is never written.
            EXPECT_EQ(gateway.process->lines().size(), 2u) << gateway.process->errText();
            EXPECT_EQ(gateway.process->errText().find(token), std::string::npos);
        }
        gatewayTest::TearDown();
    }
    tempDir dir;
};

struct refusedCase {
    const char* name;
    std::string method;
    std::string authorization;  // the header's value; empty: no header
};

inline void PrintTo(const refusedCase& c, std::ostream* os) {
    *os << c.name;
}

class refusedTest : public apiTokenTest, public ::testing::WithParamInterface<refusedCase> {};

TEST_P(refusedTest, answers401AndCallsNothing) {
    startWithToken(std::string(token) + "\n");
    EXPECT_EQ(ask(GetParam().method, GetParam().authorization), unauthorised);
    EXPECT_EQ(mcp.requestCount(), 2u) << "only the handshake reached the MCP server";
}

const std::string bearer = "Bearer " + std::string(token);

INSTANTIATE_TEST_SUITE_P(
    requests, refusedTest,
    ::testing::Values(refusedCase{"noHeader", "POST", ""},
                      refusedCase{"wrongToken", "POST", "Bearer t0K-en._~+/Az8=="},
                      refusedCase{"tokenCut", "POST", bearer.substr(0, bearer.size() - 1)},
                      refusedCase{"tokenExtended", "POST", bearer + "="},
                      refusedCase{"tokenOtherCase", "POST", "Bearer T0k-EN._~+/aZ9=="},
                      refusedCase{"basicScheme", "POST", "Basic " + std::string(token)},
                      refusedCase{"schemeOnly", "POST", "Bearer"},
                      refusedCase{"noSchemeWord", "POST", std::string(token)},
                      refusedCase{"twoSpaces", "POST", "Bearer  " + std::string(token)},
                      refusedCase{"tabAfterScheme", "POST", "Bearer\t" + std::string(token)},
                      refusedCase{"schemeGlued", "POST", "Bearer" + std::string(token)},
                      // Before the method check: the caller learns nothing about /query.
                      refusedCase{"getWithoutToken", "GET", ""},
                      refusedCase{"getWrongToken", "GET", "Bearer nope"}));

struct acceptedCase {
    const char* name;
    std::string file;           // the token file's contents
    std::string authorization;  // the header's value
};

inline void PrintTo(const acceptedCase& c, std::ostream* os) {
    *os << c.name;
}

class acceptedTest : public apiTokenTest, public ::testing::WithParamInterface<acceptedCase> {};

TEST_P(acceptedTest, answersTheQuery) {
    startWithToken(GetParam().file);
    EXPECT_EQ(
        ask("POST", GetParam().authorization),
        jsonAnswer(success(R"({"arguments":{"slug_or_id":"service:caddy"},"name":"get_entity"})")));
    EXPECT_EQ(toolCallBodies().size(), 1u);
    // Past the token the usual checks apply.
    EXPECT_TRUE(ask("GET", GetParam().authorization).starts_with("HTTP/1.1 405 "));
}

INSTANTIATE_TEST_SUITE_P(
    requests, acceptedTest,
    ::testing::Values(acceptedCase{"trailingLineFeed", std::string(token) + "\n", bearer},
                      acceptedCase{"noLineFeed", std::string(token), bearer},
                      acceptedCase{"schemeLowerCase", std::string(token) + "\n",
                                   "bearer " + std::string(token)},
                      acceptedCase{"schemeUpperCase", std::string(token) + "\n",
                                   "BEARER " + std::string(token)}));

TEST_F(apiTokenTest, healthStaysOpen) {
    startWithToken(std::string(token) + "\n");
    const std::string answer =
        rawExchange(gateway.port, "GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(withoutDate(answer),
              "HTTP/1.1 200 OK\r\nDate: -\r\nContent-Length: 2\r\nContent-Type: text/plain; "
              "charset=utf-8\r\nConnection: close\r\n\r\nok");
}

TEST_F(apiTokenTest, emptyVariableAsksForNoToken) {
    startGateway({{"TAVRIN_API_TOKEN_FILE", ""}});
    EXPECT_EQ(
        normalised(rawExchange(gateway.port, queryRequest("POST", ""))),
        jsonAnswer(success(R"({"arguments":{"slug_or_id":"service:caddy"},"name":"get_entity"})")));
}

// The head alone decides: the 401 comes before any of the body is sent
// (with or without the client asking to send it), and the connection, whose
// body was never read, is closed.
TEST_F(apiTokenTest, tokenIsCheckedBeforeTheBodyIsRead) {
    using namespace std::chrono_literals;
    startWithToken(std::string(token) + "\n");
    for (const char* extra : {"", "Authorization: Bearer nope\r\n", "Expect: 100-continue\r\n"}) {
        SCOPED_TRACE(extra);
        client conn(gateway.port);
        ASSERT_TRUE(conn.send(postHead(100 * 1000, extra)));
        EXPECT_TRUE(conn.readToClose(2s)) << "the gateway waits for the body";
        EXPECT_EQ(withoutDate(conn.received), unauthorised);
    }
    // With the token, the client asking to send its body is told to.
    client conn(gateway.port);
    const std::string call = R"({"tool":"get_entity","args":{"slug_or_id":"service:caddy"}})";
    ASSERT_TRUE(conn.send(postHead(call.size(),
                                   "Expect: 100-continue\r\nConnection: close\r\n"
                                   "Authorization: " +
                                       bearer + "\r\n")));
    ASSERT_TRUE(conn.readUntil("HTTP/1.1 100 Continue\r\n\r\n", 2s)) << conn.received;
    conn.received.clear();
    ASSERT_TRUE(conn.send(call));
    EXPECT_TRUE(conn.readToClose(5s));
    EXPECT_EQ(
        normalised(conn.received),
        jsonAnswer(success(R"({"arguments":{"slug_or_id":"service:caddy"},"name":"get_entity"})")));
    EXPECT_EQ(toolCallBodies().size(), 1u);
}

struct headerCase {
    const char* name;
    std::string fields;   // header lines after Host
    std::string trailer;  // trailer lines after the last chunk
    std::string answer;   // the start of the answer
};

inline void PrintTo(const headerCase& c, std::ostream* os) {
    *os << c.name;
}

class headerFieldTest : public apiTokenTest, public ::testing::WithParamInterface<headerCase> {};

// A token only in the trailer is no token, and two Authorization fields are
// no answer to which caller this is.
TEST_P(headerFieldTest, onlyTheHeadCarriesTheToken) {
    using namespace std::chrono_literals;
    startWithToken(std::string(token) + "\n");
    const std::string call = R"({"tool":"get_entity","args":{"slug_or_id":"service:caddy"}})";
    char size[16];
    std::snprintf(size, sizeof size, "%zx", call.size());
    client conn(gateway.port);
    ASSERT_TRUE(conn.send("POST /query HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" +
                          GetParam().fields + "Transfer-Encoding: chunked\r\n\r\n" + size + "\r\n" +
                          call + "\r\n0\r\n" + GetParam().trailer + "\r\n"));
    EXPECT_TRUE(conn.readToClose(5s));
    EXPECT_TRUE(conn.received.starts_with(GetParam().answer)) << conn.received;
    EXPECT_EQ(toolCallBodies().size(), GetParam().answer == "HTTP/1.1 200 OK\r\n" ? 1u : 0u);
}

const std::string authorization = "Authorization: " + bearer + "\r\n";

INSTANTIATE_TEST_SUITE_P(
    requests, headerFieldTest,
    ::testing::Values(headerCase{"tokenInTheHead", authorization, "", "HTTP/1.1 200 OK\r\n"},
                      headerCase{"tokenInTheHeadTrailerIgnored", authorization,
                                 "Authorization: Bearer nope\r\n", "HTTP/1.1 200 OK\r\n"},
                      headerCase{"tokenOnlyInTheTrailer", "", authorization,
                                 "HTTP/1.1 401 Unauthorized\r\n"},
                      headerCase{"rightThenWrong", authorization + "Authorization: Bearer nope\r\n",
                                 "", "HTTP/1.1 400 Bad Request\r\n"},
                      headerCase{"wrongThenRight", "Authorization: Bearer nope\r\n" + authorization,
                                 "", "HTTP/1.1 400 Bad Request\r\n"},
                      headerCase{"rightTwice", authorization + authorization, "",
                                 "HTTP/1.1 400 Bad Request\r\n"}));

TEST(apiTokenFileTest, longestTokenIsAccepted) {
    const tempDir dir;
    fakeMCPServer mcp;
    auto gateway = startGateway(
        mcp.url(), {{"TAVRIN_API_TOKEN_FILE", dir.write("token", std::string(4096, 'a') + "\n")}});
    EXPECT_EQ(withoutDate(rawExchange(gateway.port,
                                      queryRequest("POST", "Bearer " + std::string(4096, 'a'))))
                  .substr(0, 15),
              "HTTP/1.1 200 OK");
    gateway.process->signal(SIGTERM);
    EXPECT_EQ(gateway.process->wait(), 0);
}

}  // namespace
}  // namespace tavrin::testing
