#include "query/router.hpp"

#include "query/counted_call.hpp"

namespace tavrin::query {

namespace {

bool contains(std::string_view q, std::string_view phrase) {
    return q.find(phrase) != std::string_view::npos;
}

base::error noEntity(std::string_view q) {
    return base::error(base::errorKind::request, "no entity found in query: " + std::string(q));
}

}  // namespace

std::string extractEntity(std::string_view q) {
    for (std::string_view slug : serviceSlugs) {
        if (contains(q, slug)) return "service:" + std::string(slug);
    }
    for (std::string_view host : hostNames) {
        if (contains(q, host)) return "host:" + std::string(host);
    }
    return {};
}

base::result<plannedCall> planRoute(std::string_view q) {
    if (contains(q, "depends on") || contains(q, "depend on")) {
        std::string entity = extractEntity(q);
        if (entity.empty()) return std::unexpected(noEntity(q));
        return plannedCall{"get_blast_radius", json::object{{"entity_id", std::move(entity)}}};
    }
    if (contains(q, "what is") || contains(q, "describe")) {
        std::string entity = extractEntity(q);
        if (entity.empty()) entity = q;
        return plannedCall{"get_entity", json::object{{"slug_or_id", std::move(entity)}}};
    }
    if (contains(q, "health") || contains(q, "status")) {
        return plannedCall{"get_health_summary", json::object{}};
    }
    if (contains(q, "restart") || contains(q, "reload")) {
        std::string entity = extractEntity(q);
        if (entity.empty()) return std::unexpected(noEntity(q));
        return plannedCall{"request_execution",
                           json::object{{"action", "restart"}, {"target", std::move(entity)}}};
    }
    if (contains(q, "what can you do") || contains(q, "help")) {
        return plannedCall{{}, {}, plannedRequest::toolList};
    }
    return plannedCall{"get_health_summary", json::object{}};
}

boost::asio::awaitable<base::result<mcp::toolResult>> routeQuery(mcp::mcpClient& client,
                                                                 std::string q) {
    auto planned = planRoute(q);
    if (!planned) co_return std::unexpected(std::move(planned.error()));
    if (planned->request == plannedRequest::toolList) co_return co_await mcp::listTools(client);
    co_return co_await callCounted(client, std::move(planned->tool), std::move(planned->args));
}

}  // namespace tavrin::query
