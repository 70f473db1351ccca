// The person's part of the authorization code grant: the address they open
// (with the PKCE S256 challenge, state, resource and scope), the scope asked
// for, and the check of what the authorization server sends back to the
// redirect address. Pure; any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace tavrin::oauth {

struct authorizationAsk {
    std::string endpoint;  // authorization_endpoint, which may hold a query of its own
    std::string clientID;
    std::string redirectURI;
    std::string state;
    std::string challenge;  // S256 of the verifier
    std::string resource;
    std::string scope;  // left out when empty
};

// The endpoint with response_type=code, client_id, redirect_uri, state,
// code_challenge, code_challenge_method=S256, resource and scope after its
// own query, each value form-encoded.
std::string authorizationURL(const authorizationAsk& ask);

// The scope to ask for: override when set; else the challenge's, else the
// resource's scopes_supported; with offline_access added when the
// authorization server lists it (and it is not there yet); held, the scope
// of an earlier sign-in, joined in. Space-separated, each scope once, in
// the order first met.
std::string chosenScope(std::string_view override, std::string_view challenge,
                        std::string_view supported, bool offlineOffered, std::string_view held);

// What the callback must bring: the state sent, and the issuer as the
// metadata names it, which iss must equal byte for byte (RFC 9207):
// required when the metadata says the server sends it, checked when present.
struct callbackRules {
    std::string state;
    std::string issuer;
    bool issRequired = false;
};

// The code of a callback's query (the part after "?"). Fails with "the
// sign-in was refused: CODE" (and ": " and error_description when it is
// printable), "the callback's state is not this sign-in's", "the callback
// has no iss, which ISSUER says it sends", "the callback's iss \"X\" is not
// \"ISSUER\"" or "the callback has no code"; each of kind protocol.
base::result<std::string> readCallback(std::string_view query, const callbackRules& rules);

}  // namespace tavrin::oauth
