// The random values of one sign-in and the PKCE S256 challenge: a code
// verifier, its challenge, and the state a callback must bring back. Random
// bytes come from OpenSSL's generator. Pure but for that; any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace tavrin::oauth {

// bytes as base64url without padding.
std::string base64URL(std::string_view bytes);

// count random bytes as base64url: 32 give a 43-character verifier or state.
// Fails with "random bytes: ..." when the generator gives none.
base::result<std::string> randomText(std::size_t count = 32);

// The S256 challenge of verifier: base64url of its SHA-256.
std::string s256Challenge(std::string_view verifier);

}  // namespace tavrin::oauth
