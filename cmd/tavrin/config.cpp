#include "cmd/tavrin/config.hpp"

#include <cstdlib>
#include <string_view>

namespace tavrin::cmd {

namespace {

std::string envOr(const char* name, const char* fallback) {
    const char* v = std::getenv(name);
    return (v == nullptr || *v == '\0') ? fallback : v;
}

// host:port with a decimal port up to 65535; the host may be empty (all
// interfaces) or a bracketed IPv6 address.
bool isHostPort(std::string_view address) {
    const auto colon = address.rfind(':');
    if (colon == std::string_view::npos) return false;
    const std::string_view host = address.substr(0, colon);
    const std::string_view port = address.substr(colon + 1);
    if (port.empty() || port.size() > 5) return false;
    unsigned long value = 0;
    for (char c : port) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<unsigned long>(c - '0');
    }
    if (value > 65535) return false;
    if (host.find(':') != std::string_view::npos)
        return host.size() > 2 && host.front() == '[' && host.back() == ']';
    return true;
}

logging::result<bool> envSwitch(const char* name) {
    const std::string v = envOr(name, "0");
    if (v == "1") return true;
    if (v == "0") return false;
    return std::unexpected(logging::error(std::string(name) + "=" + v + ": want 1 or 0"));
}

}  // namespace

logging::result<config> readConfig() {
    config cfg;
    cfg.mcpURL = envOr("TAVRIN_MCP_URL", "http://127.0.0.1:8090/mcp");
    cfg.agentSlug = envOr("TAVRIN_AGENT_SLUG", "agent:tavrin");
    cfg.listen = envOr("TAVRIN_LISTEN", ":8092");
    auto reopen = envSwitch("TAVRIN_REOPEN_SESSION");
    if (!reopen) return std::unexpected(std::move(reopen.error()));
    cfg.reopenSession = *reopen;
    cfg.adminListen = envOr("TAVRIN_ADMIN_LISTEN", "");
    if (!cfg.adminListen.empty() && !isHostPort(cfg.adminListen)) {
        return std::unexpected(
            logging::error("TAVRIN_ADMIN_LISTEN=" + cfg.adminListen + ": want host:port"));
    }
    return cfg;
}

}  // namespace tavrin::cmd
