#include "query/route_start.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "json/read.hpp"
#include "json/write.hpp"
#include "logging/log.hpp"
#include "mcp/tool_call.hpp"
#include "query/tool_listing.hpp"

namespace tavrin::query {

namespace {

base::error entityFault(std::size_t list, const std::string& tool, std::string why) {
    return base::error("entity list " + std::to_string(list + 1) + ": " + tool,
                       base::error(base::errorKind::config, std::move(why)));
}

void warnUnlisted(const routeTable& routes, const std::vector<std::string>& listed,
                  const std::string& file) {
    const auto unlisted = [&listed](const std::string& tool) {
        return std::find(listed.begin(), listed.end(), tool) == listed.end();
    };
    for (std::size_t i = 0; i < routes.entities.size(); ++i) {
        const auto& from = routes.entities[i].from;
        if (!from || !unlisted(from->tool)) continue;
        const std::string where = "entity list " + std::to_string(i + 1);
        logging::logWarn("tavrin: routes: tool not listed",
                         {{"file", file}, {"in", where}, {"tool", from->tool}});
    }
    for (std::size_t i = 0; i < routes.rules.size(); ++i) {
        const routeRule& rule = routes.rules[i];
        if (rule.help || !unlisted(rule.tool)) continue;
        const std::string where = "rule " + std::to_string(i + 1);
        logging::logWarn("tavrin: routes: tool not listed",
                         {{"file", file}, {"in", where}, {"tool", rule.tool}});
    }
}

boost::asio::awaitable<base::result<void>> takeNames(mcp::mcpClient& client, std::size_t index,
                                                     entityList* list) {
    const entitySource& from = *list->from;
    std::string tool = from.tool;
    json::object args = from.args;
    auto answer = co_await mcp::callTool(client, std::move(tool), std::move(args));
    if (!answer) {
        co_return std::unexpected(
            base::error("entity list " + std::to_string(index + 1) + ": " + from.tool,
                        std::move(answer.error())));
    }
    if (answer->isError) {
        co_return std::unexpected(
            entityFault(index, from.tool, "the tool failed: " + json::write(answer->value)));
    }
    auto names = namesAt(answer->value, from.path);
    if (!names) co_return std::unexpected(entityFault(index, from.tool, names.error().message()));
    list->names = entityNames(std::move(*names));
    co_return base::result<void>{};
}

}  // namespace

boost::asio::awaitable<base::result<void>> prepareRoutes(mcp::mcpClient& client, routeTable* routes,
                                                         std::string file) {
    for (const std::string& warning : unreachableRules(*routes)) {
        logging::logWarn("tavrin: routes", {{"file", file}, {"warning", warning}});
    }
    auto listed = co_await listTools(client);
    if (listed) {
        warnUnlisted(*routes, toolNames(*listed), file);
    } else {
        logging::logWarn("tavrin: routes: tools not checked",
                         {{"file", file}, {"error", listed.error().message()}});
    }
    for (std::size_t i = 0; i < routes->entities.size(); ++i) {
        entityList* list = &routes->entities[i];
        if (!list->from) continue;
        auto taken = co_await takeNames(client, i, list);
        if (!taken) co_return taken;
        logging::logInfo("tavrin: routes: entities taken",
                         {{"file", file},
                          {"in", "entity list " + std::to_string(i + 1)},
                          {"tool", list->from->tool},
                          {"names", std::to_string(list->names.size())}});
    }
    co_return base::result<void>{};
}

}  // namespace tavrin::query
