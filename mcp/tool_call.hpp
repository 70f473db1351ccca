// Tool calls: the "tools/call" exchange, its result normalised
// (tool_result.hpp). Thread rules as mcpClient: calls may run on any loop
// concurrently.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>

#include "base/error.hpp"
#include "json/value.hpp"
#include "mcp/client.hpp"
#include "mcp/tool_result.hpp"

namespace tavrin::mcp {

// Calls the tool name with args (no arguments are an empty object: servers
// refuse "arguments":null) and returns the normalised result; with extras,
// which must outlive the call, also what the normalised value leaves out
// (toolExtras). Exchange errors are returned unchanged. call, when given, is
// the context of the request that asked for it (transport.hpp), alive for the
// call.
boost::asio::awaitable<base::result<toolResult>> callTool(mcpClient& client, std::string name,
                                                          json::object args,
                                                          const callContext* call = nullptr,
                                                          toolExtras* extras = nullptr);

}  // namespace tavrin::mcp
