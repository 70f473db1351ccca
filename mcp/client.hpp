// The MCP session client: one per process, shared by every query handler on
// every event loop. It frames JSON-RPC 2.0 messages with their ids, keeps
// the session identifier and the revision negotiated at initialize, and
// reads and counts the answers; a transport (transport.hpp) carries them:
// HTTP (http_transport.hpp) or the pipes of a server tavrin started
// (stdio/stdio_transport.hpp), each of which also makes the client over it.
//
// Thread rules: doRequest may run concurrently on any number of loops. The
// request counter is atomic and the session identifier and the adopted
// revision are guarded by a mutex held only around each read or store,
// never across a network wait.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "json/value.hpp"
#include "mcp/answer_reader.hpp"
#include "mcp/input_policy.hpp"
#include "mcp/message_kind.hpp"
#include "mcp/modern_answer.hpp"
#include "mcp/protocol_revision.hpp"
#include "mcp/session_reopen.hpp"
#include "mcp/transport.hpp"
#include "metrics/counters.hpp"

namespace tavrin::mcp {

// Whether an exchange that the server refuses for an unknown session opens
// a new session and is sent once more (see session_reopen.hpp).
enum class reopenPolicy { never, onLostSession };

// Whether an exchange must bring back a JSON-RPC response. A tool call
// must; the handshake's answers are taken as they come; a request relayed
// for a client of tavrin's own must too, and the server's JSON-RPC error is
// then its answer (in Error), not a failure.
enum class answerNeed { optional, required, relayed };

// How the process names the settings that the client's texts point the
// operator to: the bound on one answer message ("line longer than N bytes
// (NAME)") and what turns re-opening on ("tavrin: mcp session lost; SETTING
// re-opens it"). The process entry, which reads them, hands them down.
struct settingNames {
    std::string messageBound;
    std::string reopenOn;
    // What to do when the server refuses the session for want of a
    // credential, said only when tavrin holds none for it; empty: nothing.
    std::string signIn;
};

struct clientOptions {
    reopenPolicy reopen = reopenPolicy::never;
    std::chrono::milliseconds limit = http::exchangeLimit;
    // The revision offered at initialize, and whose rules the session follows.
    revision protocol;
    // The least time between two handshakes that re-open a lost session.
    std::chrono::steady_clock::duration reopenInterval = std::chrono::seconds(1);
    settingNames names;
    // What the server's own requests are answered; its roots, when set, are
    // declared as the roots capability at initialize.
    inputPolicy answers{};
    // TAVRIN_MCP_PROTOCOL=auto: protocol is the stateless revision, and the
    // server's era is detected at the open (modern_client.cpp), falling back
    // to the newest handshake.
    bool detectEra = false;
};

// What one exchange is sent with instead of the session's own: the headers
// and reading rules of a stateless request, and where the answer's status
// goes.
struct exchangeExtras {
    std::optional<sessionHeaders> headers;
    std::optional<streamRules> rules;
    unsigned* status = nullptr;
    const callContext* call = nullptr;  // the asking request's (doRequest)
};

class mcpClient;

// Appends the start of a JSON-RPC message up to its params' value: the id
// (left out of a notification), "jsonrpc" and the method, then "params":.
void writeMessageStart(std::string& out, std::int64_t id, messageKind kind,
                       std::string_view method);

// The client's handshake for whoever opens sessions (the re-opener, a stdio
// channel that started its server): a new session, made the client's.
class clientOpener final : public reopenTarget {
  public:
    explicit clientOpener(mcpClient& client) : client_(client) {}
    boost::asio::awaitable<base::result<void>> open() override;
    std::string sessionID() const override;

  private:
    mcpClient& client_;
};

class mcpClient {
  public:
    mcpClient(clientOptions options, std::unique_ptr<transport> carrier);
    ~mcpClient();

