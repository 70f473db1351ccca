// Every environment variable the gateway reads, one row each, in the order
// the manual lists them: readConfig walks the rows, `tavrin --help` prints
// them, and tests/deploy/settings_listed.sh holds the documents to them.
// Thread rules: the table is built on first use and never changes.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "cmd/tavrin/readers.hpp"

namespace tavrin::mcp {
struct settingNames;
}

namespace tavrin::cmd {

struct setting {
    std::string_view name;
    std::string meaning;
    // The default as --help writes it: the value, then what it means when
    // that needs saying ("none: no token asked for", "0; 1 with ...").
    std::string fallback;
    // Empty for variables a library reads itself (the proxies, the CA
    // certificates), listed for the operator only.
    settingReader read;
};

std::span<const setting> settings();

// The settings that mcp's texts point the operator to, as the table names
// them.
mcp::settingNames mcpSettingNames();

// What a 401 or 403 from an MCP server tavrin holds no credential for says
// to do.
inline constexpr std::string_view signInAdvice =
    "run tavrin login, or set TAVRIN_MCP_CLIENT_ID and TAVRIN_MCP_CLIENT_SECRET_FILE";

}  // namespace tavrin::cmd
