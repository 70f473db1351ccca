// What the server keeps on each event loop: its acceptor, the connections it
// owns (an intrusive list, so opening and closing one allocates nothing) and
// the shutdown state. Internal to the HTTP server. Everything here is touched
// only on the loop's own thread once listening has begun; a loopState is
// shared by the coroutines running on it, so it outlives the server object
// when the server is destroyed first.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/intrusive/list.hpp>
#include <cstddef>
#include <latch>
#include <memory>

#include "http/server.hpp"
#include "http/server_wire.hpp"

namespace tavrin::http::serving {

using autoUnlinkHook =
    boost::intrusive::list_base_hook<boost::intrusive::link_mode<boost::intrusive::auto_unlink>>;

struct loopState;

// One open connection, living in its coroutine's frame: registered while the
// coroutine runs. idle means waiting for the first byte of a request with
// nothing buffered, so shutting down may close it at once.
class connection : public autoUnlinkHook {
  public:
    connection(loopState& loop, boost::asio::ip::tcp::socket& socket);
    ~connection();
    connection(const connection&) = delete;
    connection& operator=(const connection&) = delete;

    boost::asio::ip::tcp::socket& socket;
    bool idle = false;

  private:
    loopState& loop_;
};

struct loopState {
    loopState(boost::asio::io_context& ctx, std::shared_ptr<const routeTable> table);

    boost::asio::io_context& context;
    std::shared_ptr<const routeTable> routes;
    boost::asio::ip::tcp::acceptor acceptor;
    boost::intrusive::list<connection, boost::intrusive::constant_time_size<false>> connections;
    std::size_t connectionCount = 0;
    bool shuttingDown = false;
    wire::dateCache dates;

    // Stops accepting, closes idle connections and counts done down once no
    // connection is left.
    void beginShutdown(std::latch& done);
    // Stops accepting and closes every connection, busy or not.
    void abort();
    void connectionClosed();

  private:
    void signalIfDrained();

    std::latch* drained_ = nullptr;
};

// Accepts on loop->acceptor until it is closed, spawning serveConnection for each.
boost::asio::awaitable<void> acceptConnections(std::shared_ptr<loopState> loop);

// Serves requests on one accepted connection until either side closes it.
boost::asio::awaitable<void> serveConnection(std::shared_ptr<loopState> loop,
                                             boost::asio::ip::tcp::socket socket,
                                             boost::asio::ip::tcp::endpoint remote);

}  // namespace tavrin::http::serving
