// How a URL is shown in logs, answers and error texts: a password in its
// user information is replaced by "xxxxx" ("http://user:xxxxx@host/mcp"), and
// so is the value of every query parameter whose name reads as a secret's
// ("?api_key=xxxxx&region=eu"), so a credential given in the MCP URL is sent
// but never shown. The rest of the URL is shown as it is. Pure; any thread.
#pragma once

#include <string>
#include <string_view>

namespace tavrin::http {

// What every masked value is shown as.
inline constexpr std::string_view maskedValue = "xxxxx";

// Whether name reads as the name of a secret: it holds "key", "token",
// "secret", "password" or "auth", in any case ("X-Api-Key", "--authToken").
bool secretName(std::string_view name) noexcept;

// url with the password of its authority's user information, when it has
// one (even an empty one), and the value of each query parameter whose name
// (percent-decoded) is a secretName, when it has a value (even an empty
// one), replaced by "xxxxx"; any other url unchanged. Works on the text
// alone, so a URL that does not parse is masked the same way.
std::string redactedURL(std::string_view url);

}  // namespace tavrin::http
