#include "face/downstream_revision.hpp"

#include <array>

namespace tavrin::face {

struct downstreamRules {
    std::string_view name;
    bool batches;
};

namespace {

// Oldest first; the last is the newest. JSON-RPC batches were part of
// 2025-03-26 only.
constexpr std::array<downstreamRules, 3> table{{
    {"2025-03-26", true},
    {"2025-06-18", false},
    {"2025-11-25", false},
}};

}  // namespace

std::optional<downstreamRevision> downstreamRevision::named(std::string_view name) noexcept {
    for (const downstreamRules& row : table)
        if (row.name == name) return downstreamRevision(&row);
    return std::nullopt;
}

downstreamRevision downstreamRevision::negotiate(std::string_view asked) noexcept {
    return named(asked).value_or(downstreamRevision(&table.back()));
}

std::string_view downstreamRevision::name() const noexcept {
    return rules_->name;
}

bool downstreamRevision::batches() const noexcept {
    return rules_->batches;
}

}  // namespace tavrin::face
