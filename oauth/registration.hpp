// Dynamic client registration (RFC 7591) of a sign-in's client: a native
// application with the loopback redirect, no client authentication, and the
// authorization code and refresh token grants; the same client described by
// a client metadata document for the operator to host, whose address is the
// client identifier. The exchange goes through
// the HTTP client on the calling loop.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace tavrin::oauth {

struct registeredClient {
    std::string clientID;
    std::string clientSecret;  // empty for a public client
};

// The registration document for redirectURI.
std::string registrationDocument(std::string_view redirectURI);

// The client metadata document hosted at clientID (an https URL, which is
// then the client identifier): the same client as the registration
// document, with client_id and without application_type.
std::string clientMetadataDocument(std::string_view clientID, std::string_view redirectURI);

// The registration endpoint's answer: 200 or 201 with a client_id. Fails
// with "unexpected HTTP status N" (and ": " and the answer's error), "answer
// has no client_id".
base::result<registeredClient> readRegistration(unsigned status, std::string_view body);

// Posts the document to endpoint. Fails with "client registration: ...".
boost::asio::awaitable<base::result<registeredClient>> registerClient(
    std::string endpoint, std::string redirectURI, std::chrono::milliseconds limit);

}  // namespace tavrin::oauth
