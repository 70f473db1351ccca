// The answer to a request the MCP server sends its client, over a pipe or
// on an event stream: "ping" gets an empty result; every other method
// (sampling, elicitation, roots, ...) is refused with -32601 "Method not
// found", as the client declares no capabilities. The replies of one
// session are posted a few at a time (replyLine). serverRequestReply has no
// state: any thread; a replyLine may be used from any thread (a mutex held
// only around its counts).
#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace tavrin::mcp {

// How many replies one session posts at once, and how many more wait.
inline constexpr int maxRepliesInFlight = 16;
inline constexpr std::size_t maxRepliesWaiting = 256;

// The replies of one session to its server's requests, in the order they
// were read. At most maxRepliesInFlight are posted at a time, so a server
// flooding requests holds that many connections at most; later replies wait
// in line for a place (an error in their stead would need a POST of its own
// and so bound nothing), and a request read while maxRepliesWaiting wait is
// left unanswered, as by a client gone away, so that the line's memory is
// bounded too.
class replyLine {
  public:
    // The reply back when the caller is to post it now; nullopt when it
    // waits in line or was dropped.
    std::optional<std::string> admit(std::string reply);
    // When a posted reply has ended: the next one to post in its place, or
    // nullopt when none waits (the place is given up).
    std::optional<std::string> next();

  private:
    std::mutex mutex_;
    int inFlight_ = 0;
    std::deque<std::string> waiting_;
};

// id is the request's "id" and method its "method", both raw JSON as the
// server wrote them.
std::string serverRequestReply(std::string_view id, std::string_view method);

}  // namespace tavrin::mcp
