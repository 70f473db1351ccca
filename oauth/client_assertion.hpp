// Private-key client authentication (RFC 7523): a client's RSA or P-256
// private key, read once from PEM, and the signed JWT it sends in place of a
// secret: iss and sub the client identifier, aud the authorization server's
// issuer identifier, a fresh jti, iat now and exp 5 minutes on; RS256 for
// RSA, ES256 for P-256, signed with OpenSSL's EVP API. The key is never
// written anywhere. Any thread: a key is only read once made.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace tavrin::oauth {

// The form value of client_assertion_type.
inline constexpr std::string_view jwtBearerAssertion =
    "urn:ietf:params:oauth:client-assertion-type:jwt-bearer";

class signingKey {
  public:
    // From a PEM private key. Fails with "not a PEM private key" or "want an
    // RSA or P-256 key", of kind config.
    static base::result<std::shared_ptr<const signingKey>> fromPEM(std::string_view pem);
    ~signingKey();
    signingKey(const signingKey&) = delete;
    signingKey& operator=(const signingKey&) = delete;

    const char* algorithm() const noexcept { return rsa_ ? "RS256" : "ES256"; }

    // The assertion for clientID at the authorization server audience.
    // Fails with "client assertion: signing failed", of kind system.
    base::result<std::string> assertion(std::string_view clientID, std::string_view audience) const;

  private:
    struct evpKey;
    signingKey(evpKey* key, bool rsa) : key_(key), rsa_(rsa) {}
    evpKey* key_;
    bool rsa_;
};

}  // namespace tavrin::oauth
