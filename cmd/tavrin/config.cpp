#include "cmd/tavrin/config.hpp"

#include <cstdlib>
#include <utility>

#include "cmd/tavrin/settings.hpp"
#include "http/client/url.hpp"
#include "http/client/url_redaction.hpp"
#include "oauth/well_known.hpp"

namespace tavrin::cmd {

std::string processVariable(std::string_view name) {
    const char* value = std::getenv(std::string(name).c_str());
    return value == nullptr ? std::string() : std::string(value);
}

namespace {

base::error cannotCombine(std::string_view what, std::string_view with) {
    return base::error(base::errorKind::config,
                       std::string(what) + ": cannot be used with " + std::string(with));
}

// One Authorization header per request: a credential in the URL's user
// information goes with neither of the MCP credentials. A URL that does not
// parse fails in the handshake.
bool hasUserInfo(const std::string& url) {
    const auto parsed = http::parseURL(url);
    return parsed && parsed->has_userinfo();
}

// At most one kind of credential for the MCP server, and only where an HTTP
// request can carry it. Signing in, the client identifier is that of a
// registration, whose secret a public client does not have.
base::result<void> checkMCPCredentials(const config& cfg, command cmd) {
    const bool signingIn = cmd != command::serve;
    if (cmd == command::login && cfg.mcpCredentialsFile.empty()) {
        return std::unexpected(base::error(base::errorKind::config,
                                           "TAVRIN_MCP_CREDENTIALS_FILE: needed by tavrin login"));
    }
    if (cmd == command::clientMetadata && cfg.mcpClientMetadataURL.empty()) {
        return std::unexpected(base::error(
            base::errorKind::config,
            "TAVRIN_MCP_CLIENT_METADATA_URL: needed by tavrin login --client-metadata"));
    }
    if (cfg.mcpClientID.empty() && !cfg.mcpClientSecret.empty()) {
        return std::unexpected(base::error(
            base::errorKind::config, "TAVRIN_MCP_CLIENT_SECRET_FILE: needs TAVRIN_MCP_CLIENT_ID"));
    }
    if (cfg.mcpClientKey && !cfg.mcpClientSecret.empty()) {
        return std::unexpected(
            cannotCombine("TAVRIN_MCP_CLIENT_KEY_FILE", "TAVRIN_MCP_CLIENT_SECRET_FILE"));
    }
    if (cfg.mcpClientKey && cfg.mcpClientID.empty() && cfg.mcpCredentialsFile.empty()) {
        return std::unexpected(base::error(
            base::errorKind::config, "TAVRIN_MCP_CLIENT_KEY_FILE: needs TAVRIN_MCP_CLIENT_ID"));
    }
    if (!signingIn && !cfg.mcpClientID.empty() && cfg.mcpClientSecret.empty() &&
        !cfg.mcpClientKey) {
        return std::unexpected(base::error(
            base::errorKind::config, "TAVRIN_MCP_CLIENT_ID: needs TAVRIN_MCP_CLIENT_SECRET_FILE"));
    }
    if (!cfg.mcpToken.empty() && !cfg.mcpClientID.empty()) {
        return std::unexpected(cannotCombine("TAVRIN_MCP_TOKEN_FILE", "TAVRIN_MCP_CLIENT_ID"));
    }
    if (!cfg.mcpCredentialsFile.empty()) {
        if (!cfg.mcpToken.empty())
            return std::unexpected(
                cannotCombine("TAVRIN_MCP_CREDENTIALS_FILE", "TAVRIN_MCP_TOKEN_FILE"));
        if (!signingIn && !cfg.mcpClientID.empty())
            return std::unexpected(
                cannotCombine("TAVRIN_MCP_CREDENTIALS_FILE", "TAVRIN_MCP_CLIENT_ID"));
    }
    if (!cfg.mcpIssuer.empty() && cfg.mcpClientID.empty() && cfg.mcpCredentialsFile.empty()) {
        return std::unexpected(
            base::error(base::errorKind::config, "TAVRIN_MCP_ISSUER: needs TAVRIN_MCP_CLIENT_ID"));
    }
    if (!cfg.mcpIssuer.empty() && (!oauth::checkSecureEndpoint(cfg.mcpIssuer) ||
                                   cfg.mcpIssuer.find_first_of("?#") != std::string::npos)) {
        return std::unexpected(base::error(
            "TAVRIN_MCP_ISSUER=" + http::redactedURL(cfg.mcpIssuer),
            base::error(base::errorKind::config,
                        "want an https URL, or http to a loopback host, without query or "
                        "fragment")));
    }
    if (cfg.mcpToken.empty() && cfg.mcpClientID.empty() && cfg.mcpCredentialsFile.empty())
        return {};
    const char* credential = !cfg.mcpCredentialsFile.empty() ? "TAVRIN_MCP_CREDENTIALS_FILE"
                             : cfg.mcpToken.empty()          ? "TAVRIN_MCP_CLIENT_ID"
                                                             : "TAVRIN_MCP_TOKEN_FILE";
    // A server on a pipe has no HTTP requests to carry a credential.
    if (!cfg.mcpCommand.empty()) {
        return std::unexpected(cannotCombine("TAVRIN_MCP_COMMAND", credential));
    }
    if (hasUserInfo(cfg.mcpURL)) {
        return std::unexpected(
            cannotCombine("TAVRIN_MCP_URL: a user name or password", credential));
    }
    return {};
}

// What needs the whole configuration, once every row has been read.
base::result<void> checkWhole(config& cfg, const environment& env, command cmd) {
    if (!cfg.mcpCommand.empty() && !env("TAVRIN_MCP_URL").empty()) {
        return std::unexpected(
            base::error("TAVRIN_MCP_COMMAND and TAVRIN_MCP_URL",
                        base::error(base::errorKind::config, "both set: set only one")));
    }
    // Later revisions say a client whose session was lost must open a new one.
    if (env("TAVRIN_REOPEN_SESSION").empty()) {
        cfg.reopenSession = !cfg.mcpProtocol.empty() && cfg.mcpCommand.empty();
    }
    return checkMCPCredentials(cfg, cmd);
}

}  // namespace

base::result<config> readConfig(const environment& env, command cmd) {
    config cfg;
    for (const setting& row : settings()) {
        if (!row.read.take) continue;
        const std::string value = env(row.name);
        if (value.empty()) continue;
        if (auto taken = row.read.take(value, cfg); !taken) {
            return std::unexpected(base::error(
                row.read.showsValue ? std::string(row.name) + "=" + value : std::string(row.name),
                std::move(taken.error())));
        }
    }
    if (auto whole = checkWhole(cfg, env, cmd); !whole)
        return std::unexpected(std::move(whole.error()));
    return cfg;
}

base::result<config> readConfig(command cmd) {
    return readConfig(&processVariable, cmd);
}

}  // namespace tavrin::cmd
