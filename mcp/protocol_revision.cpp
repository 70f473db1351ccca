#include "mcp/protocol_revision.hpp"

#include <algorithm>
#include <array>

namespace tavrin::mcp {

namespace {

// Oldest first, so that later revisions compare greater.
constexpr std::array<std::string_view, 4> revisions{classicRevision, "2025-03-26", "2025-06-18",
                                                    "2025-11-25"};

}  // namespace

std::span<const std::string_view> knownRevisions() noexcept {
    return revisions;
}

bool knownRevision(std::string_view revision) noexcept {
    return std::ranges::find(revisions, revision) != revisions.end();
}

bool wantsVersionHeader(std::string_view revision) noexcept {
    return knownRevision(revision) && revision >= revisions[2];
}

}  // namespace tavrin::mcp
