// The URLs of OAuth discovery, worked out from the MCP URL and from an
// authorization server's issuer: the resource's canonical identifier, where
// its protected resource metadata may be, where the authorization server's
// metadata may be, and which endpoints a client secret may be sent to. Pure;
// any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace tavrin::oauth {

// An http or https URL as a resource identifier: scheme and host in lower
// case, the port only when it is not the scheme's default, the path as it is
// (a lone "/" left out), and no user information, query or fragment, e.g.
// "http://user:pw@MCP.example:80/mcp?x=1" is "http://mcp.example/mcp". Fails
// with "parse \"URL\": ..." (see http/client/url.hpp; the URL's password
// masked) or "unsupported protocol scheme \"...\"".
base::result<std::string> canonicalResource(std::string_view url);

// Where the metadata of the resource with canonical identifier resource may
// be, in the order to try: the well-known path with the resource's path
// after it, then the well-known path alone ("/.well-known/
// oauth-protected-resource"); only the second when the resource has no path.
std::vector<std::string> protectedResourceMetadataURLs(std::string_view resource);

// Where an authorization server's metadata may be, in the order to try, for
// an issuer with a path ("https://as/tenant"): the OAuth well-known path with
// the issuer's path after it, the OpenID one the same way, the issuer's path
// with the OpenID well-known path after it; for an issuer without one, the
// OAuth then the OpenID well-known path. Empty for an issuer that is not an
// http or https URL.
std::vector<std::string> authorizationServerMetadataURLs(std::string_view issuer);

// Whether a protected resource's metadata that names resource speaks for the
// resource with canonical identifier canonical: the same identifier, or one
// of the same origin whose path leads to canonical's at a "/".
bool resourceCovers(std::string_view resource, std::string_view canonical);

// Whether an endpoint may be sent a client secret, or trusted to say where
// one goes: https, or plain http to a loopback host (127.0.0.0/8, ::1,
// ::ffff:127.0.0.0/104, localhost). Fails with "parse \"URL\": ..." (see
// http/client/url.hpp) or "refusing \"URL\": neither https nor a loopback
// host", the URL's password masked, of kind protocol: the URLs come from
// the servers' documents and redirects.
base::result<void> checkSecureEndpoint(std::string_view url);

// Whether two issuer identifiers name the same authorization server: equal
// but for one trailing "/".
bool sameIssuer(std::string_view a, std::string_view b);

}  // namespace tavrin::oauth
