// The query endpoint, POST "/query": decodes the request, calls the named
// tool directly or routes the lower-cased question, times the call and
// answers with the JSON envelope (status 200 on success and, unless HTTP
// statuses are asked for, on failure too).
// A request from a browser page is served only for a listed origin (see
// origin.hpp): others are refused with 403 before anything else is looked
// at, and a listed origin's preflight is answered without asking for the
// token. Then, with an API token configured, a request without it is
// refused with 401. Both are the route's head check, admitQuery, which runs
// before the body is read.
// Every answer carries the request's id (request_context.hpp) in
// X-Request-Id, and the failure line names it.
// Handlers run concurrently on every loop and share only the mcpClient.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>
#include <vector>

#include "http/message.hpp"
#include "json/value.hpp"
#include "mcp/client.hpp"
#include "query/routes.hpp"
#include "query/token_holder.hpp"

namespace tavrin::query {

// The status of a failure envelope: 200 always, or one that tells HTTP
// tooling what failed (failureStatus).
enum class failureStatuses { ok200, http };

// What the endpoint is bound to at start-up; lives for the whole process.
struct queryBinding {
    mcp::mcpClient* client = nullptr;
    std::string agentSlug;
    std::string mcpURL;                           // as shown: its password masked
    std::shared_ptr<const tokenHolder> apiToken;  // none: callers are not asked for a token
    // Origins whose pages may call the endpoint, as normaliseOrigin writes
    // them; empty: none may.
    std::vector<std::string> corsOrigins;
    // The phrase rules and entities questions are routed by.
    const routeTable* routes = &builtInRoutes();
    failureStatuses failures = failureStatuses::ok200;
    bool accessLog = false;  // one access line per answered request
};

// The status of a failure envelope under failureStatuses::http, by the
// error's kind: 504 when a time limit ended the call; 503 when there was no
// session to send it on (noSession: the server tavrin started was not
// running when the call came, and the call failed on its pipe) or the
// gateway could not have what the call needed; 422 for a question that
// names nothing; 502 for the rest (the MCP server not reached, failing, or
// answering an error).
unsigned failureStatus(const base::error& failure, bool noSession) noexcept;

// The route's head check, for a request whose body has not been read: a
// browser's request from an origin not listed answers 403, a listed
// origin's preflight answers 204 (both false), and a listed origin's
// request gets the header that allows it; then, with an API token
// configured, a request that does not carry it answers 401 (false), before
// the method is looked at, so the caller learns nothing about what the
// endpoint accepts.
bool admitQuery(const http::request& req, http::response& res, const queryBinding& binding);

// admitQuery without the access line of a refusal, for routes whose lines
// the server writes (the REST face).
bool admitCaller(const http::request& req, http::response& res, const queryBinding& binding);

// Serves a request that admitQuery let through.
boost::asio::awaitable<void> handleQuery(const http::request& req, http::response& res,
                                         const queryBinding& binding);

// Serves a direct call of tool with args, for another route that admitCaller
// let through (the REST face): made and counted as the /query body
// {"tool":tool,"args":args} is, and answered with its envelope, a success
// with two members more when they hold anything: "content", the result's
// items that are not text, and "structured", its structuredContent.
boost::asio::awaitable<void> handleToolCall(const http::request& req, http::response& res,
                                            const queryBinding& binding, std::string tool,
                                            json::object args);

}  // namespace tavrin::query
