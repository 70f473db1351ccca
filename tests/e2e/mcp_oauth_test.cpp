// OAuth client credentials end to end: a fake MCP server that takes only the
// tokens a fake authorization server issued, and the real gateway between
// them. The whole flow (discovery from the 401's challenge or the well-known
// paths, both ways of sending the secret, the token request byte for byte),
// renewal on expiry and on a 401 with one token request however many calls
// meet it, and the failures, which read "oauth: ...".
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "json/read.hpp"
#include "tests/e2e/gateway_fixture.hpp"
#include "tests/support/misread_hosts.hpp"

namespace tavrin::testing {
namespace {

using namespace std::chrono_literals;

// Letters and a hyphen come through form-encoding unchanged, so the id reads the same here, in the
// Basic value and in the posted form.
constexpr std::string_view clientID = "tavrin-gw";
// Form-encoded: s3cr%3Aet%20pass%2B.
constexpr std::string_view secret = "s3cr:et pass+";
// base64 of "tavrin-gw:s3cr%3Aet%20pass%2B".
constexpr std::string_view basic = "Basic dGF2cmluLWd3OnMzY3IlM0FldCUyMHBhc3MlMkI=";

class oauthTest : public gatewayTest {
  public:
    // Builds a chain that discovery can follow: the challenge names the resource document, that
    // names the authorization server, and its document names the token endpoint. Both fakes
    // already have their ports here, so the URLs can be written in full. No lock is needed, as the
    // scripts that read these members are installed later.
    void SetUp() override {
        const std::string mcpOrigin = "http://127.0.0.1:" + std::to_string(mcp.port());
        // The challenge asks for "mcp:read mcp:call" while the resource document lists "mcp:all",
        // so the scope in the token request shows which of the two the gateway used.
        challenge = R"(Bearer realm="mcp", resource_metadata=")" + mcpOrigin +
                    R"(/.well-known/oauth-protected-resource/mcp", scope="mcp:read mcp:call")";
        resourceDocs["/.well-known/oauth-protected-resource/mcp"] =
            R"({"authorization_servers":[")" + authOrigin() + R"("],"resource":")" + mcpOrigin +
            R"(/mcp","scopes_supported":["mcp:all"]})";
        serverDocs["/.well-known/oauth-authorization-server"] =
            R"({"issuer":")" + authOrigin() + R"(","token_endpoint":")" + authOrigin() +
            R"(/token","token_endpoint_auth_methods_supported":["client_secret_basic","client_secret_post"]})";
    }

    std::string authOrigin() const { return "http://127.0.0.1:" + std::to_string(auth.port()); }
    std::string mcpOrigin() const { return "http://127.0.0.1:" + std::to_string(mcp.port()); }

    // Set once the world is made: the fakes' threads take the scripts under
    // their lock, and so see what the test wrote before.
    void installScripts() {
        mcp.setScript(
            [this](const receivedRequest& req, fakeMCPConnection& c) { serveMCP(req, c); });
        auth.setScript(
            [this](const receivedRequest& req, fakeMCPConnection& c) { serveAuth(req, c); });
        other.setScript(
            [this](const receivedRequest& req, fakeMCPConnection& c) { serveOther(req, c); });
    }

    // interval: TAVRIN_MCP_TOKEN_INTERVAL, the least time between two token
    // requests' starts; "" for the default (a second).
    void startWithCredentials(const std::string& interval = "") {
        installScripts();
        std::map<std::string, std::string> env = extraEnv;
        env["TAVRIN_MCP_CLIENT_ID"] = clientID;
        env["TAVRIN_MCP_CLIENT_SECRET_FILE"] = dir.write("secret", std::string(secret) + "\n");
        env["TAVRIN_MCP_TOKEN_INTERVAL"] = interval;
        startGateway(std::move(env));
    }
    std::unique_ptr<tavrinProcess> startFailing() {
        installScripts();
        std::map<std::string, std::string> env = extraEnv;
        env["TAVRIN_MCP_URL"] = mcp.url();
        env["TAVRIN_LISTEN"] = "127.0.0.1:0";
        env["TAVRIN_MCP_CLIENT_ID"] = clientID;
        env["TAVRIN_MCP_CLIENT_SECRET_FILE"] = dir.write("secret", std::string(secret));
        return std::make_unique<tavrinProcess>(std::vector<std::string>{"serve"}, std::move(env));
    }

    // The MCP server: metadata documents by path, and MCP only with a token it takes.
    void serveMCP(const receivedRequest& req, fakeMCPConnection& c) {
        // Held while the shared members are read. A unique_lock allows it to be released before
        // the slower work below.
        std::unique_lock lock(mutex);
        if (req.method == "GET") return (void)c.write(document(resourceDocs, req.target));
        const std::string given = req.header("Authorization");
        // The order of the tests matters: "Bearer " is 7 characters, and substr(7) would throw on
        // a shorter value, such as an absent header read as empty. With "Bearer tok-1" the lookup
        // is for "tok-1".
        if (refuseAll || !given.starts_with("Bearer ") || !accepted.contains(given.substr(7))) {
            // Built under the lock because it reads challenge; the finished string is then written
            // without it.
            const std::string refusal = httpAnswer(401, {"WWW-Authenticate: " + challenge}, "");
            lock.unlock();
            return (void)c.write(refusal);
        }
        // Released before answering, so a call in defaultScript does not hold up other connections
        // or a test that wants the mutex.
        lock.unlock();
        defaultScript(req, c);
    }

    // The authorization server: metadata documents by path, and the token endpoint.
    void serveAuth(const receivedRequest& req, fakeMCPConnection& c) {
        std::unique_lock lock(mutex);
        if (req.method == "GET") return (void)c.write(document(serverDocs, req.target));
        // The delay is copied so that the sleep runs unlocked. Sleeping with the mutex held would
        // stall serveMCP too, and calls could not collect their 401s while a renewal is pending.
        const auto delay = tokenDelay;
        lock.unlock();
        std::this_thread::sleep_for(delay);
        lock.lock();
        // Read after the sleep, so the setting in force when the answer goes out decides. A
        // refusal returns before the counter moves and uses up no token number.
        if (!tokenRefusal.empty()) return (void)c.write(tokenRefusal);
        const std::string token = "tok-" + std::to_string(++issued);
        // Entered before the answer is written, so the gateway cannot present a token that
        // serveMCP does not yet know. Earlier tokens stay in the set: the fake does not enforce
        // expires_in itself.
        accepted.insert(token);
        c.write(httpAnswer(200, {"Content-Type: application/json", "Cache-Control: no-store"},
                           R"({"access_token":")" + token + R"(","expires_in":)" +
                               std::to_string(expiresIn) + R"(,"token_type":"Bearer"})"));
    }

    // The document at path, or a 302 to where moved sends it.
    std::string document(const std::map<std::string, std::string>& docs,
                         const std::string& path) const {
        if (const auto to = moved.find(path); to != moved.end())
            return httpAnswer(302, {"Location: " + to->second}, "");
        const auto it = docs.find(path);
        if (it == docs.end()) return httpAnswer(404, {}, "");
        return httpAnswer(200, {"Content-Type: application/json"}, it->second);
    }

    // Another server: a proxy, or an authorization server of the MCP
    // server's choosing. Every GET gets otherDoc; a POST, a token.
    void serveOther(const receivedRequest& req, fakeMCPConnection& c) {
        std::lock_guard lock(mutex);
        if (req.method == "GET")
            return (void)c.write(httpAnswer(200, {"Content-Type: application/json"}, otherDoc));
        c.write(httpAnswer(200, {"Content-Type: application/json"},
                           R"({"access_token":"tok-other","token_type":"Bearer"})"));
    }
    std::string otherOrigin() const { return "http://127.0.0.1:" + std::to_string(other.port()); }

    // Metadata is fetched with GET, so the POSTs are the token requests. Refused ones count as
    // well.
    std::vector<receivedRequest> tokenRequests() const {
        std::vector<receivedRequest> out;
        for (const auto& r : auth.requests())
            if (r.method == "POST") out.push_back(r);
        return out;
    }
    // One line per request, with a space between fields even when a field is empty. An initialize
    // without a token therefore ends in "initialize " and a metadata fetch ends in two spaces,
    // which the expected strings below reproduce.
    static std::string targets(const std::vector<receivedRequest>& reqs) {
        std::string out;
        for (const auto& r : reqs)
            out += r.method + " " + r.target + " " + r.jsonRPCMethod + " " +
                   r.header("Authorization") + "\n";
        return out;
    }

    void TearDown() override {
        if (gateway.process) {
            const std::string err = gateway.process->errText();
            EXPECT_EQ(err.find("s3cr"), std::string::npos) << err;
            EXPECT_EQ(err.find("tok-"), std::string::npos) << err;
        }
        gatewayTest::TearDown();
        // The fakes' scripts read this fixture's members, which go first.
        mcp.finish();
        auth.finish();
        other.finish();
    }

    fakeMCPServer auth;
    fakeMCPServer other;
    tempDir dir;
    std::map<std::string, std::string> extraEnv;  // for the gateway, set before it starts
    std::mutex mutex;                             // guards what follows: the fakes' threads read it
    std::string challenge;
    std::map<std::string, std::string> resourceDocs, serverDocs;
    std::map<std::string, std::string> moved;  // path (on either fake): Location
    std::string otherDoc;
    std::set<std::string> accepted;
    int issued = 0;
    int expiresIn = 3600;
    std::chrono::milliseconds tokenDelay{0};
    std::string tokenRefusal;  // the token endpoint's answer instead of a token
    bool refuseAll = false;    // the MCP server takes no token at all
};

