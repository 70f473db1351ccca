// The access line: one INFO line per answered request, written by
// the deferred writer (logging/deferred.hpp), so that no loop waits on it:
//   tavrin: request method=POST path=/query status=200 bytes=431 ms=4
//   tool=get_entity outcome=ok id=REQUEST-ID remote=127.0.0.1:51234
// tool for a direct call, outcome once a call was made, and traceparent
// (as sent on) for a request that continues a trace. Safe on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "http/message.hpp"
#include "http/server/server.hpp"
#include "query/request_context.hpp"

namespace tavrin::query {

struct accessFacts {
    std::int64_t elapsedMS = 0;
    heldText tool{{}};         // empty: not a direct call
    std::string_view outcome;  // empty: no call made
    std::string_view requestID;
};

void logAccess(const http::request& req, const http::response& res, const accessFacts& facts,
               const std::optional<traceContext>& trace = std::nullopt);

// The access line of an answer the HTTP server wrote for any other route,
// a path without one or a refused request (http::routeTable::logAnswers):
//   tavrin: request method=GET path=/healthz status=200 bytes=2 ms=0
//   remote=127.0.0.1:51234
// without method and path when the request's head did not parse.
void logAnswered(const http::answered& a);

}  // namespace tavrin::query
