#include "mcp/client.hpp"

#include <algorithm>
#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <utility>

#include "json/read.hpp"
#include "json/write.hpp"
#include "logging/log.hpp"
#include "mcp/answer_reader.hpp"
#include "mcp/protocol_revision.hpp"
#include "mcp/server_request.hpp"
#include "metrics/counters.hpp"
#include "text/text.hpp"

namespace tavrin::mcp {

namespace {

// The message with members in sorted order, so every request begins with its id.
std::string frameMessage(std::int64_t id, messageKind kind, std::string_view method,
                         const std::optional<json::object>& params) {
    std::string out;
    out.reserve(96);
    out += '{';
    if (kind == messageKind::request) {
        out += "\"id\":";
        json::writeInteger(out, id);
        out += ',';
    }
    out += "\"jsonrpc\":\"2.0\",\"method\":";
    json::writeString(out, method);
    out += ",\"params\":";
    if (params) {
        json::write(out, *params);
    } else {
        out += "null";
    }
    out += '}';
    return out;
}

// An identifier is sent back in a header, so only visible ASCII is taken:
// a CR, LF or other control byte would break or forge the header.
bool validSessionID(std::string_view id) {
    return text::visibleASCII(id);
}

std::string threeDigitStatus(unsigned status) {
    std::string s = std::to_string(status);
    while (s.size() < 3)
        s.insert(s.begin(), '0');
    return s;
}

// An answer whose body nobody reads: replies to the server, the session's end.
class discardSink final : public http::bodySink {
  public:
    void onHead(const http::responseHead&) override {}
    bool onBody(std::string_view) override { return true; }
};

// The session's headers, after the ones every message is sent with.
void addSessionHeaders(http::clientRequest& req, std::string session, std::string version) {
    if (!session.empty()) req.headers.push_back({"Mcp-Session-Id", std::move(session)});
    if (!version.empty()) req.headers.push_back({"MCP-Protocol-Version", std::move(version)});
}

// Through the credential when there is one.
boost::asio::awaitable<base::result<http::clientResponse>> sendRequest(const mcpClient& client,
                                                                       http::clientRequest req,
                                                                       http::bodySink& sink) {
    if (oauth::bearerCredential* credential = client.credential()) {
        return credential->send(std::move(req), sink);
    }
    return http::send(std::move(req), sink);
}

// What every message is sent with, kept once for all exchanges.
const std::array<http::header, 2> messageHeaders{{
    {"Content-Type", "application/json"},
    {"Accept", "application/json, text/event-stream"},
}};

http::clientRequest messageRequest(const mcpClient& client, std::chrono::milliseconds limit,
                                   std::string message, std::string session, std::string version) {
    http::clientRequest req;
    req.url = client.baseURL();
    req.limit = limit;
    // An answer may hold many messages, so its inflated whole is bounded by
    // the message bound only where that is above the client's own.
    req.maxInflatedBytes = std::max(req.maxInflatedBytes, client.maxMessageBytes());
    req.keep = http::answerHead::statusOnly;
    req.body = std::move(message);
    req.sharedHeaders = messageHeaders;
    addSessionHeaders(req, std::move(session), std::move(version));
    return req;
}

// Replies to the server's own requests, posted on their own (the exchange
// whose stream carried a request reads on meanwhile): this one, then those
// that waited in line for its place.
boost::asio::awaitable<void> postReplies(const mcpClient* client, std::string reply,
                                         std::chrono::milliseconds limit) {
    for (std::optional<std::string> next = std::move(reply); next;
         next = client->replies().next()) {
        http::clientRequest req = messageRequest(*client, limit, std::move(*next),
                                                 client->sessionID(), client->versionHeader());
        discardSink sink;
        auto sent = co_await sendRequest(*client, std::move(req), sink);
        (void)sent;
    }
}

// Where the server's requests read on a stream are answered from.
struct serverReplies {
    const mcpClient* client;
    boost::asio::any_io_executor executor;
    std::chrono::milliseconds limit;
};

// Passes an answer on to its reader, taking the session identifier from the
// head as it arrives, so the exchange need return no headers, and answering
// the server's requests as they are read. A probe, when given, is shown the
// answer before the reader.
class sessionTaker final : public http::bodySink {
  public:
    sessionTaker(answerReader& reader, mcpJSONRPCResponse& record,
                 std::optional<serverReplies> replies, lostSessionProbe* probe)
        : probe_(probe), reader_(reader), record_(record), replies_(std::move(replies)) {}