// The whole body, id included, so comparing both attempts with it shows that the repeat keeps the
// same id.
const std::string initBody =
    R"({"id":1,"jsonrpc":"2.0","method":"initialize","params":{"capabilities":{},)"
    R"("clientInfo":{"name":"tavrin","version":"2.0"},"protocolVersion":"2024-11-05"}})";

TEST_F(oauthTest, challengeLeadsToTokenSentWithBasicAuth) {
    startWithCredentials();
    EXPECT_EQ(normalised(query(R"({"tool":"t"})")),
              jsonAnswer(success(R"({"arguments":{},"name":"t"})")));

    const auto reqs = mcp.requests();
    // The first four requests belong to start-up and the last to the query. The metadata fetch
    // carries no token, since none exists yet.
    EXPECT_EQ(targets(reqs),
              "POST /mcp initialize \n"
              "GET /.well-known/oauth-protected-resource/mcp  \n"
              "POST /mcp initialize Bearer tok-1\n"
              "POST /mcp notifications/initialized Bearer tok-1\n"
              "POST /mcp tools/call Bearer tok-1\n");
    ASSERT_EQ(reqs.size(), 5u);
    // The refused request is sent again as it was, with the token added.
    EXPECT_EQ(reqs[0].body, initBody);
    EXPECT_EQ(reqs[2].body, initBody);

    const std::string authHost = "127.0.0.1:" + std::to_string(auth.port());
    const auto asked = auth.requests();
    ASSERT_EQ(asked.size(), 2u) << targets(asked);
    EXPECT_EQ(asked[0].raw,
              "GET /.well-known/oauth-authorization-server HTTP/1.1\r\nHost: " + authHost +
                  "\r\nUser-Agent: tavrin/2.0\r\nAccept-Encoding: gzip\r\n"
                  "Accept: application/json\r\n\r\n");
    // The resource is the MCP URL, with ":" as %3A and "/" as %2F, and the space between the two
    // scopes is %20, not "+".
    const std::string form = "grant_type=client_credentials&resource=http%3A%2F%2F127.0.0.1%3A" +
                             std::to_string(mcp.port()) + "%2Fmcp&scope=mcp%3Aread%20mcp%3Acall";
    EXPECT_EQ(asked[1].raw, "POST /token HTTP/1.1\r\nHost: " + authHost +
                                "\r\nAuthorization: " + std::string(basic) +
                                "\r\nUser-Agent: tavrin/2.0\r\nAccept-Encoding: gzip\r\n"
                                "Content-Type: application/x-www-form-urlencoded\r\n"
                                "Accept: application/json\r\nContent-Length: " +
                                std::to_string(form.size()) + "\r\n\r\n" + form);
    auto obtained = gateway.process->waitForLine("mcp token obtained");
    ASSERT_TRUE(obtained);
    EXPECT_EQ(withoutStamp(*obtained), "INFO tavrin: mcp token obtained expires_in=3600");
}

