#include "mcp/client.hpp"

#include <algorithm>
#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <utility>

#include "json/read.hpp"
#include "json/write.hpp"
#include "metrics/counters.hpp"
#include "oauth/challenge.hpp"
#include "oauth/token_exchange.hpp"
#include "text/text.hpp"

namespace tavrin::mcp {

// Members in sorted order, so every request begins with its id.
void writeMessageStart(std::string& out, std::int64_t id, messageKind kind,
                       std::string_view method) {
    out += '{';
    if (kind == messageKind::request) {
        out += "\"id\":";
        json::writeInteger(out, id);
        out += ',';
    }
    out += "\"jsonrpc\":\"2.0\",\"method\":";
    json::writeString(out, method);
    out += ",\"params\":";
}

namespace {

// The message with its params.
std::string frameMessage(std::int64_t id, messageKind kind, std::string_view method,
                         const std::optional<json::object>& params) {
    std::string out;
    // Room for most calls' whole message at once: one allocation, not a
    // second one as the parameters are written.
    out.reserve(256);
    writeMessageStart(out, id, kind, method);
    if (params) {
        json::write(out, *params);
    } else {
        out += "null";
    }
    out += '}';
    return out;
}

// The same message under another id: it begins with "{"id":N,".
std::string withID(const std::string& message, std::int64_t id) {
    std::string out = "{\"id\":";
    json::writeInteger(out, id);
    out.append(message, message.find(','));
    return out;
}

// An identifier is sent back in a header, so only visible ASCII is taken:
// a CR, LF or other control byte would break or forge the header.
bool validSessionID(std::string_view id) {
    return text::visibleASCII(id);
}

// Passes an answer on to its reader, taking the session identifier from the
// head as it arrives, so the exchange need return no headers. A probe, when
// given, is shown the answer before the reader.
class sessionTaker final : public answerSink {
  public:
    sessionTaker(answerReader& reader, mcpJSONRPCResponse& record, lostSessionProbe* probe)
        : probe_(probe), reader_(reader), record_(record) {}

    void onHead(const http::responseHead& head) override {
        if (const std::string* session = head.findHeader("Mcp-Session-Id")) {
            record_.sessionID = *session;
        }
        if (head.status == 401 || head.status == 403) {
            if (auto challenge = oauth::findBearerChallenge(head))
                record_.challengeError = std::move(challenge->error);
        }
        if (probe_ != nullptr) probe_->onHead(head);
        reader_.onHead(head);
    }
    bool onBody(std::string_view bytes) override {
        if (probe_ != nullptr) probe_->onBody(bytes);
        const bool more = reader_.onBody(bytes);
        passOnRequests();
        return more;
    }
    bool complete() const override { return reader_.complete(); }
    void takeMessage(std::string_view message) override { reader_.takeMessage(message); }
    answerReader& reader() noexcept override { return reader_; }
    // Whether the probe, if any, saw the server refuse the session.
    bool sessionLost() const { return probe_ != nullptr && probe_->lost(); }

  private:
    lostSessionProbe* probe_;
    answerReader& reader_;
    mcpJSONRPCResponse& record_;
};

// What one exchange reads its answer with: the record the answer is decoded
// into, the reader decoding it, and the sink the transport feeds. It points
// into itself, so it stays where it is made.
struct answerReading {
    // id: the message's, nullopt for a notification. An exchange of the
    // session is read by the transport's rules, a handshake's by those of
    // the revision offered.
    answerReading(const transport& carrier, std::optional<std::int64_t> id, streamRules rules,
                  lostSessionProbe* probe = nullptr)
        : reader(record, id, carrier.messageBytes(), rules), sink(reader, record, probe) {}
    answerReading(const answerReading&) = delete;
    answerReading& operator=(const answerReading&) = delete;

