// The keyword router: turns a lower-cased plain-language question into one
// tool call by fixed key phrases (plain substring tests, no word boundaries),
// with the entity taken from the question's text. Pure except routeQuery,
// which performs the call; all functions are safe on any thread.
#pragma once

#include <array>
#include <boost/asio/awaitable.hpp>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "json/value.hpp"
#include "mcp/client.hpp"
#include "mcp/tool_call.hpp"

namespace tavrin::query {

// Service slugs, tried in this order, then the host names.
inline constexpr std::array<std::string_view, 5> serviceSlugs = {"authentik", "caddy",
                                                                 "vaultwarden", "gitea", "immich"};
inline constexpr std::array<std::string_view, 2> hostNames = {"hl-node-01", "hl-nas-01"};

// "service:<slug>" or "host:<name>" for the first known name q contains, or "".
std::string extractEntity(std::string_view q);

// What a question asks the MCP server for: a call of one tool, or the
// protocol's own listing of its tools.
enum class plannedRequest { toolCall, toolList };

// The call a question asks for, or the routing failure; a listing has no
// tool and no arguments.
struct plannedCall {
    std::string tool;
    json::object args;
    plannedRequest request = plannedRequest::toolCall;
};
base::result<plannedCall> planRoute(std::string_view q);

// Routes q and calls the chosen tool (counted: counted_call.hpp), or lists
// the tools; returns the normalised result.
boost::asio::awaitable<base::result<mcp::toolResult>> routeQuery(mcp::mcpClient& client,
                                                                 std::string q);

}  // namespace tavrin::query