TEST_F(oauthTest, wellKnownPathsAndPostAuth) {
    // Without resource_metadata in the challenge the gateway has to guess: first the well-known
    // path with /mcp appended, then the bare one, which is the one served here.
    challenge = "Bearer";
    resourceDocs.clear();
    resourceDocs["/.well-known/oauth-protected-resource"] =
        R"({"authorization_servers":[")" + authOrigin() + R"(/tenant1"],"resource":")" +
        mcpOrigin() + R"(","scopes_supported":["mcp:tools","mcp:read"]})";
    serverDocs.clear();
    // The issuer has a path, so /tenant1 follows the well-known part. The
    // oauth-authorization-server form gets a 404 and this one answers, offering client_secret_post
    // alone.
    serverDocs["/.well-known/openid-configuration/tenant1"] =
        R"({"issuer":")" + authOrigin() + R"(/tenant1","token_endpoint":")" + authOrigin() +
        R"(/tenant1/token","token_endpoint_auth_methods_supported":["client_secret_post"]})";
    startWithCredentials();
    EXPECT_EQ(normalised(query(R"({"tool":"t"})")),
              jsonAnswer(success(R"({"arguments":{},"name":"t"})")));

    EXPECT_EQ(targets(mcp.requests()),
              "POST /mcp initialize \n"
              "GET /.well-known/oauth-protected-resource/mcp  \n"
              "GET /.well-known/oauth-protected-resource  \n"
              "POST /mcp initialize Bearer tok-1\n"
              "POST /mcp notifications/initialized Bearer tok-1\n"
              "POST /mcp tools/call Bearer tok-1\n");
    const auto asked = auth.requests();
    // The token request's line ends in two spaces: there is no Authorization header, because the
    // credentials travel in the body.
    EXPECT_EQ(targets(asked),
              "GET /.well-known/oauth-authorization-server/tenant1  \n"
              "GET /.well-known/openid-configuration/tenant1  \n"
              "POST /tenant1/token  \n");
    ASSERT_EQ(asked.size(), 3u);
    // With no scope in the challenge, the scopes come from scopes_supported, in the document's
    // order. The resource is the document's own value, the origin without /mcp.
    EXPECT_EQ(asked[2].body,
              "grant_type=client_credentials&client_id=tavrin-gw&client_secret=s3cr%3Aet%20pass%2B"
              "&resource=http%3A%2F%2F127.0.0.1%3A" +
                  std::to_string(mcp.port()) + "&scope=mcp%3Atools%20mcp%3Aread");
    EXPECT_EQ(asked[2].header("Content-Type"), "application/x-www-form-urlencoded");
}

