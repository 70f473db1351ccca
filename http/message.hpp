// The HTTP message types: what a route handler of the server sees and fills
// in, and what a reader of a client exchange's answer is given. A handler is
// a coroutine on the connection's event loop; it may wait on network I/O (up
// to the MCP exchange's 30-second limit) without holding a thread. Request
// and response live until the handler's awaitable completes. Handlers run on
// any loop, concurrently with each other.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/string.hpp>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/caller_watch.hpp"

namespace tavrin::http {

struct header {
    std::string name;
    std::string value;
};

// Whether two header names are equal but for ASCII letter case. The lengths
// are compared inline first, so most names asked about, which differ in
// length from the one held, cost no call.
inline bool sameHeaderName(std::string_view a, std::string_view b) noexcept {
    return a.size() == b.size() && boost::beast::iequals(a, b);
}

// Puts a parsed field in headers[at] (at is at most headers.size()): into the
// strings of the header already there when the list is kept from one message
// to the next, so they are reused, and appended otherwise. The parser then
// cuts the list to the fields it put.
void putHeader(std::vector<header>& headers, std::size_t at, std::string_view name,
               std::string_view value);

class responseStream;

struct request {
    std::string method;     // as sent, e.g. "POST"
    std::string target;     // the request target as sent
    std::string path;       // decoded path of the target
    std::string query;      // raw query string without "?", empty when none
    unsigned version = 11;  // 10 or 11
    std::vector<header> headers;
    std::string body;
    boost::asio::ip::tcp::endpoint remote;  // the peer's address and port
    // For a waiting handler, whether its caller is still there; otherwise
    // nullptr.
    callerWatch* caller = nullptr;
    // For a waiting handler, the way to send its answer while it runs;
    // otherwise nullptr.
    responseStream* stream = nullptr;

    // The first header named name (case-insensitive), or nullptr.
    const std::string* findHeader(std::string_view name) const;
};

struct response {
    unsigned status = 200;
    std::vector<header> headers;  // in the order they are sent
    std::string body;

    // Replaces a header of the same name (case-insensitive) or appends it.
    void setHeader(std::string_view name, std::string_view value);
    // Back to a fresh response (200, no headers, no body), keeping the
    // storage for the next one.
    void clear();

  private:
    std::vector<header> spare_;  // cleared headers, whose strings setHeader reuses
};

// A waiting handler's answer sent while it runs (an event stream) rather
// than once it is done. The first send writes res's status line and headers
// with no length (the body runs to the connection's close, which follows
// the handler's end, and res's own body is not sent); each send writes
// bytes and resumes once the socket took them. False once nothing more can
// go: the peer left, abort was called, or the server is shutting down (the
// caller is then marked gone). On the connection's loop thread.
class responseStream {
  public:
    virtual boost::asio::awaitable<bool> send(const response& res, std::string_view bytes) = 0;
    // Whether the answer's head has been sent.
    virtual bool opened() const noexcept = 0;
    // Closes the connection at once, ending a send that waits on a slow
    // reader.
    virtual void abort() noexcept = 0;

  protected:
    ~responseStream() = default;
};

// What the client hands an exchange's reader: the answer as it arrives.
// The final answer's status line and headers. A gzip answer arrives decoded
// and without its Content-Encoding and Content-Length headers.
struct responseHead {
    unsigned status = 0;
    std::vector<header> headers;

    // The last header named name (case-insensitive), or nullptr.
    const std::string* findHeader(std::string_view name) const;
};

// Receives the final answer as it arrives. Called on the loop thread that
// runs the exchange.
class bodySink {
  public:
    virtual ~bodySink() = default;
    // Once, when the final answer's headers are complete, before any body byte.
    virtual void onHead(const responseHead& head) = 0;
    // Decoded body bytes in order; return false to stop reading (the
    // exchange then ends without error and the connection is not reused).
    virtual bool onBody(std::string_view bytes) = 0;
    // True once the sink has all it wants: the bytes read with those that
    // completed it are still given, but no more is waited for, and the
    // exchange ends as if stopped (its connection kept only when the body's
    // end had been read too).
    virtual bool complete() const { return false; }
};

// The standard plain-text error answer: the status, Content-Type
// "text/plain; charset=utf-8", X-Content-Type-Options "nosniff", and the
// message followed by a line feed as the body.
void writeError(response& res, std::string_view message, unsigned status);

using handler = std::function<boost::asio::awaitable<void>(const request&, response&)>;

// A handler that answers without waiting for anything: it runs inline on the
// loop, with no coroutine, which makes it the cheapest kind to serve.
using immediateHandler = std::function<void(const request&, response&)>;

// A route's look at a request whose head is complete, before any of its body
// is read: true to go on with the request, or false once it has written the
// answer in res. That answer is sent at once, without reading the body (the
// connection is then closed when a body was to follow), and the route's
// handler does not run. It runs inline on the loop, like an immediate handler.
using headCheck = std::function<bool(const request&, response&)>;

}  // namespace tavrin::http