    void onHead(const http::responseHead& head) override {
        if (const std::string* session = head.findHeader("Mcp-Session-Id")) {
            record_.sessionID = *session;
        }
        if (probe_ != nullptr) probe_->onHead(head);
        reader_.onHead(head);
    }
    bool onBody(std::string_view bytes) override {
        if (probe_ != nullptr) probe_->onBody(bytes);
        const bool more = reader_.onBody(bytes);
        if (replies_) {
            for (const serverRequest& asked : reader_.takeServerRequests()) {
                std::optional<std::string> now =
                    replies_->client->replies().admit(serverRequestReply(asked.id, asked.method));
                if (!now) continue;
                boost::asio::co_spawn(
                    replies_->executor,
                    postReplies(replies_->client, std::move(*now), replies_->limit),
                    boost::asio::detached);
            }
        }
        return more;
    }
    // A stdio server's answer line, given to the reader whole.
    void takeMessage(std::string_view message) { reader_.takeMessage(message); }

  private:
    lostSessionProbe* probe_;
    answerReader& reader_;
    mcpJSONRPCResponse& record_;
    std::optional<serverReplies> replies_;
};

streamRules streamRulesOf(const mcpClient& client) noexcept {
    return client.resumableStreams() ? streamRules::resumable : streamRules::classic;
}

// Only streams read by the later revisions' rules carry requests to answer.
std::optional<serverReplies> repliesOf(const mcpClient& client,
                                       boost::asio::any_io_executor&& executor) {
    if (!client.resumableStreams()) return std::nullopt;
    return serverReplies{&client, std::move(executor), client.limit()};
}

// What one exchange reads its answer with: the record the answer is decoded
// into, the reader decoding it, and the sink the transport feeds. It points
// into itself, so it stays where it is made.
struct answerReading {
    // An exchange of the session, read by the rules of the client's revision,
    // the server's requests on its stream answered from executor.
    answerReading(const mcpClient& client, std::optional<std::int64_t> id,
                  boost::asio::any_io_executor executor, lostSessionProbe* probe = nullptr)
        : reader(record, id, client.maxMessageBytes(), streamRulesOf(client)),
          sink(reader, record, repliesOf(client, std::move(executor)), probe) {}
    // A handshake's: read by the classic rules, with nothing to answer.
    answerReading(const mcpClient& client, std::optional<std::int64_t> id)
        : reader(record, id, client.maxMessageBytes()),
          sink(reader, record, std::nullopt, nullptr) {}
    answerReading(const answerReading&) = delete;
    answerReading& operator=(const answerReading&) = delete;

