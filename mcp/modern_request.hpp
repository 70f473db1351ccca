// What a request of the stateless revision (2026-07-28) carries besides its
// own parameters: the _meta members naming the revision, the client's
// capabilities and the client, and, over HTTP, the headers that mirror the
// body for intermediaries (Mcp-Method, Mcp-Name, and Mcp-Param-NAME for a
// tool's parameters that its input schema marks with "x-mcp-header").
// Pure: safe from any thread.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "http/client/client.hpp"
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

// The headers of one request over HTTP as its exchange sends them without
// copying them (http::heldHeader): MCP-Protocol-Version, then those of
// requestHeaders, then the call's own (callContext::headers). The revision's
// name, the method, the tool's name and call's headers are viewed where the
// caller keeps them, alive and unchanged for the exchange; only an encoded
// name and the marked parameters' headers are made here. It points into
// itself, so it stays where it is made.
class heldRequestHeaders {
  public:
    heldRequestHeaders(std::string_view revision, std::string_view method,
                       std::optional<std::string_view> name, const std::vector<paramHeader>& marked,
                       const json::object* arguments, std::span<const http::heldHeader> call);
    heldRequestHeaders(const heldRequestHeaders&) = delete;
    heldRequestHeaders& operator=(const heldRequestHeaders&) = delete;

    std::span<const http::heldHeader> headers() const noexcept;

  private:
    void add(std::string_view name, std::string_view value);

    std::string encodedName_;
    std::vector<http::header> params_;
    // Room for all of a request without marked parameters; past it, many_.
    std::array<http::heldHeader, 6> few_;
    std::size_t count_ = 0;
    std::vector<http::heldHeader> many_;
};

}  // namespace tavrin::mcp
