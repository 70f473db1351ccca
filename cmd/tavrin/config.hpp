// The gateway's configuration: environment variables, read once at start by
// walking the settings table (settings.hpp). Unset and empty select the
// default alike. The three core addresses are taken as they are; the
// optional settings are checked, and one that cannot be used fails the
// start-up.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "admin/readiness.hpp"
#include "base/error.hpp"
#include "face/session_table.hpp"
#include "http/server/pending_budget.hpp"
#include "http/server/server.hpp"
#include "logging/log.hpp"
#include "mcp/answer_reader.hpp"
#include "oauth/bearer_credential.hpp"
#include "oauth/client_assertion.hpp"
#include "query/routes.hpp"

namespace tavrin::cmd {

// The defaults the process entry owns; the others are their modules'.
inline constexpr std::string_view defaultMCPURL = "http://127.0.0.1:8090/mcp";
inline constexpr std::string_view defaultAgentSlug = "agent:tavrin";
inline constexpr std::string_view defaultListen = ":8092";
// An ephemeral port on the loopback address: the redirect is this machine's.
inline constexpr std::string_view defaultLoginListen = "127.0.0.1:0";

struct config {
    std::string mcpURL{defaultMCPURL};        // TAVRIN_MCP_URL
    std::string agentSlug{defaultAgentSlug};  // TAVRIN_AGENT_SLUG
    std::string listen{defaultListen};        // TAVRIN_LISTEN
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
    // TAVRIN_MCP_ROOTS: the file:// URIs the server is given when it asks
    // for roots, declared as the roots capability; none by default.
    std::vector<std::string> mcpRoots;
    // TAVRIN_ADMIN_LISTEN: host:port of the metrics and readiness listener;
    // empty (the default) means none.
    std::string adminListen;
    // The contents of the file TAVRIN_API_TOKEN_FILE names, one trailing
    // line feed dropped; empty (no token asked of callers) when unset.
    std::string apiToken;
    // TAVRIN_LOOPS: how many event loops to run; unset (the default) lets
    // the CPUs the process may use decide (loop_count.hpp).
    std::optional<std::size_t> loops;
    // TAVRIN_CORS_ORIGINS: the origins whose pages may call /query, as
    // query::normaliseOrigin writes them; empty (the default) refuses every
    // request that carries an Origin.
    std::vector<std::string> corsOrigins;
    // TAVRIN_REQUEST_TIMEOUT, given in whole seconds: for a request's head
    // from its first byte and between two pieces of its body.
    std::chrono::milliseconds requestTimeout = http::serverLimits::defaultRequestTimeout;
    // TAVRIN_IDLE_TIMEOUT, given in whole seconds: how long a kept-alive
    // connection may wait for its next request.
    std::chrono::milliseconds idleTimeout = http::serverLimits::defaultIdleTimeout;
    // TAVRIN_CALL_TIMEOUT, given in whole seconds: the time limit of one
    // exchange with the MCP server.
    std::chrono::milliseconds callTimeout = http::exchangeLimit;
    // TAVRIN_REQUEST_MEMORY, given in whole MiB: what the requests still
    // arriving may hold together. Held here in bytes.
    std::size_t requestMemory = http::pendingBudget::defaultLimit;
    // TAVRIN_MAX_MESSAGE_BYTES: the most bytes one MCP answer message (a
    // data line or a JSON body) may hold.
    std::size_t maxMessageBytes = mcp::defaultMaxMessageBytes;
    // The credential sent to the MCP server, at most one kind of it:
    // TAVRIN_MCP_TOKEN_FILE's token as it is, or the client credentials of
    // TAVRIN_MCP_CLIENT_ID and TAVRIN_MCP_CLIENT_SECRET_FILE's secret, for
    // tokens from the server's authorization server. All empty when unset.
    std::string mcpToken;
    std::string mcpClientID;
    std::string mcpClientSecret;
    // TAVRIN_MCP_CLIENT_KEY_FILE's key, in place of the secret; none when unset.
    std::shared_ptr<const oauth::signingKey> mcpClientKey;
    // TAVRIN_MCP_TOKEN_INTERVAL: whole seconds, 0 to 3600, from the start of
    // one token request (with client credentials) to the next; default 1.
    std::chrono::seconds mcpTokenInterval = oauth::defaultRenewalInterval;
    // TAVRIN_READY_CACHE: whole seconds, 0 to 3600, for which one ping's
    // outcome answers /readyz; default 1.
    std::chrono::seconds readyCache = admin::defaultReadyKeep;

