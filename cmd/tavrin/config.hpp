// The gateway's configuration: environment variables, read once at start.
// Unset and empty select the default alike. The three addresses are taken as
// they are; a switch with a value it does not know fails the start-up.
#pragma once

#include <string>

#include "logging/error.hpp"

namespace tavrin::cmd {

struct config {
    std::string mcpURL;          // TAVRIN_MCP_URL, default "http://127.0.0.1:8090/mcp"
    std::string agentSlug;       // TAVRIN_AGENT_SLUG, default "agent:tavrin"
    std::string listen;          // TAVRIN_LISTEN, default ":8092"
    bool reopenSession = false;  // TAVRIN_REOPEN_SESSION: "1" on, "0" off (the default)
};

// Fails with "TAVRIN_NAME: ..." for a value that cannot be used.
logging::result<config> readConfig();

}  // namespace tavrin::cmd