    // One exchange: frames the message (with the next id, left out of the
    // notification), sends it, reads the answer and applies its session
    // identifier when it is all visible ASCII (any other is ignored).
    // Errors: the HTTP client's texts unchanged, "parse response: ...",
    // among them "parse response: line longer than N bytes (NAME)", NAME
    // the bound's setting, when a message over the bound came before
    // any response, "rpc error: <raw error>", "unexpected HTTP status N",
    // for a 401 or 403 "unexpected HTTP status N: CODE; SIGN-IN" (CODE the
    // challenge's error, else the OAuth error member of the body, each only
    // when there is one, SIGN-IN names().signIn when not empty), whatever
    // the body holds,
    // and, when need is required, "parse response: no JSON-RPC response in
    // answer" for a 2xx answer that carried neither a result nor an error.
    // limit replaces the client's time limit for this exchange (and its
    // repetition), not for a handshake it waits for. call, when given, is the
    // context of the request that asked for it (transport.hpp), alive until
    // doRequest's awaitable completes: its headers go with the request, and
    // when its caller leaves first (sessions that are not re-opened), the
    // wait ends with "caller left" and the server is sent
    // notifications/cancelled with reason caller_left; the exchange itself
    // runs on by itself and its answer is dropped. A caller gone before
    // the request was sent fails the same way with nothing sent.
    boost::asio::awaitable<base::result<mcpJSONRPCResponse>> doRequest(
        std::string method, std::optional<json::object> params,
        answerNeed need = answerNeed::optional, messageKind kind = messageKind::request,
        std::optional<std::chrono::milliseconds> limit = std::nullopt,
        const callContext* call = nullptr);

    // A request relayed for a client of tavrin's own: sent as doRequest
    // sends a request, under an id of tavrin's, which sentID is given before
    // anything is sent (a re-sent request carries another). The answer's
    // Result or Error is the server's raw text; an answer whose HTTP status
    // is not 2xx fails as "unexpected HTTP status N", and one the server
    // refused for an unknown session that was not re-opened fails as
    // "mcp session lost: ...".
    boost::asio::awaitable<base::result<mcpJSONRPCResponse>> relay(
        std::string method, std::optional<json::object> params, std::int64_t& sentID);

    // The handshake: "initialize" sent without a session identifier, the
    // identifier from its answer, then "notifications/initialized" sent with
    // it (its outcome ignored). Returns the identifier without storing it.
    // Fails with "initialize: ...", "no session ID in initialize response" or,
    // for an identifier that is not all visible ASCII, "invalid session ID in
    // initialize response". A server whose transport names no sessions (a
    // pipe) is asked for none, and the empty one is returned. When the
    // offered revision is negotiated, the answer's protocolVersion is
    // adopted (failing with "initialize: unsupported protocol version \"X\""
    // or "initialize: no protocol version in initialize response"), and,
    // when its rules allow, an answer without an identifier opens a session
    // without one.
    boost::asio::awaitable<base::result<std::string>> openSession();

    // The server's name/version as server/discover gave it; "" before, or
    // in a session opened by the handshake.
    std::string serverShown() const;
    // In the stateless revision, every page of tools/list, what it says of
    // each tool kept (its header marks, whether a call may be repeated) for
    // the calls to come; a listing that fails is logged at WARN ("tavrin:
    // tools not listed") and leaves every tool unmarked and unrepeated.
    boost::asio::awaitable<void> learnTools();
    // Tells the transport that the session now stored is up
    // (transport::sessionOpened), on the calling loop.
    boost::asio::awaitable<void> sessionOpened();

    // Ends the session by the transport's rules; true when nothing of it is
    // left. A stdio server is stopped on the loop the client was made on.
    boost::asio::awaitable<bool> close();

    // How envelopes and log lines name the server.
    const std::string& shownURL() const noexcept { return carrier_->shownURL(); }
    // Whether the transport can carry a call now (transport::carrying).
    bool carrying() const noexcept { return carrier_->carrying(); }
    // The bound on one answer message, the same for every exchange.
    std::size_t maxMessageBytes() const noexcept { return carrier_->messageBytes(); }
    const settingNames& names() const noexcept { return options_.names; }
    std::string sessionID() const;
    void setSessionID(std::string_view id);
    // The revision offered at initialize.
    const revision& offered() const noexcept { return options_.protocol; }
    // The revision the server answered with; the offered one until then.
    revision adopted() const;
    // The result of the last handshake (or, in the stateless revision,
    // server/discover) as the server wrote it ("" before one): its
    // serverInfo, capabilities and instructions describe the server.
    std::string handshakeResult() const;
    // The time limit of an exchange unless one is given.
    std::chrono::milliseconds limit() const noexcept { return options_.limit; }
    std::int64_t nextID() const noexcept { return nextID_.load(std::memory_order_relaxed); }

