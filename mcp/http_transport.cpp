#include "mcp/http_transport.hpp"

#include <algorithm>
#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>
#include <utility>

#include "http/client/url_redaction.hpp"
#include "logging/log.hpp"

namespace tavrin::mcp {

namespace asio = boost::asio;

namespace {

// What every message is sent with, kept once for all exchanges.
const std::array<http::header, 2> messageHeaders{{
    {"Content-Type", "application/json"},
    {"Accept", "application/json, text/event-stream"},
}};

// The session's headers, after the ones every request of its kind is sent with.
void addSessionHeaders(http::clientRequest& req, sessionHeaders headers) {
    std::size_t owned = headers.request.size();
    if (!headers.sessionID.empty()) ++owned;
    if (!headers.version.empty()) ++owned;
    req.headers.reserve(req.headers.size() + owned);
    if (!headers.sessionID.empty())
        req.headers.push_back({"Mcp-Session-Id", std::move(headers.sessionID)});
    if (!headers.version.empty())
        req.headers.push_back({"MCP-Protocol-Version", std::move(headers.version)});
    for (http::header& each : headers.request)
        req.headers.push_back(std::move(each));
    if (!headers.held.empty()) {
        req.heldHeaders = headers.held;
    } else if (headers.call != nullptr) {
        req.heldHeaders = headers.call->headers();
    }
}

// An answer whose body nobody reads: replies to the server, the session's end.
class discardSink final : public http::bodySink {
  public:
    void onHead(const http::responseHead&) override {}
    bool onBody(std::string_view) override { return true; }
};

// Replies to the server's own requests, posted on their own (the exchange
// whose stream carried a request reads on meanwhile): this one, then those
// that waited in line for its place.
asio::awaitable<void> postReplies(const httpTransport* transport, std::string reply,
                                  sessionHeaders headers, std::chrono::milliseconds limit) {
    // Posted on their own, they may outlive the call, and so its context.
    headers.call = nullptr;
    headers.held = {};
    for (std::optional<std::string> next = std::move(reply); next;
         next = transport->replies().next()) {
        http::clientRequest req = transport->messageRequest(limit, std::move(*next), headers);
        discardSink sink;
        auto sent = co_await transport->send(std::move(req), sink);
        (void)sent;
    }
}

// Answers the server's requests under headers: each reply is posted from
// executor, a few at a time.
void answerAll(const httpTransport& transport, std::vector<serverRequest> asked,
               const sessionHeaders& headers, std::chrono::milliseconds limit,
               const asio::any_io_executor& executor) {
    for (const serverRequest& one : asked) {
        std::optional<std::string> now =
            transport.replies().admit(transport.answers().reply(one.id, one.method));
        if (!now) continue;
        asio::co_spawn(executor, postReplies(&transport, std::move(*now), headers, limit),
                       asio::detached);
    }
}

// Passes an answer on to the client's sink and answers the server's
// requests as they are read, under the session that carried them.
class replyingSink final : public http::bodySink {
  public:
    replyingSink(const httpTransport& transport, answerSink& sink, const sessionHeaders& headers,
                 std::chrono::milliseconds limit, asio::any_io_executor executor)
        : transport_(transport),
          sink_(sink),
          headers_(headers),
          limit_(limit),
          executor_(std::move(executor)) {}

    void onHead(const http::responseHead& head) override { sink_.onHead(head); }
    bool onBody(std::string_view bytes) override {
        const bool more = sink_.onBody(bytes);
        if (sink_.reader().asked())
            answerAll(transport_, sink_.reader().takeServerRequests(), headers_, limit_, executor_);
        return more;
    }
    bool complete() const override { return sink_.complete(); }

