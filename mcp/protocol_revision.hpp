// The MCP protocol revisions the client speaks. 2024-11-05 is the classic
// client; a later one turns on what later revisions ask of a client: the
// revision negotiated at initialize, the MCP-Protocol-Version header,
// sessions without an identifier, resumed event streams and the server's
// own requests answered. No state: safe from any thread.
#pragma once

#include <span>
#include <string_view>

namespace tavrin::mcp {

inline constexpr std::string_view classicRevision = "2024-11-05";

// Every revision spoken, oldest first; the settings' texts list them from
// here.
std::span<const std::string_view> knownRevisions() noexcept;

// Whether revision is one of knownRevisions().
bool knownRevision(std::string_view revision) noexcept;

// Whether requests after initialize carry MCP-Protocol-Version: from
// 2025-06-18 on.
bool wantsVersionHeader(std::string_view revision) noexcept;

}  // namespace tavrin::mcp
