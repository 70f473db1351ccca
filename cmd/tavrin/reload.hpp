// What SIGHUP does: re-reads the secret files (TAVRIN_API_TOKEN_FILE,
// TAVRIN_MCP_TOKEN_FILE, TAVRIN_MCP_CLIENT_SECRET_FILE) that the settings
// name, each through its row of the settings table, so with the checks of
// start-up, and hands each value that changed to what uses it; the
// credentials file (TAVRIN_MCP_CREDENTIALS_FILE) is read again by the
// credential (oauth::bearerCredential::rereadSignIn). Logs
// "tavrin: reloaded" with files= the paths read; a file that no longer
// reads, or holds what its setting refuses, keeps the old value and is
// logged at ERROR as "tavrin: reload failed" with its setting and the
// reason, which names the file. Nothing else is read again.
// Thread rules: on the main thread, while the loops serve.
#pragma once

#include <memory>

#include "cmd/tavrin/config.hpp"
#include "oauth/bearer_credential.hpp"
#include "query/token_holder.hpp"

namespace tavrin::cmd {

// Where the secrets go; either may be absent (no token asked of callers, no
// credential sent to the MCP server).
struct secretHolders {
    std::shared_ptr<query::tokenHolder> apiToken;
    oauth::bearerCredential* mcpCredential = nullptr;
};

// held: the values in use, updated with those handed on.
void reloadSecrets(config& held, const secretHolders& to, const environment& env);

}  // namespace tavrin::cmd