TEST_F(oauthTest, expiredTokenIsRenewedBeforeTheCall) {
    expiresIn = 1;
    startWithCredentials();
    // Longer than the one-second lifetime and than renewalInterval, so the token has expired and a
    // new request is allowed.
    std::this_thread::sleep_for(1200ms);
    EXPECT_EQ(normalised(query(R"({"tool":"t"})")),
              jsonAnswer(success(R"({"arguments":{},"name":"t"})")));
    EXPECT_EQ(tokenRequests().size(), 2u);
    const auto reqs = mcp.requests();
    ASSERT_FALSE(reqs.empty());
    EXPECT_EQ(reqs.back().jsonRPCMethod, "tools/call");
    // The fake would still take tok-1, so this header shows that the gateway renewed because of
    // the expiry and not because of a refusal.
    EXPECT_EQ(reqs.back().header("Authorization"), "Bearer tok-2");
    // Four start-up requests and one call. A 401 on the call would have added a repeat.
    EXPECT_EQ(reqs.size(), 5u) << "no call met a refusal\n" << targets(reqs);
}

// SIGHUP with a new secret in the file: the token in hand stays in use, and
// the next token request sends the new secret.
TEST_F(oauthTest, aReloadedSecretGoesWithTheNextTokenRequest) {
    // Long enough that a loaded machine starts, calls and reloads within it.
    expiresIn = 3;
    startWithCredentials();
    EXPECT_EQ(normalised(query(R"({"tool":"t"})")),
              jsonAnswer(success(R"({"arguments":{},"name":"t"})")));
    dir.write("secret", "n3w-s3cret\n");
    gateway.process->signal(SIGHUP);
    ASSERT_TRUE(gateway.process->waitForLine("tavrin: reloaded"));
    EXPECT_EQ(tokenRequests().size(), 1u);
    std::this_thread::sleep_for(3200ms);
    EXPECT_EQ(normalised(query(R"({"tool":"t"})")),
              jsonAnswer(success(R"({"arguments":{},"name":"t"})")));
    const auto asked = tokenRequests();
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(asked[0].header("Authorization"), basic);
    // base64 of "tavrin-gw:n3w-s3cret".
    EXPECT_EQ(asked[1].header("Authorization"), "Basic dGF2cmluLWd3Om4zdy1zM2NyZXQ=");
    EXPECT_EQ(gateway.process->errText().find("n3w-s3cret"), std::string::npos);
}

// A token the server stops taking: every call that meets the 401, on any
// loop, waits for one renewal and is sent once more with the new token.
// Run under ThreadSanitizer too, with the other concurrency tests.
using oauthConcurrency = oauthTest;

TEST_F(oauthConcurrency, refusedTokenIsRenewedOnceForManyCalls) {
    // No interval: the one renewal is what the calls share, not a pause.
    startWithCredentials("0");
    {
        std::lock_guard lock(mutex);
        accepted.clear();
        tokenDelay = 300ms;
    }
    constexpr int calls = 24;
    std::vector<std::thread> threads;
    std::vector<std::string> answers(calls);
    for (int i = 0; i < calls; ++i) {
        threads.emplace_back([this, i, &answers] {
            answers[static_cast<std::size_t>(i)] =
                normalised(query(R"({"tool":"t","args":{"n":)" + std::to_string(i) + "}}"));
        });
    }
    for (auto& t : threads)
        t.join();
    for (int i = 0; i < calls; ++i) {
        EXPECT_EQ(
            answers[static_cast<std::size_t>(i)],
            jsonAnswer(success(R"({"arguments":{"n":)" + std::to_string(i) + R"(},"name":"t"})")));
    }
    EXPECT_EQ(tokenRequests().size(), 2u);
    std::map<std::string, std::vector<std::string>> sent;  // call's arguments: tokens it went with
    for (const auto& r : mcp.requests()) {
        if (r.jsonRPCMethod != "tools/call") continue;
        const std::size_t at = r.body.find("\"params\":");
        sent[r.body.substr(at)].push_back(r.header("Authorization"));
    }
    EXPECT_EQ(sent.size(), static_cast<std::size_t>(calls));
    std::size_t refused = 0;
    for (const auto& [params, tokens] : sent) {
        EXPECT_EQ(tokens.back(), "Bearer tok-2") << params;
        EXPECT_LE(tokens.size(), 2u) << params;
        if (tokens.size() == 2) {
            EXPECT_EQ(tokens.front(), "Bearer tok-1") << params;
            ++refused;
        }
    }
    EXPECT_GT(refused, 1u) << "the calls met the refusal together";
}

