// A caller's tool call, counted by tool on /metrics when metrics are on
// (metrics::recordToolCall, the tool's slot from the server's listing):
// its outcome and how long the call took. Thread rules as mcp::callTool.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>

#include "base/error.hpp"
#include "json/value.hpp"
#include "mcp/client.hpp"
#include "mcp/tool_result.hpp"
#include "metrics/counters.hpp"

namespace tavrin::query {

// How a call's outcome counts: ok, error (the call failed), or tool_error
// (the tool flagged its own result).
metrics::queryOutcome callOutcome(const base::result<mcp::toolResult>& outcome) noexcept;

// mcp::callTool, timed and counted on a loop that counts; the same call,
// with nothing added, on one that does not. call and extras as
// mcp::callTool's.
boost::asio::awaitable<base::result<mcp::toolResult>> callCounted(
    mcp::mcpClient& client, std::string name, json::object args, const mcp::callContext* call,
    mcp::toolExtras* extras = nullptr);

}  // namespace tavrin::query