    mcpJSONRPCResponse record;
    answerReader reader;
    sessionTaker sink;
};

// What a transport is told of the message it carries, so that it need not
// read the message again; method is the caller's, alive for the exchange.
struct messageFacts {
    std::int64_t id;
    messageKind kind;
    std::string_view method;
};

// Over a pipe the answer is one line, given to the reader whole; what the
// reader made of it is then taken exactly as an HTTP answer's would be.
boost::asio::awaitable<base::result<http::clientResponse>> pipeExchange(
    stdioChannel& channel, std::chrono::milliseconds limit, std::string message, messageFacts facts,
    sessionTaker& sink) {
    auto line =
        co_await channel.exchange(std::move(message), facts.id, facts.kind, facts.method, limit);
    if (!line) co_return std::unexpected(std::move(line.error()));
    if (!line->empty()) sink.takeMessage(*line);
    http::clientResponse answer;
    answer.head.status = 200;
    co_return answer;
}

// The one place an exchange leaves the gateway: to the server it started,
// over a pipe, or over HTTP. The request is built here and moved into send's
// frame, so the caller's frame keeps no copy for the whole wait.
boost::asio::awaitable<base::result<http::clientResponse>> messageExchange(
    const mcpClient& client, std::chrono::milliseconds limit, std::string message,
    messageFacts facts, std::string session, std::string version, sessionTaker& sink) {
    if (stdioChannel* channel = client.channel()) {
        return pipeExchange(*channel, limit, std::move(message), facts, sink);
    }
    return sendRequest(
        client,
        messageRequest(client, limit, std::move(message), std::move(session), std::move(version)),
        sink);
}

// How often one exchange takes up its event stream again.
constexpr int maxResumes = 10;

// Whether an event stream ended well before the exchange's answer came.
bool endedUnanswered(const http::clientResponse& sent, const answerReader& reader) {
    return sent.head.status >= 200 && sent.head.status <= 299 && !sent.stoppedBySink &&
           !reader.failure() && !reader.decodedAny() && !reader.jsonBody();
}

// Whether such a stream can be taken up again: it gave an event id.
bool resumable(const http::clientResponse& sent, const answerReader& reader) {
    return endedUnanswered(sent, reader) && !reader.lastEventID().empty();
}

// Takes a stream up again after the wait it asked for (1 s unless it said),
// by GET with the last event id, while the exchange's deadline lasts. The
// request itself is never sent again. Gives the last stream's answer,
// "resume stream: unexpected HTTP status N" for a GET that is refused, or
// "resume stream: event id not resumable (...)" for a stream that ended
// unanswered after an id that cannot be sent back.
boost::asio::awaitable<base::result<http::clientResponse>> resumeStream(
    const mcpClient& client, base::result<http::clientResponse> sent, answerReading& reading,
    std::chrono::steady_clock::time_point deadline) {
    answerReader& reader = reading.reader;
    for (int resumed = 0; sent && resumed < maxResumes && resumable(*sent, reader); ++resumed) {
        const std::chrono::milliseconds wait = reader.retry().value_or(std::chrono::seconds(1));
        if (std::chrono::steady_clock::now() + wait >= deadline) break;
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, wait);
        boost::system::error_code waited;
        co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, waited));
        reader.restart();
        http::clientRequest req;
        req.method = "GET";
        req.url = client.baseURL();
        req.limit = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        req.keep = http::answerHead::statusOnly;
        req.headers.push_back({"Accept", "text/event-stream"});
        req.headers.push_back({"Last-Event-ID", reader.lastEventID()});
        addSessionHeaders(req, client.sessionID(), client.versionHeader());
        sent = co_await sendRequest(client, std::move(req), reading.sink);
        if (sent && (sent->head.status < 200 || sent->head.status > 299)) {
            co_return std::unexpected(base::error(
                "resume stream",
                base::error(base::errorKind::protocol,
                            "unexpected HTTP status " + threeDigitStatus(sent->head.status))));
        }
    }
    if (sent && reader.refusedEventID() && endedUnanswered(*sent, reader)) {
        co_return std::unexpected(base::error(
            "resume stream", base::error(base::errorKind::protocol,
                                         "event id not resumable (not visible ASCII, or over " +
                                             std::to_string(maxEchoedBytes) + " bytes)")));
    }
    co_return sent;
}

boost::asio::awaitable<base::result<http::clientResponse>> framedExchange(
    const mcpClient& client, std::chrono::milliseconds limit, std::int64_t id, messageKind kind,
    std::string_view method, std::optional<json::object> params, sessionTaker& sink) {
    return messageExchange(client, limit, frameMessage(id, kind, method, params),
                           {id, kind, method}, client.sessionID(), client.versionHeader(), sink);
}

// The revision an initialize result names, one of those this client speaks.
base::result<std::string> answeredRevision(std::string_view result) {
    constexpr std::array<std::string_view, 1> names{"protocolVersion"};
    std::array<std::string_view, 1> found;
    json::fieldScan fields(names, found);
    const bool object = !result.empty() && json::scanRaw(result, fields) == json::kind::object;
    if (!object || json::rawKind(found[0]) != json::kind::string) {
        return std::unexpected(
            base::error(base::errorKind::protocol, "no protocol version in initialize response"));
    }
    std::string revision = json::decodeString(found[0]);
    if (!knownRevision(revision)) {
        std::string shown;
        json::writeString(shown, revision);
        return std::unexpected(
            base::error(base::errorKind::protocol, "unsupported protocol version " + shown));
    }
    return revision;
}

// The same message under another id: it begins with "{"id":N,".
std::string withID(const std::string& message, std::int64_t id) {
    std::string out = "{\"id\":";
    json::writeInteger(out, id);
    out.append(message, message.find(','));
    return out;
}

// Whether a good answer's session identifier becomes the client's.
enum class adoption { adopt, keep };

