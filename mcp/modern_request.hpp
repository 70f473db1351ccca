// What a request of the stateless revision (2026-07-28) carries besides its
// own parameters: the _meta members naming the revision, the client's
// capabilities and the client, and, over HTTP, the headers that mirror the
// body for intermediaries (Mcp-Method, Mcp-Name, and Mcp-Param-NAME for a
// tool's parameters that its input schema marks with "x-mcp-header").
// Pure: safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "http/message.hpp"
#include "json/value.hpp"

namespace tavrin::mcp {

// The client's name and version, as initialize's clientInfo and _meta's
// clientInfo give them.
inline constexpr std::string_view clientName = "tavrin";
inline constexpr std::string_view clientVersion = "2.0";

// The _meta member of every request: the revision, the capabilities
// ({"roots":{}} when the client offers roots, else {}) and the client.
json::object requestMeta(std::string_view revision, bool offersRoots);

// A header value as sent: value itself when it is visible ASCII, spaces and
// tabs, neither starting nor ending in white space nor looking like the
// encoded form; else "=?base64?" and the base64 of its bytes and "?=".
std::string headerValue(std::string_view value);

// One parameter mirrored into a header: the chain of "properties" keys that
// reaches it from the schema's root, and the header's name after "Mcp-Param-".
struct paramHeader {
    std::vector<std::string> path;
    std::string name;
};

// The parameters inputSchema marks, in the order they are found, or why the
// marks make the tool unusable (a name that is empty, not a header token or
// repeated, ignoring case; a mark on a parameter that is not a string,
// integer or boolean, or that is reached through anything but "properties").
base::result<std::vector<paramHeader>> paramHeadersOf(const json::value& inputSchema);

// The headers of one request: Mcp-Method, then Mcp-Name for a call naming
// a tool, then one Mcp-Param-NAME per marked parameter that arguments hold
// (not null): strings as they are, integers in decimal, booleans as
// true/false.
std::vector<http::header> requestHeaders(std::string_view method,
                                         std::optional<std::string_view> name,
                                         const std::vector<paramHeader>& marked,
                                         const json::object* arguments);

}  // namespace tavrin::mcp
