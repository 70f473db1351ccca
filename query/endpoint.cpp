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
// content (a direct call's extras only), elapsed_ms, then error, or
// is_error (only when true), mcp_url, result and structured (extras only).
// Written straight into the answer's body, whose storage the connection's
// exchanges reuse from one request to the next.
void envelopeStart(std::string& out, const queryBinding& binding, std::int64_t elapsedMS,
                   const json::array* content) {
    out.clear();
    out.reserve(256);
    out += "{\"agent_slug\":";
    json::writeString(out, binding.agentSlug);
    if (content != nullptr) {
        out += ",\"content\":";
        json::write(out, json::value(*content));
    }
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
                                                                    queryRequest& decoded,
                                                                    const mcp::callContext* call,
                                                                    mcp::toolExtras* extras) {
    if (!decoded.tool.empty()) {
        return callCounted(client, std::move(decoded.tool),
                           std::move(decoded.args).value_or(json::object{}), call, extras);
    }
    return routeQuery(client, routes, text::toLower(decoded.query), call);
}

// A failed direct call is named by its tool, a question by its text. With
// extras, a success also carries "content" and "structured" when they hold
// anything, each in its sorted place.
metrics::queryOutcome writeEnvelope(http::response& res, const queryBinding& binding,
                                    std::chrono::steady_clock::time_point start,
                                    std::string_view tool, std::string_view query,
                                    const base::result<mcp::toolResult>& outcome, bool noSession,
                                    const mcp::toolExtras* extras) {
    const auto spent = std::chrono::steady_clock::now() - start;
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(spent).count();
    const metrics::queryOutcome counted = callOutcome(outcome);
    const bool direct = !tool.empty();
    metrics::recordQuery(direct ? metrics::queryKind::tool : metrics::queryKind::question, counted,
                         spent);

    const bool withContent = outcome && extras != nullptr && !extras->content.empty();
    std::string& body = res.body;
    envelopeStart(body, binding, static_cast<std::int64_t>(elapsed),
                  withContent ? &extras->content : nullptr);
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
        if (extras != nullptr && extras->structured) {
            body += ",\"structured\":";
            json::write(body, *extras->structured);
        }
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

// Answers the request, or makes the direct call given (answered with the
// extras a direct call carries); notes in facts, when given, the tool and
// outcome of a call made, and in kept, when given, the trace continued. The
// call is sent with the request's id and the trace, and ends when the caller
// leaves.
boost::asio::awaitable<void> answerQuery(const http::request& req, http::response& res,
                                         const queryBinding& binding, accessFacts* facts,
                                         std::optional<traceContext>* kept,
                                         std::optional<queryRequest> direct) {
    std::optional<traceContext> own;
    std::optional<traceContext>& trace = kept != nullptr ? *kept : own;
    trace = continueTrace(req);
    const bool withExtras = direct.has_value();
    if (!direct) {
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
        direct = std::move(*decoded);
    }
    metrics::recordQueryStarted();
    // The name outlives the call, which takes the decoded one.
    const heldText tool(direct->tool);
    // Looked at before the call only when a failure's status may need it.
    const bool noSession = binding.failures == failureStatuses::http && !binding.client->carrying();
    const mcp::callContext call(requestIDOf(res), trace ? trace->traceparent : std::string_view(),
                                trace ? trace->tracestate : std::string_view(), req.caller);
    mcp::toolExtras extras;
    mcp::toolExtras* keptExtras = withExtras ? &extras : nullptr;
    const auto start = std::chrono::steady_clock::now();
    auto outcome =
        co_await requestedCall(*binding.client, *binding.routes, *direct, &call, keptExtras);
    const metrics::queryOutcome counted = writeEnvelope(
        res, binding, start, tool.view(), direct->query, outcome, noSession, keptExtras);
    if (facts == nullptr) co_return;
    facts->outcome = metrics::labelOf(counted);
    facts->tool = tool;
}

// Answers the request, then writes its access line.
boost::asio::awaitable<void> answerLogged(const http::request& req, http::response& res,
                                          const queryBinding& binding) {
    const auto received = std::chrono::steady_clock::now();
    const heldText requestID(requestIDOf(res));
    std::optional<traceContext> trace;
    accessFacts facts;
    co_await answerQuery(req, res, binding, &facts, &trace, std::nullopt);
    facts.elapsedMS = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now() - received)
                          .count();
    facts.requestID = requestID.view();
    logAccess(req, res, facts, trace);
}

}  // namespace

bool admitCaller(const http::request& req, http::response& res, const queryBinding& binding) {
    // First, so that every answer carries it.
    mintedRoom room;
    res.setHeader(requestIDHeader, requestIDFor(req, room));
    return admitted(req, res, binding);
}

bool admitQuery(const http::request& req, http::response& res, const queryBinding& binding) {
    if (admitCaller(req, res, binding)) return true;
    if (!binding.accessLog) return false;
    accessFacts facts;
    facts.requestID = requestIDOf(res);
    logAccess(req, res, facts);
    return false;
}

boost::asio::awaitable<void> handleQuery(const http::request& req, http::response& res,
                                         const queryBinding& binding) {
    // Without an access line, the id admitQuery put in the answer and the
    // trace the call carries are all there is to keep.
    if (!binding.accessLog) return answerQuery(req, res, binding, nullptr, nullptr, std::nullopt);
    return answerLogged(req, res, binding);
}

boost::asio::awaitable<void> handleToolCall(const http::request& req, http::response& res,
                                            const queryBinding& binding, std::string tool,
                                            json::object args) {
    queryRequest direct{{}, std::move(tool), std::move(args)};
    return answerQuery(req, res, binding, nullptr, nullptr, std::move(direct));
}

}  // namespace tavrin::query