// How a failure stands within the interval is the credential's unit test
// (tests/oauth/bearer_credential_test.cpp, on a fake clock); here, without
// one, the next call asks again.
TEST_F(oauthTest, failedRenewalFailsTheCallAndIsTriedAgain) {
    startWithCredentials("0");
    {
        std::lock_guard lock(mutex);
        accepted.clear();
        tokenRefusal = httpAnswer(503, {"Content-Type: text/plain"}, "down");
    }
    EXPECT_EQ(normalised(query(R"({"tool":"t"})")),
              jsonAnswer(failure(R"("oauth: token request: unexpected HTTP status 503")")));
    EXPECT_EQ(tokenRequests().size(), 2u);
    auto logged = gateway.process->waitForLine("mcp token request failed");
    ASSERT_TRUE(logged);
    EXPECT_EQ(withoutStamp(*logged),
              "ERROR tavrin: mcp token request failed error=\"oauth: token request: unexpected "
              "HTTP status 503\"");
    {
        std::lock_guard lock(mutex);
        tokenRefusal.clear();
    }
    EXPECT_EQ(normalised(query(R"({"tool":"t"})")),
              jsonAnswer(success(R"({"arguments":{},"name":"t"})")));
    EXPECT_EQ(tokenRequests().size(), 3u);
    EXPECT_EQ(mcp.requests().back().header("Authorization"), "Bearer tok-2");
}

// Within the interval from the request that got the token, a refusal of it
// fails the call at once, with no new request: it would bring no other.
TEST_F(oauthTest, tokenRefusedWithinTheIntervalFailsAtOnce) {
    startWithCredentials("3600");
    {
        std::lock_guard lock(mutex);
        accepted.clear();
    }
    const std::size_t calls = mcp.requests().size();
    EXPECT_EQ(normalised(query(R"({"tool":"t"})")),
              jsonAnswer(failure(R"("oauth: the MCP server refused a new token")")));
    EXPECT_EQ(tokenRequests().size(), 1u);
    EXPECT_EQ(mcp.requests().size(), calls + 1) << "the refused call is not sent again";
}

// A 401 to the token just obtained is not sent again: the call fails.
TEST_F(oauthTest, newTokenRefusedTooFailsTheCall) {
    // Refuses tokens even when they are in accepted, so the token endpoint works and the MCP
    // server still answers 401.
    refuseAll = true;
    challenge = R"(Bearer error="invalid_token")";
    auto p = startFailing();
    EXPECT_EQ(p->wait(), 1);
    const auto lines = p->lines();
    ASSERT_EQ(lines.size(), 2u) << p->errText();
    EXPECT_EQ(withoutStamp(lines[0]), "INFO tavrin: mcp token obtained expires_in=3600");
    EXPECT_EQ(withoutStamp(lines[1]),
              "ERROR tavrin: mcp connect url=" + mcp.url() +
                  " error=\"initialize: oauth: the MCP server refused a new token\"");
    // The list ends with the second initialize: after its 401 there is neither another attempt
    // nor, as checked below, another token request.
    EXPECT_EQ(targets(mcp.requests()),
              "POST /mcp initialize \n"
              "GET /.well-known/oauth-protected-resource/mcp  \n"
              "POST /mcp initialize Bearer tok-1\n");
    EXPECT_EQ(tokenRequests().size(), 1u);
}

