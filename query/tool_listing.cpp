#include "query/tool_listing.hpp"

#include <utility>

#include "json/read.hpp"
#include "logging/log.hpp"
#include "metrics/counters.hpp"

namespace tavrin::query {

namespace {

// A server that names a new cursor on every page does not hold start-up for ever.
constexpr int maxPages = 100;

base::error listingFault(std::string why) {
    return base::error("tools/list", base::error(base::errorKind::parse, std::move(why)));
}

// Appends one page's names to names; gives the next page's cursor, empty
// after the last.
base::result<std::string> readPage(const std::string& result, std::vector<std::string>& names) {
    auto page = json::parse(result);
    if (!page) return std::unexpected(listingFault(page.error().message()));
    if (!page->isObject()) return std::unexpected(listingFault("result is not an object"));
    const json::object& members = page->asObject();
    const json::value* tools = members.find("tools");
    if (tools == nullptr || !tools->isArray())
        return std::unexpected(listingFault("no \"tools\" array"));
    for (const json::value& tool : tools->asArray()) {
        if (!tool.isObject()) continue;
        const json::value* name = tool.asObject().find("name");
        if (name != nullptr && name->isString()) names.push_back(name->asString());
    }
    const json::value* next = members.find("nextCursor");
    return next != nullptr && next->isString() ? next->asString() : std::string();
}

}  // namespace

boost::asio::awaitable<base::result<std::vector<std::string>>> listedToolNames(
    mcp::mcpClient& client) {
    std::vector<std::string> names;
    std::string cursor;
    for (int page = 0; page < maxPages; ++page) {
        json::object params;
        if (!cursor.empty()) params.set("cursor", cursor);
        std::string method = "tools/list";
        auto answer = co_await client.doRequest(std::move(method), std::move(params),
                                                mcp::answerNeed::required);
        if (!answer) co_return std::unexpected(std::move(answer.error()));
        auto next = readPage(answer->Result, names);
        if (!next) co_return std::unexpected(std::move(next.error()));
        if (next->empty() || *next == cursor) co_return names;
        cursor = std::move(*next);
    }
    co_return names;
}

boost::asio::awaitable<void> nameCountedTools(mcp::mcpClient& client) {
    const auto names = co_await listedToolNames(client);
    if (!names) {
        logging::logWarn("tavrin: tools not listed; every tool counts as other",
                         {{"error", names.error().message()}});
        co_return;
    }
    const std::size_t leftOut = metrics::setToolNames(*names);
    const std::size_t counted = metrics::toolNames().size() - 1;
    logging::logInfo("tavrin: tools listed", {{"tools", std::to_string(counted + leftOut)},
                                              {"counted", std::to_string(counted)}});
    if (leftOut > 0) {
        logging::logWarn("tavrin: tools beyond the first " + std::to_string(metrics::maxTools) +
                             " count as other",
                         {{"left_out", std::to_string(leftOut)}});
    }
}

}  // namespace tavrin::query
