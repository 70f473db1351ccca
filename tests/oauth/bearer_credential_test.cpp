// The OAuth credential's renewals in time, with the credential in this
// process against a fake resource and a fake authorization server, and a
// fake clock: a token is renewed in the background once its renewal time has
// come and waited for once it has expired; within the interval from the last
// token request's start, an exchange whose token is refused takes the last
// request's failure, or the refusal of the very token it got, and asks for
// nothing; past the interval it asks again.
#include "oauth/bearer_credential.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "tests/support/fake_clock.hpp"
#include "tests/support/fake_mcp_server.hpp"

namespace tavrin::testing {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Records the status of the answer the credential lets through.
class statusSink final : public http::bodySink {
  public:
    void onHead(const http::responseHead& head) override { status = head.status; }
    bool onBody(std::string_view) override { return true; }
    unsigned status = 0;
};

// "200" for the answer's status, or the exchange's error.
asio::awaitable<std::string> post(oauth::bearerCredential* credential, std::string url) {
    http::clientRequest req;
    req.url = std::move(url);
    req.body = "{}";
    statusSink sink;
    auto sent = co_await credential->send(std::move(req), sink);
    co_return sent ? std::to_string(sink.status) : sent.error().message();
}

class credentialTest : public ::testing::Test {
  public:
    credentialTest() {
        resource.setScript(
            [this](const receivedRequest& req, fakeMCPConnection& c) { serveResource(req, c); });
        auth.setScript(
            [this](const receivedRequest& req, fakeMCPConnection& c) { serveAuth(req, c); });
    }
    ~credentialTest() override {
        work.reset();
        loop.stop();
        thread.join();
    }

    std::string call() {
        return asio::co_spawn(loop, post(&credential, resource.url()), asio::use_future).get();
    }
    // The tokens the resource was sent, in order ("" for none).
    std::vector<std::string> sent() const {
        std::vector<std::string> out;
        for (const auto& r : resource.requests())
            if (r.method == "POST") out.push_back(r.header("Authorization"));
        return out;
    }
    std::size_t tokenRequests() const {
        std::size_t n = 0;
        for (const auto& r : auth.requests())
            n += r.method == "POST";
        return n;
    }
    void refuseTokens(bool refuse) {
        std::lock_guard lock(mutex);
        tokenRefused = refuse;
    }
    void forgetTokens() {
        std::lock_guard lock(mutex);
        accepted.clear();
    }

    fakeMCPServer resource, auth;
    fakeClock time;
    oauth::bearerCredential credential{resource.url(),
                                       oauth::clientCredentials{"id", "secret", {}, {}}, 5s,
                                       oauth::renewalRules{1s, time.reader()}};
    asio::io_context loop;
    asio::executor_work_guard<asio::io_context::executor_type> work{loop.get_executor()};
    std::thread thread{[this] { loop.run(); }};

  private:
    std::string origin(const fakeMCPServer& s) const {
        return "http://127.0.0.1:" + std::to_string(s.port());
    }

