// What carries the MCP session's messages: HTTP (http_transport.hpp) or the
// pipes of a server tavrin started (stdio/stdio_transport.hpp). The client
// frames each message, keeps the session and reads the answer; a transport
// sends the message and feeds its answer to the client's sink, as both HTTP
// hops report to http/client/client.cpp in one shape (hop.hpp). One
// transport is chosen when the client is made.
//
// Thread rules: exchange() may run on any number of loops at once, each
// exchange on the loop it was called on; close() runs once, at the end.
#pragma once

#include <array>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "http/client/client.hpp"
#include "mcp/answer_reader.hpp"
#include "mcp/message_kind.hpp"
#include "mcp/protocol_revision.hpp"

namespace tavrin::mcp {

// One framed message and what the transport is told of it, so that it need
// not read the message again.
struct outboundMessage {
    std::string text;
    std::int64_t id = 0;  // unused for a notification
    messageKind kind = messageKind::request;
    std::string_view method;  // the caller's, alive for the exchange
};

// What one call carries from the request that asked for it, alive for the
// call: the request's id and the trace it continues, sent with the call's
// messages as headers (X-Request-Id, traceparent, tracestate) where the
// transport has headers, and whether its caller is still there.
class callContext {
  public:
    // requestID empty: none sent; traceparent empty: no trace, and
    // tracestate is then not sent either; caller nullptr: nothing watched.
    callContext(std::string_view requestID, std::string_view traceparent,
                std::string_view tracestate, http::callerWatch* caller) noexcept
        : requestID_(requestID),
          traceparent_(traceparent),
          tracestate_(traceparent.empty() ? std::string_view() : tracestate),
          caller_(caller) {
        if (!requestID.empty()) held_[count_++] = {"X-Request-Id", requestID};
        if (!traceparent_.empty()) held_[count_++] = {"traceparent", traceparent_};
        if (!tracestate_.empty()) held_[count_++] = {"tracestate", tracestate_};
    }
    callContext(const callContext&) = delete;
    callContext& operator=(const callContext&) = delete;

    // The headers, in that order, for an HTTP message of the call.
    std::span<const http::heldHeader> headers() const noexcept { return {held_.data(), count_}; }
    // The caller's trace continued with this hop's span id, and its state
    // (both empty without a trace): what a revision that carries the trace
    // in a message's _meta writes there.
    std::string_view requestID() const noexcept { return requestID_; }
    std::string_view traceparent() const noexcept { return traceparent_; }
    std::string_view tracestate() const noexcept { return tracestate_; }
    http::callerWatch* caller() const noexcept { return caller_; }

  private:
    std::array<http::heldHeader, 3> held_;
    std::size_t count_ = 0;
    std::string_view requestID_;
    std::string_view traceparent_;
    std::string_view tracestate_;
    http::callerWatch* caller_;
};

// The session's headers for one exchange; empty ones are not sent, and a
// transport without headers ignores them.
struct sessionHeaders {
    std::string sessionID;
    std::string version;  // MCP-Protocol-Version
    // A stateless request's own, after those (modern_request.hpp).
    std::vector<http::header> request;
    const callContext* call = nullptr;  // the call's own, sent after them
    // Held by the request for its exchange and sent after those, in place
    // of call's: a stateless request's own, the call's among them.
    std::span<const http::heldHeader> held{};
};

// Who answers the server's requests that an answer carries, as they are
// read (on the exchange's loop).
class serverRequestAnswerer {
  public:
    virtual void answer(std::vector<serverRequest> asked) = 0;

  protected:
    ~serverRequestAnswerer() = default;
};

// Where an answer goes: its head and body as they arrive (HTTP), or one
// whole message (a pipe's line). The transport reads the reader's rules and,
// for resumable streams, its event id and the server's requests; or it
// names who answers those, and the sink hands them on as they are read.
class answerSink : public http::bodySink {
  public:
    virtual void takeMessage(std::string_view message) = 0;
    virtual answerReader& reader() noexcept = 0;
    void answerBy(serverRequestAnswerer* answerer) noexcept { answerer_ = answerer; }

  protected:
    // Hands the server's requests read so far to the answerer, if any.
    void passOnRequests() {
        if (answerer_ != nullptr && reader().asked())
            answerer_->answer(reader().takeServerRequests());
    }

  private:
    serverRequestAnswerer* answerer_ = nullptr;
};

// "unexpected HTTP status N", N in three digits: an answer whose status
// refuses the exchange.
inline base::error unexpectedStatus(unsigned status) {
    std::string digits = std::to_string(status);
    while (digits.size() < 3)
        digits.insert(digits.begin(), '0');
    return base::error(base::errorKind::protocol, "unexpected HTTP status " + digits);
}

// How long a message that only ends something (a session's DELETE, a call's
// cancellation) is waited for: nothing follows from its answer, and a caller
// may be waiting behind it.
inline constexpr std::chrono::milliseconds endingLimit{2000};

class transport {
  public:
    virtual ~transport() = default;

    // Sends message with headers and feeds its answer to sink, within limit.
    // The answer's status, the sink's stop and a body error come back as an
    // HTTP exchange gives them; a transport without a status gives 200.
    virtual boost::asio::awaitable<base::result<http::clientResponse>> exchange(
        outboundMessage message, sessionHeaders headers, answerSink& sink,
        std::chrono::milliseconds limit) = 0;
    // Ends the session named by headers; true when nothing of it is left
    // (what is, the transport logs).
    virtual boost::asio::awaitable<bool> close(sessionHeaders headers) = 0;

    // How envelopes and log lines name the server.
    virtual const std::string& shownURL() const noexcept = 0;
    // The bound on one answer message, the same for every exchange.
    virtual std::size_t messageBytes() const noexcept = 0;
    // The rules the session's answers are read by (a handshake's by those
    // of the revision offered).
    virtual streamRules rules() const noexcept = 0;
    // Whether the server names the session by an identifier: a pipe is the
    // session itself.
    virtual bool namesSessions() const noexcept = 0;
    // Whether a call can be carried now: false while a server tavrin started
    // is not running (it exited; a restart may be on its way).
    virtual bool carrying() const noexcept { return true; }
    // Whether a request's headers reach the server (HTTP), so that a
    // stateless request's are worth making.
    virtual bool sendsHeaders() const noexcept { return false; }
    // A session named by headers is up under the adopted revision: a
    // transport on which the server may send messages of its own, outside
    // any exchange, starts listening for them on executor.
    virtual void sessionOpened(sessionHeaders, const revision&, boost::asio::any_io_executor) {}
};

}  // namespace tavrin::mcp
