// Caller authentication for the query endpoint: an Authorization header of
// the form "Bearer <token>" (the scheme word in any case, exactly one space)
// checked against the gateway's configured token. Pure functions, safe on
// any thread; nothing allocates.
#pragma once

#include <string_view>

#include "http/message.hpp"

namespace tavrin::query {

// Whether req carries "Authorization: Bearer <token>". The comparison takes
// the same time for every candidate of a given token, whatever it holds.
bool presentsBearer(const http::request& req, std::string_view token) noexcept;

// The 401 answer for a request that does not: "unauthorized" in the plain
// error form, with WWW-Authenticate "Bearer".
void refuseUnauthorised(http::response& res);

}  // namespace tavrin::query
