#include "cmd/tavrin/config.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <boost/url/parse.hpp>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <string_view>
#include <system_error>

#include "http/credentials.hpp"
#include "http/server/server.hpp"
#include "mcp/protocol_revision.hpp"
#include "mcp/stdio/stdio_server.hpp"
#include "query/origin.hpp"
#include "text/text.hpp"

namespace tavrin::cmd {

namespace {

// More than any real token or secret; also keeps a mistaken path such as
// /dev/zero from being read for ever.
constexpr std::size_t maxTokenBytes = 4096;

std::string envOr(const char* name, const char* fallback) {
    const char* v = std::getenv(name);
    return (v == nullptr || *v == '\0') ? fallback : v;
}

// An admin address is read as the listener reads its own, but must name
// its port: one chosen at random could not be scraped.
bool isAdminAddress(std::string_view address) {
    return !address.ends_with(':') && http::checkListenAddress(address).has_value();
}

base::result<bool> envSwitch(const char* name, const char* fallback = "0") {
    const std::string v = envOr(name, fallback);
    if (v == "1") return true;
    if (v == "0") return false;
    return std::unexpected(base::error(std::string(name) + "=" + v,
                                       base::error(base::errorKind::config, "want 1 or 0")));
}

// The revision offered; empty for the classic one.
base::result<std::string> readProtocol() {
    std::string v = envOr("TAVRIN_MCP_PROTOCOL", "");
    if (v.empty() || v == mcp::classicRevision) return std::string();
    if (!mcp::knownRevision(v)) {
        return std::unexpected(
            base::error("TAVRIN_MCP_PROTOCOL=" + v,
                        base::error(base::errorKind::config,
                                    "want 2024-11-05, 2025-03-26, 2025-06-18 or 2025-11-25")));
    }
    return v;
}

// Plain decimal digits only: no sign, no suffix, no spaces.
base::result<std::size_t> readMessageBound() {
    const std::string v = envOr("TAVRIN_MAX_MESSAGE_BYTES", "");
    if (v.empty()) return mcp::defaultMaxMessageBytes;
    std::size_t bytes = 0;
    const char* end = v.data() + v.size();
    const auto [at, ec] = std::from_chars(v.data(), end, bytes);
    if (ec != std::errc() || at != end || bytes < minMessageBound || bytes > maxMessageBound) {
        return std::unexpected(base::error(
            "TAVRIN_MAX_MESSAGE_BYTES=" + v,
            base::error(base::errorKind::config, "want bytes from " +
                                                     std::to_string(minMessageBound) + " to " +
                                                     std::to_string(maxMessageBound))));
    }
    return bytes;
}

// What a secret file must hold, and the error's words for one that does not.
struct secretKind {
    bool (*fits)(std::string_view) noexcept;
    const char* want;
};

// Client identifiers and secrets may hold any printable ASCII character, the
// space too.
bool isPrintableASCII(std::string_view text) noexcept {
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c <= 0x7E; });
}

constexpr secretKind bearerToken{&http::isBearerToken,
                                 "not a bearer token (letters, digits and -._~+/, then =)"};
constexpr secretKind clientSecret{&isPrintableASCII, "not a client secret (printable ASCII)"};

// "VARIABLE: what: why".
base::error secretFileError(const char* variable, std::string_view what, std::string why) {
    return base::error(variable,
                       base::error(what, base::error(base::errorKind::config, std::move(why))));
}

std::string errnoText(int code) {
    return text::toLower(std::error_code(code, std::generic_category()).message());
}

