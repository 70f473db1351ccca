// What follows one /query request across hops: its request id and the W3C
// trace context it continues. Pure apart from the random bits, which come
// from a generator of the calling thread's own; safe on any thread.
#pragma once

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

// Kept for the life of one request, for its log lines and its MCP exchange.
struct requestContext {
    std::string requestID;
    std::optional<traceContext> trace;
};

// The caller's X-Request-Id when it is one field of 1 to 128 visible ASCII
// characters; otherwise a new one, 128 random bits in 32 lower-case hex
// digits.
std::string requestIDFor(const http::request& req);

// The caller's trace continued, or nothing when it sent no traceparent, sent
// more than one, or one that does not read (version ff, a trace or parent id
// of zeros, upper-case hex, a version 00 value with more after it). A
// tracestate is kept when it reads: at most 32 comma-separated key=value
// members as the W3C rules write them.
std::optional<traceContext> continueTrace(const http::request& req);

requestContext contextFor(const http::request& req);

}  // namespace tavrin::query
