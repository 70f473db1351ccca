// What the server keeps on each event loop: its acceptor, the connections it
// owns (intrusive lists, so opening, parking and closing one allocates
// nothing), the sweep that closes parked connections left too long, a pool
// of exchanges and the shutdown state. Internal to the HTTP server.
// Everything here is touched only on the loop's own thread once listening has
// begun; a loopState is shared by its connections, so it outlives the server
// object when the server is destroyed first.
#pragma once

#include <array>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/basic_stream_socket.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/intrusive/list.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <latch>
#include <memory>
#include <optional>
#include <vector>

#include "http/server/parked_read.hpp"
#include "http/server/request_reader.hpp"
#include "http/server/server.hpp"
#include "http/server/wire.hpp"

namespace tavrin::http::serving {

using autoUnlinkHook =
    boost::intrusive::list_base_hook<boost::intrusive::link_mode<boost::intrusive::auto_unlink>>;

struct loopState;

// Bound to its loop's own executor type: smaller than a type-erased one, in
// the socket and in every operation waiting on it.
using socketType =
    boost::asio::basic_stream_socket<boost::asio::ip::tcp, boost::asio::io_context::executor_type>;

inline constexpr std::chrono::seconds peerGrace{10};

class connection;

// A waiting handler's responseStream, on its exchange: bound to the
// connection while the handler runs.
class streamOut final : public responseStream {
  public:
    boost::asio::awaitable<bool> send(const response& res, std::string_view bytes) override;
    bool opened() const noexcept override { return opened_; }
    void abort() noexcept override;

    // For the handler about to run on c.
    void bind(connection& c) noexcept {
        conn_ = &c;
        opened_ = false;
        ended_ = false;
        sent_ = 0;
    }
    // The body bytes sent.
    std::size_t sent() const noexcept { return sent_; }

  private:
    connection* conn_ = nullptr;
    bool opened_ = false;
    bool ended_ = false;
    std::size_t sent_ = 0;
};

// What serving one request needs. A connection holds one only while it is
// busy; the loop keeps a few spare, so requests reuse their storage.
struct exchange {
    request req;
    std::optional<requestReader> reader;  // the parse of req, set per request
    // The route found for req's head; nullptr when res already holds the
    // answer for a path that has none (404, or the redirect to the clean one).
    const routeTable::route* route = nullptr;
    response res;
    std::string head;                  // the answer's status line and headers
    boost::beast::flat_buffer buffer;  // bytes read and not yet parsed
    bool keepAlive = false;
    std::uint8_t metricsSlot = 0;  // the route that answers, for the counters
    callerWatch caller;            // while a waiting handler runs: is its peer there
    streamOut stream;              // while a waiting handler runs: its answer sent as it goes
    // When the head was whole, for the answer log (only while one is set).
    std::chrono::steady_clock::time_point headDone;
};

// Which list of its loop a connection parks on while it waits for a
// request: for its first (fresh: nothing sent since the accept) or a later
// one (kept alive). Busy ones (being served, or draining before the close)
// are on the loop's connections.
enum class parkedAs { fresh, kept };

// One open connection, owned by whatever serves it at the moment: the read it
// waits on, the coroutine or write serving it. On one of its loop's lists
// while it lives (list).
// idle means waiting for the first byte of a request with nothing buffered
// (or only draining before the close), so shutting down may close it at once.
// handling means a waiting handler runs for it; overdue means shutting down
// found it waiting on its peer (for the rest of a request, or to take an
// answer) at the last look. listed means parked on its loop's fresh or kept
// list, where it is closed at the sweep whose tick reaches closeAt.
// watching means a wait for the peer's close is pending while a handler
// runs; panicked, that the handler threw. The
// flags and closeAt fit where the fields around them leave room (an idle
// connection's memory).
class connection : public autoUnlinkHook {
  public:
    connection(std::shared_ptr<loopState> loop, socketType socket,
               const boost::asio::ip::tcp::endpoint& remote);
    ~connection();
    connection(const connection&) = delete;
    connection& operator=(const connection&) = delete;

