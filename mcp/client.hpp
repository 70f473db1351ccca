// The MCP session client: one per process, shared by every query handler on
// every event loop. It posts JSON-RPC 2.0 messages to one endpoint URL and
// reads the answers (event-stream "data: " lines, or a plain JSON body), or
// speaks to a server it started itself over that server's stdin and stdout
// (stdio/stdio_channel.hpp).
//
// Thread rules: doRequest may run concurrently on any number of loops. The
// request counter is atomic and the session identifier is guarded by a mutex
// held only around each read or store, never across a network wait.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "json/value.hpp"
#include "mcp/answer_reader.hpp"
#include "mcp/server_request.hpp"
#include "mcp/message_kind.hpp"
#include "mcp/session_reopen.hpp"
#include "mcp/stdio/stdio_channel.hpp"
#include "oauth/bearer_credential.hpp"

namespace tavrin::mcp {

// Whether an exchange that the server refuses for an unknown session opens
// a new session and is sent once more (see session_reopen.hpp).
enum class reopenPolicy { never, onLostSession };

// Whether an exchange must bring back a JSON-RPC response. A tool call
// must; the handshake's answers are taken as they come.
enum class answerNeed { optional, required };

class mcpClient {
  public:
    // maxMessageBytes bounds one message of an answer (a line or a JSON
    // body); a longer one ends the reading (see doRequest). With a
    // credential, every exchange is sent through it (see
    // oauth/bearer_credential.hpp). reopenInterval is the least time between
    // two handshakes that re-open a lost session (session_reopen.hpp).
    explicit mcpClient(
        std::string baseURL, reopenPolicy reopen = reopenPolicy::never,
        std::size_t maxMessageBytes = defaultMaxMessageBytes,
        std::chrono::milliseconds limit = std::chrono::seconds(30),
        std::unique_ptr<oauth::bearerCredential> credential = nullptr, std::string protocol = {},
        std::chrono::steady_clock::duration reopenInterval = std::chrono::seconds(1));
    // A client of a stdio server; its baseURL is "stdio:" and the command.
    explicit mcpClient(std::unique_ptr<stdioChannel> channel,
                       std::chrono::milliseconds limit = std::chrono::seconds(30),
                       std::string protocol = {});
    ~mcpClient();

    // One exchange: frames the message (with the next id, left out of the
    // notification), posts it, reads the answer and applies its session
    // identifier when it is all visible ASCII (any other is ignored).
    // Errors: the HTTP client's texts unchanged, "parse response: ...",
    // among them "parse response: line longer than N bytes
    // (TAVRIN_MAX_MESSAGE_BYTES)" when a message over the bound came before
    // any response, "rpc error: <raw error>", "unexpected HTTP status N",
    // and, when need is required, "parse response: no JSON-RPC response in
    // answer" for a 2xx answer that carried neither a result nor an error.
    // limit replaces the client's time limit for this exchange (and its
    // repetition), not for a handshake it waits for.
    boost::asio::awaitable<base::result<mcpJSONRPCResponse>> doRequest(
        std::string method, std::optional<json::object> params,
        answerNeed need = answerNeed::optional, messageKind kind = messageKind::request,
        std::optional<std::chrono::milliseconds> limit = std::nullopt);

    // The handshake: "initialize" sent without a session identifier, the
    // identifier from its answer, then "notifications/initialized" sent with
    // it (its outcome ignored). Returns the identifier without storing it.
    // Fails with "initialize: ...", "no session ID in initialize response" or,
    // for an identifier that is not all visible ASCII, "invalid session ID in
    // initialize response". A stdio server has no identifier: none is asked
    // for and the empty one is returned. With a later protocol revision the
    // answer's protocolVersion is adopted (failing with "initialize:
    // unsupported protocol version \"X\"" or "initialize: no protocol
    // version in initialize response") and an answer without an identifier
    // opens a session without one.
    boost::asio::awaitable<base::result<std::string>> openSession();

    // Stops a stdio server (stdioChannel::stop, on the loop the client was
    // made on); true when no server is left. Over HTTP with a later protocol
    // revision, a session with an identifier is ended by one DELETE, its
    // outcome ignored, within 2 s.
    boost::asio::awaitable<bool> close();
    stdioChannel* channel() const noexcept { return channel_.get(); }

    const std::string& baseURL() const noexcept { return baseURL_; }
    // The bound on one answer message, the same for every exchange.
    std::size_t maxMessageBytes() const noexcept { return maxMessageBytes_; }
    std::string sessionID() const;
    void setSessionID(std::string_view id);
    // The revision offered at initialize; empty for the classic 2024-11-05.
    const std::string& offeredProtocol() const noexcept { return offered_; }
    // The revision the server answered with; the offered one until then.
    std::string protocol() const;
    // What MCP-Protocol-Version carries after initialize: empty for none.
    std::string versionHeader() const;
    // Whether event streams are read, resumed and answered by the later
    // revisions' rules: over HTTP with a later revision offered.
    bool resumableStreams() const noexcept { return !offered_.empty() && channel_ == nullptr; }
    // The time limit of an exchange unless one is given.
    std::chrono::milliseconds limit() const noexcept { return limit_; }
    std::int64_t nextID() const noexcept { return nextID_.load(std::memory_order_relaxed); }
    oauth::bearerCredential* credential() const noexcept { return credential_.get(); }
    // The session's replies to its server's requests (server_request.hpp).
    replyLine& replies() const noexcept { return replies_; }

  private:
    boost::asio::awaitable<base::result<mcpJSONRPCResponse>> requestOnce(
        std::int64_t id, std::string method, std::optional<json::object> params, answerNeed need,
        messageKind kind, std::chrono::milliseconds limit);
    boost::asio::awaitable<base::result<mcpJSONRPCResponse>> requestReopening(
        std::int64_t id, std::string method, std::optional<json::object> params, answerNeed need,
        std::chrono::milliseconds limit);
    std::int64_t takeID() noexcept { return nextID_.fetch_add(1, std::memory_order_relaxed) + 1; }

    std::string baseURL_;
    reopenPolicy reopen_;
    std::size_t maxMessageBytes_;
    std::chrono::milliseconds limit_;
    sessionReopener reopener_;
    std::unique_ptr<oauth::bearerCredential> credential_;
    lostSessionNotice lostNotice_;
    std::atomic<std::int64_t> nextID_{0};
    mutable std::mutex sessionMutex_;
    std::string sessionID_;
    std::string adopted_;  // guarded by sessionMutex_, as it changes with a new session
    std::string offered_;
    std::unique_ptr<stdioChannel> channel_;
    mutable replyLine replies_;
};

// Creates the client, opens the session (openSession) and logs "tavrin: mcp
// connected".
boost::asio::awaitable<base::result<std::unique_ptr<mcpClient>>> newMCPClient(
    std::string baseURL, reopenPolicy reopen = reopenPolicy::never,
    std::size_t maxMessageBytes = defaultMaxMessageBytes,
    std::unique_ptr<oauth::bearerCredential> credential = nullptr, std::string protocol = {});

// Creates the client of a stdio server on the calling loop: starts the
// server, opens the session and logs "tavrin: mcp connected" with the
// command and the server's pid. A server that fails its handshake is stopped.
boost::asio::awaitable<base::result<std::unique_ptr<mcpClient>>> newStdioMCPClient(
    stdioOptions options, std::string protocol = {});

// How envelopes and log lines name a stdio server: "stdio:" and the command
// as written.
std::string stdioURL(std::string_view command);

// A session identifier as log lines show it: its first 16 bytes and "...".
std::string shownSession(std::string_view sessionID);

}  // namespace tavrin::mcp
