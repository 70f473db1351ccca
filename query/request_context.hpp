// What follows one /query request across hops: its request id and the W3C
// trace context it continues. Pure apart from the random bits, which come
// from a generator of the calling thread's own; safe on any thread.
#pragma once

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "http/message.hpp"

namespace tavrin::query {

// The header that carries the request id, both ways.
inline constexpr std::string_view requestIDHeader = "X-Request-Id";
inline constexpr std::size_t maxRequestIDBytes = 128;

// The trace context to send on: traceparent with the caller's trace id and
// flags and a span id of this hop's own, and tracestate as received (empty
// when none or malformed).
struct traceContext {
    std::string traceparent;
    std::string tracestate;
};

// The request id, held in place: at most 128 bytes, so holding it costs no
// allocation.
class heldRequestID {
  public:
    explicit heldRequestID(std::string_view id) noexcept
        : size_(std::min(id.size(), maxRequestIDBytes)) {
        id.copy(bytes_.data(), size_);
    }
    std::string_view view() const noexcept { return {bytes_.data(), size_}; }

  private:
    std::array<char, maxRequestIDBytes> bytes_{};
    std::size_t size_;
};

// Kept for the life of one request, for its log lines and its MCP exchange.
struct requestContext {
    heldRequestID requestID;
    std::optional<traceContext> trace;
};

// Room for a minted id: 32 lower-case hex digits.
using mintedRoom = std::array<char, 32>;

// The caller's X-Request-Id when it is one field of 1 to 128 visible ASCII
// characters; otherwise a new one, 128 random bits in hex, written in room.
std::string_view requestIDFor(const http::request& req, mintedRoom& room);

// The caller's trace continued, or nothing when it sent no traceparent, sent
// more than one, or one that does not read (version ff, a trace or parent id
// of zeros, upper-case hex, a version 00 value with more after it). A
// tracestate is kept when it reads: at most 32 comma-separated key=value
// members as the W3C rules write them.
std::optional<traceContext> continueTrace(const http::request& req);

}  // namespace tavrin::query
