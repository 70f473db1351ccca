// Reads one MCP answer body into the response record as it arrives: an
// event stream line by line ("data: " lines decoded, everything else
// skipped), or, when the answer is labelled application/json, the whole body
// as one JSON-RPC message. One message is bounded: a line (without its "\n")
// or a JSON body holds at most the reader's maxMessageBytes; its buffer grows
// only as far as the longest line needs. A message that carries "result" or
// "error" under another request's "id" is not this exchange's answer and is
// skipped; an absent or null "id" is taken as this exchange's. A request's
// reader is complete once it has decoded an answer (bodySink::complete):
// what arrived with it is still read, but a stream the server keeps open
// after it is not waited on. Requests from the server are collected for the
// client to answer (those whose id, as written, is at most maxEchoedBytes),
// and the notifications that say a list changed for the hook.
// With the
// event-stream rules of later protocol revisions, a data field's one space
// after the colon is optional, an event whose data is empty (a stream's
// priming event) is no message, the stream's "id:" and "retry:" fields are
// kept for resuming it (an id only when it is visible ASCII of at most
// maxEchoedBytes, a retry only up to maxRetry). No network code: the client
// feeds it. Not thread-safe: one reader per exchange, on its loop.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "http/message.hpp"

namespace tavrin::mcp {

// The bound on one message unless configured otherwise: 16 MiB.
inline constexpr std::size_t defaultMaxMessageBytes = std::size_t{16} << 20;

// The decoded answer of one exchange. Result and Error hold the raw JSON
// text of the "result" and "error" members as the server wrote them; empty
// means the member was never seen (null is the four bytes "null").
struct mcpJSONRPCResponse {
    std::string sessionID;  // the answer's Mcp-Session-Id header, empty when absent
    std::string Result;
    std::string Error;
    // The error code of a 401 or 403 answer's Bearer challenge, empty when
    // it gives none.
    std::string challengeError;
};

// The longest text a server gives that goes back to it: an event id in
// Last-Event-ID, a request's id in its reply.
inline constexpr std::size_t maxEchoedBytes = 1024;

// The longest wait between two streams a server may ask for.
inline constexpr std::chrono::milliseconds maxRetry{60'000};

// How event streams are read: as the classic client has always read them,
// or by the rules of later protocol revisions (above).
enum class streamRules { classic, resumable };

// A request the server sent on the stream: its "id" and "method" as raw JSON.
struct serverRequest {
    std::string id;
    std::string method;
};

class answerReader final : public http::bodySink {
  public:
    // requestID is the id the message carried; nullopt for the notification,
    // whose answer can carry no id but null.
    answerReader(mcpJSONRPCResponse& record, std::optional<std::int64_t> requestID,
                 std::size_t maxMessageBytes = defaultMaxMessageBytes,
                 streamRules rules = streamRules::classic)
        : record_(record),
          requestID_(requestID),
          maxMessageBytes_(maxMessageBytes),
          rules_(rules) {}

    void onHead(const http::responseHead& head) override;
    bool onBody(std::string_view bytes) override;
    bool complete() const override { return requestID_.has_value() && decodedAny(); }
    // Delivers the last line when the body ended without "\n".
    void finish();
    // Decodes one whole message that its transport framed and bounded (a
    // line of a stdio server), as a JSON body is decoded.
    void takeMessage(std::string_view message) { decodeMessage(message); }

    // The decoding failure that stopped the reading, if any.
    const std::optional<base::error>& failure() const noexcept { return failure_; }
    // True when a line (or JSON body) longer than the bound ended the reading.
    bool overlong() const noexcept { return overlong_; }
    // True when a "result" or "error" member has been decoded.
    bool decodedAny() const noexcept { return !record_.Result.empty() || !record_.Error.empty(); }

    // Resumable rules only. The last event id the stream gave (empty: none),
    // and its last retry field.
    const std::string& lastEventID() const noexcept { return lastEventID_; }
    // True when the last id field was one that cannot be sent back.
    bool refusedEventID() const noexcept { return refusedEventID_; }
    std::optional<std::chrono::milliseconds> retry() const noexcept { return retry_; }
    // The rules the reader reads event streams by.
    streamRules rules() const noexcept { return rules_; }
    // Whether the answer was a JSON body rather than an event stream.
    bool jsonBody() const noexcept { return jsonBody_; }
    // The server's requests read since the last call, handed over once.
    std::vector<serverRequest> takeServerRequests() { return std::move(serverRequests_); }
    bool asked() const noexcept { return !serverRequests_.empty(); }
    // The server's notifications read since the last call that a
    // notificationHook passes on, as written, handed over once.
    std::vector<std::string> takeNotifications() { return std::move(notifications_); }
    // Readies the reader for the next stream of the same exchange: a line
    // left unfinished by the last one is dropped; what was decoded stays.
    void restart();

  private:
    bool hold(std::string_view bytes);
    bool takeLine(std::string_view line);
    bool takeField(std::string_view line);
    bool decodeMessage(std::string_view text);

    mcpJSONRPCResponse& record_;
    std::optional<std::int64_t> requestID_;
    std::size_t maxMessageBytes_;
    streamRules rules_;
    bool jsonBody_ = false;
    bool finished_ = false;
    bool overlong_ = false;
    std::string pending_;  // a line not yet ended, or the whole JSON body
    std::optional<base::error> failure_;
    std::string lastEventID_;
    bool refusedEventID_ = false;
    std::optional<std::chrono::milliseconds> retry_;
    std::vector<serverRequest> serverRequests_;
    std::vector<std::string> notifications_;
};

// Decodes one JSON-RPC message (a data line's payload or a JSON body) into
// the record: "result" and "error" replace the raw texts, null changes
// nothing, and a message whose "id" is present, not null and not requestID
// changes nothing either. Fails with "parse response: ..." for anything but
// an object or null.
base::result<void> decodeInto(mcpJSONRPCResponse& record, std::string_view text,
                              std::optional<std::int64_t> requestID);

}  // namespace tavrin::mcp