  private:
    const httpTransport& transport_;
    answerSink& sink_;
    const sessionHeaders& headers_;
    std::chrono::milliseconds limit_;
    asio::any_io_executor executor_;
};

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

// The message's POST, then, while its stream ends unanswered, the GETs that
// take it up again after the wait it asked for (1 s unless it said), with
// the last event id, while the exchange's limit lasts. The message itself is
// never sent twice. Gives the last stream's answer, "resume stream:
// unexpected HTTP status N" for a GET that is refused, or "resume stream:
// event id not resumable (...)" for a stream that ended unanswered after an
// id that cannot be sent back.
asio::awaitable<base::result<http::clientResponse>> resumableExchange(
    const httpTransport* transport, std::string message, sessionHeaders headers, answerSink* sink,
    std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    replyingSink replying(*transport, *sink, headers, limit, co_await asio::this_coro::executor);
    http::clientRequest posted = transport->messageRequest(limit, std::move(message), headers);
    auto sent = co_await transport->send(std::move(posted), replying);
    answerReader& reader = sink->reader();
    for (int resumed = 0; sent && resumed < maxResumes && resumable(*sent, reader); ++resumed) {
        const std::chrono::milliseconds wait = reader.retry().value_or(std::chrono::seconds(1));
        if (std::chrono::steady_clock::now() + wait >= deadline) break;
        asio::steady_timer timer(co_await asio::this_coro::executor, wait);
        boost::system::error_code waited;
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, waited));
        reader.restart();
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        http::clientRequest req = transport->resumeRequest(left, reader.lastEventID(), headers);
        sent = co_await transport->send(std::move(req), replying);
        if (sent && (sent->head.status < 200 || sent->head.status > 299)) {
            co_return std::unexpected(
                base::error("resume stream", unexpectedStatus(sent->head.status)));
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

// The session's own stream, read for the server's requests alone: answers
// have no place on it. It stops as soon as the session is being ended.
class sessionStreamSink final : public answerSink {
  public:
    explicit sessionStreamSink(const httpTransport& transport)
        : transport_(transport),
          reader_(record_, std::nullopt, transport.messageBytes(), streamRules::resumable) {}

    void onHead(const http::responseHead& head) override {
        const std::string* type = head.findHeader("Content-Type");
        eventStream_ = type != nullptr && type->starts_with("text/event-stream");
        reader_.onHead(head);
    }
    bool onBody(std::string_view bytes) override {
        if (transport_.closing()) return false;
        const bool more = reader_.onBody(bytes);
        if (reader_.asked()) carried_ = true;
        for (const std::string& note : reader_.takeNotifications()) {
            carried_ = true;
            transport_.answers().notifications()->pass(note);
        }
        return more;
    }
    void takeMessage(std::string_view message) override { reader_.takeMessage(message); }
    answerReader& reader() noexcept override { return reader_; }

    bool eventStream() const noexcept { return eventStream_; }
    // Whether a request of the server arrived on it (a priming event alone
    // is no sign of life).
    bool carried() const noexcept { return carried_; }

  private:
    const httpTransport& transport_;
    mcpJSONRPCResponse record_;
    answerReader reader_;
    bool eventStream_ = false;
    bool carried_ = false;
};

// How long one GET of the session's stream may last before it is opened
// anew (a drop that does not count, as none does after a stream that
// carried a request).
constexpr std::chrono::hours sessionStreamLimit{1};

// Listens to the session's stream for as long as it is there (see
// httpTransport::sessionOpened); the replies to it are posted within the
// client's default exchange limit.
asio::awaitable<void> listenToSession(const httpTransport* transport, sessionHeaders headers) {
    const std::chrono::milliseconds replyLimit = http::exchangeLimit;
    std::string lastEventID;
    for (int drops = 0; drops <= maxResumes && !transport->closing();) {
        sessionStreamSink sink(*transport);
        replyingSink replying(*transport, sink, headers, replyLimit,
                              co_await asio::this_coro::executor);
        http::clientRequest req = transport->resumeRequest(
            std::chrono::duration_cast<std::chrono::milliseconds>(sessionStreamLimit), lastEventID,
            headers);
        auto got = co_await transport->send(std::move(req), replying);
        if (transport->closing()) co_return;
        if (got) {
            const unsigned status = got->head.status;
            // 405: no stream; 404: the session is gone; any other refusal
            // or answer that is no stream will not change by asking again.
            if (status < 200 || status > 299 || !sink.eventStream()) co_return;
            if (!sink.reader().lastEventID().empty()) lastEventID = sink.reader().lastEventID();
        }
        const bool timedOut =
            got ? got->bodyError && got->bodyError->kind() == base::errorKind::timeout
                : got.error().kind() == base::errorKind::timeout;
        drops = sink.carried() || timedOut ? 0 : drops + 1;
        asio::steady_timer timer(co_await asio::this_coro::executor,
                                 sink.reader().retry().value_or(std::chrono::seconds(1)));
        boost::system::error_code waited;
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, waited));
    }
}

}  // namespace

httpTransport::httpTransport(httpTransportOptions options, revision offered)
    : url_(std::move(options.url)),
      shownURL_(http::redactedURL(url_)),
      messageBytes_(options.messageBytes),
      credential_(std::move(options.credential)),
      offered_(offered),
      send_(credential_ ? &sendWithCredential : &sendPlain),
      answers_(std::move(options.answers)) {}

asio::awaitable<base::result<http::clientResponse>> httpTransport::sendPlain(
    const httpTransport&, http::clientRequest req, http::bodySink& sink) {
    return http::send(std::move(req), sink);
}

asio::awaitable<base::result<http::clientResponse>> httpTransport::sendWithCredential(
    const httpTransport& self, http::clientRequest req, http::bodySink& sink) {
    return self.credential_->send(std::move(req), sink);
}

