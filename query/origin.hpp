// Which web pages may call the query endpoint from a browser. A request that
// names an Origin is served only when that origin is on the allow-list
// (TAVRIN_CORS_ORIGINS); the others are refused before anything else is
// looked at, so a page on another site cannot make a browser send a query
// (a text/plain POST needs no preflight). A request without Origin (curl,
// scripts, servers) is not a browser's cross-site request and is served as
// before. "null" (sandboxed frames, file pages, some redirects) is no
// scheme://host[:port] and so can never be listed: it is always refused.
//
// checkOrigin looks at nothing but the method and the Origin header, so it
// can run as soon as a request head is complete. A head with two Origin
// fields never reaches it: the server refuses it (400) as unsound. Pure functions, safe on
// any thread; checkOrigin allocates nothing.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "http/message.hpp"

namespace tavrin::query {

// An allow-list entry in the form a browser writes in Origin:
// "scheme://host[:port]", scheme and host in lower case, without a path and
// without the scheme's default port (http 80, https 443), which browsers
// never send; a port is written in decimal without leading zeros.
base::result<std::string> normaliseOrigin(std::string_view entry);

// A comma-separated list of origins, each read by normaliseOrigin; white
// space around an entry is ignored. Fails on the first entry that is not
// an origin, naming it: "http://a.example/: want scheme://host[:port]"; "*"
// is refused as such ("no wildcard: list each origin") and so is an empty
// entry.
base::result<std::vector<std::string>> parseOriginList(std::string_view list);

enum class originVerdict {
    noOrigin,   // no Origin header: served as any request is
    allowed,    // a listed origin: served, its answer names the origin
    preflight,  // OPTIONS from a listed origin: answer with answerPreflight
    refused,    // an Origin that is not listed: answer with refuseOrigin
};

struct originDecision {
    originVerdict verdict = originVerdict::noOrigin;
    // For allowed and preflight: the allow-list entry that matched (it
    // lives as long as the list).
    std::string_view origin;
};

// The decision for a request with this method and Origin header value
// (nullptr: no header). The value is compared with each entry of allowed
// exactly, but without regard to ASCII case.
originDecision checkOrigin(std::span<const std::string> allowed, std::string_view method,
                           const std::string* originHeader) noexcept;

// 403 "forbidden: origin not allowed" in the plain error form.
void refuseOrigin(http::response& res);

// 204 with Access-Control-Allow-Origin origin, -Allow-Methods POST,
// -Allow-Headers Authorization, Content-Type, -Max-Age 600 and Vary Origin.
void answerPreflight(http::response& res, std::string_view origin);

// Access-Control-Allow-Origin origin and Vary Origin, for every answer to a
// listed origin's request, so that its page can read errors too.
void allowOrigin(http::response& res, std::string_view origin);

}  // namespace tavrin::query
