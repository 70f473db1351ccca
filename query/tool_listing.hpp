// The names of the MCP server's tools, asked once with the protocol's own
// "tools/list", page by page as its "nextCursor" says, for the per-tool
// metrics. Runs on any loop.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "mcp/client.hpp"

namespace tavrin::query {

// The names, in the server's order. A page that repeats the cursor it was
// asked with ends the listing (it would never end), and so does the 100th. Fails with the
// exchange's error, or "tools/list: ..." (kind parse) for a result that is
// not an object with a "tools" array.
boost::asio::awaitable<base::result<std::vector<std::string>>> listedToolNames(
    mcp::mcpClient& client);

// Makes the listed names the ones metrics count tool calls by
// (metrics::setToolNames) and logs "tavrin: tools listed tools=N
// counted=M", and at WARN the names left out for the bound; a listing that
// fails is logged at WARN and every tool counts as "other". At start-up,
// before serving.
boost::asio::awaitable<void> nameCountedTools(mcp::mcpClient& client);

}  // namespace tavrin::query