    mcpJSONRPCResponse record;
    answerReader reader;
    sessionTaker sink;
};

// The revision an initialize result names, one of those this client speaks.
base::result<revision> answeredRevision(std::string_view result) {
    constexpr std::array<std::string_view, 1> names{"protocolVersion"};
    std::array<std::string_view, 1> found;
    json::fieldScan fields(names, found);
    const bool object = !result.empty() && json::scanRaw(result, fields) == json::kind::object;
    if (!object || json::rawKind(found[0]) != json::kind::string) {
        return std::unexpected(
            base::error(base::errorKind::protocol, "no protocol version in initialize response"));
    }
    const std::string name = json::decodeString(found[0]);
    const std::optional<revision> named = name.empty() ? std::nullopt : revision::named(name);
    if (!named) {
        std::string shown;
        json::writeString(shown, name);
        return std::unexpected(
            base::error(base::errorKind::protocol, "unsupported protocol version " + shown));
    }
    return *named;
}

// Framed apart from the wait, so the exchange's frame keeps no message.
boost::asio::awaitable<base::result<http::clientResponse>> framedExchange(
    transport& carrier, std::int64_t id, messageKind kind, std::string_view method,
    std::optional<json::object> params, sessionHeaders headers, answerSink& sink,
    std::chrono::milliseconds limit) {
    return carrier.exchange({frameMessage(id, kind, method, params), id, kind, method},
                            std::move(headers), sink, limit);
}

// Whether the time limit ended the exchange, before or after its head.
bool endedByLimit(const base::result<http::clientResponse>& sent) {
    if (!sent) return sent.error().kind() == base::errorKind::timeout;
    return sent->bodyError && sent->bodyError->kind() == base::errorKind::timeout;
}

// A 401 or 403 refuses the exchange for want of a credential, or of a
// better one: an OAuth error in its body is no JSON-RPC answer.
base::error authorizationFailure(unsigned status, const mcpJSONRPCResponse& record,
                                 const std::string& signIn) {
    base::error plain = unexpectedStatus(status);
    std::string text = plain.message();
    std::string code = record.challengeError;
    if (code.empty() && json::rawKind(record.Error) == json::kind::string)
        code = json::decodeString(record.Error);
    if (oauth::isErrorCode(code)) text.append(": ").append(code);
    if (!signIn.empty()) text.append("; ").append(signIn);
    return base::error(plain.kind(), std::move(text));
}

// Whether a good answer's session identifier becomes the client's.
enum class adoption { adopt, keep };

// The outcome of an exchange from what the transport returned and the
// reader decoded; a good answer's session identifier becomes the client's.
base::result<mcpJSONRPCResponse> takeAnswer(mcpClient& client,
                                            base::result<http::clientResponse> sent,
                                            answerReading& reading, answerNeed need,
                                            adoption sessionUse = adoption::adopt) {
    if (!sent) return std::unexpected(std::move(sent.error()));
    answerReader& reader = reading.reader;
    mcpJSONRPCResponse& record = reading.record;

    const http::responseHead& head = sent->head;
    if (!sent->stoppedBySink) reader.finish();
    if (head.status == 401 || head.status == 403)
        return std::unexpected(authorizationFailure(head.status, record, client.names().signIn));
    if (reader.failure()) return std::unexpected(*reader.failure());

    // Reading that ended early counts only when nothing was decoded before it;
    // otherwise the answer stands with what it gave.
    if (!reader.decodedAny()) {
        if (reader.overlong()) {
            return std::unexpected(base::error(
                "parse response",
                base::error(base::errorKind::parse,
                            "line longer than " + std::to_string(client.maxMessageBytes()) +
                                " bytes (" + client.names().messageBound + ")")));
        }
        if (sent->bodyError) return std::unexpected(*sent->bodyError);
    }

    const bool relayed = need == answerNeed::relayed;
    if (!record.Error.empty() && !relayed)
        return std::unexpected(base::error(base::errorKind::rpc, "rpc error: " + record.Error));
    if ((head.status < 200 || head.status > 299) && (record.Result.empty() || relayed)) {
        // A relayed request's client is told why, not only the status.
        if (relayed && reading.sink.sessionLost())
            return std::unexpected(base::error("mcp session lost", unexpectedStatus(head.status)));
        return std::unexpected(unexpectedStatus(head.status));
    }
    if (need != answerNeed::optional && !reader.decodedAny()) {
        return std::unexpected(
            base::error("parse response",
                        base::error(base::errorKind::parse, "no JSON-RPC response in answer")));
    }
    if (sessionUse == adoption::adopt && validSessionID(record.sessionID)) {
        client.setSessionID(record.sessionID);
    }
    return std::move(record);
}

// A call whose caller may leave before its answer: the exchange runs as a
// coroutine of its own, holding this, so that the wait for it can end
// first and leave it to finish alone. It keeps its own copy of the call's
// context, which the request that asked for it may outlive.
struct watchedCall {
    watchedCall(const transport& carrier, std::int64_t id, streamRules rules,
                const callContext& from, const boost::asio::any_io_executor& executor)
        : reading(carrier, id, rules, &probe),
          idSize(copyID(from.requestID(), idRoom)),
          traceparent(from.traceparent()),
          tracestate(from.tracestate()),
          context(std::string_view(idRoom.data(), idSize), traceparent, tracestate, nullptr),
          wake(executor, boost::asio::steady_timer::time_point::max()) {}

