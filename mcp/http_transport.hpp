// The MCP session over HTTP: each message is POSTed to the one endpoint URL
// with the session's headers, through the bearer credential when there is
// one (the sender is chosen once, when the transport is made). The server's
// requests read on an answer's stream are answered at once, by the input
// policy (input_policy.hpp), a few at a time (server_request.hpp). By the
// rules of a later revision, an event stream that ends before its answer is
// taken up again by GET with Last-Event-ID, and the session is ended by
// DELETE at the close.
//
// Thread rules: as transport.hpp; the reply line is shared by every loop
// (its own mutex), the credential is safe from any loop.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "mcp/client.hpp"
#include "mcp/input_policy.hpp"
#include "mcp/protocol_revision.hpp"
#include "mcp/server_request.hpp"
#include "mcp/transport.hpp"
#include "oauth/bearer_credential.hpp"

namespace tavrin::mcp {

struct httpTransportOptions {
    std::string url;
    std::size_t messageBytes = defaultMaxMessageBytes;
    // Every request goes through it when given (oauth/bearer_credential.hpp).
    std::unique_ptr<oauth::bearerCredential> credential;
    // What the server's own requests are answered (the client's, which
    // newMCPClient hands down).
    inputPolicy answers{};
};

class httpTransport final : public transport, private serverRequestAnswerer {
  public:
    // offered: the revision offered at initialize, whose rules say how
    // streams are read and whether the session is ended by DELETE.
    httpTransport(httpTransportOptions options, revision offered);

    boost::asio::awaitable<base::result<http::clientResponse>> exchange(
        outboundMessage message, sessionHeaders headers, answerSink& sink,
        std::chrono::milliseconds limit) override;
    // With an identifier and a revision that ends sessions, one DELETE, its
    // outcome ignored (405 included), within 2 s. The session's own stream
    // is listened to no more.
    boost::asio::awaitable<bool> close(sessionHeaders headers) override;
    // By the rules of a later revision, opens the session's own stream
    // (GET): the server's requests on it are answered as on any stream, and
    // it is opened again when it drops (after the wait it asked for, 1 s
    // unless it said; after 10 drops in a row that carried no request, no
    // more). A
    // server without one (405, or an answer that is no event stream) is
    // not asked again; a session it no longer knows ends it too.
    void sessionOpened(sessionHeaders headers, const revision& adopted,
                       boost::asio::any_io_executor executor) override;

    const std::string& shownURL() const noexcept override { return shownURL_; }
    std::size_t messageBytes() const noexcept override { return messageBytes_; }
    streamRules rules() const noexcept override { return offered_.streams(); }
    bool namesSessions() const noexcept override { return true; }
    bool sendsHeaders() const noexcept override { return true; }

    // One request by the sender chosen at construction.
    boost::asio::awaitable<base::result<http::clientResponse>> send(http::clientRequest req,
                                                                    http::bodySink& sink) const {
        return send_(*this, std::move(req), sink);
    }
    // A message's request: the body, the headers every message carries, then
    // the session's.
    http::clientRequest messageRequest(std::chrono::milliseconds limit, std::string message,
                                       sessionHeaders headers) const;
    // The GET that takes an event stream up again after lastEventID, or,
    // with none, opens the session's own.
    http::clientRequest resumeRequest(std::chrono::milliseconds limit, std::string lastEventID,
                                      sessionHeaders headers) const;
    replyLine& replies() const noexcept { return replies_; }
    // Whether the session is being ended: its own stream is not opened again.
    bool closing() const noexcept { return closing_.load(std::memory_order_relaxed); }
    const inputPolicy& answers() const noexcept { return answers_; }

  private:
    using sender = boost::asio::awaitable<base::result<http::clientResponse>> (*)(
        const httpTransport&, http::clientRequest, http::bodySink&);
    static boost::asio::awaitable<base::result<http::clientResponse>> sendPlain(
        const httpTransport& self, http::clientRequest req, http::bodySink& sink);
    static boost::asio::awaitable<base::result<http::clientResponse>> sendWithCredential(
        const httpTransport& self, http::clientRequest req, http::bodySink& sink);

    std::string url_;
    std::string shownURL_;
    std::size_t messageBytes_;
    std::unique_ptr<oauth::bearerCredential> credential_;
    revision offered_;
    sender send_;
    // By the classic rules, the server's requests on a stream, answered
    // under the session last opened, from the loop that opened it.
    void answer(std::vector<serverRequest> asked) override;

    mutable replyLine replies_;
    inputPolicy answers_;
    std::atomic<bool> closing_{false};
    mutable std::mutex sessionMutex_;  // held only around a copy of the two below
    sessionHeaders session_;
    std::optional<boost::asio::any_io_executor> home_;
};

// Creates the client of an HTTP server, opens the session (openSession) and
// logs "tavrin: mcp connected".
boost::asio::awaitable<base::result<std::unique_ptr<mcpClient>>> newMCPClient(
    clientOptions options, httpTransportOptions http);

}  // namespace tavrin::mcp
