// What follows one /query request across hops: its request id and the W3C
// trace context it continues. Pure apart from the random bits, which come
// from a generator of the calling thread's own; safe on any thread.
#pragma once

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

// Text held in place when it fits in 128 bytes, as a request id always
// does, so that holding it costs no allocation; longer text is copied.
class heldText {
  public:
    explicit heldText(std::string_view text) : size_(text.size()) {
        if (size_ <= room_.size())
            text.copy(room_.data(), size_);
        else
            long_.assign(text);
    }
    std::string_view view() const noexcept {
        return size_ <= room_.size() ? std::string_view{room_.data(), size_} : long_;
    }

  private:
    std::array<char, maxRequestIDBytes> room_;  // only its first size_ bytes are written
    std::size_t size_;
    std::string long_;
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
