// The credentials file of `tavrin login`, which `tavrin serve` reads and
// keeps up to date: one entry per authorization server (keyed by its
// issuer), each with the client registered there, the tokens, when the
// access token ends, the scope granted and the resource it is for. A JSON
// object:
//   {"ISSUER": {"access_token": "...", "expires_at": UNIX-SECONDS,
//               "refresh_token": "...", "resource": "URL", "scope": "a b",
//               "registration": {"client_id": "...", "client_secret": "...",
//                                "redirect_uri": "URL"}}}
// (expires_at, refresh_token and client_secret only when there are any).
// Written whole to a temporary file in the same folder, flushed to disk and
// renamed over the old one, so a reader sees the old file or the new one,
// never a part; created with mode 0600, and refused when another user may
// read it. Blocking file calls: for the login command and for a renewal's
// short write. Error texts name the file, never a value in it.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "base/error.hpp"

namespace tavrin::oauth {

struct registration {
    std::string clientID;
    std::string clientSecret;  // empty for a public client
    std::string redirectURI;
};

struct signedIn {
    registration client;
    std::string accessToken;
    std::string refreshToken;    // empty when none was issued
    std::int64_t expiresAt = 0;  // seconds since the epoch, 0 when no end is known
    std::string scope;
    std::string resource;
};

using credentialSet = std::map<std::string, signedIn>;  // by issuer

// The file's entries; a file that does not exist reads as none when
// missingIsEmpty. Fails with "PATH: ..." ("cannot be read: REASON", "may be
// read by other users: chmod 600 PATH", "belongs to another user", "not a
// credentials file"), of kind config.
base::result<credentialSet> readCredentialsFile(const std::string& path, bool missingIsEmpty);

// Replaces the file with set, as above. Fails with "PATH: cannot be written:
// REASON", of kind system.
base::result<void> writeCredentialsFile(const std::string& path, const credentialSet& set);

}  // namespace tavrin::oauth