  private:
    using factsByTool = std::map<std::string, toolFacts, std::less<>>;

    // A request under id, or a notification, by the revision and the re-open
    // policy, watched for its caller leaving when call names one (doRequest).
    boost::asio::awaitable<base::result<mcpJSONRPCResponse>> send(
        std::int64_t id, std::string method, std::optional<json::object> params, answerNeed need,
        messageKind kind, std::chrono::milliseconds limit, const callContext* call);
    boost::asio::awaitable<base::result<mcpJSONRPCResponse>> requestOnce(
        std::int64_t id, std::string method, std::optional<json::object> params, answerNeed need,
        messageKind kind, std::chrono::milliseconds limit, exchangeExtras extras = {});
    // The same with the message framed already (under id).
    boost::asio::awaitable<base::result<mcpJSONRPCResponse>> requestFramed(
        std::int64_t id, std::string method, std::string message, answerNeed need, messageKind kind,
        std::chrono::milliseconds limit, exchangeExtras extras);
    // initialize offering offer, then notifications/initialized.
    boost::asio::awaitable<base::result<std::string>> openHandshake(revision offer);
    // The stateless revision's open (modern_client.cpp): server/discover,
    // the era detected when asked, and the tools listed for their facts.
    boost::asio::awaitable<base::result<std::string>> openStateless();
    // A request of the stateless revision (modern_client.cpp): _meta and
    // the headers added, and answered as the revision says.
    boost::asio::awaitable<base::result<mcpJSONRPCResponse>> modernRequest(
        std::int64_t id, std::string method, json::object params, answerNeed need,
        std::chrono::milliseconds limit, const callContext* call);
    // Keeps what a listing says of its tools; the listing without the tools
    // that cannot be called.
    std::string takeListing(std::string_view rawResult);
    // The first page kept, while its time lasts; nullptr when there is none.
    std::shared_ptr<const std::string> keptListing() const;
    void keepListing(const std::string& result);
    void forgetListing();
    std::shared_ptr<const factsByTool> facts() const;
    boost::asio::awaitable<base::result<mcpJSONRPCResponse>> requestWatched(
        std::int64_t id, std::string method, std::optional<json::object> params, answerNeed need,
        std::chrono::milliseconds limit, const callContext& call);
    boost::asio::awaitable<base::result<mcpJSONRPCResponse>> requestReopening(
        std::int64_t id, std::string method, std::optional<json::object> params, answerNeed need,
        std::chrono::milliseconds limit, const callContext* call);
    // Tells the server that the call id is no longer waited for, when the
    // time limit ended it or its caller left: its late answer, if any, is
    // dropped.
    boost::asio::awaitable<void> tellEnded(std::int64_t id, std::chrono::milliseconds limit,
                                           metrics::cancelReason why, const callContext* call);
    std::int64_t takeID() noexcept { return nextID_.fetch_add(1, std::memory_order_relaxed) + 1; }
    // The headers of an exchange of the session now.
    sessionHeaders headers() const;

    clientOptions options_;
    std::unique_ptr<transport> carrier_;
    sessionReopener reopener_;
    clientOpener opener_{*this};
    lostSessionNotice lostNotice_;
    std::atomic<std::int64_t> nextID_{0};
    mutable std::mutex sessionMutex_;
    std::string sessionID_;
    revision adopted_;             // guarded by sessionMutex_, as it changes with a new session
    std::string handshakeResult_;  // guarded by sessionMutex_
    // The stateless revision's, guarded by sessionMutex_.
    std::string serverShown_;
    std::shared_ptr<const factsByTool> facts_;
    // The _meta member of every stateless request, written once.
    std::string metaText_;
    // The first page of the last listing a shared intermediary may keep,
    // as it was answered, and until when.
    std::shared_ptr<const std::string> keptListing_;
    std::chrono::steady_clock::time_point keptUntil_{};
};

}  // namespace tavrin::mcp
