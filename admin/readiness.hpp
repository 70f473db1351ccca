// Readiness: whether the MCP session answers a protocol "ping" (sent through
// the session's client, so with its session identifier). One outcome serves
// every probe of the process for a while (keep, a second unless given
// another), and probes that arrive while a ping is out wait for that same
// ping, so probes cannot load the MCP server.
// A ping has 5 seconds, so a hung server makes the probe fail, not hang.
//
// Thread rules: check may run on any number of loops at once; the ping is
// a single flight (loops/single_flight.hpp), whose lock is never held across
// the ping. The ping runs on the loop of the probe that started it, and each
// waiting probe resumes on its own loop.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <string>

#include "loops/single_flight.hpp"
#include "mcp/client.hpp"

namespace tavrin::admin {

// How long one ping's outcome answers unless set.
inline constexpr std::chrono::seconds defaultReadyKeep{1};

class readinessProbe {
  public:
    using clock = std::chrono::steady_clock;

    explicit readinessProbe(mcp::mcpClient& client, clock::duration keep = defaultReadyKeep);
    readinessProbe(const readinessProbe&) = delete;
    readinessProbe& operator=(const readinessProbe&) = delete;

    // Empty when the session answered its last ping; otherwise the reason
    // on one line, such as "mcp ping: rpc error: {...}".
    boost::asio::awaitable<std::string> check();

  private:
    mcp::mcpClient& client_;
    loops::singleFlight<std::string> ping_;  // a ping's reason, fresh for keep
};

}  // namespace tavrin::admin
