#include "cmd/tavrin/config.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <system_error>

#include "query/bearer.hpp"
#include "text/text.hpp"

namespace tavrin::cmd {

namespace {

// More than any real token; also keeps a mistaken path such as /dev/zero
// from being read for ever.
constexpr std::size_t maxTokenBytes = 4096;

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

base::result<bool> envSwitch(const char* name) {
    const std::string v = envOr(name, "0");
    if (v == "1") return true;
    if (v == "0") return false;
    return std::unexpected(base::error(std::string(name) + "=" + v, base::error("want 1 or 0")));
}

// "TAVRIN_API_TOKEN_FILE: what: why".
base::error tokenFileError(std::string_view what, std::string why) {
    return base::error("TAVRIN_API_TOKEN_FILE", base::error(what, base::error(std::move(why))));
}

std::string errnoText(int code) {
    return text::toLower(std::error_code(code, std::generic_category()).message());
}

base::result<std::string> readTokenFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(tokenFileError("open " + path, errnoText(errno)));
    // Room for a line feed after the longest token, and one byte more to see
    // that a file is longer.
    std::string token(maxTokenBytes + 2, '\0');
    std::size_t got = 0;
    while (got < token.size()) {
        const ssize_t n = ::read(fd, token.data() + got, token.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int code = errno;
            ::close(fd);
            return std::unexpected(tokenFileError("read " + path, errnoText(code)));
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    token.resize(got);
    if (token.ends_with('\n')) token.pop_back();
    if (token.size() > maxTokenBytes) {
        return std::unexpected(tokenFileError(path, "longer than 4096 bytes"));
    }
    if (token.empty()) return std::unexpected(tokenFileError(path, "empty"));
    if (!query::isBearerToken(token)) {
        return std::unexpected(
            tokenFileError(path, "not a bearer token (letters, digits and -._~+/, then =)"));
    }
    return token;
}

}  // namespace

base::result<config> readConfig() {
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
            base::error("TAVRIN_ADMIN_LISTEN=" + cfg.adminListen, base::error("want host:port")));
    }
    if (const std::string path = envOr("TAVRIN_API_TOKEN_FILE", ""); !path.empty()) {
        auto token = readTokenFile(path);
        if (!token) return std::unexpected(token.error());
        cfg.apiToken = std::move(*token);
    }
    return cfg;
}

}  // namespace tavrin::cmd
