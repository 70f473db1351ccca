// The one way the gateway reads a URL: the MCP URL, a redirect's Location,
// the OAuth endpoints and issuers, a proxy, an allowed origin. Boost.URL
// reads it, and what Boost.URL 1.81 reads as another host than the one curl,
// a resolver or a browser would reach is refused:
// - an authority that does not end where the path, query, fragment or the
//   text's end begins. Boost.URL reads "http://127.0.0.1.nip.io:8/x" as the
//   host 127.0.0.1 and the path ".nip.io:8/x", "http://a@b@c/" as the host
//   b, "http://[::1]x/" as the host ::1 and the path "x/";
// - a host name that ends in a number ("127.1", "0x7f.1", "2130706433",
//   "256.0.0.1"), which resolvers and browsers take for an IPv4 address
//   written another way;
// - a percent-encoded host name, which curl decodes and a Host header
//   would not, and an IPvFuture literal ("[v1.x]"), which nothing reaches.
// A trailing dot is kept: "localhost." is a name, and not the loopback one.
// Pure; any thread.
#pragma once

#include <boost/url/url_view.hpp>
#include <string_view>

#include "base/error.hpp"

namespace tavrin::http {

// url as an absolute URL (scheme required), or as a URI reference (a
// Location may be relative). The view points into url. Fails with the
// reason alone, of kind config: for text Boost.URL does not read, the reason
// as the usual URL parsers word it ("first path segment in URL cannot contain
// colon", "invalid character \" \" in URL", "invalid URL syntax"), else
// "cannot read the authority \"A\"" (the password masked), "host \"H\" ends
// in a number but is no dotted quad" or "unsupported host \"H\"".
base::result<boost::urls::url_view> parseURL(std::string_view url);
base::result<boost::urls::url_view> parseURLReference(std::string_view url);

// The authority as the text stands, whether or not it reads: after "//"
// (at the start, or after the scheme's colon) up to the first "/", "?" or
// "#"; absent when there is no "//".
struct authoritySpan {
    bool present = false;
    std::size_t start = 0;  // of text in the URL
    std::string_view text;
};
authoritySpan findAuthority(std::string_view url);

// Whether a URL read above names a loopback address: 127.0.0.0/8, ::1, or
// an IPv4-mapped ::ffff:127.x.y.z. A name never is, "localhost" included:
// where a name leads is for its caller to say.
bool hasLoopbackAddress(const boost::urls::url_view& url);

}  // namespace tavrin::http
