// How a URL is shown in logs, answers and error texts: a password in its
// user information is replaced by "xxxxx" ("http://user:xxxxx@host/mcp"), so
// a credential given in the MCP URL is sent but never shown. The rest of the
// URL, query string included, is shown as it is. Pure; any thread.
#pragma once

#include <string>
#include <string_view>

namespace tavrin::http {

// url with the password of its authority's user information, when it has
// one (even an empty one), replaced by "xxxxx"; any other url unchanged. Works
// on the text alone, so a URL that does not parse is masked the same way.
std::string redactedURL(std::string_view url);

}  // namespace tavrin::http