struct startFailure {
    // Becomes part of the test's name, so it must be unique in the suite and made of letters,
    // digits or underscores.
    const char* name;
    // Runs after SetUp has built the working world and before the scripts are installed, so it can
    // edit the members without the lock.
    std::function<void(oauthTest&)> change;  // made to the fakes before start-up
    std::string error;  // after "initialize: "; {MCP} and {AS} stand for the fakes' origins
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in place of the
// struct's raw bytes.
inline void PrintTo(const startFailure& c, std::ostream* os) {
    *os << c.name;
}

class oauthStartFailureTest : public oauthTest,
                              public ::testing::WithParamInterface<startFailure> {};

// Replaces every occurrence, searching from the start again each time. The new text must not
// contain the old one or the loop would not end; the origins put in here hold no braces.
std::string replaced(std::string text, std::string_view from, const std::string& to) {
    for (std::size_t at; (at = text.find(from)) != std::string::npos;)
        text.replace(at, from.size(), to);
    return text;
}

// The handshake fails with the OAuth step's error, logged first by the
// renewal; the secret is never shown.
TEST_P(oauthStartFailureTest, stopsTheStartUp) {
    GetParam().change(*this);
    auto p = startFailing();
    EXPECT_EQ(p->wait(), 1);
    // The quotes inside these errors are already written as \" in the cases, the form they take
    // within the quoted error field of the log.
    const std::string want =
        replaced(replaced(GetParam().error, "{MCP}", mcpOrigin()), "{AS}", authOrigin());
    const auto lines = p->lines();
    ASSERT_EQ(lines.size(), 2u) << p->errText();
    EXPECT_EQ(withoutStamp(lines[0]),
              "ERROR tavrin: mcp token request failed error=\"" + want + "\"");
    EXPECT_EQ(withoutStamp(lines[1]),
              "ERROR tavrin: mcp connect url=" + mcp.url() + " error=\"initialize: " + want + "\"");
    // This process is not gateway.process, so TearDown does not make this check for it.
    EXPECT_EQ(p->errText().find("s3cr"), std::string::npos);
}

// Changes the first match in each document of the map. Every document must contain the text,
// because replace throws when find returns npos.
void setDoc(std::map<std::string, std::string>& docs, const std::string& from,
            const std::string& to) {
    for (auto& [path, body] : docs)
        body.replace(body.find(from), from.size(), to);
}

INSTANTIATE_TEST_SUITE_P(
    failures, oauthStartFailureTest,
    ::testing::Values(
        startFailure{
            "tokenEndpointRefuses",
            [](oauthTest& world) {
                // The description repeats the secret, while the expected error carries just the
                // status and the error code, so text from the server cannot bring the secret into
                // the log.
                world.tokenRefusal = httpAnswer(
                    400, {"Content-Type: application/json"},
                    R"({"error":"invalid_client","error_description":"bad s3cr:et pass+"})");
            },
            "oauth: token request: unexpected HTTP status 400: invalid_client"},
        startFailure{"answerWithoutToken",
                     [](oauthTest& world) {
                         world.tokenRefusal = httpAnswer(200, {}, R"({"token_type":"Bearer"})");
                     },
                     "oauth: token request: answer has no access_token"},
        startFailure{
            "resourceOfAnotherServer",
            [](oauthTest& world) { setDoc(world.resourceDocs, "/mcp\",", "/other\","); },
            R"(oauth: protected resource metadata: resource \"{MCP}/other\" is not \"{MCP}/mcp\")"},
        startFailure{
            "noAuthorizationServerMetadata", [](oauthTest& world) { world.serverDocs.clear(); },
            R"(oauth: authorization server metadata: unexpected HTTP status 404 from \"{AS}/.well-known/openid-configuration\")"},
        startFailure{"onlyPrivateKeyJWT",
                     [](oauthTest& world) {
                         // Swaps both offered methods for one the gateway does not use, leaving it
                         // no way to send the secret.
                         setDoc(world.serverDocs, R"("client_secret_basic","client_secret_post")",
                                R"("private_key_jwt")");
                     },
                     "oauth: authorization server metadata: token endpoint offers neither "
                     "client_secret_basic nor client_secret_post"},
        startFailure{
            "plainHTTPTokenEndpoint",
            [](oauthTest& world) {
                // The match includes "/token", so the issuer stays as it was and just the endpoint
                // moves. The fakes' own http URLs are accepted because their host is loopback.
                setDoc(world.serverDocs, world.authOrigin() + "/token", "http://192.0.2.1/token");
            },
            R"(oauth: token request: refusing \"http://192.0.2.1/token\": neither https nor a loopback host)"}),

    [](const auto& testInfo) { return std::string(testInfo.param.name); });

// The two start-up lines of a gateway whose token request failed with want
// (as the error text reads, before the log line quotes it).
void expectStartFailure(tavrinProcess& p, const std::string& mcpURL, const std::string& want) {
    EXPECT_EQ(p.wait(), 1);
    const std::string quoted = quotedInLog(want);
    const auto lines = p.lines();
    ASSERT_EQ(lines.size(), 2u) << p.errText();
    EXPECT_EQ(withoutStamp(lines[0]),
              "ERROR tavrin: mcp token request failed error=\"" + quoted + "\"");
    EXPECT_EQ(withoutStamp(lines[1]),
              "ERROR tavrin: mcp connect url=" + mcpURL + " error=\"initialize: " + quoted + "\"");
}

// A metadata fetch follows a redirect only where the https-or-loopback rule
// lets it: one to plain http on another host is refused, where the proxy
// (the other fake) would otherwise have fetched it.
TEST_F(oauthTest, metadataRedirectToPlainHTTPIsRefused) {
    const std::string resourcePath = "/.well-known/oauth-protected-resource/mcp";
    const std::string serverPath = "/.well-known/oauth-authorization-server";
    const struct {
        std::string path;
        std::string from;  // the origin that redirects
        std::string step;
        std::string doc;  // what the other host would have served
    } cases[] = {
        {resourcePath, mcpOrigin(), "protected resource metadata", resourceDocs[resourcePath]},
        {serverPath, authOrigin(), "authorization server metadata", serverDocs[serverPath]},
    };
    extraEnv["HTTP_PROXY"] = otherOrigin();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.step);
        const std::string away = "http://metadata.example" + c.path;
        {
            std::lock_guard lock(mutex);
            moved = {{c.path, away}};
            otherDoc = c.doc;
        }
        auto p = startFailing();
        expectStartFailure(*p, mcp.url(),
                           "oauth: " + c.step + ": Get \"" + c.from + c.path + "\": refusing \"" +
                               away + "\": neither https nor a loopback host");
    }
    EXPECT_EQ(other.requestCount(), 0u) << targets(other.requests());
    EXPECT_TRUE(tokenRequests().empty());
}

// TAVRIN_MCP_ISSUER pins the authorization server: metadata that does not
// list it fails the token request before any authorization server is asked.
TEST_F(oauthTest, pinnedIssuerMissingFromTheMetadataIsRefused) {
    setDoc(resourceDocs, authOrigin(), otherOrigin());
    otherDoc = replaced(serverDocs.begin()->second, authOrigin(), otherOrigin());
    extraEnv["TAVRIN_MCP_ISSUER"] = authOrigin();
    auto p = startFailing();
    expectStartFailure(*p, mcp.url(),
                       "oauth: protected resource metadata: authorization_servers does not list "
                       "the pinned issuer \"" +
                           authOrigin() + "\"");
    EXPECT_EQ(other.requestCount(), 0u) << targets(other.requests());
    EXPECT_EQ(auth.requestCount(), 0u) << targets(auth.requests());
}

