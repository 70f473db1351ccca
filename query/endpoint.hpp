// The query endpoint, POST "/query": decodes the request, calls the named
// tool directly or routes the lower-cased question, times the call and
// answers with the JSON envelope (status 200 on success and on failure).
// With an API token configured, a request without it is refused with 401 by
// admitQuery, the route's head check, before its body is read.
// Handlers run concurrently on every loop and share only the mcpClient.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>

#include "http/message.hpp"
#include "mcp/client.hpp"

namespace tavrin::query {

// What the endpoint is bound to at start-up; lives for the whole process.
struct queryBinding {
    mcp::mcpClient* client = nullptr;
    std::string agentSlug;
    std::string mcpURL;    // as shown: its password masked
    std::string apiToken;  // empty: callers are not asked for a token
};

// The route's head check: with an API token configured, answers a request
// that does not carry it with 401 (false) before anything else is looked
// at, so the caller learns nothing about what the endpoint accepts.
bool admitQuery(const http::request& req, http::response& res, const queryBinding& binding);

// Serves a request that admitQuery let through.
boost::asio::awaitable<void> handleQuery(const http::request& req, http::response& res,
                                         const queryBinding& binding);

}  // namespace tavrin::query
