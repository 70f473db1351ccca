// The gateway's configuration: environment variables, read once at start.
// Unset and empty select the default alike. Only the API token file is
// checked here (it is read at once); the other values fail later, where they
// are used.
#pragma once

#include <string>

#include "logging/error.hpp"

namespace tavrin::cmd {

struct config {
    std::string mcpURL;     // TAVRIN_MCP_URL, default "http://127.0.0.1:8090/mcp"
    std::string agentSlug;  // TAVRIN_AGENT_SLUG, default "agent:tavrin"
    std::string listen;     // TAVRIN_LISTEN, default ":8092"
    // The contents of the file TAVRIN_API_TOKEN_FILE names, one trailing
    // line feed dropped; empty (no token asked of callers) when unset.
    std::string apiToken;
};

// Fails when the token file cannot be read, is empty, too long or holds a
// byte a bearer token cannot; the text names the file, never its contents.
logging::result<config> readConfig();

}  // namespace tavrin::cmd