base::result<std::string> readSecretFile(const char* variable, const std::string& path,
                                         const secretKind& kind) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(secretFileError(variable, "open " + path, errnoText(errno)));
    // Room for a line feed after the longest secret, and one byte more to see
    // that a file is longer.
    std::string secret(maxTokenBytes + 2, '\0');
    std::size_t got = 0;
    while (got < secret.size()) {
        const ssize_t n = ::read(fd, secret.data() + got, secret.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int code = errno;
            ::close(fd);
            return std::unexpected(secretFileError(variable, "read " + path, errnoText(code)));
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    secret.resize(got);
    if (secret.ends_with('\n')) secret.pop_back();
    if (secret.size() > maxTokenBytes) {
        return std::unexpected(secretFileError(variable, path, "longer than 4096 bytes"));
    }
    if (secret.empty()) return std::unexpected(secretFileError(variable, path, "empty"));
    if (!kind.fits(secret)) return std::unexpected(secretFileError(variable, path, kind.want));
    return secret;
}

// The contents of the file variable names, or empty when it is unset.
base::result<std::string> secretFromEnv(const char* variable, const secretKind& kind) {
    const std::string path = envOr(variable, "");
    if (path.empty()) return std::string();
    return readSecretFile(variable, path, kind);
}

base::error cannotCombine(std::string_view what, std::string_view with) {
    return base::error(base::errorKind::config,
                       std::string(what) + ": cannot be used with " + std::string(with));
}

// One Authorization header per request: a credential in the URL's user
// information goes with neither of the MCP credentials. A URL that does not
// parse fails in the handshake.
bool hasUserInfo(const std::string& url) {
    const auto parsed = boost::urls::parse_uri(url);
    return parsed && parsed->has_userinfo();
}

base::result<void> readMCPCredentials(config& cfg) {
    auto token = secretFromEnv("TAVRIN_MCP_TOKEN_FILE", bearerToken);
    if (!token) return std::unexpected(std::move(token.error()));
    cfg.mcpToken = std::move(*token);
    cfg.mcpClientID = envOr("TAVRIN_MCP_CLIENT_ID", "");
    if (!isPrintableASCII(cfg.mcpClientID)) {
        return std::unexpected(
            base::error("TAVRIN_MCP_CLIENT_ID=" + cfg.mcpClientID,
                        base::error(base::errorKind::config, "want printable ASCII")));
    }
    auto secret = secretFromEnv("TAVRIN_MCP_CLIENT_SECRET_FILE", clientSecret);
    if (!secret) return std::unexpected(std::move(secret.error()));
    cfg.mcpClientSecret = std::move(*secret);
    if (cfg.mcpClientID.empty() != cfg.mcpClientSecret.empty()) {
        return std::unexpected(
            cfg.mcpClientID.empty()
                ? base::error(base::errorKind::config,
                              "TAVRIN_MCP_CLIENT_SECRET_FILE: needs TAVRIN_MCP_CLIENT_ID")
                : base::error(base::errorKind::config,
                              "TAVRIN_MCP_CLIENT_ID: needs TAVRIN_MCP_CLIENT_SECRET_FILE"));
    }
    if (!cfg.mcpToken.empty() && !cfg.mcpClientID.empty()) {
        return std::unexpected(cannotCombine("TAVRIN_MCP_TOKEN_FILE", "TAVRIN_MCP_CLIENT_ID"));
    }
    const char* credential =
        cfg.mcpToken.empty() ? "TAVRIN_MCP_CLIENT_ID" : "TAVRIN_MCP_TOKEN_FILE";
    // A server on a pipe has no HTTP requests to carry a credential.
    if ((!cfg.mcpToken.empty() || !cfg.mcpClientID.empty()) && !cfg.mcpCommand.empty()) {
        return std::unexpected(cannotCombine("TAVRIN_MCP_COMMAND", credential));
    }
    if ((!cfg.mcpToken.empty() || !cfg.mcpClientID.empty()) && hasUserInfo(cfg.mcpURL)) {
        return std::unexpected(
            cannotCombine("TAVRIN_MCP_URL: a user name or password", credential));
    }
    return {};
}

// A number from low to high in plain decimal digits, or nullopt when unset.
// Fails with "NAME=VALUE: want WHAT from LOW to HIGH".
base::result<std::optional<std::size_t>> envNumber(const char* name, std::size_t low,
                                                   std::size_t high, std::string_view what) {
    const std::string v = envOr(name, "");
    if (v.empty()) return std::nullopt;
    std::size_t n = 0;
    const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (ec != std::errc() || end != v.data() + v.size() || n < low || n > high) {
        return std::unexpected(
            base::error(std::string(name) + "=" + v,
                        base::error(base::errorKind::config, "want " + std::string(what) +
                                                                 " from " + std::to_string(low) +
                                                                 " to " + std::to_string(high))));
    }
    return n;
}

// The stdio server's command, split as a shell splits it; one without a
// word names no program.
base::result<void> readMCPCommand(config& cfg) {
    cfg.mcpCommand = envOr("TAVRIN_MCP_COMMAND", "");
    if (cfg.mcpCommand.empty()) return {};
    if (!envOr("TAVRIN_MCP_URL", "").empty()) {
        return std::unexpected(
            base::error("TAVRIN_MCP_COMMAND and TAVRIN_MCP_URL",
                        base::error(base::errorKind::config, "both set: set only one")));
    }
    auto words = mcp::splitCommand(cfg.mcpCommand);
    if (!words) return std::unexpected(base::error("TAVRIN_MCP_COMMAND", std::move(words.error())));
    if (words->empty()) {
        return std::unexpected(base::error(
            "TAVRIN_MCP_COMMAND", base::error(base::errorKind::config, "no program named")));
    }
    cfg.mcpCommandWords = std::move(*words);
    return {};
}

}  // namespace

