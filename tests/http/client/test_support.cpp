#include "tests/http/client/test_support.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <chrono>
#include <cstdio>

namespace tavrin::http::testing {

namespace {

namespace asio = boost::asio;

// curl is prepared once for the test process before any test, as tavrin
// prepares it at start.
class curlEnvironment : public ::testing::Environment {
  public:
    void SetUp() override {
        const auto ready = initClient();
        ASSERT_TRUE(ready) << ready.error().message();
    }
};
const ::testing::Environment* const curlReady =
    ::testing::AddGlobalTestEnvironment(new curlEnvironment);

asio::awaitable<void> sendInto(clientRequest request, recordingSink& sink, outcome& out) {
    out = co_await send(std::move(request), sink);
}

asio::awaitable<void> sendInTurn(std::vector<clientRequest> requests,
                                 std::vector<recordingSink>& sinks, std::vector<outcome>& outs) {
    for (std::size_t i = 0; i < requests.size(); ++i) {
        outs[i] = co_await send(std::move(requests[i]), sinks[i]);
    }
}

// A generous bound so that a hang fails the test instead of the suite.
void runLoop(asio::io_context& ioc) {
    ioc.run_for(std::chrono::seconds(20));
}

std::vector<base::result<clientResponse>> unwrap(std::vector<outcome>& outs) {
    std::vector<base::result<clientResponse>> results;
    for (auto& out : outs) {
        if (!out) {
            ADD_FAILURE() << "an exchange did not finish";
            results.emplace_back(
                std::unexpected(base::error(base::errorKind::transport, "unfinished")));
        } else {
            results.push_back(std::move(*out));
        }
    }
    return results;
}

}  // namespace

void recordingSink::onHead(const responseHead& h) {
    ++heads;
    head = h;
}

bool recordingSink::onBody(std::string_view bytes) {
    if (heads == 0) bodyBeforeHead = true;
    body.append(bytes);
    return body.size() < stopAt;
}

std::vector<base::result<clientResponse>> exchangeAll(std::vector<clientRequest> requests,
                                                      std::vector<recordingSink>& sinks) {
    asio::io_context ioc;
    std::vector<outcome> outs(requests.size());
    for (std::size_t i = 0; i < requests.size(); ++i) {
        spawnExchange(ioc, std::move(requests[i]), sinks[i], outs[i]);
    }
    runLoop(ioc);
    return unwrap(outs);
}

std::vector<base::result<clientResponse>> exchangeInTurn(std::vector<clientRequest> requests,
                                                         std::vector<recordingSink>& sinks) {
    asio::io_context ioc;
    std::vector<outcome> outs(requests.size());
    asio::co_spawn(ioc, sendInTurn(std::move(requests), sinks, outs), asio::detached);
    runLoop(ioc);
    return unwrap(outs);
}

base::result<clientResponse> exchange(clientRequest request, recordingSink& sink) {
    std::vector<clientRequest> requests;
    requests.push_back(std::move(request));
    std::vector<recordingSink> sinks{sink};
    auto results = exchangeAll(std::move(requests), sinks);
    sink = std::move(sinks.front());
    return std::move(results.front());
}

void spawnExchange(asio::io_context& ioc, clientRequest request, recordingSink& sink,
                   outcome& out) {
    asio::co_spawn(ioc, sendInto(std::move(request), sink, out), asio::detached);
}

clientRequest mcpRequest(std::string url, std::string body) {
    clientRequest request;
    request.url = std::move(url);
    request.headers = {{"Content-Type", "application/json"},
                       {"Accept", "application/json, text/event-stream"},
                       {"Mcp-Session-Id", "session-1"}};
    request.body = std::move(body);
    return request;
}

std::string answer(std::string_view body, std::string_view extraHeaders,
                   std::string_view statusLine) {
    std::string out(statusLine);
    out.append("\r\nContent-Length: ").append(std::to_string(body.size())).append("\r\n");
    out.append(extraHeaders).append("\r\n").append(body);
    return out;
}

std::string chunked(std::string_view body, std::size_t piece, std::string_view lineEnd) {
    std::string out;
    for (std::size_t at = 0; at < body.size(); at += piece) {
        const std::string_view part = body.substr(at, piece);
        char size[32];
        std::snprintf(size, sizeof size, "%zx", part.size());
        out.append(size).append(lineEnd).append(part).append(lineEnd);
    }
    return out.append("0").append(lineEnd);
}

std::string transportTest::name(const ::testing::TestParamInfo<transport>& info) {
    return info.param == transport::direct ? "direct" : "proxied";
}

std::string transportTest::url(const fakeMCPServer& server, std::string_view path) const {
    if (GetParam() == transport::direct) return server.url(path);
    return "http://" + std::string(relayedHost) + ":" + std::to_string(server.port()) +
           std::string(path);
}

passedBack transportTest::arrivalMark() const {
    return GetParam() == transport::direct ? passedBack{} : environmentProxy().passed();
}

void transportTest::awaitArrival(passedBack mark, std::size_t bytes, std::size_t closes) const {
    if (GetParam() == transport::direct) return;
    ASSERT_TRUE(environmentProxy().awaitPassed({mark.bytes + bytes, mark.closes + closes}));
}

}  // namespace tavrin::http::testing
