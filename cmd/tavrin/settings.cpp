#include "cmd/tavrin/settings.hpp"

#include <chrono>
#include <utility>
#include <vector>

#include "admin/readiness.hpp"
#include "face/session_table.hpp"
#include "http/client/url.hpp"
#include "mcp/client.hpp"
#include "mcp/input_policy.hpp"
#include "mcp/protocol_revision.hpp"
#include "mcp/stdio/stdio_server.hpp"
#include "oauth/bearer_credential.hpp"
#include "query/origin.hpp"

namespace tavrin::cmd {

namespace {

constexpr std::string_view messageBoundSetting = "TAVRIN_MAX_MESSAGE_BYTES";
constexpr std::string_view reopenSetting = "TAVRIN_REOPEN_SESSION";

constexpr numberRange loopRange{1, 1024, "a number"};
constexpr numberRange timeoutRange{1, 3600, "whole seconds"};
constexpr numberRange memoryRange{1, 65536, "whole MiB"};
constexpr numberRange spacingRange{0, 3600, "whole seconds"};
constexpr numberRange faceIdleRange{1, 86400, "whole seconds"};
constexpr numberRange faceSessionRange{1, 1000000, "a number"};
// 64 KiB less one byte, up to 1 GiB.
constexpr numberRange messageRange{65535, std::size_t{1} << 30, "bytes"};

// The revisions spoken, joined by ", " and, before the last, by last.
std::string revisionList(std::string_view last) {
    const auto revisions = mcp::knownRevisions();
    std::string out;
    for (std::size_t i = 0; i < revisions.size(); ++i) {
        if (i > 0) out += i + 1 == revisions.size() ? last : ", ";
        out += revisions[i];
    }
    return out;
}

// The revision offered, or auto; empty for the classic one.
base::result<void> readProtocol(std::string_view value, config& cfg) {
    if (!mcp::knownRevision(value) && value != mcp::eraDetection) {
        return std::unexpected(
            base::error(base::errorKind::config,
                        "want " + revisionList(", ") + " or " + std::string(mcp::eraDetection)));
    }
    cfg.mcpProtocol = value == mcp::classicRevision ? std::string() : std::string(value);
    return {};
}

// A client identifier that is an address: https, a path, no fragment.
base::result<void> readClientMetadataURL(std::string_view value, config& cfg) {
    const auto url = http::parseURL(value);
    if (!url || url->scheme() != "https" || url->encoded_path().size() < 2 || url->has_fragment() ||
        url->has_userinfo()) {
        return std::unexpected(base::error(
            base::errorKind::config, "want an https URL with a path, without fragment or user"));
    }
    cfg.mcpClientMetadataURL = std::string(value);
    return {};
}

// Split as a shell splits it; one without a word names no program.
base::result<void> readCommand(std::string_view value, config& cfg) {
    auto words = mcp::splitCommand(value);
    if (!words) return std::unexpected(std::move(words.error()));
    if (words->empty()) {
        return std::unexpected(base::error(base::errorKind::config, "no program named"));
    }
    cfg.mcpCommand = std::string(value);
    cfg.mcpCommandWords = std::move(*words);
    return {};
}

base::result<void> readFailureStatus(std::string_view value, config& cfg) {
    if (value != "200" && value != "http") {
        return std::unexpected(base::error(base::errorKind::config, "want 200 or http"));
    }
    cfg.failureHTTPStatus = value == "http";
    return {};
}

base::result<void> readLogFormat(std::string_view value, config& cfg) {
    if (value == "text") {
        cfg.logFormat = logging::format::text;
    } else if (value == "json") {
        cfg.logFormat = logging::format::json;
    } else {
        return std::unexpected(base::error(base::errorKind::config, "want text or json"));
    }
    return {};
}

std::string mebibytes(std::size_t bytes) {
    return std::to_string(bytes >> 20);
}

std::vector<setting> makeTable() {
    const auto timeout =
        std::chrono::duration_cast<std::chrono::seconds>(http::serverLimits::defaultRequestTimeout);
    return {
        {"TAVRIN_MCP_URL", "the MCP server's endpoint", std::string(defaultMCPURL),
         text(&config::mcpURL)},
        // A refusal names the setting, not the command it holds.
        {"TAVRIN_MCP_COMMAND",
         "a command starting an MCP server spoken to over stdin and stdout",
         "none: the server is at TAVRIN_MCP_URL",
         {&readCommand, false}},
        {"TAVRIN_AGENT_SLUG", "the agent identifier echoed in every answer",
         std::string(defaultAgentSlug), text(&config::agentSlug)},
        {"TAVRIN_LISTEN", "host:port to listen on; an empty host means all interfaces",
         std::string(defaultListen), text(&config::listen)},
        {"TAVRIN_API_TOKEN_FILE", "a file holding the bearer token /query asks callers for",
         "none: no token asked for", secretFile(&config::apiToken, bearerToken)},
        {"TAVRIN_MCP_TOKEN_FILE", "a file holding a bearer token sent to the MCP server", "none",
         secretFile(&config::mcpToken, bearerToken)},
        {"TAVRIN_MCP_CLIENT_ID",
         "OAuth client identifier for tokens from the MCP server's authorization server", "none",
         printable(&config::mcpClientID)},
        {"TAVRIN_MCP_CLIENT_SECRET_FILE", "a file holding that OAuth client's secret", "none",
         secretFile(&config::mcpClientSecret, clientSecret)},
        {"TAVRIN_MCP_CLIENT_KEY_FILE",
         "a PEM private key (RSA or P-256) that OAuth client signs its token requests with, "
         "in place of a secret",
         "none", privateKeyFile()},
        {"TAVRIN_MCP_TOKEN_INTERVAL",
         "seconds, " + rangeText(spacingRange) +
             ", from one OAuth token request's start to the next",
         std::to_string(oauth::defaultRenewalInterval.count()),
         number(
             spacingRange,
             [](config& cfg, std::size_t n) { cfg.mcpTokenInterval = std::chrono::seconds(n); })},
        // Checked with the credentials it goes with (readConfig).
        {"TAVRIN_MCP_ISSUER", "the one authorization server that OAuth client's secret is sent to",
         "none: the first the MCP server names", text(&config::mcpIssuer)},
        {"TAVRIN_MCP_CREDENTIALS_FILE",
         "the file tavrin login writes its sign-ins to and tavrin serve takes its tokens from",
         "none", text(&config::mcpCredentialsFile)},
        {"TAVRIN_MCP_SCOPE", "the scope tavrin login asks for, in place of the one it works out",
         "none: the server's", printable(&config::mcpScope)},
        {"TAVRIN_LOGIN_LISTEN", "host:port of tavrin login's redirect listener",
         std::string(defaultLoginListen), address(&config::loginListen)},
        {"TAVRIN_MCP_CLIENT_METADATA_URL",
         "the https address where tavrin login --client-metadata's document is hosted: the "
         "client identifier where the authorization server takes such documents",
         "none: dynamic registration",
         {&readClientMetadataURL}},
        {"TAVRIN_MCP_PROTOCOL",
         "the MCP revision offered: " + revisionList(", ") + "; " + std::string(mcp::eraDetection) +
             ": the server's era detected, then " + std::string(mcp::modernRevision) + " or " +
             std::string(mcp::newestLegacyRevision),
         std::string(mcp::classicRevision),
         {&readProtocol}},
        {"TAVRIN_MCP_ROOTS",
         "comma-separated file:// URIs given to an MCP server that asks for roots",
         "none: no roots capability; an empty list to a server that asks",
         list(&config::mcpRoots, &mcp::parseRoots)},
        // Its default needs the whole configuration (readConfig).
        {reopenSetting, "1: open a new session when the MCP server forgot it; 0: never",
         "0; 1 with a later TAVRIN_MCP_PROTOCOL over HTTP", onOff(&config::reopenSession)},
        {"TAVRIN_ADMIN_LISTEN", "host:port of the /metrics and /readyz listener",
         "none: no admin listener", address(&config::adminListen)},
        {"TAVRIN_READY_CACHE",
         "seconds, " + rangeText(spacingRange) + ", for which one ping's outcome answers /readyz",
         std::to_string(admin::defaultReadyKeep.count()),
         number(spacingRange,
                [](config& cfg, std::size_t n) { cfg.readyCache = std::chrono::seconds(n); })},
        {"TAVRIN_FAILURE_STATUS",
         "http: a failure envelope's status tells what failed (502, 503, 504, 422); 200: always "
         "200",
         "200",
         {&readFailureStatus}},
        {"TAVRIN_CORS_ORIGINS", "comma-separated origins whose web pages may call /query",
         "none: every request carrying Origin is refused",
         list(&config::corsOrigins, &query::parseOriginList)},
        {"TAVRIN_ROUTES_FILE",
         "a JSON file of the phrase rules and entities questions are routed by",
         "none: the built-in rules", routesFile()},
        {"TAVRIN_LOOPS", "how many event loops to run, " + rangeText(loopRange),
         "the CPUs it may use (affinity mask, cgroup CPU quota)",
         number(loopRange, [](config& cfg, std::size_t n) { cfg.loops = n; })},
        {"TAVRIN_REQUEST_TIMEOUT",
         "seconds, " + rangeText(timeoutRange) +
             ", for a request's head from its first byte and between pieces of its body, and "
             "for a connection's first byte from its accept",
         std::to_string(timeout.count()),
         number(timeoutRange,
                [](config& cfg, std::size_t n) { cfg.requestTimeout = std::chrono::seconds(n); })},
        {"TAVRIN_IDLE_TIMEOUT",
         "seconds, " + rangeText(timeoutRange) +
             ", a kept-alive connection may wait for its next request",
         std::to_string(http::serverLimits::defaultIdleTimeout.count()),
         number(timeoutRange,
                [](config& cfg, std::size_t n) { cfg.idleTimeout = std::chrono::seconds(n); })},
        {"TAVRIN_CALL_TIMEOUT",
         "seconds, " + rangeText(timeoutRange) +
             ", one exchange with the MCP server may take, a tool call included",
         std::to_string(
             std::chrono::duration_cast<std::chrono::seconds>(http::exchangeLimit).count()),
         number(timeoutRange,
                [](config& cfg, std::size_t n) { cfg.callTimeout = std::chrono::seconds(n); })},
        {"TAVRIN_REQUEST_MEMORY",
         "MiB, " + rangeText(memoryRange) + ", that all requests still arriving may hold together",
         mebibytes(http::pendingBudget::defaultLimit),
         number(memoryRange, [](config& cfg, std::size_t n) { cfg.requestMemory = n << 20; })},
        {messageBoundSetting,
         "the most bytes of one MCP answer line or JSON body, " + rangeText(messageRange),
         std::to_string(mcp::defaultMaxMessageBytes) + " (" +
             mebibytes(mcp::defaultMaxMessageBytes) + " MiB)",
         number(messageRange, [](config& cfg, std::size_t n) { cfg.maxMessageBytes = n; })},
        {"TAVRIN_ACCESS_LOG", "1: one log line per answered request; 0: none", "0",
         onOff(&config::accessLog)},
        {"TAVRIN_REST_TOOLS",
         "1: every tool as POST /tools/NAME, with GET /openapi.json and GET /docs; 0: none", "0",
         onOff(&config::restTools)},
        {"TAVRIN_LOG_FORMAT",
         "text: lines as key=value; json: one JSON object a line",
         "text",
         {&readLogFormat}},
        {"TAVRIN_MCP_FACE", "1: serve MCP clients at /mcp, relayed to the MCP server; 0: no /mcp",
         "0", onOff(&config::mcpFace)},
        {"TAVRIN_MCP_FACE_IDLE",
         "seconds, " + rangeText(faceIdleRange) + ", after which an unused /mcp session ends",
         std::to_string(face::defaultIdle.count()),
         number(faceIdleRange,
                [](config& cfg, std::size_t n) { cfg.mcpFaceIdle = std::chrono::seconds(n); })},
        {"TAVRIN_MCP_FACE_SESSIONS",
         "how many /mcp sessions may be open at once, " + rangeText(faceSessionRange),
         std::to_string(face::defaultMaxSessions),
         number(faceSessionRange, [](config& cfg, std::size_t n) { cfg.mcpFaceSessions = n; })},
        {"HTTP_PROXY, HTTPS_PROXY, NO_PROXY",
         "proxies for MCP exchanges (never for loopback)",
         "none",
         {}},
        {"SSL_CERT_FILE, SSL_CERT_DIR",
         "CA certificates for an https MCP server",
         "the system's",
         {}},
    };
}

}  // namespace

std::span<const setting> settings() {
    static const std::vector<setting> table = makeTable();
    return table;
}

mcp::settingNames mcpSettingNames() {
    return {std::string(messageBoundSetting), std::string(reopenSetting) + "=1", std::string()};
}

}  // namespace tavrin::cmd
