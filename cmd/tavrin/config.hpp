// The gateway's configuration: three environment variables, read once at
// start. Unset and empty select the default alike; nothing is validated here.
#pragma once

#include <string>

namespace tavrin::cmd {

struct config {
    std::string mcpURL;     // TAVRIN_MCP_URL, default "http://127.0.0.1:8090/mcp"
    std::string agentSlug;  // TAVRIN_AGENT_SLUG, default "agent:tavrin"
    std::string listen;     // TAVRIN_LISTEN, default ":8092"
};

config readConfig();

}  // namespace tavrin::cmd
