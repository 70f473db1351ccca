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

}  // namespace

config readConfig() {
    return {envOr("TAVRIN_MCP_URL", "http://127.0.0.1:8090/mcp"),
            envOr("TAVRIN_AGENT_SLUG", "agent:tavrin"), envOr("TAVRIN_LISTEN", ":8092"),
            envOr("TAVRIN_ADMIN_LISTEN", "")};
}

logging::result<void> checkConfig(const config& cfg) {
    if (!cfg.adminListen.empty() && !isHostPort(cfg.adminListen))
        return std::unexpected(
            logging::error("TAVRIN_ADMIN_LISTEN=" + cfg.adminListen + ": want host:port"));
    return {};
}

}  // namespace tavrin::cmd
