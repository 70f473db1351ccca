// The two kinds of credential an Authorization header carries here: a bearer
// token, whose syntax is checked before one is sent or compared, and a Basic
// credential made from a user name and password. Pure; any thread.
#pragma once

#include <string>
#include <string_view>

namespace tavrin::http {

// Whether text is a usable bearer token: one or more letters, digits and
// "-._~+/", then any number of "=". Only such a token can arrive intact in
// a header value.
bool isBearerToken(std::string_view text) noexcept;

// Appends the standard base64 of in, with padding.
void appendBase64(std::string& out, std::string_view in);

// "Basic " and the base64 of user, ":" and password.
std::string basicCredential(std::string_view user, std::string_view password);

}  // namespace tavrin::http
