// What a route handler sees and fills in: the parsed request and the response
// it builds. A handler is a coroutine on the connection's event loop; it may
// wait on network I/O (up to the MCP exchange's 30-second limit) without
// holding a thread. Request and response live until the handler's awaitable
// completes. Handlers run on any loop, concurrently with each other.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavrin::http {

struct header {
    std::string name;
    std::string value;
};

struct request {
    std::string method;     // as sent, e.g. "POST"
    std::string target;     // the request target as sent
    std::string path;       // decoded path of the target
    std::string query;      // raw query string without "?", empty when none
    unsigned version = 11;  // 10 or 11
    std::vector<header> headers;
    std::string body;

    // The first header named name (case-insensitive), or nullptr.
    const std::string* findHeader(std::string_view name) const;
};

struct response {
    unsigned status = 200;
    std::vector<header> headers;  // in the order they are sent
    std::string body;

    // Replaces a header of the same name (case-insensitive) or appends it.
    void setHeader(std::string_view name, std::string_view value);
};

// The standard plain-text error answer: the status, Content-Type
// "text/plain; charset=utf-8", X-Content-Type-Options "nosniff", and the
// message followed by a line feed as the body.
void writeError(response& res, std::string_view message, unsigned status);

using handler = std::function<boost::asio::awaitable<void>(const request&, response&)>;

// A handler that answers without waiting for anything: it runs inline on the
// loop, with no coroutine, which makes it the cheapest kind to serve.
using immediateHandler = std::function<void(const request&, response&)>;

}  // namespace tavrin::http
