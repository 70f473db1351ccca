// The MCP session over HTTP: each message is POSTed to the one endpoint URL
// with the session's headers, through the bearer credential when there is
// one (the sender is chosen once, when the transport is made). By the rules
// of a later revision, an event stream that ends before its answer is taken
// up again by GET with Last-Event-ID, the server's requests read on it are
// answered (server_request.hpp, a few at a time), and the session is ended
// by DELETE at the close.
//
// Thread rules: as transport.hpp; the reply line is shared by every loop
// (its own mutex), the credential is safe from any loop.
#pragma once

#include <memory>
#include <string>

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

class httpTransport final : public transport {
  public:
    // offered: the revision offered at initialize, whose rules say how
    // streams are read and whether the session is ended by DELETE.
    httpTransport(httpTransportOptions options, revision offered);

    boost::asio::awaitable<base::result<http::clientResponse>> exchange(
        outboundMessage message, sessionHeaders headers, answerSink& sink,
        std::chrono::milliseconds limit) override;
    // With an identifier and a revision that ends sessions, one DELETE, its
    // outcome ignored (405 included), within 2 s.
    boost::asio::awaitable<bool> close(sessionHeaders headers) override;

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
    // The GET that takes an event stream up again after lastEventID.
    http::clientRequest resumeRequest(std::chrono::milliseconds limit, std::string lastEventID,
                                      sessionHeaders headers) const;
    replyLine& replies() const noexcept { return replies_; }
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
    mutable replyLine replies_;
    inputPolicy answers_;
};

// Creates the client of an HTTP server, opens the session (openSession) and
// logs "tavrin: mcp connected".
boost::asio::awaitable<base::result<std::unique_ptr<mcpClient>>> newMCPClient(
    clientOptions options, httpTransportOptions http);

}  // namespace tavrin::mcp
