#include "query/endpoint.hpp"

#include <chrono>
#include <optional>

#include "json/write.hpp"
#include "logging/log.hpp"
#include "metrics/counters.hpp"
#include "query/access_line.hpp"
#include "query/bearer.hpp"
#include "query/counted_call.hpp"
#include "query/origin.hpp"
#include "query/request.hpp"
#include "query/request_context.hpp"
#include "query/router.hpp"
#include "text/text.hpp"

namespace tavrin::query {

namespace {

// The envelope's members are written in sorted order by hand: agent_slug,
// elapsed_ms, then error, or is_error (only when true), mcp_url and result.
// Written straight into the answer's body, whose storage the connection's
// exchanges reuse from one request to the next.
void envelopeStart(std::string& out, const queryBinding& binding, std::int64_t elapsedMS) {
    out.clear();
    out.reserve(256);
    out += "{\"agent_slug\":";
    json::writeString(out, binding.agentSlug);
    out += ",\"elapsed_ms\":";
    json::writeInteger(out, elapsedMS);
}

void rejectRequest(http::response& res, const base::error& error) {
    http::writeError(res, "bad request: " + error.message(), 400);
}

// The id admitQuery gave the request, from its answer's header.
std::string_view requestIDOf(const http::response& res) {
    for (const http::header& h : res.headers)
        if (h.name == requestIDHeader) return h.value;
    return {};
}

// The call the request asks for; its tool name and arguments move into the
// call's own frame.
boost::asio::awaitable<base::result<mcp::toolResult>> requestedCall(mcp::mcpClient& client,
                                                                    const routeTable& routes,
                                                                    queryRequest& decoded) {
    if (!decoded.tool.empty()) {
        return callCounted(client, std::move(decoded.tool),
                           std::move(decoded.args).value_or(json::object{}));
    }
    return routeQuery(client, routes, text::toLower(decoded.query));
}

// A failed direct call is named by its tool, a question by its text.
metrics::queryOutcome writeEnvelope(http::response& res, const queryBinding& binding,
                                    std::chrono::steady_clock::time_point start,
                                    std::string_view tool, std::string_view query,
                                    const base::result<mcp::toolResult>& outcome, bool noSession) {
    const auto spent = std::chrono::steady_clock::now() - start;
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(spent).count();
    const metrics::queryOutcome counted = callOutcome(outcome);
    const bool direct = !tool.empty();
    metrics::recordQuery(direct ? metrics::queryKind::tool : metrics::queryKind::question, counted,
                         spent);

    std::string& body = res.body;
    envelopeStart(body, binding, static_cast<std::int64_t>(elapsed));
    if (!outcome) {
        logging::logError("tavrin: query failed",
                          {{direct ? "tool" : "query", direct ? tool : query},
                           {"error", outcome.error().message()},
                           {"id", requestIDOf(res)}});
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
    return counted;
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

namespace {

bool admitted(const http::request& req, http::response& res, const queryBinding& binding) {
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
            // Early, so that every answer after it carries it, the handler's too.
            allowOrigin(res, origin.origin);
            break;
        case originVerdict::noOrigin:
            break;
    }
    if (!binding.apiToken || binding.apiToken->admits(req)) return true;
    refuseUnauthorised(res);
    return false;
}

// Answers the request; notes in facts, when given, the tool and outcome of
// a call made.
boost::asio::awaitable<void> answerQuery(const http::request& req, http::response& res,
                                         const queryBinding& binding, accessFacts* facts) {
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
    metrics::recordQueryStarted();
    // The name outlives the call, which takes the decoded one.
    const heldText tool(decoded->tool);
    // Looked at before the call only when a failure's status may need it.
    const bool noSession = binding.failures == failureStatuses::http && !binding.client->carrying();
    const auto start = std::chrono::steady_clock::now();
    auto outcome = co_await requestedCall(*binding.client, *binding.routes, *decoded);
    const metrics::queryOutcome counted =
        writeEnvelope(res, binding, start, tool.view(), decoded->query, outcome, noSession);
    if (facts == nullptr) co_return;
    facts->outcome = metrics::labelOf(counted);
    facts->tool = tool;
}

// Answers the request, then writes its access line.
boost::asio::awaitable<void> answerLogged(const http::request& req, http::response& res,
                                          const queryBinding& binding) {
    const auto received = std::chrono::steady_clock::now();
    const requestContext context{heldText(requestIDOf(res)), continueTrace(req)};
    accessFacts facts;
    co_await answerQuery(req, res, binding, &facts);
    facts.elapsedMS = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now() - received)
                          .count();
    facts.requestID = context.requestID.view();
    logAccess(req, res, facts, context.trace);
}

}  // namespace

bool admitQuery(const http::request& req, http::response& res, const queryBinding& binding) {
    // First, so that every answer carries it.
    mintedRoom room;
    res.setHeader(requestIDHeader, requestIDFor(req, room));
    if (admitted(req, res, binding)) return true;
    if (!binding.accessLog) return false;
    accessFacts facts;
    facts.requestID = requestIDOf(res);
    logAccess(req, res, facts);
    return false;
}

boost::asio::awaitable<void> handleQuery(const http::request& req, http::response& res,
                                         const queryBinding& binding) {
    // The request's context serves its access line only; without one, the
    // id admitQuery put in the answer is all there is to keep.
    if (!binding.accessLog) return answerQuery(req, res, binding, nullptr);
    return answerLogged(req, res, binding);
}

}  // namespace tavrin::query
