#include "cmd/tavrin/config.hpp"

#include <cstdlib>
#include <string_view>

namespace tavrin::cmd {

namespace {

std::string envOr(const char* name, const char* fallback) {
    const char* v = std::getenv(name);
    return (v == nullptr || *v == '\0') ? fallback : v;
}

logging::result<bool> envSwitch(const char* name) {
    const std::string v = envOr(name, "0");
    if (v == "1") return true;
    if (v == "0") return false;
    return std::unexpected(logging::error(std::string(name) + ": want 1 or 0, got \"" + v + "\""));
}

}  // namespace

logging::result<config> readConfig() {
    config cfg{envOr("TAVRIN_MCP_URL", "http://127.0.0.1:8090/mcp"),
               envOr("TAVRIN_AGENT_SLUG", "agent:tavrin"), envOr("TAVRIN_LISTEN", ":8092")};
    auto reopen = envSwitch("TAVRIN_REOPEN_SESSION");
    if (!reopen) return std::unexpected(std::move(reopen.error()));
    cfg.reopenSession = *reopen;
    return cfg;
}

}  // namespace tavrin::cmd
