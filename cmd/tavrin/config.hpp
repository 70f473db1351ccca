// The gateway's configuration: environment variables, read once at start.
// Unset and empty select the default alike. The three core addresses are
// taken as they are; the optional settings are checked, and one that cannot
// be used fails the start-up.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "mcp/answer_reader.hpp"

namespace tavrin::cmd {

struct config {
    std::string mcpURL;     // TAVRIN_MCP_URL, default "http://127.0.0.1:8090/mcp"
    std::string agentSlug;  // TAVRIN_AGENT_SLUG, default "agent:tavrin"
    std::string listen;     // TAVRIN_LISTEN, default ":8092"
    // TAVRIN_MCP_COMMAND as written, and its words: the stdio server the
    // gateway starts instead of posting to mcpURL; empty when unset.
    std::string mcpCommand;
    std::vector<std::string> mcpCommandWords;
    // TAVRIN_REOPEN_SESSION: "1" on, "0" off; off by default, but on by
    // default for an MCP URL with a later protocol revision.
    bool reopenSession = false;
    // TAVRIN_MCP_PROTOCOL: the revision offered at initialize; empty for
    // 2024-11-05 (unset, empty or that revision), the classic client.
    std::string mcpProtocol;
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
    // TAVRIN_REQUEST_TIMEOUT: whole seconds, 1 to 3600, for a request's head
    // from its first byte and between two pieces of its body; default 30.
    std::chrono::seconds requestTimeout{30};
    // TAVRIN_REQUEST_MEMORY: whole MiB, 1 to 65536, that the requests still
    // arriving may hold together; default 64. Held here in bytes.
    std::size_t requestMemory = std::size_t{64} << 20;
    // TAVRIN_MAX_MESSAGE_BYTES: the most bytes one MCP answer message (a
    // data line or a JSON body) may hold, decimal, from minMessageBound to
    // maxMessageBound; 16 MiB by default.
    std::size_t maxMessageBytes = mcp::defaultMaxMessageBytes;
    // The credential sent to the MCP server, at most one kind of it:
    // TAVRIN_MCP_TOKEN_FILE's token as it is, or the client credentials of
    // TAVRIN_MCP_CLIENT_ID and TAVRIN_MCP_CLIENT_SECRET_FILE's secret, for
    // tokens from the server's authorization server. All empty when unset.
    std::string mcpToken;
    std::string mcpClientID;
    std::string mcpClientSecret;
    // TAVRIN_MCP_ISSUER: the one authorization server the client credentials
    // are sent to, which the MCP server's metadata must list; empty (the
    // default) takes the first it lists.
    std::string mcpIssuer;
};

// The range TAVRIN_MAX_MESSAGE_BYTES takes: 64 KiB less one byte, up to 1 GiB.
inline constexpr std::size_t minMessageBound = 65535;
inline constexpr std::size_t maxMessageBound = std::size_t{1} << 30;

// Fails with the variable, its value and what it wants, e.g.
// "TAVRIN_ADMIN_LISTEN=nonsense: want host:port",
// "TAVRIN_CORS_ORIGINS=*: *: no wildcard: list each origin",
// "TAVRIN_REQUEST_TIMEOUT=0: want whole seconds from 1 to 3600",
// "TAVRIN_MAX_MESSAGE_BYTES=1k: want bytes from 65535 to 1073741824",
// "TAVRIN_MCP_PROTOCOL=2025: want 2024-11-05, 2025-03-26, 2025-06-18 or
// 2025-11-25",
// "TAVRIN_MCP_COMMAND: unterminated quote", with one error naming both
// TAVRIN_MCP_COMMAND and TAVRIN_MCP_URL when both are set; for a token or
// secret file that cannot be read, is empty, too long or holds a byte its
// kind cannot, with a text that names the file, never its contents; and for
// MCP credentials that cannot go together (a token file with client
// credentials, either with a user name in TAVRIN_MCP_URL, half of the
// client credentials, TAVRIN_MCP_ISSUER without them), with the variables,
// never a value; "TAVRIN_MCP_ISSUER=http://as.example: want an https URL,
// or http to a loopback host, without query or fragment".
base::result<config> readConfig();

}  // namespace tavrin::cmd