    void serveResource(const receivedRequest& req, fakeMCPConnection& c) {
        if (req.method == "GET") {
            c.write(httpAnswer(200, {"Content-Type: application/json"},
                               R"({"authorization_servers":[")" + origin(auth) +
                                   R"("],"resource":")" + resource.url() + R"("})"));
            return;
        }
        std::unique_lock lock(mutex);
        const std::string given = req.header("Authorization");
        if (!given.starts_with("Bearer ") || !accepted.contains(given.substr(7))) {
            lock.unlock();
            c.write(httpAnswer(401,
                               {"WWW-Authenticate: Bearer resource_metadata=\"" + origin(resource) +
                                "/.well-known/oauth-protected-resource/mcp\""},
                               ""));
            return;
        }
        lock.unlock();
        c.write(httpAnswer(200, {"Content-Type: application/json"}, "{}"));
    }

    void serveAuth(const receivedRequest& req, fakeMCPConnection& c) {
        if (req.method == "GET") {
            c.write(httpAnswer(200, {"Content-Type: application/json"},
                               R"({"issuer":")" + origin(auth) + R"(","token_endpoint":")" +
                                   origin(auth) + R"(/token"})"));
            return;
        }
        std::unique_lock lock(mutex);
        if (tokenRefused) {
            lock.unlock();
            c.write(httpAnswer(503, {"Content-Type: text/plain"}, "down"));
            return;
        }
        const std::string token = "tok-" + std::to_string(++issued);
        accepted.insert(token);
        lock.unlock();
        c.write(httpAnswer(
            200, {"Content-Type: application/json"},
            R"({"access_token":")" + token + R"(","expires_in":3600,"token_type":"Bearer"})"));
    }

    std::mutex mutex;  // guards what follows: the fakes' threads read it
    std::set<std::string> accepted;
    int issued = 0;
    bool tokenRefused = false;
};

// A token of an hour is renewed from 60 s before its end, without holding
// up the exchange that finds it due; past its end an exchange waits for the
// new one, so the resource never sees an expired token.
TEST_F(credentialTest, renewedAheadOfItsEndAndAwaitedAfterIt) {
    ASSERT_EQ(call(), "200");  // 401, a token, the same request again
    EXPECT_EQ(tokenRequests(), 1u);

    time.advance(3539s);
    EXPECT_EQ(call(), "200");
    EXPECT_EQ(tokenRequests(), 1u) << "not due yet";
    time.advance(1s);
    EXPECT_EQ(call(), "200");
    EXPECT_EQ(sent().back(), "Bearer tok-1") << "the due exchange did not wait";
    // The renewal goes on in the background; until it is in, exchanges
    // carry the old token.
    for (int i = 0; i < 1000 && sent().back() != "Bearer tok-2"; ++i)
        ASSERT_EQ(call(), "200");
    ASSERT_EQ(sent().back(), "Bearer tok-2");
    EXPECT_EQ(tokenRequests(), 2u);

    // tok-2 came at the same fake time; past its end the exchange waits
    // for tok-3 and goes once, with it.
    time.advance(3600s);
    const std::size_t before = sent().size();
    EXPECT_EQ(call(), "200");
    EXPECT_EQ(tokenRequests(), 3u);
    EXPECT_EQ(sent().size(), before + 1);
    EXPECT_EQ(sent().back(), "Bearer tok-3");
}

TEST_F(credentialTest, aFailedRenewalStandsForTheInterval) {
    ASSERT_EQ(call(), "200");
    time.advance(1s);
    forgetTokens();
    refuseTokens(true);
    const std::string failed = "oauth: token request: unexpected HTTP status 503";
    EXPECT_EQ(call(), failed);
    EXPECT_EQ(tokenRequests(), 2u);

    refuseTokens(false);
    time.advance(999ms);
    EXPECT_EQ(call(), failed) << "within the interval of the failed request";
    EXPECT_EQ(tokenRequests(), 2u);
    time.advance(1ms);
    EXPECT_EQ(call(), "200");
    EXPECT_EQ(tokenRequests(), 3u);
    EXPECT_EQ(sent().back(), "Bearer tok-2");
}

// Refused within the interval of the request that got it: the token would
// only come again, so the exchange fails at once.
TEST_F(credentialTest, aTokenRefusedWithinTheIntervalIsNotAskedForAgain) {
    ASSERT_EQ(call(), "200");
    forgetTokens();
    time.advance(999ms);
    EXPECT_EQ(call(), "oauth: the MCP server refused a new token");
    EXPECT_EQ(tokenRequests(), 1u);
    EXPECT_EQ(sent().size(), 3u) << "the refused request is not sent again";
    time.advance(1ms);
    EXPECT_EQ(call(), "200");
    EXPECT_EQ(sent().back(), "Bearer tok-2");
}

}  // namespace
}  // namespace tavrin::testing
