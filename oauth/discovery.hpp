// The network side of the client credentials grant: finding the token
// endpoint from the MCP server's protected resource metadata and its
// authorization server's metadata, and asking that endpoint for a token.
// Every exchange goes through the HTTP client (either transport, the given
// time limit each) on the calling loop, and never blocks it. Error texts
// say which step failed; they hold URLs and the servers' error codes, never
// a secret.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <string>

#include "base/error.hpp"
#include "json/value.hpp"
#include "oauth/challenge.hpp"
#include "oauth/client_assertion.hpp"
#include "oauth/token_exchange.hpp"

namespace tavrin::oauth {

struct clientCredentials {
    std::string clientID;
    std::string secret;
    // The authorization server they are for, pinned: the MCP server's
    // metadata must list it, and no other is asked. Empty: the first one the
    // metadata names.
    std::string issuer;
    // A private key in place of the secret (RFC 7523), or none.
    std::shared_ptr<const signingKey> key;
};

// Where and how to ask for a token, and for what.
struct tokenPlan {
    std::string tokenEndpoint;
    clientAuth auth = clientAuth::secretBasic;
    std::string resource;  // the resource parameter: the metadata's resource
    std::string scope;     // the challenge's, else scopes_supported joined by spaces; may be empty
    std::string issuer;    // the authorization server's: a client assertion's audience
};

// What discovery learns of the resource and of its authorization server.
struct discovered {
    std::string resource;        // the resource metadata's resource
    std::string resourceScopes;  // its scopes_supported joined by spaces
    std::string issuer;          // as it was asked for: pinned, or the first listed
    // The authorization server's metadata document.
    json::object server;
};

// The authorization server metadata's member name as a string, empty when
// absent or not a string.
std::string serverText(const discovered& found, std::string_view name);
// Whether the metadata's array member name lists value.
bool serverLists(const discovered& found, std::string_view name, std::string_view value);

// What a sign-in does with a server that publishes no metadata.
enum class withoutMetadata {
    refuse,
    // As the 2025-03-26 revision has it: when no protected resource metadata
    // answers 200 at the well-known paths (and the challenge names none),
    // the authorization server is the MCP URL's scheme, host and port (the
    // issuer, when pinned, must be that); when its metadata answers 200 at
    // none of its well-known paths either, its endpoints are the defaults
    // /authorize, /token and /register there, with S256.
    useDefaults,
};

// The two fetches discover (below) makes, and their checks, giving what
// they found; the same failures.
boost::asio::awaitable<base::result<discovered>> discoverServer(
    std::string mcpURL, bearerChallenge challenge, std::string issuer,
    std::chrono::milliseconds limit, withoutMetadata olderServers = withoutMetadata::refuse);

// Fetches the protected resource metadata from the challenge's
// resource_metadata, or else from the well-known paths of mcpURL (the first
// that answers 200), checks that it speaks for mcpURL and names an
// authorization server (issuer, when not empty, among those it lists:
// else "authorization_servers does not list the pinned issuer \"...\""),
// then fetches that authorization server's metadata (issuer, else the first
// listed) from its well-known paths. Every URL asked, and every redirect,
// must be https or reach a loopback host (checkSecureEndpoint). Fails with
// "protected resource metadata: ..." or "authorization server metadata: ...".
// withKey: the client authenticates with a private key (chooseKeyAuth).
boost::asio::awaitable<base::result<tokenPlan>> discover(std::string mcpURL,
                                                         bearerChallenge challenge,
                                                         std::string issuer,
                                                         std::chrono::milliseconds limit,
                                                         bool withKey = false);

// Posts form to a token endpoint; redirects are not followed, so the
// secret goes nowhere else. Fails with "token request: ..." (see
// readTokenAnswer).
boost::asio::awaitable<base::result<issuedToken>> postTokenRequest(std::string tokenEndpoint,
                                                                   tokenRequest form,
                                                                   std::chrono::milliseconds limit);

// Posts a JSON document to endpoint (a client registration), redirects not
// followed; the answer's status and body. Fails as a fetch does.
boost::asio::awaitable<base::result<std::pair<unsigned, std::string>>> postJSON(
    std::string endpoint, std::string document, std::chrono::milliseconds limit);

// Asks plan's token endpoint for a client credentials token (postTokenRequest),
// the client authenticated by its secret or, with a key, by an assertion
// for plan's issuer.
boost::asio::awaitable<base::result<issuedToken>> requestToken(tokenPlan plan,
                                                               clientCredentials credentials,
                                                               std::chrono::milliseconds limit);

}  // namespace tavrin::oauth
