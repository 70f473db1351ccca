// Tool calls and the tool listing: the "tools/call" and "tools/list"
// exchanges, their results normalised (tool_result.hpp). Thread rules as
// mcpClient: both may run on any loop concurrently.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>

#include "base/error.hpp"
#include "json/value.hpp"
#include "mcp/client.hpp"
#include "mcp/tool_result.hpp"

namespace tavrin::mcp {

// Calls the tool name with args (no arguments are an empty object: servers
// refuse "arguments":null) and returns the normalised result. Exchange
// errors are returned unchanged. call, when given, is the context of the
// request that asked for it (transport.hpp), alive for the call.
boost::asio::awaitable<base::result<toolResult>> callTool(mcpClient& client, std::string name,
                                                          json::object args,
                                                          const callContext* call = nullptr);

// Asks for the server's tools with the protocol's own "tools/list" request
// (params {}) and returns its result as the server wrote it, normalised by
// normaliseToolList. Exchange errors are returned unchanged.
boost::asio::awaitable<base::result<toolResult>> listTools(mcpClient& client,
                                                           const callContext* call = nullptr);

}  // namespace tavrin::mcp