    static std::size_t copyID(std::string_view id, std::array<char, 128>& room) noexcept {
        return id.copy(room.data(), room.size());
    }
    static void wakeWaiter(void* timer) noexcept {
        static_cast<boost::asio::steady_timer*>(timer)->cancel();
    }

    lostSessionProbe probe;
    answerReading reading;
    std::optional<base::result<http::clientResponse>> sent;  // set when the exchange ended
    std::array<char, 128> idRoom;
    std::size_t idSize;
    std::string traceparent;
    std::string tracestate;
    callContext context;
    // Waited on until cancelled: by the exchange's end or the caller's leaving.
    boost::asio::steady_timer wake;
};

boost::asio::awaitable<void> runWatched(std::shared_ptr<watchedCall> call, transport* carrier,
                                        std::int64_t id, std::string method,
                                        std::optional<json::object> params, sessionHeaders headers,
                                        std::chrono::milliseconds limit) {
    auto sent =
        co_await framedExchange(*carrier, id, messageKind::request, method, std::move(params),
                                std::move(headers), call->reading.sink, limit);
    call->sent = std::move(sent);
    call->wake.cancel();
}

base::error callerLeft() {
    return base::error(base::errorKind::transport, "caller left");
}

// Counted on the loop the exchange ends on (its own, as it started there).
base::result<mcpJSONRPCResponse> counted(std::string_view method,
                                         base::result<mcpJSONRPCResponse> answer) {
    if (metrics::currentBlock != nullptr)
        metrics::recordMCPExchange(metrics::methodOf(method),
                                   !answer                 ? metrics::outcomeOf(answer.error())
                                   : answer->Error.empty() ? metrics::mcpOutcome::ok
                                                           : metrics::mcpOutcome::rpc);
    return answer;
}

}  // namespace

boost::asio::awaitable<base::result<void>> clientOpener::open() {
    auto opened = co_await client_.openSession();
    if (!opened) co_return std::unexpected(std::move(opened.error()));
    client_.setSessionID(*opened);
    co_await client_.sessionOpened();
    co_return base::result<void>{};
}

std::string clientOpener::sessionID() const {
    return client_.sessionID();
}

mcpClient::mcpClient(clientOptions options, std::unique_ptr<transport> carrier)
    : options_(options),
      carrier_(std::move(carrier)),
      reopener_(options.reopenInterval),
      adopted_(options.protocol),
      metaText_(
          options.protocol.stateless()
              ? json::write(requestMeta(options.protocol.name(), options.answers.declaresRoots()))
              : std::string()) {}

mcpClient::~mcpClient() = default;

std::string mcpClient::sessionID() const {
    std::lock_guard lock(sessionMutex_);
    return sessionID_;
}

revision mcpClient::adopted() const {
    std::lock_guard lock(sessionMutex_);
    return adopted_;
}

std::string mcpClient::handshakeResult() const {
    std::lock_guard lock(sessionMutex_);
    return handshakeResult_;
}

sessionHeaders mcpClient::headers() const {
    std::lock_guard lock(sessionMutex_);
    return {
        sessionID_, adopted_.versionHeader() ? std::string(adopted_.name()) : std::string(), {}};
}

// Assigned in place: the same identifier again needs no new memory.
void mcpClient::setSessionID(std::string_view id) {
    std::lock_guard lock(sessionMutex_);
    sessionID_.assign(id);
}

// Not a coroutine itself: the exchange's frame is that of the one path taken.
boost::asio::awaitable<base::result<mcpJSONRPCResponse>> mcpClient::doRequest(
    std::string method, std::optional<json::object> params, answerNeed need, messageKind kind,
    std::optional<std::chrono::milliseconds> limit, const callContext* call) {
    return send(takeID(), std::move(method), std::move(params), need, kind,
                limit.value_or(options_.limit), call);
}

boost::asio::awaitable<base::result<mcpJSONRPCResponse>> mcpClient::relay(
    std::string method, std::optional<json::object> params, std::int64_t& sentID) {
    sentID = takeID();
    return send(sentID, std::move(method), std::move(params), answerNeed::relayed,
                messageKind::request, options_.limit, nullptr);
}

boost::asio::awaitable<base::result<mcpJSONRPCResponse>> mcpClient::send(
    std::int64_t id, std::string method, std::optional<json::object> params, answerNeed need,
    messageKind kind, std::chrono::milliseconds limit, const callContext* call) {
    if (options_.protocol.stateless() && kind == messageKind::request && adopted().stateless()) {
        return modernRequest(id, std::move(method), std::move(params).value_or(json::object{}),
                             need, limit, call);
    }
    if (options_.reopen == reopenPolicy::onLostSession && kind == messageKind::request) {
        return requestReopening(id, std::move(method), std::move(params), need, limit, call);
    }
    if (call != nullptr && call->caller() != nullptr && kind == messageKind::request)
        return requestWatched(id, std::move(method), std::move(params), need, limit, *call);
    return requestOnce(id, std::move(method), std::move(params), need, kind, limit,
                       exchangeExtras{{}, {}, nullptr, call});
}

// Not a coroutine itself: the message is framed before the exchange's frame
// is made, and only the text goes on.
boost::asio::awaitable<base::result<mcpJSONRPCResponse>> mcpClient::requestOnce(
    std::int64_t id, std::string method, std::optional<json::object> params, answerNeed need,
    messageKind kind, std::chrono::milliseconds limit, exchangeExtras extras) {
    std::string message = frameMessage(id, kind, method, params);
    return requestFramed(id, std::move(method), std::move(message), need, kind, limit,
                         std::move(extras));
}

boost::asio::awaitable<base::result<mcpJSONRPCResponse>> mcpClient::requestFramed(
    std::int64_t id, std::string method, std::string message, answerNeed need, messageKind kind,
    std::chrono::milliseconds limit, exchangeExtras extras) {
    lostSessionProbe probe;
    answerReading reading(
        *carrier_,
        kind == messageKind::notification ? std::nullopt : std::optional<std::int64_t>(id),
        extras.rules.value_or(carrier_->rules()), &probe);
    sessionHeaders now = extras.headers ? std::move(*extras.headers) : headers();
    now.call = extras.call;
    outboundMessage framed{std::move(message), id, kind, method};
    auto sent = co_await carrier_->exchange(std::move(framed), std::move(now), reading.sink, limit);
    if (extras.status != nullptr) *extras.status = probe.status();
    if (options_.reopen == reopenPolicy::never && sent && !sent->bodyError && probe.lost())
        lostNotice_.lost(options_.names.reopenOn);
    if (kind == messageKind::request && endedByLimit(sent))
        co_await tellEnded(id, limit, metrics::cancelReason::timeout, extras.call);
    co_return counted(method, takeAnswer(*this, std::move(sent), reading, need));
}

// As requestOnce, but the wait ends when the caller leaves first.
boost::asio::awaitable<base::result<mcpJSONRPCResponse>> mcpClient::requestWatched(
    std::int64_t id, std::string method, std::optional<json::object> params, answerNeed need,
    std::chrono::milliseconds limit, const callContext& call) {
    http::callerWatch& caller = *call.caller();
    if (caller.gone()) co_return std::unexpected(callerLeft());
    const boost::asio::any_io_executor executor = co_await boost::asio::this_coro::executor;
    auto watched = std::make_shared<watchedCall>(*carrier_, id, carrier_->rules(), call, executor);
    sessionHeaders now = headers();
    now.call = &watched->context;
    boost::asio::co_spawn(
        executor,
        runWatched(watched, carrier_.get(), id, method, std::move(params), std::move(now), limit),
        boost::asio::detached);
    // The spawn may have run the exchange to its end already.
    if (!watched->sent) {
        caller.await(&watchedCall::wakeWaiter, &watched->wake);
        boost::system::error_code woken;
        co_await watched->wake.async_wait(
            boost::asio::redirect_error(boost::asio::use_awaitable, woken));
        caller.forget();
    }
    if (!watched->sent) {
        // The exchange goes on alone; its answer, if any, is read and dropped.
        co_await tellEnded(id, limit, metrics::cancelReason::callerLeft, &watched->context);
        co_return std::unexpected(callerLeft());
    }
    auto sent = std::move(*watched->sent);
    if (options_.reopen == reopenPolicy::never && sent && !sent->bodyError && watched->probe.lost())
        lostNotice_.lost(options_.names.reopenOn);
    if (endedByLimit(sent))
        co_await tellEnded(id, limit, metrics::cancelReason::timeout, &watched->context);
    co_return counted(method, takeAnswer(*this, std::move(sent), watched->reading, need));
}

// Sent once and waited on for at most endingLimit, since the caller waits
// behind it; the server may refuse or ignore it, and nothing follows from
// its answer.
boost::asio::awaitable<void> mcpClient::tellEnded(std::int64_t id, std::chrono::milliseconds limit,
                                                  metrics::cancelReason why,
                                                  const callContext* call) {
    const std::int64_t noteID = takeID();
    answerReading told(*carrier_, std::nullopt, carrier_->rules());
    json::object params{{"reason", std::string(metrics::labelOf(why))}, {"requestId", id}};
    constexpr std::string_view method = "notifications/cancelled";
    sessionHeaders now = headers();
    now.call = call;
    const std::chrono::milliseconds noteLimit = std::min(limit, endingLimit);
    auto sent = co_await framedExchange(*carrier_, noteID, messageKind::notification, method,
                                        std::move(params), std::move(now), told.sink, noteLimit);
    (void)takeAnswer(*this, std::move(sent), told, answerNeed::optional, adoption::keep);
    metrics::recordMCPCancelled(why);
}

// Only an exchange the server refused for its session is sent again, and
// only once: one whose outcome is unknown (a time limit, a dropped
// connection) may have run, so it never is.
boost::asio::awaitable<base::result<mcpJSONRPCResponse>> mcpClient::requestReopening(
    std::int64_t id, std::string method, std::optional<json::object> params, answerNeed need,
    std::chrono::milliseconds limit, const callContext* call) {
    sessionHeaders carried = headers();
    carried.call = call;
    const std::string framed = frameMessage(id, messageKind::request, method, params);
    lostSessionProbe probe;
    answerReading reading(*carrier_, id, carrier_->rules(), &probe);
    outboundMessage message{framed, id, messageKind::request, method};
    auto sent = co_await carrier_->exchange(std::move(message), carried, reading.sink, limit);
    if (endedByLimit(sent)) co_await tellEnded(id, limit, metrics::cancelReason::timeout, call);
    if (!sent || sent->bodyError || carried.sessionID.empty() || !probe.lost()) {
        co_return counted(method, takeAnswer(*this, std::move(sent), reading, need));
    }
    reopenOutcome reopened = co_await reopener_.reopen(opener_, std::move(carried.sessionID));
    if (reopened.what == reopenOutcome::kind::notNow) {
        co_return counted(method, takeAnswer(*this, std::move(sent), reading, need));
    }
    if (reopened.what == reopenOutcome::kind::failed) {
        // The server refused the call for its session; what failed the new
        // one was counted on that session's own initialize.
        co_return counted(
            method, std::unexpected(base::error("reopen session", std::move(*reopened.failure),
                                                base::errorKind::protocol)));
    }
    const std::int64_t againID = takeID();
    answerReading again(*carrier_, againID, carrier_->rules());
    outboundMessage resent{withID(framed, againID), againID, messageKind::request, method};
    sessionHeaders renewed = headers();
    renewed.sessionID = std::move(reopened.sessionID);
    renewed.call = call;
    auto sentAgain =
        co_await carrier_->exchange(std::move(resent), std::move(renewed), again.sink, limit);
    if (endedByLimit(sentAgain))
        co_await tellEnded(againID, limit, metrics::cancelReason::timeout, call);
    co_return counted(method, takeAnswer(*this, std::move(sentAgain), again, need));
}

boost::asio::awaitable<base::result<std::string>> mcpClient::openSession() {
    if (options_.protocol.stateless()) return openStateless();
    return openHandshake(options_.protocol);
}

boost::asio::awaitable<base::result<std::string>> mcpClient::openHandshake(revision offer) {
    json::object capabilities;
    if (options_.answers.declaresRoots()) capabilities.set("roots", json::object{});
    json::object params{
        {"capabilities", std::move(capabilities)},
        {"clientInfo", json::object{{"name", "tavrin"}, {"version", "2.0"}}},
        {"protocolVersion", std::string(offer.name())},
    };
    const std::int64_t initID = takeID();
    answerReading initialized(*carrier_, initID, offer.streams());
    outboundMessage initMessage{frameMessage(initID, messageKind::request, "initialize", params),
                                initID, messageKind::request, "initialize"};
    sessionHeaders none;
    auto initSent = co_await carrier_->exchange(std::move(initMessage), std::move(none),
                                                initialized.sink, options_.limit);
    auto init = counted("initialize", takeAnswer(*this, std::move(initSent), initialized,
                                                 answerNeed::optional, adoption::keep));
    if (!init) co_return std::unexpected(base::error("initialize", std::move(init.error())));
    {
        std::lock_guard lock(sessionMutex_);
        handshakeResult_ = init->Result;
    }
    if (offer.negotiated()) {
        auto answered = answeredRevision(init->Result);
        if (!answered)
            co_return std::unexpected(base::error("initialize", std::move(answered.error())));
        std::lock_guard lock(sessionMutex_);
        adopted_ = *answered;
    }
    std::string session = std::move(init->sessionID);
    // A server on pipes has no session identifier: the pipe is the session;
    // later revisions let an HTTP server run sessions without one as well.
    if (carrier_->namesSessions() && session.empty() && !offer.sessionOptional()) {
        co_return std::unexpected(
            base::error(base::errorKind::protocol, "no session ID in initialize response"));
    }
    if (carrier_->namesSessions() && !session.empty() && !validSessionID(session)) {
        co_return std::unexpected(
            base::error(base::errorKind::protocol, "invalid session ID in initialize response"));
    }

    // The server may refuse or fail the notification; the session stands
    // either way, under the identifier a good answer may have replaced it with.
    const std::int64_t noteID = takeID();
    answerReading notified(*carrier_, std::nullopt, offer.streams());
    outboundMessage note{frameMessage(noteID, messageKind::notification,
                                      "notifications/initialized", json::object{}),
                         noteID, messageKind::notification, "notifications/initialized"};
    sessionHeaders noteHeaders = headers();
    noteHeaders.sessionID = session;
    auto noteSent = co_await carrier_->exchange(std::move(note), std::move(noteHeaders),
                                                notified.sink, options_.limit);
    auto noted = counted(
        "notifications/initialized",
        takeAnswer(*this, std::move(noteSent), notified, answerNeed::optional, adoption::keep));
    if (noted && validSessionID(noted->sessionID)) session = std::move(noted->sessionID);
    co_return session;
}

boost::asio::awaitable<void> mcpClient::sessionOpened() {
    carrier_->sessionOpened(headers(), adopted(), co_await boost::asio::this_coro::executor);
}

boost::asio::awaitable<bool> mcpClient::close() {
    return carrier_->close(headers());
}

}  // namespace tavrin::mcp
