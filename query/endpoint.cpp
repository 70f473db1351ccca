#include "query/endpoint.hpp"

#include <chrono>

#include "json/write.hpp"
#include "logging/log.hpp"
#include "metrics/counters.hpp"
#include "query/bearer.hpp"
#include "query/counted_call.hpp"
#include "query/origin.hpp"
#include "query/request.hpp"
#include "query/router.hpp"
#include "text/text.hpp"

namespace tavrin::query {

namespace {

// The envelope's members are written in sorted order by hand: agent_slug,
// elapsed_ms, then error, or is_error (only when true), mcp_url and result.
std::string envelopeStart(const queryBinding& binding, std::int64_t elapsedMS) {
    std::string out;
    out.reserve(256);
    out += "{\"agent_slug\":";
    json::writeString(out, binding.agentSlug);
    out += ",\"elapsed_ms\":";
    json::writeInteger(out, elapsedMS);
    return out;
}

void rejectRequest(http::response& res, const base::error& error) {
    http::writeError(res, "bad request: " + error.message(), 400);
}

// The call the request asks for; its arguments move into the call's own
// frame.
boost::asio::awaitable<base::result<mcp::toolResult>> requestedCall(mcp::mcpClient& client,
                                                                    const routeTable& routes,
                                                                    queryRequest& decoded) {
    if (!decoded.tool.empty()) {
        return callCounted(client, std::move(decoded.tool),
                           std::move(decoded.args).value_or(json::object{}));
    }
    return routeQuery(client, routes, text::toLower(decoded.query));
}

void writeEnvelope(http::response& res, const queryBinding& binding,
                   std::chrono::steady_clock::time_point start, metrics::queryKind kind,
                   std::string_view query, const base::result<mcp::toolResult>& outcome,
                   bool noSession) {
    const auto spent = std::chrono::steady_clock::now() - start;
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(spent).count();
    metrics::recordQuery(kind, callOutcome(outcome), spent);

    std::string body = envelopeStart(binding, static_cast<std::int64_t>(elapsed));
    if (!outcome) {
        logging::logError("tavrin: query failed",
                          {{"query", query}, {"error", outcome.error().message()}});
        body += ",\"error\":";
        json::writeString(body, outcome.error().message());
    } else {
        if (outcome->isError) body += ",\"is_error\":true";
        body += ",\"mcp_url\":";
        json::writeString(body, binding.mcpURL);
        body += ",\"result\":";
        json::write(body, outcome->value);
    }
    body += "}\n";
    res.status = !outcome && binding.failures == failureStatuses::http
                     ? failureStatus(outcome.error(), noSession)
                     : 200;
    res.setHeader("Content-Type", "application/json");
    res.body = std::move(body);
}

}  // namespace

// Every kind is named, so that a new one gets its status on purpose.
unsigned failureStatus(const base::error& failure, bool noSession) noexcept {
    if (noSession && failure.kind() == base::errorKind::transport) return 503;
    switch (failure.kind()) {
        case base::errorKind::timeout:
            return 504;
        case base::errorKind::request:
            return 422;
        case base::errorKind::system:
        case base::errorKind::config:
            return 503;
        case base::errorKind::transport:
        case base::errorKind::protocol:
        case base::errorKind::rpc:
        case base::errorKind::parse:
            return 502;
    }
    return 502;
}

bool admitQuery(const http::request& req, http::response& res, const queryBinding& binding) {
    const originDecision origin =
        checkOrigin(binding.corsOrigins, req.method, req.findHeader("Origin"));
    switch (origin.verdict) {
        case originVerdict::refused:
            refuseOrigin(res);
            return false;
        case originVerdict::preflight:
            answerPreflight(res, origin.origin);
            return false;
        case originVerdict::allowed:
            // First, so that every answer after it carries it, the handler's too.
            allowOrigin(res, origin.origin);
            break;
        case originVerdict::noOrigin:
            break;
    }
    if (!binding.apiToken || binding.apiToken->admits(req)) return true;
    refuseUnauthorised(res);
    return false;
}

boost::asio::awaitable<void> handleQuery(const http::request& req, http::response& res,
                                         const queryBinding& binding) {
    if (req.method != "POST") {
        http::writeError(res, "method not allowed", 405);
        res.setHeader("Allow", "POST");
        co_return;
    }
    auto decoded = decodeQueryRequest(req.body);
    if (!decoded) {
        rejectRequest(res, decoded.error());
        co_return;
    }
    const metrics::queryKind kind =
        decoded->tool.empty() ? metrics::queryKind::question : metrics::queryKind::tool;
    metrics::recordQueryStarted();
    // Looked at before the call only when a failure's status may need it.
    const bool noSession = binding.failures == failureStatuses::http && !binding.client->carrying();
    const auto start = std::chrono::steady_clock::now();
    auto outcome = co_await requestedCall(*binding.client, *binding.routes, *decoded);
    writeEnvelope(res, binding, start, kind, decoded->query, outcome, noSession);
}

}  // namespace tavrin::query