// Listed anywhere (one trailing "/" aside), the pinned server is the one
// asked, even after another one; the other never sees the secret.
TEST_F(oauthTest, pinnedIssuerIsAskedWhereverItIsListed) {
    setDoc(resourceDocs, "[\"" + authOrigin() + "\"]",
           "[\"" + otherOrigin() + "\",\"" + authOrigin() + "/\"]");
    otherDoc = replaced(serverDocs.begin()->second, authOrigin(), otherOrigin());
    extraEnv["TAVRIN_MCP_ISSUER"] = authOrigin();
    startWithCredentials();
    EXPECT_EQ(normalised(query(R"({"tool":"t"})")),
              jsonAnswer(success(R"({"arguments":{},"name":"t"})")));
    EXPECT_EQ(other.requestCount(), 0u) << targets(other.requests());
    const auto asked = tokenRequests();
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].header("Authorization"), basic);
}

// A URL in the OAuth documents or the challenge whose host would be misread
// fails to parse, and nothing is sent to what Boost.URL alone would read
// (here and there the authorization server itself).
TEST_F(oauthTest, misreadHostsInTheDocumentsAreRefused) {
    const std::string resourcePath = "/.well-known/oauth-protected-resource/mcp";
    const std::string baseChallenge = challenge;
    const std::string baseResource = resourceDocs[resourcePath];
    const std::string baseServer = serverDocs["/.well-known/oauth-authorization-server"];
    for (const auto& h : misreadHosts) {
        const std::string authority = withPort(h.authority, auth.port());
        const std::string shown = shownAuthority(h, auth.port());
        const std::string reason = withPort(h.reason, auth.port());
        const struct {
            std::string step;
            std::string path;   // after the authority
            std::string where;  // "challenge", "issuer" or "token"
        } places[] = {
            {"protected resource metadata", resourcePath, "challenge"},
            {"authorization server metadata", "", "issuer"},
            {"token request", "/token", "token"},
        };
        for (const auto& place : places) {
            const std::string url = "http://" + authority + place.path;
            SCOPED_TRACE(url);
            {
                std::lock_guard lock(mutex);
                challenge = place.where == "challenge"
                                ? replaced(baseChallenge, mcpOrigin() + resourcePath, url)
                                : baseChallenge;
                resourceDocs[resourcePath] =
                    place.where == "issuer"
                        ? replaced(baseResource, "[\"" + authOrigin() + "\"]", "[\"" + url + "\"]")
                        : baseResource;
                serverDocs["/.well-known/oauth-authorization-server"] =
                    place.where == "token" ? replaced(baseServer, authOrigin() + "/token", url)
                                           : baseServer;
            }
            auto p = startFailing();
            expectStartFailure(*p, mcp.url(),
                               "oauth: " + place.step + ": parse \"http://" + shown + place.path +
                                   "\": " + reason);
        }
    }
    EXPECT_TRUE(tokenRequests().empty()) << targets(auth.requests());
}

// A form body's fields, decoded ("+" a space, %XX a byte).
std::map<std::string, std::string> formFields(std::string_view body) {
    std::map<std::string, std::string> out;
    auto decode = [](std::string_view s) {
        std::string d;
        for (std::size_t i = 0; i < s.size(); ++i) {
            if (s[i] == '+') {
                d += ' ';
            } else if (s[i] == '%' && i + 2 < s.size()) {
                d += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
                i += 2;
            } else {
                d += s[i];
            }
        }
        return d;
    };
    for (std::size_t at = 0; at <= body.size();) {
        const std::size_t end = std::min(body.find('&', at), body.size());
        const std::string_view pair = body.substr(at, end - at);
        const std::size_t eq = pair.find('=');
        out[decode(pair.substr(0, eq))] =
            eq == std::string_view::npos ? "" : decode(pair.substr(eq + 1));
        at = end + 1;
    }
    return out;
}

std::string unbase64URL(std::string_view text) {
    std::string b64(text);
    for (char& c : b64) {
        if (c == '-') c = '+';
        if (c == '_') c = '/';
    }
    std::size_t padding = 0;
    for (; b64.size() % 4 != 0; ++padding)
        b64 += '=';
    std::string out(b64.size(), '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(b64.data()),
                                  static_cast<int>(b64.size()));
    out.resize(static_cast<std::size_t>(n) - padding);
    return out;
}

