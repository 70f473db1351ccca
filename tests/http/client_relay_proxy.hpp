// A forwarding HTTP proxy on 127.0.0.1 for the client tests. A request for
// http://upstream.invalid:PORT/... is sent on to 127.0.0.1:PORT in origin
// form with Host 127.0.0.1:PORT and without the proxy's own Proxy-Connection
// header, so the server behind it sees the very bytes a direct request brings; answers and closes
// pass back unchanged, over one upstream connection per client connection. Every request is
// recorded as the proxy received it. Thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tests/http/client_fake_server.hpp"

namespace tavrin::http::testing {

inline constexpr std::string_view relayedHost = "upstream.invalid";

class relayProxy {
  public:
    relayProxy();

    unsigned short port() const { return server_.port(); }
    std::vector<std::string> requests() const { return server_.requests(); }

  private:
    fakeServer server_;
};

}  // namespace tavrin::http::testing
