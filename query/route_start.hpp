// Readies an operator's route table (TAVRIN_ROUTES_FILE) once the MCP
// session is open, before anything is served: logs at WARN each rule that
// can never be chosen (unreachableRules); asks the server once for its
// tools ("tools/list") and logs at WARN each tool of the table that the
// listing does not hold (a listing that fails is logged and the check
// skipped); then calls each entity list's "from" tool and takes its names.
// Runs on one loop, before the table is shared; the names are taken at
// start only.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>

#include "base/error.hpp"
#include "mcp/client.hpp"
#include "query/routes.hpp"

namespace tavrin::query {

// Fails, with kind config, naming the entity list whose tool failed or
// flagged its result as an error, or whose result has no names at its path:
// "entity list 2: read_graph: path \"entities[*].name\": no member
// \"entities\"". file is the table's file, as the log lines name it.
boost::asio::awaitable<base::result<void>> prepareRoutes(mcp::mcpClient& client, routeTable* routes,
                                                         std::string file);

}  // namespace tavrin::query