// The outcome of an exchange from what send returned and the reader decoded;
// a good answer's session identifier becomes the client's.
base::result<mcpJSONRPCResponse> takeAnswer(mcpClient& client,
                                            base::result<http::clientResponse> sent,
                                            answerReading& reading, answerNeed need,
                                            adoption sessionUse = adoption::adopt) {
    if (!sent) return std::unexpected(std::move(sent.error()));
    answerReader& reader = reading.reader;
    mcpJSONRPCResponse& record = reading.record;

    const http::responseHead& head = sent->head;
    if (!sent->stoppedBySink) reader.finish();
    if (reader.failure()) return std::unexpected(*reader.failure());

    // Reading that ended early counts only when nothing was decoded before it;
    // otherwise the answer stands with what it gave.
    if (!reader.decodedAny()) {
        if (reader.overlong()) {
            return std::unexpected(base::error(
                "parse response",
                base::error(base::errorKind::parse, "line longer than " +
                                                        std::to_string(client.maxMessageBytes()) +
                                                        " bytes (TAVRIN_MAX_MESSAGE_BYTES)")));
        }
        if (sent->bodyError) return std::unexpected(*sent->bodyError);
    }

    if (!record.Error.empty())
        return std::unexpected(base::error(base::errorKind::rpc, "rpc error: " + record.Error));
    if ((head.status < 200 || head.status > 299) && record.Result.empty()) {
        return std::unexpected(base::error(
            base::errorKind::protocol, "unexpected HTTP status " + threeDigitStatus(head.status)));
    }
    if (need == answerNeed::required && !reader.decodedAny()) {
        return std::unexpected(
            base::error("parse response",
                        base::error(base::errorKind::parse, "no JSON-RPC response in answer")));
    }
    if (sessionUse == adoption::adopt && validSessionID(record.sessionID)) {
        client.setSessionID(record.sessionID);
    }
    return std::move(record);
}

// Counted on the loop the exchange ends on (its own, as it started there).
base::result<mcpJSONRPCResponse> counted(std::string_view method,
                                         base::result<mcpJSONRPCResponse> answer) {
    if (metrics::currentBlock != nullptr)
        metrics::recordMCPExchange(
            metrics::methodOf(method),
            answer ? metrics::mcpOutcome::ok : metrics::outcomeOf(answer.error()));
    return answer;
}

}  // namespace

mcpClient::mcpClient(std::string baseURL, reopenPolicy reopen, std::size_t maxMessageBytes,
                     std::chrono::milliseconds limit,
                     std::unique_ptr<oauth::bearerCredential> credential, std::string protocol,
                     std::chrono::steady_clock::duration reopenInterval)
    : baseURL_(std::move(baseURL)),
      reopen_(reopen),
      maxMessageBytes_(maxMessageBytes),
      limit_(limit),
      reopener_(reopenInterval),
      credential_(std::move(credential)),
      adopted_(protocol),
      offered_(std::move(protocol)) {}

mcpClient::mcpClient(std::unique_ptr<stdioChannel> channel, std::chrono::milliseconds limit,
                     std::string protocol)
    : baseURL_(stdioURL(channel->command())),
      reopen_(reopenPolicy::never),
      maxMessageBytes_(channel->messageBytes()),
      limit_(limit),
      adopted_(protocol),
      offered_(std::move(protocol)),
      channel_(std::move(channel)) {}

mcpClient::~mcpClient() = default;

std::string mcpClient::sessionID() const {
    std::lock_guard lock(sessionMutex_);
    return sessionID_;
}

std::string mcpClient::protocol() const {
    std::lock_guard lock(sessionMutex_);
    return adopted_.empty() ? std::string(classicRevision) : adopted_;
}

std::string mcpClient::versionHeader() const {
    if (channel_ != nullptr) return {};
    std::lock_guard lock(sessionMutex_);
    return wantsVersionHeader(adopted_) ? adopted_ : std::string();
}

// Assigned in place: the same identifier again needs no new memory.
void mcpClient::setSessionID(std::string_view id) {
    std::lock_guard lock(sessionMutex_);
    sessionID_.assign(id);
}

// Not a coroutine itself: the exchange's frame is that of the one path taken.
boost::asio::awaitable<base::result<mcpJSONRPCResponse>> mcpClient::doRequest(
    std::string method, std::optional<json::object> params, answerNeed need, messageKind kind,
    std::optional<std::chrono::milliseconds> limit) {
    const std::int64_t id = takeID();
    const std::chrono::milliseconds within = limit.value_or(limit_);
    if (reopen_ == reopenPolicy::onLostSession && kind == messageKind::request) {
        return requestReopening(id, std::move(method), std::move(params), need, within);
    }
    return requestOnce(id, std::move(method), std::move(params), need, kind, within);
}

