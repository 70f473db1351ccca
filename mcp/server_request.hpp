// How the replies to the MCP server's own requests on an event stream are
// posted: a few at a time (replyLine); what each says is the input policy's
// (input_policy.hpp). A replyLine may be used from any thread (a mutex held
// only around its counts).
#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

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

}  // namespace tavrin::mcp
