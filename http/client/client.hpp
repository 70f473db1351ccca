// The outbound HTTP client used for MCP exchanges, driven by the calling
// event loop. A plain-HTTP hop reached directly is spoken as HTTP/1.1 by the
// client itself over the loop's own keep-alive pool; an https or proxied hop
// is a transfer on the loop's libcurl multi handle. Each loop thread has its
// own pool and multi handle (created on first use), so neither is ever
// touched by two threads and in-flight exchanges add no threads (looking up a
// host name waits on the resolver's hidden thread). Call send() only from a
// coroutine whose executor is the io_context's own (not a strand) and whose
// io_context is run by that one thread.
//
// Behaviour: gzip asked for and decoded; HTTP/1.1 for http, HTTP/2 tried for
// https; TLS verified; connections reused per loop, a plain one only after
// its answer was read to its end, never one on which anything arrived while
// it was idle, and none idle for a second less than the server's Keep-Alive
// timeout (4 s without one); a request of which any byte was written is never
// sent again (only a pooled connection that takes none of it is replaced),
// and a failure after that adds " (the request was sent; its outcome is
// unknown)" to its cause; a total time limit per exchange covering
// connecting, every redirect, the headers and the body.
// Proxies come from HTTP_PROXY/http_proxy (http), HTTPS_PROXY/https_proxy
// (https) and NO_PROXY/no_proxy, upper case first, read once; loopback hosts
// and addresses never go through a proxy. The CA certificates trusted for
// https come from SSL_CERT_FILE and SSL_CERT_DIR when set, read once.
// Redirects: nine are followed, the tenth fails with "stopped after 10
// redirects"; 301/302/303 turn the request into a GET without body or
// Content-Type, 307/308 repeat it as it was; the other headers are carried;
// a 3xx without Location is the final answer, as is every 3xx of a request
// that does not follow redirects; the authorization goes only to the first
// URL's origin; a request's redirect rule may refuse a target. Every URL,
// the first and each Location, is read by http/client/url.hpp, so one whose
// host Boost.URL would misread fails to parse. An answer head over 64 KiB
// fails with "response head longer than 65536 bytes".
//
// Error texts: "parse \"URL\": reason" when the URL does not parse; otherwise
// the caller's method with only its first letter upper case ("Post"), the URL in
// double quotes, ": " and the cause, e.g.
//   Post "http://127.0.0.1:1/mcp": dial tcp 127.0.0.1:1: connect: connection refused
//   Post "http://127.0.0.1:1/mcp": dial tcp 127.0.0.1:1: socket: too many open files
//   Post "x://h/": unsupported protocol scheme "x"
//   Post "http://h/": context deadline exceeded (Client.Timeout exceeded while awaiting headers)
//   Post "http://h/": response head longer than 65536 bytes
//   Post "http://h/": EOF (the request was sent; its outcome is unknown)
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "http/message.hpp"

namespace tavrin::http {

// What of the final answer's head send() returns: all of it, or only its
// status, for a caller whose sink takes the headers it needs as they arrive
// (the client then copies none of them).
enum class answerHead { whole, statusOnly };

// The total time limit of one exchange unless its request sets another, and
// the one every MCP exchange and OAuth token request is given: 30 s.
inline constexpr std::chrono::milliseconds exchangeLimit{30'000};

// A header whose text the caller keeps alive for the whole exchange, so
// that sending it copies nothing into the request.
struct heldHeader {
    std::string_view name;
    std::string_view value;
};

struct clientRequest {
    std::string method = "POST";
    std::string url;
    // Sent first, after the client's own: headers the caller keeps for many
    // exchanges, which must outlive this one, so that each need not copy them.
    std::span<const header> sharedHeaders;
    std::vector<header> headers;              // sent in this order, after sharedHeaders
    std::span<const heldHeader> heldHeaders;  // sent last, an empty value as headers' is
    // Sent as the Authorization header, in place of a credential in the URL's
    // user information, and only to the URL's origin: a redirect to another
    // scheme, host or port drops it for the rest of the exchange. Empty: none.
    std::string authorization;
    std::string body;
    // false: a redirect is the final answer, so the body goes nowhere else.
    bool followRedirects = true;
    // When set, a redirect is followed only to a URL it accepts; otherwise
    // the exchange fails with "Op \"URL\": " and its error, URL being the
    // one that answered with the redirect.
    base::result<void> (*redirectRule)(std::string_view url) = nullptr;
    std::chrono::milliseconds limit = exchangeLimit;  // total time limit of the exchange
    // The most bytes a gzip body may inflate to; past it the body fails with
    // "inflated body longer than N bytes".
    std::size_t maxInflatedBytes = 16 << 20;
    answerHead keep = answerHead::whole;
};

struct clientResponse {
    responseHead head;
    // The sink stopped the reading: nothing more of the body was waited
    // for, and the connection closed unless the body's end had been read.
    bool stoppedBySink = false;
    // Set when the body could not be read to its end (connection dropped,
    // time limit while reading): the "Post ..." error text. Bytes received
    // before the failure have already been given to the sink.
    std::optional<base::error> bodyError;
};

// Prepares libcurl for the whole process. Call it once, at process start on
// the main thread, before any other thread runs and before the first send().
base::result<void> initClient();

// Performs one exchange. Fails (with the texts above) when no final answer's
// headers arrived; once they have, the answer is returned and a later body
// failure is reported in bodyError.
boost::asio::awaitable<base::result<clientResponse>> send(clientRequest req, bodySink& sink);

}  // namespace tavrin::http