    // TAVRIN_MCP_ISSUER: the one authorization server the client credentials
    // are sent to, which the MCP server's metadata must list; empty (the
    // default) takes the first it lists.
    std::string mcpIssuer;
    // TAVRIN_MCP_CREDENTIALS_FILE: the file `tavrin login` writes its
    // sign-ins to and `tavrin serve` takes its tokens from; empty when unset.
    std::string mcpCredentialsFile;
    // TAVRIN_MCP_SCOPE: the scope `tavrin login` asks for in place of the
    // one it works out; empty when unset.
    std::string mcpScope;
    // TAVRIN_LOGIN_LISTEN: host:port of `tavrin login`'s redirect listener.
    std::string loginListen = std::string(defaultLoginListen);
    // TAVRIN_MCP_CLIENT_METADATA_URL: the https address where the operator
    // hosts `tavrin login --client-metadata`'s document, the client
    // identifier where the authorization server takes such documents; empty
    // when unset.
    std::string mcpClientMetadataURL;
    // TAVRIN_ROUTES_FILE, and the table read from it; empty and the built-in
    // table when unset.
    std::string routesFile;
    query::routeTable routes = query::builtInRoutes();

    // TAVRIN_FAILURE_STATUS: "http" (true) gives a failure envelope a status
    // that says what failed (query::failureStatus); "200" (false, the
    // default) answers every envelope with 200.
    bool failureHTTPStatus = false;
    // TAVRIN_ACCESS_LOG: "1" writes one line per answered /query request;
    // off by default.
    bool accessLog = false;
    // TAVRIN_REST_TOOLS: "1" serves every tool as POST /tools/NAME with
    // GET /openapi.json and GET /docs (rest/routes.hpp); off by default.
    bool restTools = false;
    // TAVRIN_MCP_FACE: "1" serves MCP clients at /mcp; off by default.
    bool mcpFace = false;
    // TAVRIN_MCP_FACE_IDLE: whole seconds, 1 to 86400, after which a /mcp
    // session not used ends.
    std::chrono::seconds mcpFaceIdle = face::defaultIdle;
    // TAVRIN_MCP_FACE_SESSIONS: how many /mcp sessions may be open at once.
    std::size_t mcpFaceSessions = face::defaultMaxSessions;
    // TAVRIN_LOG_FORMAT: "text" (the default) or "json", one object a line.
    logging::format logFormat = logging::format::text;

    bool operator==(const config&) const = default;
};

// Where the settings are read from: a variable's value, empty when unset.
using environment = std::function<std::string(std::string_view name)>;
// The process's own.
std::string processVariable(std::string_view name);

// The command the configuration is read for: the checks of the whole differ.
// clientMetadata is `tavrin login --client-metadata`.
enum class command { serve, login, clientMetadata };

// Reads every row of the settings table from env, then checks what needs
// the whole configuration, for the command given. Fails with the first row that cannot be used, in
// the table's order, with its variable, its value and what it wants (the
// refusal texts are the table's, tests/cmd/config_test.cpp lists them), e.g.
// "TAVRIN_ADMIN_LISTEN=nonsense: want host:port" or, for a file, with the
// file and never its contents; then with the settings that cannot go
// together, never a value: "TAVRIN_MCP_COMMAND and TAVRIN_MCP_URL: both
// set: set only one", "TAVRIN_MCP_CLIENT_ID: needs
// TAVRIN_MCP_CLIENT_SECRET_FILE", "TAVRIN_MCP_TOKEN_FILE: cannot be used with
// TAVRIN_MCP_CLIENT_ID", "TAVRIN_MCP_ISSUER: needs
// TAVRIN_MCP_CLIENT_ID", and so on.
base::result<config> readConfig(const environment& env, command cmd = command::serve);

// readConfig of the process's own environment.
base::result<config> readConfig(command cmd = command::serve);

}  // namespace tavrin::cmd