http::clientRequest httpTransport::messageRequest(std::chrono::milliseconds limit,
                                                  std::string message,
                                                  sessionHeaders headers) const {
    http::clientRequest req;
    req.url = url_;
    req.limit = limit;
    // An answer may hold many messages, so its inflated whole is bounded by
    // the message bound only where that is above the client's own.
    req.maxInflatedBytes = std::max(req.maxInflatedBytes, messageBytes_);
    req.keep = http::answerHead::statusOnly;
    req.body = std::move(message);
    req.sharedHeaders = messageHeaders;
    addSessionHeaders(req, std::move(headers));
    return req;
}

http::clientRequest httpTransport::resumeRequest(std::chrono::milliseconds limit,
                                                 std::string lastEventID,
                                                 sessionHeaders headers) const {
    http::clientRequest req;
    req.method = "GET";
    req.url = url_;
    req.limit = limit;
    req.keep = http::answerHead::statusOnly;
    req.headers.push_back({"Accept", "text/event-stream"});
    if (!lastEventID.empty()) req.headers.push_back({"Last-Event-ID", std::move(lastEventID)});
    addSessionHeaders(req, std::move(headers));
    return req;
}

// Not a coroutine itself: by the classic rules the exchange's frame is the
// sender's alone, and the server's requests on the stream are answered by
// the transport as the sink reads them (answer).
asio::awaitable<base::result<http::clientResponse>> httpTransport::exchange(
    outboundMessage message, sessionHeaders headers, answerSink& sink,
    std::chrono::milliseconds limit) {
    if (sink.reader().rules() == streamRules::resumable) {
        return resumableExchange(this, std::move(message.text), std::move(headers), &sink, limit);
    }
    sink.answerBy(this);
    return send(messageRequest(limit, std::move(message.text), std::move(headers)), sink);
}

void httpTransport::answer(std::vector<serverRequest> asked) {
    sessionHeaders headers;
    std::optional<asio::any_io_executor> home;
    {
        std::lock_guard lock(sessionMutex_);
        headers = session_;
        home = home_;
    }
    // Until the session is up nothing can be answered under it.
    if (home) answerAll(*this, std::move(asked), headers, http::exchangeLimit, *home);
}

void httpTransport::sessionOpened(sessionHeaders headers, const revision& adopted,
                                  asio::any_io_executor executor) {
    {
        std::lock_guard lock(sessionMutex_);
        session_ = headers;
        home_ = executor;
    }
    if (adopted.streams() != streamRules::resumable) return;
    asio::co_spawn(executor, listenToSession(this, std::move(headers)), asio::detached);
}

asio::awaitable<bool> httpTransport::close(sessionHeaders headers) {
    closing_.store(true, std::memory_order_relaxed);
    // Later revisions let a client end its session; servers that do not
    // (405) or fail at it change nothing at shutdown.
    if (!offered_.endedByDelete() || headers.sessionID.empty()) co_return true;
    http::clientRequest req;
    req.method = "DELETE";
    req.url = url_;
    req.limit = endingLimit;
    req.keep = http::answerHead::statusOnly;
    addSessionHeaders(req, std::move(headers));
    discardSink sink;
    (void)co_await send(std::move(req), sink);
    co_return true;
}

boost::asio::awaitable<base::result<std::unique_ptr<mcpClient>>> newMCPClient(
    clientOptions options, httpTransportOptions http) {
    http.answers = options.answers;
    // Detecting the era, the transport follows the handshake's rules, which
    // a stateless session's requests set aside.
    const revision carried =
        options.detectEra ? *revision::named(newestLegacyRevision) : options.protocol;
    auto client = std::make_unique<mcpClient>(
        options, std::make_unique<httpTransport>(std::move(http), carried));
    auto session = co_await client->openSession();
    if (!session) co_return std::unexpected(std::move(session.error()));
    client->setSessionID(*session);
    co_await client->sessionOpened();
    if (client->adopted().stateless()) co_await client->learnTools();
    const std::string protocol(client->adopted().name());
    if (client->adopted().stateless()) {
        logging::logInfo("tavrin: mcp connected",
                         {{"protocol", protocol}, {"server", client->serverShown()}});
    } else if (!carried.negotiated()) {
        logging::logInfo("tavrin: mcp connected", {{"session", shownSession(*session)}});
    } else if (session->empty()) {
        logging::logInfo("tavrin: mcp connected", {{"protocol", protocol}});
    } else {
        logging::logInfo("tavrin: mcp connected",
                         {{"session", shownSession(*session)}, {"protocol", protocol}});
    }
    co_return client;
}

}  // namespace tavrin::mcp
