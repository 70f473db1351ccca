#include "cmd/tavrin/usage.hpp"

#include <string_view>

namespace tavrin::cmd {

namespace {

struct setting {
    std::string_view name;
    std::string_view meaning;
    std::string_view fallback;
};

// Every variable the gateway reads, in the order the manual lists them.
constexpr setting settings[] = {
    {"TAVRIN_MCP_URL", "the MCP server's endpoint", "http://127.0.0.1:8090/mcp"},
    {"TAVRIN_MCP_COMMAND", "a command starting an MCP server spoken to over stdin and stdout",
     "none: the server is at TAVRIN_MCP_URL"},
    {"TAVRIN_AGENT_SLUG", "the agent identifier echoed in every answer", "agent:tavrin"},
    {"TAVRIN_LISTEN", "host:port to listen on; an empty host means all interfaces", ":8092"},
    {"TAVRIN_API_TOKEN_FILE", "a file holding the bearer token /query asks callers for",
     "none: no token asked for"},
    {"TAVRIN_MCP_TOKEN_FILE", "a file holding a bearer token sent to the MCP server", "none"},
    {"TAVRIN_MCP_CLIENT_ID",
     "OAuth client identifier for tokens from the MCP server's authorization server", "none"},
    {"TAVRIN_MCP_CLIENT_SECRET_FILE", "a file holding that OAuth client's secret", "none"},
    {"TAVRIN_MCP_ISSUER", "the one authorization server that OAuth client's secret is sent to",
     "none: the first the MCP server names"},
    {"TAVRIN_MCP_PROTOCOL",
     "the MCP revision offered: 2024-11-05, 2025-03-26, 2025-06-18, 2025-11-25", "2024-11-05"},
    {"TAVRIN_REOPEN_SESSION", "1: open a new session when the MCP server forgot it; 0: never",
     "0; 1 with a later TAVRIN_MCP_PROTOCOL over HTTP"},
    {"TAVRIN_ADMIN_LISTEN", "host:port of the /metrics and /readyz listener",
     "none: no admin listener"},
    {"TAVRIN_CORS_ORIGINS", "comma-separated origins whose web pages may call /query",
     "none: every request carrying Origin is refused"},
    {"TAVRIN_LOOPS", "how many event loops to run, 1 to 1024",
     "the CPUs it may use (affinity mask, cgroup CPU quota)"},
    {"TAVRIN_REQUEST_TIMEOUT",
     "seconds, 1 to 3600, for a request's head from its first byte and between pieces of its body",
     "30"},
    {"TAVRIN_REQUEST_MEMORY", "MiB, 1 to 65536, that all requests still arriving may hold together",
     "64"},
    {"TAVRIN_MAX_MESSAGE_BYTES",
     "the most bytes of one MCP answer line or JSON body, 65535 to 1073741824",
     "16777216 (16 MiB)"},
    {"HTTP_PROXY, HTTPS_PROXY, NO_PROXY", "proxies for MCP exchanges (never for loopback)", "none"},
    {"SSL_CERT_FILE, SSL_CERT_DIR", "CA certificates for an https MCP server", "the system's"},
};

}  // namespace

std::string versionText() {
    return "tavrin " TAVRIN_BUILD_VERSION "\n";
}

std::string helpText() {
    std::string out =
        "usage: tavrin serve\n"
        "       tavrin --version\n"
        "       tavrin --help\n"
        "\n"
        "tavrin serve opens one session with the MCP server, then answers POST /query\n"
        "and /healthz until SIGINT or SIGTERM. It is configured by the environment only,\n"
        "read once at start; unset and empty are the same.\n"
        "\n";
    for (const setting& s : settings) {
        out += "  ";
        out += s.name;
        out += "\n      ";
        out += s.meaning;
        out += "\n      default: ";
        out += s.fallback;
        out += '\n';
    }
    out += "\nSee tavrin(1) and /usr/share/doc/tavrin/README.md.\n";
    return out;
}

}  // namespace tavrin::cmd
