// The gateway's configuration: environment variables, read once at start.
// Unset and empty select the default alike. The three core variables are not
// validated here; the optional ones are, by checkConfig.
#pragma once

#include <string>

#include "logging/error.hpp"

namespace tavrin::cmd {

struct config {
    std::string mcpURL;     // TAVRIN_MCP_URL, default "http://127.0.0.1:8090/mcp"
    std::string agentSlug;  // TAVRIN_AGENT_SLUG, default "agent:tavrin"
    std::string listen;     // TAVRIN_LISTEN, default ":8092"
    // TAVRIN_ADMIN_LISTEN: host:port of the metrics and readiness listener;
    // empty (the default) means none.
    std::string adminListen;
};

config readConfig();

// Fails with the variable's name and what is wrong with its value, e.g.
// "TAVRIN_ADMIN_LISTEN=nonsense: want host:port".
logging::result<void> checkConfig(const config& cfg);

}  // namespace tavrin::cmd