base::result<config> readConfig() {
    config cfg;
    cfg.mcpURL = envOr("TAVRIN_MCP_URL", "http://127.0.0.1:8090/mcp");
    if (auto command = readMCPCommand(cfg); !command) {
        return std::unexpected(std::move(command.error()));
    }
    cfg.agentSlug = envOr("TAVRIN_AGENT_SLUG", "agent:tavrin");
    cfg.listen = envOr("TAVRIN_LISTEN", ":8092");
    auto protocol = readProtocol();
    if (!protocol) return std::unexpected(std::move(protocol.error()));
    cfg.mcpProtocol = std::move(*protocol);
    // Later revisions say a client whose session was lost must open a new one.
    const bool reopenByDefault = !cfg.mcpProtocol.empty() && cfg.mcpCommand.empty();
    auto reopen = envSwitch("TAVRIN_REOPEN_SESSION", reopenByDefault ? "1" : "0");
    if (!reopen) return std::unexpected(std::move(reopen.error()));
    cfg.reopenSession = *reopen;
    cfg.adminListen = envOr("TAVRIN_ADMIN_LISTEN", "");
    if (!cfg.adminListen.empty() && !isAdminAddress(cfg.adminListen)) {
        return std::unexpected(base::error("TAVRIN_ADMIN_LISTEN=" + cfg.adminListen,
                                           base::error(base::errorKind::config, "want host:port")));
    }
    auto messageBound = readMessageBound();
    if (!messageBound) return std::unexpected(std::move(messageBound.error()));
    cfg.maxMessageBytes = *messageBound;
    auto apiToken = secretFromEnv("TAVRIN_API_TOKEN_FILE", bearerToken);
    if (!apiToken) return std::unexpected(std::move(apiToken.error()));
    cfg.apiToken = std::move(*apiToken);
    if (auto credentials = readMCPCredentials(cfg); !credentials) {
        return std::unexpected(std::move(credentials.error()));
    }
    auto loops = envNumber("TAVRIN_LOOPS", 1, 1024, "a number");
    if (!loops) return std::unexpected(std::move(loops.error()));
    cfg.loops = *loops;
    if (const std::string list = envOr("TAVRIN_CORS_ORIGINS", ""); !list.empty()) {
        auto origins = query::parseOriginList(list);
        if (!origins) {
            return std::unexpected(base::error("TAVRIN_CORS_ORIGINS=" + list, origins.error()));
        }
        cfg.corsOrigins = std::move(*origins);
    }
    auto timeout = envNumber("TAVRIN_REQUEST_TIMEOUT", 1, 3600, "whole seconds");
    if (!timeout) return std::unexpected(std::move(timeout.error()));
    if (*timeout) cfg.requestTimeout = std::chrono::seconds(**timeout);
    auto memory = envNumber("TAVRIN_REQUEST_MEMORY", 1, 65536, "whole MiB");
    if (!memory) return std::unexpected(std::move(memory.error()));
    if (*memory) cfg.requestMemory = **memory << 20;
    return cfg;
}

}  // namespace tavrin::cmd
