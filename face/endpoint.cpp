#include "face/endpoint.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/string.hpp>
#include <optional>
#include <utility>

#include "face/handshake.hpp"
#include "face/messages.hpp"
#include "json/write.hpp"
#include "loops/cross_loop_wait.hpp"
#include "metrics/counters.hpp"
#include "query/bearer.hpp"
#include "query/origin.hpp"

namespace tavrin::face {

namespace asio = boost::asio;

namespace {

constexpr std::string_view sessionHeader = "Mcp-Session-Id";
constexpr std::string_view versionHeader = "MCP-Protocol-Version";
constexpr std::string_view initializeMethod = "initialize";

// An answer made apart from the connection, so that a session's loop can
// make it and hand it back.
struct faceAnswer {
    unsigned status = 200;
    std::string body;       // JSON, or empty
    std::string allow;      // for 405
    std::string sessionID;  // for initialize's answer
    std::size_t method = metrics::faceMethods.size() - 1;
    metrics::faceOutcome outcome = metrics::faceOutcome::refused;
    // Instead of an answer: the request, admitted, to be sent to the server.
    std::optional<clientMessage> toRelay;
    // Instead of an answer: the session's stream, admitted, to be held open.
    bool openStream = false;
};

faceAnswer refusal(unsigned status, std::string_view id, int code, std::string_view message) {
    faceAnswer out;
    out.status = status;
    out.body = errorMessage(id, code, message);
    return out;
}

// What a session's loop is handed of a request.
struct sessionCall {
    std::string sessionID;
    std::string version;  // MCP-Protocol-Version as sent, empty when absent
    std::string httpMethod;
    std::optional<clientMessage> message;  // POST only
    std::string batch;                     // a POSTed batch, as sent
    std::size_t from = 0;                  // the loop the request came on
};

// Whether host (a Host header's value) names a loopback name or address,
// with or without a port.
bool loopbackHost(std::string_view host) {
    std::string_view name = host;
    if (!name.empty() && name.front() == '[') {
        const std::size_t close = name.find(']');
        if (close == std::string_view::npos) return false;
        const std::string_view rest = name.substr(close + 1);
        if (!rest.empty() && rest.front() != ':') return false;
        name = name.substr(1, close - 1);
    } else if (const std::size_t colon = name.rfind(':'); colon != std::string_view::npos) {
        name = name.substr(0, colon);
    }
    if (boost::beast::iequals(name, "localhost")) return true;
    boost::system::error_code ec;
    const auto address = asio::ip::make_address(std::string(name), ec);
    return !ec && address.is_loopback();
}

void exposeSession(http::response& res) {
    res.setHeader("Access-Control-Expose-Headers", sessionHeader);
}

bool admitted(const http::request& req, http::response& res, const faceBinding& binding) {
    if (binding.loopbackHosts) {
        const std::string* host = req.findHeader("Host");
        if (host != nullptr && !loopbackHost(*host)) {
            http::writeError(res, "forbidden: host not allowed", 403);
            return false;
        }
    }
    const query::originDecision origin =
        query::checkOrigin(binding.corsOrigins, req.method, req.findHeader("Origin"));
    switch (origin.verdict) {
        case query::originVerdict::refused:
            query::refuseOrigin(res);
            return false;
        case query::originVerdict::preflight:
            query::answerPreflight(res, origin.origin);
            res.setHeader("Access-Control-Allow-Methods", "GET, POST, DELETE");
            res.setHeader("Access-Control-Allow-Headers",
                          "Authorization, Content-Type, Mcp-Session-Id, MCP-Protocol-Version, "
                          "Last-Event-ID");
            exposeSession(res);
            return false;
        case query::originVerdict::allowed:
            query::allowOrigin(res, origin.origin);
            exposeSession(res);
            break;
        case query::originVerdict::noOrigin:
            break;
    }
    if (!binding.apiToken || binding.apiToken->admits(req)) return true;
    query::refuseUnauthorised(res);
    return false;
}

faceAnswer ping(const clientMessage& message) {
    faceAnswer out;
    out.body = resultMessage(message.id, "{}");
    out.outcome = metrics::faceOutcome::ok;
    return out;
}

faceAnswer accepted(metrics::faceOutcome outcome = metrics::faceOutcome::ok) {
    faceAnswer out;
    out.status = 202;
    out.outcome = outcome;
    return out;
}

// A client's cancellation, sent on under the id tavrin gave the request;
// one for a request not with the server (any more) goes no further.
asio::awaitable<faceAnswer> cancel(const faceBinding& binding, faceSession& session,
                                   clientMessage message) {
    const json::value* requestID = message.params ? message.params->find("requestId") : nullptr;
    if (requestID == nullptr) co_return accepted(metrics::faceOutcome::refused);
    const std::optional<std::int64_t> sent = session.sentAs(json::write(*requestID));
    if (!sent) co_return accepted(metrics::faceOutcome::refused);
    json::object params = *message.params;
    params.set("requestId", *sent);
    std::string method = std::move(message.method);
    auto told = co_await binding.client->doRequest(std::move(method), std::move(params),
                                                   mcp::answerNeed::optional,
                                                   mcp::messageKind::notification);
    co_return accepted(told ? metrics::faceOutcome::ok : metrics::faceOutcome::failed);
}

// What a session learns of a relayed request: the id it went under, or,
// without one, that it was answered.
void noteRelayed(sessionTable& table, std::size_t shard, std::string_view sessionID,
                 std::string_view clientID, std::optional<std::int64_t> sentID) {
    faceSession* session = table.use(shard, sessionID);
    if (session == nullptr) return;
    if (sentID) {
        session->relaying(clientID, *sentID);
    } else {
        session->answered(clientID);
    }
}

// The same from the loop here: at once when the session is on it, else
// posted to the session's loop, nothing waiting for it; posts from one loop
// keep their order.
void tellSession(const faceBinding& binding, std::size_t here, std::size_t shard,
                 std::string_view sessionID, std::string_view clientID,
                 std::optional<std::int64_t> sentID) {
    if (here == shard) return noteRelayed(*binding.sessions, shard, sessionID, clientID, sentID);
    asio::post(
        binding.sessions->loop(shard),
        [table = binding.sessions, shard, session = std::string(sessionID),
         id = std::string(clientID), sentID] { noteRelayed(*table, shard, session, id, sentID); });
}

// A request relayed to the server from the loop here, the one its
// connection is on, so that the exchange uses that loop's connections; its
// answer goes back under the client's id. The session learns the id it was
// sent under (for the client's cancellation) and when it was answered.
asio::awaitable<faceAnswer> relay(const faceBinding& binding, std::size_t here, std::size_t shard,
                                  std::string_view sessionID, clientMessage message) {
    std::int64_t sentID = 0;
    // The client's framing writes absent params as null, which servers may
    // drop unanswered: an empty object says the same.
    auto pending = binding.client->relay(
        std::move(message.method), std::move(message.params).value_or(json::object{}), sentID);
    tellSession(binding, here, shard, sessionID, message.id, sentID);
    auto answered = co_await std::move(pending);
    // The session may have ended meanwhile; its answer still goes back.
    tellSession(binding, here, shard, sessionID, message.id, std::nullopt);
    faceAnswer out;
    if (!answered) {
        out.body = errorMessage(message.id, internalErrorCode, answered.error().message());
        out.outcome = metrics::faceOutcome::failed;
    } else if (!answered->Error.empty()) {
        out.body = errorMessage(message.id, answered->Error);
        out.outcome = metrics::faceOutcome::error;
    } else {
        out.body = resultMessage(message.id, answered->Result);
        out.outcome = metrics::faceOutcome::ok;
    }
    co_return out;
}

// One message of a session, on its loop.
asio::awaitable<faceAnswer> answerMessage(const faceBinding& binding, std::size_t shard,
                                          std::string sessionID, clientMessage message) {
    faceSession* session = binding.sessions->use(shard, sessionID);
    if (session == nullptr) co_return refusal(404, message.id, noSessionCode, "Session not found");
    if (!message.request && message.method == "notifications/cancelled")
        co_return co_await cancel(binding, *session, std::move(message));
    if (!message.request) co_return accepted();
    if (message.method == initializeMethod) {
        co_return refusal(400, message.id, invalidRequestCode,
                          "Invalid Request: initialize opens a session and is sent without " +
                              std::string(sessionHeader));
    }
    if (message.method == "ping") co_return ping(message);
    faceAnswer out;
    out.toRelay = std::move(message);
    co_return out;
}

// A batch of a revision that has them: its members one after another, the
// answers to its requests in one array; 202 when it held none.
asio::awaitable<faceAnswer> answerBatch(const faceBinding& binding, std::size_t shard,
                                        sessionCall call) {
    const std::vector<std::string> members = batchMembers(call.batch);
    if (members.empty())
        co_return refusal(400, "null", invalidRequestCode, "Invalid Request: an empty batch");
    std::string answers;
    for (const std::string& member : members) {
        messageRefusal refused;
        std::optional<clientMessage> message = readClientMessage(member, refused);
        std::string answered;
        if (!message) {
            answered = errorMessage(refused.id, refused.code, refused.message);
        } else {
            const bool request = message->request;
            faceAnswer one =
                co_await answerMessage(binding, shard, call.sessionID, std::move(*message));
            if (one.toRelay) {
                clientMessage relayed = std::move(*one.toRelay);
                one = co_await relay(binding, shard, shard, call.sessionID, std::move(relayed));
            }
            if (request) answered = std::move(one.body);
        }
        if (answered.empty()) continue;
        answers += answers.empty() ? '[' : ',';
        answers += answered;
    }
    if (answers.empty()) co_return accepted();
    answers += ']';
    faceAnswer out;
    out.body = std::move(answers);
    out.outcome = metrics::faceOutcome::ok;
    co_return out;
}

// On the session's loop: everything that needs the session.
asio::awaitable<faceAnswer> onSession(const faceBinding& binding, std::size_t shard,
                                      sessionCall call) {
    const std::size_t method = call.message ? metrics::faceMethodOf(call.message->method)
                                            : metrics::faceMethods.size() - 1;
    const std::string_view id = call.message ? std::string_view(call.message->id) : "null";
    faceSession* session = binding.sessions->use(shard, call.sessionID);
    if (session == nullptr) {
        faceAnswer out = refusal(404, id, noSessionCode, "Session not found");
        out.method = method;
        co_return out;
    }
    if (!call.version.empty() && call.version != session->revision.name()) {
        faceAnswer out =
            refusal(400, id, badRequestCode,
                    "Bad Request: MCP-Protocol-Version " + call.version + " is not the session's " +
                        std::string(session->revision.name()));
        out.method = method;
        co_return out;
    }
    if (call.httpMethod == "DELETE") {
        binding.sessions->end(shard, call.sessionID);
        faceAnswer out;
        out.outcome = metrics::faceOutcome::ok;
        co_return out;
    }
    if (call.httpMethod == "GET") {
        if (session->streamLoop >= 0) {
            faceAnswer out = refusal(405, "null", badRequestCode,
                                     "Method Not Allowed: the session has a stream open already");
            out.allow = "GET, POST, DELETE";
            co_return out;
        }
        session->streamLoop = static_cast<std::int32_t>(call.from);
        faceAnswer out;
        out.openStream = true;
        out.outcome = metrics::faceOutcome::ok;
        co_return out;
    }
    if (!call.batch.empty()) {
        if (!session->revision.batches())
            co_return refusal(400, "null", invalidRequestCode,
                              "Invalid Request: batches are not accepted");
        co_return co_await answerBatch(binding, shard, std::move(call));
    }
    faceAnswer out =
        co_await answerMessage(binding, shard, call.sessionID, std::move(*call.message));
    out.method = method;
    co_return out;
}

// Runs onSession on the session's loop and resumes the waiter with its answer.
asio::awaitable<void> serveOnOwner(const faceBinding* binding, std::size_t shard, sessionCall call,
                                   loops::waiter<faceAnswer> back) {
    faceAnswer out = co_await onSession(*binding, shard, std::move(call));
    loops::resume(std::move(back), std::move(out));
}

// What needs the session runs on its loop; a request it admits goes to the
// server from here.
asio::awaitable<faceAnswer> onSessionLoop(const faceBinding& binding, std::size_t here,
                                          std::size_t shard, std::string_view sessionID,
                                          sessionCall call) {
    faceAnswer out;
    if (shard == here) {
        out = co_await onSession(binding, shard, std::move(call));
    } else {
        asio::io_context& owner = binding.sessions->loop(shard);
        const faceBinding* bound = &binding;
        out = co_await loops::waitAs<faceAnswer>(
            [&owner, bound, shard, &call](loops::waiter<faceAnswer> back) {
                asio::co_spawn(owner, serveOnOwner(bound, shard, std::move(call), std::move(back)),
                               asio::detached);
            });
    }
    if (!out.toRelay) co_return out;
    const std::size_t method = out.method;
    clientMessage admitted = std::move(*out.toRelay);
    out = co_await relay(binding, here, shard, sessionID, std::move(admitted));
    out.method = method;
    co_return out;
}

faceAnswer openSession(const faceBinding& binding, std::size_t here, const clientMessage& message) {
    const json::value* asked = message.params ? message.params->find("protocolVersion") : nullptr;
    const downstreamRevision revision = downstreamRevision::negotiate(
        asked != nullptr && asked->isString() ? std::string_view(asked->asString())
                                              : std::string_view());
    std::optional<std::string> opened = binding.sessions->open(here, revision);
    if (!opened) {
        return refusal(503, message.id, badRequestCode,
                       "Service Unavailable: too many sessions open");
    }
    faceAnswer out;
    out.body =
        resultMessage(message.id, initializeResult(binding.client->handshakeResult(), revision));
    out.sessionID = std::move(*opened);
    out.outcome = metrics::faceOutcome::ok;
    return out;
}

// Everything short of the session, on the connection's loop.
asio::awaitable<faceAnswer> answerFace(const http::request& req, const faceBinding& binding) {
    if (req.method != "POST" && req.method != "GET" && req.method != "DELETE") {
        faceAnswer out = refusal(405, "null", badRequestCode, "Method Not Allowed");
        out.allow = "GET, POST, DELETE";
        co_return out;
    }
    const std::string* version = req.findHeader(versionHeader);
    if (version != nullptr && !downstreamRevision::named(*version)) {
        co_return refusal(400, "null", badRequestCode,
                          "Bad Request: unsupported MCP-Protocol-Version: " + *version);
    }
    sessionCall call;
    call.httpMethod = req.method;
    if (version != nullptr) call.version = *version;
    std::string_view id = "null";
    if (req.method == "POST") {
        if (req.body.size() > binding.maxMessageBytes) {
            co_return refusal(413, "null", invalidRequestCode,
                              "Invalid Request: message over " +
                                  std::to_string(binding.maxMessageBytes) + " bytes");
        }
        messageRefusal refused;
        call.message = readClientMessage(req.body, refused);
        if (refused.batch) {
            call.batch = req.body;
        } else if (!call.message) {
            faceAnswer out = refusal(400, refused.id, refused.code, refused.message);
            co_return out;
        }
        if (call.message) id = call.message->id;
    }
    const std::size_t method = call.message ? metrics::faceMethodOf(call.message->method)
                                            : metrics::faceMethods.size() - 1;
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    const auto* loopExecutor = executor.target<asio::io_context::executor_type>();
    const std::optional<std::size_t> here =
        loopExecutor == nullptr ? std::nullopt : binding.sessions->loopOf(loopExecutor->context());
    const std::string* session = req.findHeader(sessionHeader);
    if (call.message && call.message->request && call.message->method == initializeMethod &&
        session == nullptr) {
        faceAnswer out = openSession(binding, here.value_or(0), *call.message);
        out.method = method;
        co_return out;
    }
    if (session == nullptr) {
        faceAnswer out =
            refusal(400, id, badRequestCode,
                    "Bad Request: " + std::string(sessionHeader) + " header is required");
        out.method = method;
        co_return out;
    }
    const std::optional<std::size_t> shard = binding.sessions->shardOf(*session);
    if (!shard || !here) {
        faceAnswer out = refusal(404, id, noSessionCode, "Session not found");
        out.method = method;
        co_return out;
    }
    call.sessionID = *session;
    call.from = *here;
    co_return co_await onSessionLoop(binding, *here, *shard, *session, std::move(call));
}

// On the session's loop: its stream is open no more.
void streamClosed(sessionTable& table, std::size_t shard, std::string_view sessionID) {
    if (faceSession* session = table.use(shard, sessionID)) session->streamLoop = -1;
}

void callerLeft(void* with) noexcept {
    auto* stream = static_cast<faceStream*>(with);
    stream->ended = true;
    stream->wake->cancel();
}

// Holds the session's stream open on the loop here, writing the events the
// loop queues for it, until the caller leaves, the session ends, the
// server shuts down or the reader falls too far behind.
asio::awaitable<void> holdStream(const http::request& req, http::response& res,
                                 const faceBinding& binding, std::size_t here, std::size_t shard,
                                 std::string sessionID) {
    res.status = 200;
    res.setHeader("Content-Type", "text/event-stream");
    res.setHeader("Cache-Control", "no-cache");
    asio::steady_timer wake(co_await asio::this_coro::executor);
    faceStream stream(sessionID, *req.stream, wake);
    binding.sessions->holdStream(here, stream);
    req.caller->await(callerLeft, &stream);
    // The head goes at once, so the client knows its stream is open.
    std::string writing;
    bool open = !req.caller->gone();
    while (open && !stream.ended) {
        if (!stream.queued.empty() || !req.stream->opened()) {
            writing.swap(stream.queued);
            stream.queued.clear();
            const std::string_view events = writing;
            open = co_await req.stream->send(res, events);
            continue;
        }
        wake.expires_at(asio::steady_timer::time_point::max());
        co_await wake.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    req.caller->forget();
    binding.sessions->dropStream(here, stream);
    if (here == shard) {
        streamClosed(*binding.sessions, shard, sessionID);
    } else {
        asio::post(binding.sessions->loop(shard),
                   [table = binding.sessions, shard, id = std::move(sessionID)] {
                       streamClosed(*table, shard, id);
                   });
    }
}

}  // namespace

bool loopbackListener(std::string_view listenAddress) {
    const std::size_t colon = listenAddress.rfind(':');
    if (colon == std::string_view::npos || colon == 0) return false;
    return loopbackHost(listenAddress);
}

bool admitFace(const http::request& req, http::response& res, const faceBinding& binding) {
    return admitted(req, res, binding);
}

asio::awaitable<void> handleFace(const http::request& req, http::response& res,
                                 const faceBinding& binding) {
    faceAnswer out = co_await answerFace(req, binding);
    metrics::recordFaceRequest(out.method, out.outcome);
    if (out.openStream) {
        const std::string& session = *req.findHeader(sessionHeader);
        const std::size_t shard = *binding.sessions->shardOf(session);
        const asio::any_io_executor executor = co_await asio::this_coro::executor;
        const std::size_t here = *binding.sessions->loopOf(
            executor.target<asio::io_context::executor_type>()->context());
        co_await holdStream(req, res, binding, here, shard, session);
        co_return;
    }
    res.status = out.status;
    if (!out.sessionID.empty()) res.setHeader(sessionHeader, out.sessionID);
    if (!out.allow.empty()) res.setHeader("Allow", out.allow);
    if (!out.body.empty()) res.setHeader("Content-Type", "application/json");
    res.body = std::move(out.body);
}

}  // namespace tavrin::face
