#include "cmd/tavrin/config.hpp"

#include <cstdlib>

namespace tavrin::cmd {

namespace {

std::string envOr(const char* name, const char* fallback) {
    const char* v = std::getenv(name);
    return (v == nullptr || *v == '\0') ? fallback : v;
}

}  // namespace

config readConfig() {
    return {envOr("TAVRIN_MCP_URL", "http://127.0.0.1:8090/mcp"),
            envOr("TAVRIN_AGENT_SLUG", "agent:tavrin"), envOr("TAVRIN_LISTEN", ":8092")};
}

}  // namespace tavrin::cmd