    const std::shared_ptr<loopState> loop;
    socketType socket;
    std::unique_ptr<exchange> ex;
    const boost::asio::ip::tcp::endpoint remote;
    bool idle : 1 = false;
    bool handling : 1 = false;
    bool overdue : 1 = false;
    bool listed : 1 = false;
    bool watching : 1 = false;
    bool panicked : 1 = false;
    std::uint16_t closeAt = 0;
    parkRoom parked;  // where the wait it parks on is kept while idle
};

// A connection waiting on its peer within a deadline: for the rest of a
// request, or for the close after an answer that left bytes unread. Owned
// by whatever serves the connection, linked on the loop while it runs, and
// unlinked when it is destroyed.
struct peerWatch : autoUnlinkHook {
    explicit peerWatch(connection& c) noexcept : conn(&c) {}

    connection* const conn;
    std::chrono::steady_clock::time_point deadline;
    // Set when the deadline passed: the connection's waits were cancelled.
    bool expired = false;
};

using connectionList =
    boost::intrusive::list<connection, boost::intrusive::constant_time_size<false>>;

struct loopState : std::enable_shared_from_this<loopState> {
    loopState(boost::asio::io_context& ctx, std::shared_ptr<const routeTable> table,
              serverLimits limits);

    boost::asio::io_context& context;
    std::shared_ptr<const routeTable> routes;
    const serverLimits limits;
    boost::asio::ip::tcp::acceptor acceptor;
    connectionList connections;  // the busy ones; the parked are the sweep's
    std::size_t connectionCount = 0;
    bool shuttingDown = false;
    // While shutting down, the period after which a connection still waiting
    // on its peer is closed; handlers are waited for without one.
    boost::asio::steady_timer peerTimer;
    wire::dateCache dates;
    // Where a parked connection's read lands before it is copied into an
    // exchange: one per loop, so an idle connection holds no buffer.
    std::array<char, 16 * 1024> scratch;

    // A spare exchange, or a new one.
    std::unique_ptr<exchange> takeExchange();
    // Keeps ex for a later request unless enough are spare or it grew large.
    void recycle(std::unique_ptr<exchange> ex);

    // Parks c on the list for a connection that has had no request yet
    // (fresh) or that had one (kept), to be closed after limits.requestTimeout
    // or limits.idleTimeout unless it is woken first; a connection woken
    // without starting a request parks again in its place.
    void parkOn(connection& c, parkedAs list);
    // Moves a parked c back to the busy ones: a request has begun on it.
    void unpark(connection& c);

    // Starts w's period of limits.requestTimeout from now, or starts it
    // again (for a body that brought bytes). When it runs out, w is
    // unlinked and marked expired, and its connection's waits cancelled.
    void watch(peerWatch& w);

    // Stops accepting, closes idle connections, closes the ones that keep
    // waiting on their peer for a whole peerGrace, and counts done down once
    // no connection is left.
    void beginShutdown(std::latch& done);
    // Stops accepting and closes every connection, busy or not.
    void abort();
    void connectionClosed();

  private:
    void signalIfDrained();
    void closeOverdue();
    void awaitPeers();
    void armWatchTimer();
    void expireWatched();
    void armSweep();
    void sweep();
    void closeParked(connectionList& list);

    std::latch* drained_ = nullptr;
    // Every period has the same length, so the list is in deadline order
    // when a watch starting or starting again goes last; one timer waits
    // for the first deadline.
    boost::intrusive::list<peerWatch, boost::intrusive::constant_time_size<false>> watched_;
    boost::asio::steady_timer watchTimer_;
    bool watchTimerArmed_ = false;
    // The parked connections, each list in closeAt order since its period
    // is the same for all it holds. A sweep once a second, while any is
    // parked, counts tick on and closes those whose closeAt it reached, so
    // parking reads no clock and arms no timer of its own.
    connectionList fresh_, kept_;
    const std::uint16_t freshSweeps_, keptSweeps_;  // from parking to the close
    std::uint16_t tick_ = 0;                        // wraps; closeAt is never far ahead of it
    boost::asio::steady_timer sweepTimer_;
    bool sweepArmed_ = false;
    std::vector<std::unique_ptr<exchange>> spare_;
};

// Accepts on loop->acceptor until it is closed; each connection starts idle.
boost::asio::awaitable<void> acceptConnections(std::shared_ptr<loopState> loop);

}  // namespace tavrin::http::serving
