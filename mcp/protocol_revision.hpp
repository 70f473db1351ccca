// The MCP protocol revisions the client speaks, each with its own rules.
// 2024-11-05 is the classic client; a later one turns on what later
// revisions ask of a client: the revision negotiated at initialize, the
// MCP-Protocol-Version header (from 2025-06-18 on), sessions without an
// identifier, resumed event streams, the server's own requests answered and
// the session ended by DELETE; 2026-07-28 drops the handshake and the
// session, each request carrying its revision, capabilities and client in
// _meta (modern_client.cpp). A new revision is one row of the table in
// protocol_revision.cpp. No state: safe from any thread.
#pragma once

#include <optional>
#include <span>
#include <string_view>

#include "mcp/answer_reader.hpp"

namespace tavrin::mcp {

inline constexpr std::string_view classicRevision = "2024-11-05";
// The newest revision opened by the initialize handshake, the one offered
// when the server's era is detected as the handshake's.
inline constexpr std::string_view newestLegacyRevision = "2025-11-25";
// The revision without handshake or session.
inline constexpr std::string_view modernRevision = "2026-07-28";
// What TAVRIN_MCP_PROTOCOL names to have the server's era detected.
inline constexpr std::string_view eraDetection = "auto";

// Every revision spoken, oldest first; the settings' texts list them from
// here.
std::span<const std::string_view> knownRevisions() noexcept;

// Whether revision is one of knownRevisions().
bool knownRevision(std::string_view revision) noexcept;

struct revisionRules;

// One revision and its rules: a value, copied freely.
class revision {
  public:
    // The classic revision.
    revision() noexcept;
    // The revision of that name; "" names the classic one; nullopt for a
    // revision this client does not speak.
    static std::optional<revision> named(std::string_view name) noexcept;

    // As initialize and MCP-Protocol-Version write it.
    std::string_view name() const noexcept;
    // Whether initialize's answer names the revision the session then
    // speaks, which the log line of the connection shows.
    bool negotiated() const noexcept;
    // Whether requests after initialize carry MCP-Protocol-Version.
    bool versionHeader() const noexcept;
    // Whether an HTTP server may run a session without an identifier.
    bool sessionOptional() const noexcept;
    // How event streams are read: resumable streams carry the server's own
    // requests and are taken up again by GET.
    streamRules streams() const noexcept;
    // Whether a session with an identifier is ended by DELETE at the close.
    bool endedByDelete() const noexcept;
    // Whether there is no handshake: requests carry _meta and the headers
    // that name their method and tool, and server/discover opens.
    bool stateless() const noexcept;

    friend bool operator==(const revision& a, const revision& b) noexcept {
        return a.rules_ == b.rules_;
    }

  private:
    explicit revision(const revisionRules* rules) noexcept : rules_(rules) {}
    const revisionRules* rules_;
};

}  // namespace tavrin::mcp