boost::asio::awaitable<base::result<mcpJSONRPCResponse>> mcpClient::requestOnce(
    std::int64_t id, std::string method, std::optional<json::object> params, answerNeed need,
    messageKind kind, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    lostSessionProbe probe;
    answerReading reading(
        *this, kind == messageKind::notification ? std::nullopt : std::optional<std::int64_t>(id),
        co_await boost::asio::this_coro::executor, &probe);
    // Apart from the wait, so what takes the answer keeps nothing in the frame.
    auto sent =
        co_await framedExchange(*this, limit, id, kind, method, std::move(params), reading.sink);
    if (resumableStreams()) sent = co_await resumeStream(*this, std::move(sent), reading, deadline);
    if (reopen_ == reopenPolicy::never && sent && !sent->bodyError && probe.lost())
        lostNotice_.lost();
    co_return counted(method, takeAnswer(*this, std::move(sent), reading, need));
}

// Only an exchange the server refused for its session is sent again, and
// only once: one whose outcome is unknown (a time limit, a dropped
// connection) may have run, so it never is.
boost::asio::awaitable<base::result<mcpJSONRPCResponse>> mcpClient::requestReopening(
    std::int64_t id, std::string method, std::optional<json::object> params, answerNeed need,
    std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::string carried = sessionID();
    std::string message = frameMessage(id, messageKind::request, method, params);
    const messageFacts facts{id, messageKind::request, method};
    lostSessionProbe probe;
    answerReading reading(*this, id, co_await boost::asio::this_coro::executor, &probe);
    std::string version = versionHeader();
    auto sent = co_await messageExchange(*this, limit, message, facts, carried, std::move(version),
                                         reading.sink);
    if (resumableStreams()) sent = co_await resumeStream(*this, std::move(sent), reading, deadline);
    if (!sent || sent->bodyError || carried.empty() || !probe.lost()) {
        co_return counted(method, takeAnswer(*this, std::move(sent), reading, need));
    }
    reopenOutcome reopened = co_await reopener_.reopen(*this, std::move(carried));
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
    const messageFacts againFacts{againID, messageKind::request, method};
    answerReading again(*this, againID, co_await boost::asio::this_coro::executor);
    std::string sentBack = withID(message, againID);
    std::string versionAgain = versionHeader();
    auto sentAgain =
        co_await messageExchange(*this, limit, std::move(sentBack), againFacts,
                                 std::move(reopened.sessionID), std::move(versionAgain), again.sink);
    if (resumableStreams())
        sentAgain = co_await resumeStream(*this, std::move(sentAgain), again, deadline);
    co_return counted(method, takeAnswer(*this, std::move(sentAgain), again, need));
}

boost::asio::awaitable<base::result<std::string>> mcpClient::openSession() {
    json::object params{
        {"capabilities", json::object{}},
        {"clientInfo", json::object{{"name", "tavrin"}, {"version", "2.0"}}},
        {"protocolVersion", offered_.empty() ? std::string(classicRevision) : offered_},
    };
    const std::int64_t initID = takeID();
    const messageFacts initFacts{initID, messageKind::request, "initialize"};
    answerReading initialized(*this, initID);
    std::string initMessage = frameMessage(initID, messageKind::request, "initialize", params);
    std::string noSession;
    std::string noVersion;
    auto initSent =
        co_await messageExchange(*this, limit_, std::move(initMessage), initFacts,
                                 std::move(noSession), std::move(noVersion), initialized.sink);
    auto init = counted("initialize", takeAnswer(*this, std::move(initSent), initialized,
                                                 answerNeed::optional, adoption::keep));
    if (!init) co_return std::unexpected(base::error("initialize", std::move(init.error())));
    std::string version;
    if (!offered_.empty()) {
        auto adopted = answeredRevision(init->Result);
        if (!adopted)
            co_return std::unexpected(base::error("initialize", std::move(adopted.error())));
        {
            std::lock_guard lock(sessionMutex_);
            adopted_ = *adopted;
        }
        version = versionHeader();
    }
    std::string session = std::move(init->sessionID);
    // A server on pipes has no session identifier: the pipe is the session;
    // later revisions let an HTTP server run sessions without one as well.
    if (channel_ == nullptr && session.empty() && offered_.empty()) {
        co_return std::unexpected(
            base::error(base::errorKind::protocol, "no session ID in initialize response"));
    }
    if (channel_ == nullptr && !session.empty() && !validSessionID(session)) {
        co_return std::unexpected(
            base::error(base::errorKind::protocol, "invalid session ID in initialize response"));
    }

    // The server may refuse or fail the notification; the session stands
    // either way, under the identifier a good answer may have replaced it with.
    answerReading notified(*this, std::nullopt);
    const std::int64_t noteID = takeID();
    const messageFacts noteFacts{noteID, messageKind::notification, "notifications/initialized"};
    std::string noteMessage = frameMessage(noteID, messageKind::notification,
                                           "notifications/initialized", json::object{});
    auto noteSent = co_await messageExchange(*this, limit_, std::move(noteMessage), noteFacts,
                                             session, std::move(version), notified.sink);
    auto note = counted(
        "notifications/initialized",
        takeAnswer(*this, std::move(noteSent), notified, answerNeed::optional, adoption::keep));
    if (note && validSessionID(note->sessionID)) session = std::move(note->sessionID);
    co_return session;
}

