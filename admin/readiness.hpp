// Readiness: whether the MCP session answers a protocol "ping" (sent through
// the session's client, so with its session identifier). One outcome serves
// every probe of the process for a second, and probes that arrive while a
// ping is out wait for that same ping, so probes cannot load the MCP server.
// A ping has 5 seconds, so a hung server makes the probe fail, not hang.
//
// Thread rules: check may run on any number of loops at once; the shared
// state is guarded by a mutex held only around each read or update, never
// across the ping. Each waiting probe resumes on its own loop.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "loops/cross_loop_wait.hpp"
#include "mcp/client.hpp"

namespace tavrin::admin {

class readinessProbe {
  public:
    using clock = std::chrono::steady_clock;

    explicit readinessProbe(mcp::mcpClient& client, clock::duration keep = std::chrono::seconds(1));
    readinessProbe(const readinessProbe&) = delete;
    readinessProbe& operator=(const readinessProbe&) = delete;

    // Empty when the session answered its last ping; otherwise the reason
    // on one line, such as "mcp ping: rpc error: {...}".
    boost::asio::awaitable<std::string> check();

    // Internal to the ping's coroutine: hands the outcome to every waiter.
    void settle(std::string reason);

  private:
    using waiter = loops::waiter<std::string>;

    // Answers w from the fresh outcome, or queues it for the ping, starting
    // one on w's loop when none is out.
    void join(waiter w);

    mcp::mcpClient& client_;
    const clock::duration keep_;
    std::mutex mutex_;
    std::optional<std::string> last_;  // the last outcome, while fresh
    clock::time_point lastAt_;
    bool pinging_ = false;
    std::vector<waiter> waiters_;
};

}  // namespace tavrin::admin
