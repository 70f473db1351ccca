// The HTTP/1.x server: a fixed set of event loops (one per core the process
// may run on), each a single-threaded io_context that owns the connections it
// accepted, so nothing on the request path takes a lock and no thread is
// created per connection or request. Every loop accepts on the same port
// (SO_REUSEPORT), so the kernel spreads connections across loops. An idle
// keep-alive connection holds its socket and a read kept inside it (no
// buffer, no coroutine); a whole request for an immediate handler is answered
// in place.
//
// Routing is by exact, case-sensitive path, or by a prefix registered as one
// (the query string plays no part);
// an unknown path answers 404 "404 page not found" in the standard error
// form; a path not in clean form answers 307 with the cleaned path (and "?"
// and the query string) in Location. Keep-alive for HTTP/1.0 and 1.1,
// pipelining (empty lines before a request line are skipped), Expect:
// 100-continue, HEAD, chunked bodies, a Date header, 400 and close for
// malformed requests, 431 for an oversized header block, 413 for a body over
// 1 MiB (declared or decoded), or for any body on a route that reads none
// (requestBody). A route may look at a request's head before its body is
// read, and answer it from the head alone (headCheck).
//
// Requests still arriving are bounded (serverLimits): a head must be whole
// within the request timeout of its first byte, and a body must bring bytes
// at least once per timeout, or the connection is answered 408 and closed;
// the memory they hold together is counted in a pendingBudget, shared fairly
// among the peers' addresses, and a request that would pass it, or its
// address's due, is answered 503 and closed without being read further.
// An answered connection whose peer goes on sending is read and dropped for
// one timeout at most, and one that sends nothing at all is closed one
// timeout after its accept. A kept-alive connection waiting for its next
// request is closed after the idle timeout. Both are closed without an
// answer, up to a second late (one sweep per loop each second times them).
// A handler and the writing of an answer have no time limit; while shutting
// down, a connection that keeps waiting on its peer for 10 seconds is closed.
//
// Thread rules: construct, listen and shut down from one non-loop thread
// (the process entry); handlers run on the loop threads. Destroy a server
// before its eventLoops.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "http/message.hpp"
#include "http/server/pending_budget.hpp"
#include "loops/event_loops.hpp"

namespace tavrin::http {

// Whether a route reads a request's body. A request for one that reads none
// and whose head announces a body (a length above zero, or chunked) is
// answered 413 from its head, and its body is neither read nor held.
enum class requestBody { read, refused };

// An answer the server wrote, told to the table's answer log.
struct answered {
    std::string_view method;  // both empty when the request's head did not parse
    std::string_view path;
    unsigned status = 0;
    std::size_t bytes = 0;                                   // of the body
    std::chrono::milliseconds elapsed{0};                    // from the head's end
    const boost::asio::ip::tcp::endpoint* remote = nullptr;  // the peer
};

// Called on the loop thread for each answer, after it is queued; it must
// not wait.
using answerLog = void (*)(const answered& a);

class routeTable {
  public:
    // A path and its handler: exactly one of waiting and immediate is set;
    // onHead, when set, runs on the complete head before the body is read.
    struct route {
        std::string path;
        handler waiting;
        immediateHandler immediate;
        headCheck onHead;
        requestBody body = requestBody::read;
        std::uint8_t metricsSlot = 0;  // the route's counters (metrics/counters.hpp)
        bool prefix = false;           // path is a prefix that the paths it serves extend
        bool logsOwnAnswers = false;   // the answer log is not told of its answers
    };

    // Registers h for the exact path; earlier registrations are tried first.
    void handle(std::string path, handler h, headCheck onHead = {},
                requestBody body = requestBody::read);
    void handleImmediate(std::string path, immediateHandler h, headCheck onHead = {},
                         requestBody body = requestBody::read);
    // Registers h for every path that extends prefix (which ends in "/"),
    // counted under prefix; a path registered exactly is found first.
    void handlePrefix(std::string prefix, handler h, headCheck onHead = {});
    // The route for path, or nullptr.
    const route* find(std::string_view path) const noexcept;

    // Tells log of every answer: those of the routes, of paths without one
    // and the fixed ones (400, 408, 413, 431, 503), but for the answers that
    // the routes named here write through their handler or head check. Call
    // it once the routes are registered.
    void logAnswers(answerLog log, std::vector<std::string> ownLogs = {});
    answerLog answerLogger() const noexcept { return log_; }

  private:
    std::vector<route> routes_;
    answerLog log_ = nullptr;
};

// Whether address reads as one that server::listen takes, without opening
// anything (a host name is looked up); fails with the texts listen gives.
base::result<void> checkListenAddress(std::string_view address);

// How long a request may take to arrive and how much the requests still
// arriving may hold; the defaults are the gateway's own.
struct serverLimits {
    static constexpr std::chrono::milliseconds defaultRequestTimeout{30'000};
    static constexpr std::chrono::seconds defaultIdleTimeout{75};

    // For a request's head, from its first byte; for its body, between two
    // reads that bring bytes; for an answered connection whose peer
    // goes on sending, until it closes; and for a connection that sends
    // nothing at all, from its accept.
    std::chrono::milliseconds requestTimeout = defaultRequestTimeout;
    // For a kept-alive connection waiting for its next request.
    std::chrono::milliseconds idleTimeout = defaultIdleTimeout;
    // Shared with the process's other servers; empty: a budget of
    // pendingBudget::defaultLimit of the server's own.
    std::shared_ptr<pendingBudget> budget;
};

class server {
  public:
    server(loops::eventLoops& loops, routeTable routes, serverLimits limits = {});
    ~server();
    server(const server&) = delete;
    server& operator=(const server&) = delete;

    // Binds address ("host:port", an empty host meaning all interfaces,
    // "[::1]:80" for IPv6, a host name taking its first IPv4 address) on
    // every loop and starts accepting. Fails with texts such as
    // "listen tcp :8092: bind: address already in use" or
    // "listen tcp: address nonsense: missing port in address".
    base::result<void> listen(std::string_view address);
    // The bound port (after a successful listen).
    unsigned short port() const noexcept;
    // Graceful: stop accepting, close idle connections at once, let every
    // request in progress finish and be answered (then close its
    // connection). A connection still receiving its request, or not taking
    // its answer, is closed once it has waited on its peer for 10 seconds;
    // handlers are waited for without a deadline. Blocks until no connection
    // is left. The loops must be running. A server destroyed without it drops every
    // connection at once.
    void shutdown();

  private:
    struct impl;
    std::unique_ptr<impl> impl_;
};

}  // namespace tavrin::http
