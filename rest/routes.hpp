// The REST face (TAVRIN_REST_TOOLS=1): every tool of the MCP server as its
// own endpoint, described by an OpenAPI document, with a page to try them.
//   GET /openapi.json   the document (openapi.hpp), with an ETag; a request
//                       whose If-None-Match names it is answered 304.
//   POST /tools/NAME    a call of the tool NAME (the path segment decoded)
//                       with the body as its arguments: 404 for a tool the
//                       listing does not hold, 400 for a body that is not
//                       a JSON object, 422 for arguments that break the
//                       tool's input schema (schema/validator.hpp), else
//                       the envelope of /query (query::handleToolCall).
//   GET /docs           the page (docs_page.hpp).
// The first two pass /query's own head check (query::admitCaller: request
// id, Origin, CORS, token) and bounds; the page holds no data and is
// served to anyone.
// The listing behind both is kept per loop: asked for when a loop first
// needs it, again when query::listingCurrent says it is old, and once more
// for a name it does not hold; a loop whose listing fails keeps the one it
// had.
// Thread rules: handlers run on every loop; each loop reads only its own
// listing.
#pragma once

#include "http/server/server.hpp"
#include "query/endpoint.hpp"

namespace tavrin::rest {

// The paths, as routed and counted.
inline constexpr std::string_view documentPath = "/openapi.json";
inline constexpr std::string_view toolsPrefix = "/tools/";
inline constexpr std::string_view pagePath = "/docs";

// Registers the three on routes; binding, /query's, must outlive them.
void addRoutes(http::routeTable& routes, const query::queryBinding& binding);

}  // namespace tavrin::rest
