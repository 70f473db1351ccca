// The Bearer challenge of a 401 or 403 answer's WWW-Authenticate headers:
// where the protected resource's metadata is, the scope the resource asks
// for, and the error code it gives.
// Pure; any thread.
#pragma once

#include <optional>
#include <span>
#include <string>

#include "http/message.hpp"

namespace tavrin::oauth {

struct bearerChallenge {
    std::string resourceMetadata;  // resource_metadata, empty when not given
    std::string scope;             // scope, empty when not given
    std::string error;             // error, e.g. "invalid_token", empty when not given
};

// The first Bearer challenge (the scheme in any case) among the
// WWW-Authenticate headers of head, each of which may hold several
// challenges; nullopt when there is none. Parameter names are matched in any
// case; values may be tokens or quoted strings.
std::optional<bearerChallenge> findBearerChallenge(const http::responseHead& head);

}  // namespace tavrin::oauth
