// Token requests and their answers: how the client authenticates
// (client_secret_basic unless the server offers only client_secret_post; a
// public client names itself in the body), the form body of each grant
// (client credentials, an authorization code, a refresh token), and the
// tokens read from the answer. Pure; any thread. Secrets go only into the request, never into an
// error text.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "json/value.hpp"

namespace tavrin::oauth {

// none: a public client, whose client_id goes in the body and which holds
// no secret; privateKeyJWT: client_id and a signed assertion in the body
// (client_assertion.hpp).
enum class clientAuth { secretBasic, secretPost, none, privateKeyJWT };

// From the authorization server metadata's
// token_endpoint_auth_methods_supported (nullptr when absent, which means
// client_secret_basic). Fails with "token endpoint offers neither
// client_secret_basic nor client_secret_post".
base::result<clientAuth> chooseClientAuth(const json::value* methodsSupported);
// For a client with a private key: privateKeyJWT when the list offers it.
// Fails with "token endpoint does not offer private_key_jwt".
base::result<clientAuth> chooseKeyAuth(const json::value* methodsSupported);

struct tokenRequest {
    std::string body;           // application/x-www-form-urlencoded
    std::string authorization;  // the Basic credential, or empty
};

// grant_type=client_credentials, then, for client_secret_post, client_id and
// client_secret, then resource and, unless empty, scope; each value
// form-encoded. For client_secret_basic the identifier and the secret are
// form-encoded and go in the Basic credential.
tokenRequest makeTokenRequest(clientAuth auth, std::string_view clientID, std::string_view secret,
                              std::string_view resource, std::string_view scope);

// Any grant: grant, its form-encoded fields ("grant_type=...&..."), then
// the client's authentication as above (client_id alone for none; for
// privateKeyJWT, secret is the signed assertion), then resource and, unless
// empty, scope.
tokenRequest makeGrantRequest(std::string grant, clientAuth auth, std::string_view clientID,
                              std::string_view secret, std::string_view resource,
                              std::string_view scope);

// grant_type=authorization_code with code, redirect_uri and code_verifier.
std::string authorizationCodeGrant(std::string_view code, std::string_view redirectURI,
                                   std::string_view verifier);
// grant_type=refresh_token with refreshToken.
std::string refreshTokenGrant(std::string_view refreshToken);

// application/x-www-form-urlencoded: letters, digits and "-._~" as they are,
// every other byte as "%" and two upper-case hex digits, a space too: "%20"
// reads back the same to a form decoder and to a plain percent decoder,
// which some servers use on the Basic credential.
std::string formEncode(std::string_view text);

// Whether code is an error code as OAuth allows one (printable ASCII but '"'
// and '\\'), so that it may stand in an error text.
bool isErrorCode(std::string_view code);

struct issuedToken {
    std::string accessToken;
    std::optional<std::chrono::seconds> expiresIn;  // absent: no end known
    std::string refreshToken;                       // empty when the answer holds none
    std::string scope;                              // the answer's scope, empty when it gives none
};

// The token endpoint's answer. Fails with "unexpected HTTP status N" (and
// ": " and the answer's error member when it has one of the form OAuth
// allows), or, for a 200 answer without a usable bearer token, "answer: "
// and the JSON reader's message, "answer is not a JSON object", "answer has
// no access_token", "access_token is not a bearer token" or "token_type is
// not Bearer".
base::result<issuedToken> readTokenAnswer(unsigned status, std::string_view body);

}  // namespace tavrin::oauth
