// The answer to a request the MCP server sends its client, over a pipe or
// on an event stream: "ping" gets an empty result; every other method
// (sampling, elicitation, roots, ...) is refused with -32601 "Method not
// found", as the client declares no capabilities. No state: any thread.
#pragma once

#include <string>
#include <string_view>

namespace tavrin::mcp {

// id is the request's "id" and method its "method", both raw JSON as the
// server wrote them.
std::string serverRequestReply(std::string_view id, std::string_view method);

}  // namespace tavrin::mcp
