// The keyword router: turns a lower-cased plain-language question into one
// tool call by the phrase rules of a route table (routes.hpp: plain
// substring tests, no word boundaries, the first rule that applies
// decides), with the entity taken from the question's text. Pure except
// routeQuery, which performs the call; all functions are safe on any thread
// while the table is not changed.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "json/value.hpp"
#include "mcp/client.hpp"
#include "mcp/tool_call.hpp"
#include "query/routes.hpp"

namespace tavrin::query {

// The prefix and name of the first name q holds, list by list and each list
// in its order (not by position in q), or "". Names are looked for
// lower-cased and given as written.
std::string extractEntity(const routeTable& routes, std::string_view q);

// What a question asks the MCP server for: a call of one tool, or the
// protocol's own listing of its tools.
enum class plannedRequest { toolCall, toolList };

// The call a question asks for, or the routing failure ("no entity found in
// query: Q" for a rule that needs an entity, "no rule for query: Q" when no
// rule applies and the table has no last rule without phrases); a listing
// has no tool and no arguments.
struct plannedCall {
    std::string tool;
    json::object args;
    plannedRequest request = plannedRequest::toolCall;
};
base::result<plannedCall> planRoute(const routeTable& routes, std::string_view q);

// Routes q by routes, which must outlive the call, and calls the chosen tool
// (counted: counted_call.hpp), or lists the tools, every page
// (tool_listing.hpp: {"tools":[...]}); returns the normalised result. call,
// when given, is the asking request's context, alive for the call.
boost::asio::awaitable<base::result<mcp::toolResult>> routeQuery(
    mcp::mcpClient& client, const routeTable& routes, std::string q,
    const mcp::callContext* call = nullptr);

}  // namespace tavrin::query
