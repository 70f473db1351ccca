#include "cmd/tavrin/reload.hpp"

#include <string>
#include <string_view>
#include <utility>

#include "cmd/tavrin/settings.hpp"
#include "logging/log.hpp"

namespace tavrin::cmd {

namespace {

struct secretSetting {
    std::string_view name;
    std::string config::*field;
    // Hands a new value on; false when nothing uses it.
    bool (*handOn)(const secretHolders& to, const std::string& value);
};

constexpr secretSetting secretSettings[] = {
    {"TAVRIN_API_TOKEN_FILE", &config::apiToken,
     [](const secretHolders& to, const std::string& value) {
         if (!to.apiToken) return false;
         to.apiToken->replace(value);
         return true;
     }},
    {"TAVRIN_MCP_TOKEN_FILE", &config::mcpToken,
     [](const secretHolders& to, const std::string& value) {
         if (to.mcpCredential == nullptr) return false;
         to.mcpCredential->replaceToken(value);
         return true;
     }},
    {"TAVRIN_MCP_CLIENT_SECRET_FILE", &config::mcpClientSecret,
     [](const secretHolders& to, const std::string& value) {
         if (to.mcpCredential == nullptr) return false;
         to.mcpCredential->replaceSecret(value);
         return true;
     }},
};

const setting* rowNamed(std::string_view name) {
    for (const setting& row : settings())
        if (row.name == name) return &row;
    return nullptr;
}

}  // namespace

void reloadSecrets(config& held, const secretHolders& to, const environment& env) {
    std::string files;
    for (const secretSetting& secret : secretSettings) {
        const std::string path = env(secret.name);
        const setting* row = rowNamed(secret.name);
        if (path.empty() || row == nullptr) continue;
        config next = held;
        if (auto taken = row->read.take(path, next); !taken) {
            logging::logError("tavrin: reload failed",
                              {{"setting", secret.name}, {"error", taken.error().message()}});
            continue;
        }
        if (!files.empty()) files += ',';
        files += path;
        std::string& now = held.*secret.field;
        std::string& read = next.*secret.field;
        if (read != now && secret.handOn(to, read)) now = std::move(read);
    }
    // The credentials file is read by the credential itself, which keeps it.
    if (!held.mcpCredentialsFile.empty() && to.mcpCredential != nullptr &&
        to.mcpCredential->rereadSignIn()) {
        if (!files.empty()) files += ',';
        files += held.mcpCredentialsFile;
    }
    logging::logInfo("tavrin: reloaded", {{"files", files}});
}

}  // namespace tavrin::cmd
