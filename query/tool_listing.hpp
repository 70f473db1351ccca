// The MCP server's tools, asked with the protocol's own "tools/list", page
// by page as its "nextCursor" says: for the per-tool metrics, the route
// table's check, the "help" question and the REST face. Runs on any loop.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "json/value.hpp"
#include "mcp/client.hpp"

namespace tavrin::query {

// The most pages one listing reads: a server that names a new cursor on
// every page does not hold its caller for ever.
inline constexpr int maxListingPages = 100;

// A whole listing: every tool object the pages held (anything else in a
// "tools" array is left out), in the server's order, and when it was taken.
struct toolListing {
    json::array tools;
    std::chrono::steady_clock::time_point takenAt;
};

// How long a kept listing is used before it is asked for again.
inline constexpr std::chrono::seconds listingLifetime{60};

// Whether listing, taken at its takenAt, is still to be used at now: the one
// rule for when a kept listing is asked for again. (A caller that asks for a
// tool the listing does not hold asks for the listing again, once, first.)
bool listingCurrent(const toolListing& listing, std::chrono::steady_clock::time_point now) noexcept;

// Every page of the listing. A page that repeats the cursor it was asked
// with ends it (it would never end). Fails with the exchange's error,
// "tools/list: ..." (kind parse) for a result that is not an object with a
// "tools" array, or "tools/list: more than 100 pages" (kind protocol) when
// the 100th page still names a next one.
boost::asio::awaitable<base::result<toolListing>> listTools(mcp::mcpClient& client,
                                                            const mcp::callContext* call = nullptr);

// The names of the listing's tools that have a string "name", in its order.
std::vector<std::string> toolNames(const toolListing& listing);

// The listing as "help" answers with it: {"tools":[...]}.
json::value listingResult(toolListing listing);

// Makes the listed names the ones metrics count tool calls by
// (metrics::setToolNames) and logs "tavrin: tools listed tools=N
// counted=M", and at WARN the names left out for the bound; a listing that
// fails is logged at WARN and every tool counts as "other". At start-up,
// before serving.
boost::asio::awaitable<void> nameCountedTools(mcp::mcpClient& client);

}  // namespace tavrin::query
