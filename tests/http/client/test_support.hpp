// Helpers shared by the HTTP client tests: a sink that records what it is
// given, runners that perform exchanges on a fresh io_context driven by the
// test thread, and the two ways of reaching the scripted server.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/client/client.hpp"
#include "tests/http/client/relay_proxy.hpp"
#include "tests/support/fake_mcp_server.hpp"

namespace tavrin::http::testing {

using ::tavrin::testing::unusedPort;

struct recordingSink final : bodySink {
    int heads = 0;
    bool bodyBeforeHead = false;
    responseHead head;
    std::string body;
    std::size_t stopAt = std::string::npos;  // onBody says stop once this many bytes arrived

    void onHead(const responseHead& h) override;
    bool onBody(std::string_view bytes) override;
};

// Runs each request as its own exchange, all at once on one loop.
std::vector<base::result<clientResponse>> exchangeAll(std::vector<clientRequest> requests,
                                                      std::vector<recordingSink>& sinks);

// Runs the requests one after another on one loop.
std::vector<base::result<clientResponse>> exchangeInTurn(std::vector<clientRequest> requests,
                                                         std::vector<recordingSink>& sinks);

base::result<clientResponse> exchange(clientRequest request, recordingSink& sink);

using outcome = std::optional<base::result<clientResponse>>;

// Starts one exchange on ioc; out is set when it finishes.
void spawnExchange(boost::asio::io_context& ioc, clientRequest request, recordingSink& sink,
                   outcome& out);

// A POST as the MCP client makes it: JSON body, Accept and a session header.
clientRequest mcpRequest(std::string url, std::string body = R"({"id":1})");

// "HTTP/1.1 <status>" with a Content-Length for body, extra header lines
// (each ending in CRLF) and the body.
std::string answer(std::string_view body, std::string_view extraHeaders = {},
                   std::string_view statusLine = "HTTP/1.1 200 OK");

// body in chunked coding, pieces of the given size, up to the last chunk's
// size line (a trailer, if any, and the blank line follow), each line ended
// by lineEnd.
std::string chunked(std::string_view body, std::size_t piece, std::string_view lineEnd = "\r\n");

// How an exchange reaches the scripted server: directly, over the client's
// own HTTP/1.1 transport, or through the relaying proxy that the process
// environment names (client_proxy_tests.cpp), over curl.
enum class transport { direct, proxied };

// Tests that run once over each transport.
class transportTest : public ::testing::TestWithParam<transport> {
  public:
    static std::string name(const ::testing::TestParamInfo<transport>& info);

  protected:
    // The URL of path on server by this test's transport.
    std::string url(const fakeMCPServer& server, std::string_view path) const;

    // What has reached the client's side so far, for awaitArrival.
    passedBack arrivalMark() const;
    // Waits until bytes more answer bytes and closes more closes than at
    // mark have reached the client's side of its connection: at once when
    // direct, where the server waits for that itself (awaitDelivered);
    // through the proxy, once the client's side has what it passed on.
    void awaitArrival(passedBack mark, std::size_t bytes, std::size_t closes) const;
};

#define TAVRIN_OVER_BOTH_TRANSPORTS(suite)                                             \
    INSTANTIATE_TEST_SUITE_P(transports, suite,                                        \
                             ::testing::Values(transport::direct, transport::proxied), \
                             transportTest::name)

}  // namespace tavrin::http::testing
