// The REST face's view of the MCP server's tools: the whole listing, the
// OpenAPI document written from it (with its ETag), and each tool's
// compiled input schema. Built once per listing; read-only once built.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "query/tool_listing.hpp"
#include "schema/validator.hpp"

namespace tavrin::rest {

// What the document says of the gateway itself.
struct documentSettings {
    bool bearer = false;  // callers send the API token
};

struct restTool {
    std::string name;
    schema::compiledSchema input;
};

struct catalog {
    query::toolListing listing;
    std::string document;         // the OpenAPI 3.1.0 document, JSON
    std::string etag;             // a strong tag of the document's bytes, quoted
    std::vector<restTool> tools;  // the tools served, sorted by name

    // The tool served under name, or nullptr.
    const restTool* find(std::string_view name) const noexcept;
};

// Builds the catalog of listing for a server whose handshake answered
// handshakeResult (its serverInfo and instructions name the document).
// Tools left out are logged at WARN, once per process for the same text: two
// or more whose operation ids collide ("tavrin: rest: tools left out,
// their operation ids collide"), one whose path no clean path serves ("..."
// or an empty name), and a tool's input schema that is not enforced.
std::shared_ptr<const catalog> buildCatalog(query::toolListing listing,
                                            std::string_view handshakeResult,
                                            const documentSettings& settings);

// A name as one path segment: every byte but A-Z a-z 0-9 - . _ ~
// percent-encoded.
std::string pathSegment(std::string_view name);

// The operation id of a tool: its name with every byte but A-Z a-z 0-9 _
// written as "_".
std::string operationID(std::string_view name);

}  // namespace tavrin::rest
