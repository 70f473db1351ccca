// Helpers shared by the HTTP client tests: a sink that records what it is
// given, and runners that perform exchanges on a fresh io_context driven by
// the test thread.
#pragma once

#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/client.hpp"

namespace tavrin::http::testing {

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

// The request target of a raw request ("/mcp" of "POST /mcp HTTP/1.1").
std::string requestTarget(std::string_view request);

}  // namespace tavrin::http::testing
