#include "query/tool_listing.hpp"

#include <utility>

#include "json/read.hpp"
#include "logging/log.hpp"
#include "metrics/counters.hpp"

namespace tavrin::query {

namespace {

base::error listingFault(base::errorKind kind, std::string why) {
    return base::error("tools/list", base::error(kind, std::move(why)));
}

// Appends one page's tools to tools; gives the next page's cursor, empty
// after the last.
base::result<std::string> readPage(const std::string& result, json::array& tools) {
    auto page = json::parse(result);
    if (!page) return std::unexpected(listingFault(base::errorKind::parse, page.error().message()));
    if (!page->isObject())
        return std::unexpected(listingFault(base::errorKind::parse, "result is not an object"));
    json::object& members = page->asObject();
    const json::value* listed = members.find("tools");
    if (listed == nullptr || !listed->isArray())
        return std::unexpected(listingFault(base::errorKind::parse, "no \"tools\" array"));
    const json::value* next = members.find("nextCursor");
    std::string cursor = next != nullptr && next->isString() ? next->asString() : std::string();
    for (const json::value& tool : listed->asArray())
        if (tool.isObject()) tools.push_back(tool);
    return cursor;
}

}  // namespace

bool listingCurrent(const toolListing& listing,
                    std::chrono::steady_clock::time_point now) noexcept {
    return now - listing.takenAt < listingLifetime;
}

boost::asio::awaitable<base::result<toolListing>> listTools(mcp::mcpClient& client,
                                                            const mcp::callContext* call) {
    toolListing listing;
    listing.takenAt = std::chrono::steady_clock::now();
    std::string cursor;
    for (int page = 0; page < maxListingPages; ++page) {
        json::object params;
        if (!cursor.empty()) params.set("cursor", cursor);
        std::string method = "tools/list";
        auto answer = co_await client.doRequest(std::move(method), std::move(params),
                                                mcp::answerNeed::required,
                                                mcp::messageKind::request, std::nullopt, call);
        if (!answer) co_return std::unexpected(std::move(answer.error()));
        auto next = readPage(answer->Result, listing.tools);
        if (!next) co_return std::unexpected(std::move(next.error()));
        if (next->empty() || *next == cursor) co_return listing;
        cursor = std::move(*next);
    }
    co_return std::unexpected(listingFault(
        base::errorKind::protocol, "more than " + std::to_string(maxListingPages) + " pages"));
}

std::vector<std::string> toolNames(const toolListing& listing) {
    std::vector<std::string> names;
    names.reserve(listing.tools.size());
    for (const json::value& tool : listing.tools) {
        const json::value* name = tool.asObject().find("name");
        if (name != nullptr && name->isString()) names.push_back(name->asString());
    }
    return names;
}

json::value listingResult(toolListing listing) {
    json::object result;
    result.set("tools", std::move(listing.tools));
    return result;
}

boost::asio::awaitable<void> nameCountedTools(mcp::mcpClient& client) {
    const auto listing = co_await listTools(client);
    if (!listing) {
        logging::logWarn("tavrin: tools not listed; every tool counts as other",
                         {{"error", listing.error().message()}});
        co_return;
    }
    const std::size_t leftOut = metrics::setToolNames(toolNames(*listing));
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