boost::asio::awaitable<bool> mcpClient::close() {
    if (channel_ != nullptr) co_return co_await channel_->stop();
    // Later revisions let a client end its session; servers that do not
    // (405) or fail at it change nothing at shutdown.
    std::string session = sessionID();
    if (offered_.empty() || session.empty()) co_return true;
    http::clientRequest req;
    req.method = "DELETE";
    req.url = baseURL_;
    req.limit = std::chrono::seconds(2);
    req.keep = http::answerHead::statusOnly;
    addSessionHeaders(req, std::move(session), versionHeader());
    discardSink sink;
    (void)co_await sendRequest(*this, std::move(req), sink);
    co_return true;
}

std::string stdioURL(std::string_view command) {
    return "stdio:" + std::string(command);
}

std::string shownSession(std::string_view sessionID) {
    return std::string(sessionID.substr(0, 16)) + "...";
}

boost::asio::awaitable<base::result<std::unique_ptr<mcpClient>>> newMCPClient(
    std::string baseURL, reopenPolicy reopen, std::size_t maxMessageBytes,
    std::unique_ptr<oauth::bearerCredential> credential, std::string protocol) {
    auto client = std::make_unique<mcpClient>(std::move(baseURL), reopen, maxMessageBytes,
                                              std::chrono::seconds(30), std::move(credential),
                                              std::move(protocol));
    auto session = co_await client->openSession();
    if (!session) co_return std::unexpected(std::move(session.error()));
    client->setSessionID(*session);
    if (client->offeredProtocol().empty()) {
        logging::logInfo("tavrin: mcp connected", {{"session", shownSession(*session)}});
    } else if (session->empty()) {
        logging::logInfo("tavrin: mcp connected", {{"protocol", client->protocol()}});
    } else {
        logging::logInfo("tavrin: mcp connected",
                         {{"session", shownSession(*session)}, {"protocol", client->protocol()}});
    }
    co_return client;
}

}  // namespace tavrin::mcp

namespace tavrin::mcp {

namespace {

// The handshake of a freshly started stdio server, the same as over HTTP.
class pipeHandshake final : public sessionOpener {
  public:
    explicit pipeHandshake(mcpClient& client) : client_(client) {}

    boost::asio::awaitable<base::result<void>> open() override {
        auto opened = co_await client_.openSession();
        if (!opened) co_return std::unexpected(std::move(opened.error()));
        co_return base::result<void>{};
    }

  private:
    mcpClient& client_;
};

}  // namespace

boost::asio::awaitable<base::result<std::unique_ptr<mcpClient>>> newStdioMCPClient(
    stdioOptions options, std::string protocol) {
    const boost::asio::any_io_executor home = co_await boost::asio::this_coro::executor;
    auto client =
        std::make_unique<mcpClient>(std::make_unique<stdioChannel>(home, std::move(options)),
                                    std::chrono::seconds(30), std::move(protocol));
    stdioChannel& channel = *client->channel();
    auto opener = std::make_unique<pipeHandshake>(*client);
    auto started = co_await channel.start(std::move(opener));
    if (!started) {
        co_await client->close();
        co_return std::unexpected(std::move(started.error()));
    }
    if (client->offeredProtocol().empty()) {
        logging::logInfo("tavrin: mcp connected",
                         {{"command", channel.command()}, {"pid", std::to_string(channel.pid())}});
    } else {
        logging::logInfo("tavrin: mcp connected", {{"command", channel.command()},
                                                   {"pid", std::to_string(channel.pid())},
                                                   {"protocol", client->protocol()}});
    }
    co_return client;
}

}  // namespace tavrin::mcp
