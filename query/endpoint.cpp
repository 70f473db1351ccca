#include "query/endpoint.hpp"

#include <chrono>

#include "json/write.hpp"
#include "logging/log.hpp"
#include "mcp/tool_call.hpp"
#include "query/request.hpp"
#include "query/router.hpp"
#include "text/text.hpp"

namespace tavrin::query {

namespace {

// The envelope's members are written in sorted order by hand: agent_slug,
// elapsed_ms, then error or mcp_url and result.
std::string envelopeStart(const queryBinding& binding, std::int64_t elapsedMS) {
    std::string out;
    out.reserve(256);
    out += "{\"agent_slug\":";
    json::writeString(out, binding.agentSlug);
    out += ",\"elapsed_ms\":";
    json::writeInteger(out, elapsedMS);
    return out;
}

}  // namespace

boost::asio::awaitable<void> handleQuery(const http::request& req, http::response& res,
                                         const queryBinding& binding) {
    if (req.method != "POST") {
        http::writeError(res, "method not allowed", 405);
        co_return;
    }
    auto decoded = decodeQueryRequest(req.body);
    if (!decoded) {
        http::writeError(res, "bad request: " + decoded.error().message, 400);
        co_return;
    }
    const auto start = std::chrono::steady_clock::now();
    logging::result<json::value> outcome = json::value();
    if (!decoded->tool.empty()) {
        outcome = co_await mcp::callTool(*binding.client, decoded->tool, std::move(decoded->args));
    } else {
        outcome = co_await routeQuery(*binding.client, text::toLower(decoded->query));
    }
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::steady_clock::now() - start)
                             .count();

    std::string body = envelopeStart(binding, static_cast<std::int64_t>(elapsed));
    if (!outcome) {
        logging::logError("tavrin: query failed",
                          {{"query", decoded->query}, {"error", outcome.error().message()}});
        body += ",\"error\":";
        json::writeString(body, outcome.error().message());
    } else {
        body += ",\"mcp_url\":";
        json::writeString(body, binding.mcpURL);
        body += ",\"result\":";
        json::write(body, *outcome);
    }
    body += "}\n";
    res.status = 200;
    res.setHeader("Content-Type", "application/json");
    res.body = std::move(body);
}

}  // namespace tavrin::query
