// Decoding of the query request, the body of a POST on "/query": the first
// JSON value of the body, an object with the optional members "query",
// "tool" (strings) and "args" (object or null), matched exactly or by simple
// case folding, the last repeated member winning. A body of null is an empty
// request. Pure and thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "json/read.hpp"
#include "json/value.hpp"

namespace tavrin::query {

struct queryRequest {
    std::string query;
    std::string tool;
    std::optional<json::object> args;  // absent or null: nullopt
};

// Fails with the reader's message: "EOF" for an empty or white-space body,
// "unexpected EOF" when cut off inside the value, or a type mismatch naming
// the member.
base::result<queryRequest> decodeQueryRequest(std::string_view body);

// The arguments of a direct call of one tool, a body that is the arguments
// object itself (POST /tools/NAME): one whole JSON text, read as "args" is,
// or an empty (or white-space) body for no arguments. Fails with the
// reader's message, or "cannot unmarshal KIND into the arguments".
base::result<json::object> decodeArguments(std::string_view body);

}  // namespace tavrin::query
