// The protocol revisions tavrin serves its own MCP clients in at /mcp, each
// with its rules: a new revision is one row of the table in
// downstream_revision.cpp. The revision of a client's session is negotiated
// with that client alone, apart from the one tavrin speaks to the server.
// No state: safe from any thread.
#pragma once

#include <optional>
#include <string_view>

namespace tavrin::face {

struct downstreamRules;

// One revision and its rules: a value, copied freely.
class downstreamRevision {
  public:
    // The revision of that name, or nullopt for one tavrin does not serve.
    static std::optional<downstreamRevision> named(std::string_view name) noexcept;
    // What initialize answers to a client that asked for asked: that
    // revision when tavrin serves it, else the newest.
    static downstreamRevision negotiate(std::string_view asked) noexcept;

    // As initialize and MCP-Protocol-Version write it.
    std::string_view name() const noexcept;
    // Whether a JSON array of messages is served as a batch.
    bool batches() const noexcept;

    friend bool operator==(const downstreamRevision& a, const downstreamRevision& b) noexcept {
        return a.rules_ == b.rules_;
    }

  private:
    explicit downstreamRevision(const downstreamRules* rules) noexcept : rules_(rules) {}
    const downstreamRules* rules_;
};

}  // namespace tavrin::face
