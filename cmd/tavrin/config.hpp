// The gateway's configuration: environment variables, read once at start.
// Unset and empty select the default alike. The three core addresses are
// taken as they are; the optional settings are checked, and one that cannot
// be used fails the start-up.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace tavrin::cmd {

struct config {
    std::string mcpURL;          // TAVRIN_MCP_URL, default "http://127.0.0.1:8090/mcp"
    std::string agentSlug;       // TAVRIN_AGENT_SLUG, default "agent:tavrin"
    std::string listen;          // TAVRIN_LISTEN, default ":8092"
    bool reopenSession = false;  // TAVRIN_REOPEN_SESSION: "1" on, "0" off (the default)
    // TAVRIN_ADMIN_LISTEN: host:port of the metrics and readiness listener;
    // empty (the default) means none.
    std::string adminListen;
    // The contents of the file TAVRIN_API_TOKEN_FILE names, one trailing
    // line feed dropped; empty (no token asked of callers) when unset.
    std::string apiToken;
    // TAVRIN_LOOPS: how many event loops to run, 1 to 1024; unset (the
    // default) lets the CPUs the process may use decide (loop_count.hpp).
    std::optional<std::size_t> loops;
    // TAVRIN_CORS_ORIGINS: the origins whose pages may call /query, comma
    // separated, as query::normaliseOrigin writes them; empty (the default)
    // refuses every request that carries an Origin.
    std::vector<std::string> corsOrigins;
    // The credential sent to the MCP server, at most one kind of it:
    // TAVRIN_MCP_TOKEN_FILE's token as it is, or the client credentials of
    // TAVRIN_MCP_CLIENT_ID and TAVRIN_MCP_CLIENT_SECRET_FILE's secret, for
    // tokens from the server's authorization server. All empty when unset.
    std::string mcpToken;
    std::string mcpClientID;
    std::string mcpClientSecret;
};

// Fails with the variable, its value and what it wants, e.g.
// "TAVRIN_ADMIN_LISTEN=nonsense: want host:port" or
// "TAVRIN_CORS_ORIGINS=*: *: no wildcard: list each origin"; for a token or
// secret file that cannot be read, is empty, too long or holds a byte its
// kind cannot, with a text that names the file, never its contents; and for
// MCP credentials that cannot go together (a token file with client
// credentials, either with a user name in TAVRIN_MCP_URL, half of the
// client credentials), with the variables, never a value.
base::result<config> readConfig();

}  // namespace tavrin::cmd
