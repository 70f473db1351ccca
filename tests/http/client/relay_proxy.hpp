// A forwarding HTTP proxy on 127.0.0.1 for the client tests. A request for
// http://upstream.invalid:PORT/... is sent on to 127.0.0.1:PORT in origin
// form with Host 127.0.0.1:PORT and without the proxy's own Proxy-Connection
// header, so the server behind it sees the very bytes a direct request brings; answers and closes
// pass back unchanged, over one upstream connection per client connection. Every request is
// recorded as the proxy received it. Thread-safe.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/fake_mcp_server.hpp"

namespace tavrin::http::testing {

using ::tavrin::testing::fakeMCPConnection;
using ::tavrin::testing::fakeMCPServer;

inline constexpr std::string_view relayedHost = "upstream.invalid";

// How much the proxy has passed back to its clients.
struct passedBack {
    std::size_t bytes = 0;
    std::size_t closes = 0;
};

class relayProxy {
  public:
    relayProxy();

    unsigned short port() const { return server_.port(); }
    std::vector<::tavrin::testing::receivedRequest> requests() const { return server_.requests(); }

    passedBack passed() const;
    // Blocks until the proxy has passed back at least want and the client's
    // side has acknowledged all it passed back; false when that takes over
    // five seconds.
    bool awaitPassed(passedBack want) const;

    // Counts what passBack forwards, and how many of its threads have passed
    // back what the client's side has not yet acknowledged; called from the
    // relaying threads.
    void count(std::size_t bytes, std::size_t closes);
    void owe(int change);

  private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    passedBack passed_;
    int owed_ = 0;
    fakeMCPServer server_;  // last: its threads use the members above
};

// The proxy that HTTP_PROXY names in the client tests.
relayProxy& environmentProxy();

}  // namespace tavrin::http::testing
