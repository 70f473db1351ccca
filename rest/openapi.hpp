// The OpenAPI 3.1.0 document of the REST face, written from the tools it
// serves. Pure and thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "json/value.hpp"

namespace tavrin::rest {

// One tool as the document describes it: its definition from the listing.
struct describedTool {
    std::string segment;      // its path segment, percent-encoded
    std::string operationID;  // unique among the document's operations
    const json::object* definition;
};

// The document: info from the handshake's result (serverInfo's name and
// version, its instructions), servers "/", POST /query and one POST
// /tools/{segment} per tool, and the bearer scheme on every operation when
// bearer is set.
std::string openAPIDocument(const std::vector<describedTool>& tools,
                            std::string_view handshakeResult, bool bearer);

}  // namespace tavrin::rest
