#include "mcp/protocol_revision.hpp"

#include <algorithm>
#include <array>
#include <cstddef>

namespace tavrin::mcp {

struct revisionRules {
    std::string_view name;
    bool negotiated;
    bool versionHeader;
    bool sessionOptional;
    streamRules streams;
    bool endedByDelete;
    bool stateless;
};

namespace {

// Oldest first. A new revision is a new row.
constexpr std::array<revisionRules, 5> revisions{{
    {classicRevision, false, false, false, streamRules::classic, false, false},
    {"2025-03-26", true, false, true, streamRules::resumable, true, false},
    {"2025-06-18", true, true, true, streamRules::resumable, true, false},
    {newestLegacyRevision, true, true, true, streamRules::resumable, true, false},
    // No handshake and no session: every request carries its revision; a
    // broken stream is never taken up again.
    {modernRevision, false, true, true, streamRules::classic, false, true},
}};

const revisionRules* rulesOf(std::string_view name) noexcept {
    const auto found = std::ranges::find(revisions, name, &revisionRules::name);
    return found == revisions.end() ? nullptr : &*found;
}

}  // namespace

std::span<const std::string_view> knownRevisions() noexcept {
    static constexpr auto names = [] {
        std::array<std::string_view, revisions.size()> out{};
        for (std::size_t i = 0; i < revisions.size(); ++i)
            out[i] = revisions[i].name;
        return out;
    }();
    return names;
}

bool knownRevision(std::string_view revision) noexcept {
    return rulesOf(revision) != nullptr;
}

revision::revision() noexcept : rules_(&revisions.front()) {}

std::optional<revision> revision::named(std::string_view name) noexcept {
    if (name.empty()) return revision();
    const revisionRules* rules = rulesOf(name);
    if (rules == nullptr) return std::nullopt;
    return revision(rules);
}

std::string_view revision::name() const noexcept {
    return rules_->name;
}

bool revision::negotiated() const noexcept {
    return rules_->negotiated;
}

bool revision::versionHeader() const noexcept {
    return rules_->versionHeader;
}

bool revision::sessionOptional() const noexcept {
    return rules_->sessionOptional;
}

streamRules revision::streams() const noexcept {
    return rules_->streams;
}

bool revision::endedByDelete() const noexcept {
    return rules_->endedByDelete;
}

bool revision::stateless() const noexcept {
    return rules_->stateless;
}

}  // namespace tavrin::mcp
