#include "bench/micro/fixtures.hpp"

#include <array>
#include <cstdint>
#include <map>
#include <mutex>

#include "json/write.hpp"
#include "tests/reference/json_raw_tree.hpp"

namespace tavrin::bench {

namespace {

constexpr std::array<std::string_view, 7> entityNames = {
    "caddy", "authentik", "vaultwarden", "gitea", "immich", "hl-node-01", "hl-nas-01"};
constexpr std::array<std::string_view, 3> healthStates = {"healthy", "degraded", "unknown"};

std::string entityID(std::size_t i) {
    const std::size_t k = i % entityNames.size();
    std::string id = k < 5 ? "service:" : "host:";
    id += entityNames[k];
    if (i >= entityNames.size()) {
        id += '-';
        id += std::to_string(i / entityNames.size());
    }
    return id;
}

// One entity as the MCP server describes it: identity, version, health and
// dependencies, with a free-text note that needs HTML-safe escaping.
json::value entity(std::size_t i) {
    json::array deps;
    for (std::size_t d = 1; d <= 1 + i % 3; ++d)
        deps.emplace_back(entityID(i + d));
    json::object health{
        {"checked_at",
         std::string("2024-11-05T08:").append(std::to_string(10 + i % 50)).append(":00Z")},
        {"latency_ms", 3.25 + static_cast<double>(i % 17) * 1.5},
        {"status", healthStates[i % healthStates.size()]},
        {"uptime_ratio", 0.9995 - static_cast<double>(i % 5) * 0.0001},
    };
    return json::object{
        {"dependencies", std::move(deps)},
        {"health", std::move(health)},
        {"id", entityID(i)},
        {"name", std::string(entityNames[i % entityNames.size()])},
        {"notes", "Runs behind <caddy> & forwards \"X-Forwarded-For\"; restart with care.\n"},
        {"port", static_cast<double>(8000 + i)},
        {"tags", json::array{"self-hosted", "prod"}},
        {"version", std::string("2.")
                        .append(std::to_string(i % 10))
                        .append(".")
                        .append(std::to_string(i % 7))},
    };
}

json::value answerMessage(const json::array& entities) {
    json::object doc{{"count", static_cast<double>(entities.size())}, {"entities", entities}};
    json::object item{{"text", json::write(json::value(std::move(doc)))}, {"type", "text"}};
    json::object result{{"content", json::array{json::value(std::move(item))}}};
    return json::object{{"id", std::int64_t{3}}, {"jsonrpc", "2.0"}, {"result", std::move(result)}};
}

toolAnswer buildAnswer(std::size_t targetBytes) {
    json::array entities{entity(0)};
    for (;;) {
        json::array grown = entities;
        grown.push_back(entity(grown.size()));
        if (json::write(answerMessage(grown)).size() > targetBytes) break;
        entities = std::move(grown);
    }
    toolAnswer a;
    a.message = answerMessage(entities);
    a.text = json::write(a.message);
    auto raw = json::parseRaw(a.text);
    a.rawResult = std::string(json::findMember(raw->members, "result")->raw);
    a.streamBody = "event: message\ndata: " + a.text + "\n\n";
    return a;
}

}  // namespace

const toolAnswer& answerOfSize(std::size_t targetBytes) {
    static std::mutex mu;
    static std::map<std::size_t, toolAnswer> cache;
    std::lock_guard lock(mu);
    auto it = cache.find(targetBytes);
    if (it == cache.end()) it = cache.emplace(targetBytes, buildAnswer(targetBytes)).first;
    return it->second;
}

std::span<const std::string_view> sampleQuestions() {
    static constexpr std::array<std::string_view, 5> questions = {
        "What does Caddy depend on?",
        "What is the status of Gitea?",
        "Is anything unhealthy right now?",
        "Please reload Vaultwarden on hl-node-01",
        "Good morning, what can you do for me today?",
    };
    return questions;
}

}  // namespace tavrin::bench