// Whether signature (JWS form: raw r||s for ES256) over signedPart checks
// with the public half of the PEM key in keyFile.
bool verifies(const std::string& keyFile, bool ec, const std::string& signedPart,
              std::string signature) {
    FILE* f = std::fopen(keyFile.c_str(), "r");
    EVP_PKEY* key = f != nullptr ? PEM_read_PrivateKey(f, nullptr, nullptr, nullptr) : nullptr;
    if (f != nullptr) std::fclose(f);
    if (key == nullptr) return false;
    if (ec) {
        ECDSA_SIG* sig = ECDSA_SIG_new();
        const auto* raw = reinterpret_cast<const unsigned char*>(signature.data());
        ECDSA_SIG_set0(sig, BN_bin2bn(raw, 32, nullptr), BN_bin2bn(raw + 32, 32, nullptr));
        unsigned char* der = nullptr;
        const int len = i2d_ECDSA_SIG(sig, &der);
        signature.assign(reinterpret_cast<const char*>(der), static_cast<std::size_t>(len));
        OPENSSL_free(der);
        ECDSA_SIG_free(sig);
    }
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    const bool ok = EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
                    EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(signature.data()),
                                     signature.size(),
                                     reinterpret_cast<const unsigned char*>(signedPart.data()),
                                     signedPart.size()) == 1;
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(key);
    return ok;
}

// TAVRIN_MCP_CLIENT_KEY_FILE in place of the secret: the token request
// carries a JWT the authorization server checks with the client's public
// key, RS256 for RSA and ES256 for P-256.
TEST_F(oauthTest, privateKeyAssertionVerifiesWithThePublicKey) {
    serverDocs["/.well-known/oauth-authorization-server"] =
        R"({"issuer":")" + authOrigin() + R"(","token_endpoint":")" + authOrigin() +
        R"(/token","token_endpoint_auth_methods_supported":["private_key_jwt"]})";
    installScripts();
    const struct {
        const char* alg;
        const char* genpkey;
    } cases[] = {
        {"RS256", "-algorithm RSA -pkeyopt rsa_keygen_bits:2048"},
        {"ES256", "-algorithm EC -pkeyopt ec_paramgen_curve:P-256"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.alg);
        const std::string keyFile = dir.path + "/" + c.alg + ".pem";
        ASSERT_EQ(std::system(("openssl genpkey " + std::string(c.genpkey) + " -out " + keyFile +
                               " 2>/dev/null")
                                  .c_str()),
                  0);
        std::map<std::string, std::string> env = extraEnv;
        env["TAVRIN_MCP_CLIENT_ID"] = clientID;
        env["TAVRIN_MCP_CLIENT_KEY_FILE"] = keyFile;
        const std::size_t before = tokenRequests().size();
        startGateway(env);
        EXPECT_EQ(normalised(query(R"({"tool":"t"})")),
                  jsonAnswer(success(R"({"arguments":{},"name":"t"})")));
        const auto asked = tokenRequests();
        ASSERT_EQ(asked.size(), before + 1);
        const receivedRequest& req = asked.back();
        EXPECT_EQ(req.header("Authorization"), "");
        auto form = formFields(req.body);
        const std::string assertion = form["client_assertion"];
        form.erase("client_assertion");
        EXPECT_EQ(
            form,
            (std::map<std::string, std::string>{
                {"client_assertion_type", "urn:ietf:params:oauth:client-assertion-type:jwt-bearer"},
                {"client_id", std::string(clientID)},
                {"grant_type", "client_credentials"},
                {"resource", mcpOrigin() + "/mcp"},
                {"scope", "mcp:read mcp:call"}}));
        const std::size_t dot1 = assertion.find('.');
        const std::size_t dot2 = assertion.rfind('.');
        ASSERT_NE(dot1, dot2) << assertion;
        EXPECT_EQ(unbase64URL(assertion.substr(0, dot1)),
                  R"({"alg":")" + std::string(c.alg) + R"(","typ":"JWT"})");
        const auto claims = json::parse(unbase64URL(assertion.substr(dot1 + 1, dot2 - dot1 - 1)));
        ASSERT_TRUE(claims && claims->isObject());
        const json::object& o = claims->asObject();
        EXPECT_EQ(o.find("iss")->asString(), clientID);
        EXPECT_EQ(o.find("sub")->asString(), clientID);
        EXPECT_EQ(o.find("aud")->asString(), authOrigin());
        EXPECT_EQ(o.find("jti")->asString().size(), 22u);
        EXPECT_EQ(o.find("exp")->asInteger() - o.find("iat")->asInteger(), 300);
        EXPECT_TRUE(verifies(keyFile, std::string(c.alg) == "ES256", assertion.substr(0, dot2),
                             unbase64URL(assertion.substr(dot2 + 1))));
        // The same JWT with one byte of its claims changed does not.
        std::string forged = assertion.substr(0, dot2);
        forged[dot1 + 3] = forged[dot1 + 3] == 'A' ? 'B' : 'A';
        EXPECT_FALSE(verifies(keyFile, std::string(c.alg) == "ES256", forged,
                              unbase64URL(assertion.substr(dot2 + 1))));
        const std::string err = gateway.process->errText();
        EXPECT_EQ(err.find(assertion.substr(dot2 + 1, 20)), std::string::npos) << err;
        gateway.process->signal(SIGTERM);
        EXPECT_EQ(gateway.process->wait(), 0);
        gateway.process.reset();
    }
}

}  // namespace
}  // namespace tavrin::testing
