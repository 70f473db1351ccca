// Tool calls: the "tools/call" exchange and the normalisation of a tool's
// result into one JSON value. Thread rules as mcpClient: callTool may run on
// any loop concurrently; normaliseToolResult is pure.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "json/value.hpp"
#include "logging/error.hpp"
#include "mcp/client.hpp"

namespace tavrin::mcp {

// Calls the tool name with args (absent is sent as "arguments":null) and
// returns the normalised result. Exchange errors are returned unchanged.
boost::asio::awaitable<logging::result<json::value>> callTool(mcpClient& client, std::string name,
                                                              std::optional<json::object> args);

// The normalised form of a tool result's raw JSON text:
//   the first "text" item whose whole text is one JSON document, decoded;
//   otherwise one text as a string, several as an array of strings, none as
//   null; and the raw text itself as a string when it does not have the shape
//   {"content":[{"type":string,"text":string},...]} (null counting as absent).
json::value normaliseToolResult(std::string_view rawResult);

}  // namespace tavrin::mcp
