#include "query/router.hpp"

#include <optional>
#include <utility>
#include <vector>

#include "query/counted_call.hpp"
#include "query/tool_listing.hpp"

namespace tavrin::query {

namespace {

bool contains(std::string_view q, std::string_view phrase) {
    return q.find(phrase) != std::string_view::npos;
}

base::error unrouted(std::string_view why, std::string_view q) {
    return base::error(base::errorKind::request, std::string(why) + std::string(q));
}

bool applies(const routeRule& rule, std::string_view q) {
    if (rule.phrases.empty()) return true;
    for (const std::string& phrase : rule.phrases) {
        if (contains(q, phrase)) return true;
    }
    return false;
}

// Fills a rule's template for one question; the entity is looked for only
// when the rule needs it or its template names it.
class filling {
  public:
    filling(const routeTable& routes, std::string_view q) : routes_(routes), q_(q) {}

    // The entity found, or "" when there is none.
    const std::string& entity() {
        if (!entity_) entity_ = extractEntity(routes_, q_);
        return *entity_;
    }

    json::object filled(const json::object& o) {
        std::vector<json::object::member> members;
        members.reserve(o.size());
        for (const auto& [key, item] : o)
            members.emplace_back(key, filled(item));
        return json::object::fromSortedUnique(std::move(members));
    }

  private:
    json::value filled(const json::value& v) {
        if (v.isString()) {
            const std::string& s = v.asString();
            if (s == "{entity}") return entity().empty() ? json::value(q_) : json::value(entity());
            if (s == "{question}") return json::value(q_);
            return v;
        }
        if (v.isArray()) {
            json::array out;
            out.reserve(v.asArray().size());
            for (const json::value& item : v.asArray())
                out.push_back(filled(item));
            return out;
        }
        if (v.isObject()) return filled(v.asObject());
        return v;
    }

    const routeTable& routes_;
    std::string_view q_;
    std::optional<std::string> entity_;
};

}  // namespace

std::string extractEntity(const routeTable& routes, std::string_view q) {
    for (const entityList& list : routes.entities) {
        for (const entityName& name : list.names) {
            if (contains(q, name.matched)) return list.prefix + name.written;
        }
    }
    return {};
}

base::result<plannedCall> planRoute(const routeTable& routes, std::string_view q) {
    for (const routeRule& rule : routes.rules) {
        if (!applies(rule, q)) continue;
        if (rule.help) return plannedCall{{}, {}, plannedRequest::toolList};
        filling fill(routes, q);
        if (rule.needsEntity && fill.entity().empty()) {
            return std::unexpected(unrouted("no entity found in query: ", q));
        }
        return plannedCall{rule.tool, fill.filled(rule.args)};
    }
    return std::unexpected(unrouted("no rule for query: ", q));
}

boost::asio::awaitable<base::result<mcp::toolResult>> routeQuery(mcp::mcpClient& client,
                                                                 const routeTable& routes,
                                                                 std::string q,
                                                                 const mcp::callContext* call) {
    auto planned = planRoute(routes, q);
    if (!planned) co_return std::unexpected(std::move(planned.error()));
    if (planned->request == plannedRequest::toolList) {
        auto listing = co_await listTools(client, call);
        if (!listing) co_return std::unexpected(std::move(listing.error()));
        co_return mcp::toolResult{listingResult(std::move(*listing))};
    }
    co_return co_await callCounted(client, std::move(planned->tool), std::move(planned->args),
                                   call);
}

}  // namespace tavrin::query
