// The per-loop listener: the accept loop with its back-off, the connection
// registry and the loop's part of shutting down.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <string>

#include "http/server_listen.hpp"
#include "http/server_loop.hpp"
#include "logging/log.hpp"

namespace tavrin::http::serving {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

connection::connection(loopState& loop, tcp::socket& s) : socket(s), loop_(loop) {
    // The list links the object itself and, built without constant-time size, would have to walk
    // its nodes to count them, hence the separate counter.
    loop_.connections.push_back(*this);
    ++loop_.connectionCount;
}

// The base hook unlinks only after this body has run, so the drain test goes by connectionCount;
// the list still holds this connection.
connection::~connection() {
    loop_.connectionClosed();
}

loopState::loopState(asio::io_context& ctx, std::shared_ptr<const routeTable> table)
    : context(ctx), routes(std::move(table)), acceptor(ctx) {}

void loopState::beginShutdown(std::latch& done) {
    shuttingDown = true;
    drained_ = &done;
    boost::system::error_code ignored;
    acceptor.close(ignored);
    // Closing a socket only makes its pending wait complete with an error; the coroutine ends
    // later, so no connection leaves the list during this walk.
    for (auto& c : connections)
        if (c.idle) c.socket.close(ignored);
    // With no connection open, no destructor would come along to count the latch down.
    signalIfDrained();
}

void loopState::abort() {
    shuttingDown = true;
    boost::system::error_code ignored;
    acceptor.close(ignored);
    for (auto& c : connections)
        c.socket.close(ignored);
}

void loopState::connectionClosed() {
    --connectionCount;
    signalIfDrained();
}

void loopState::signalIfDrained() {
    if (connectionCount == 0 && drained_ != nullptr) {
        drained_->count_down();
        // Cleared so that one beginShutdown counts the latch down once.
        drained_ = nullptr;
    }
}

namespace {

// Go's time.Duration form for the back-off steps: "5ms" up to "640ms", then "1s".
std::string durationText(std::chrono::milliseconds d) {
    if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
    return std::to_string(d.count()) + "ms";
}

}  // namespace

asio::awaitable<void> acceptConnections(std::shared_ptr<loopState> loop) {
    using std::chrono::milliseconds;
    // Failures in a row wait 5, 10, 20 and so on to 640 ms; the next doubling, 1280, is capped at
    // 1000.
    constexpr milliseconds firstDelay{5};
    constexpr milliseconds maxDelay{1000};
    milliseconds delay{0};
    std::string listenerText;
    for (;;) {
        auto [ec, socket] =
            co_await loop->acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
        // Tested before ec, since closing the acceptor also completes the accept with an error,
        // which would otherwise be logged and retried.
        if (loop->shuttingDown || !loop->acceptor.is_open()) co_return;
        if (ec) {
            // Out of descriptors or memory: the pending connection stays queued
            // until the process can take it, so wait and try again.
            delay = delay.count() == 0 ? firstDelay : std::min(delay * 2, maxDelay);
            if (listenerText.empty()) {
                boost::system::error_code ignored;
                listenerText = endpointText(loop->acceptor.local_endpoint(ignored));
            }
            logging::diagnostic("http: Accept error: accept tcp " + listenerText + ": accept4: " +
                                causeText(ec) + "; retrying in " + durationText(delay));
            // Shutting down does not cancel this wait; the coroutine then ends at its next accept,
            // and the latch, which follows connections only, is not held up.
            asio::steady_timer timer(loop->context, delay);
            co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
            continue;
        }
        delay = milliseconds{0};
        boost::system::error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        // Read before the socket is moved from in the call below.
        const tcp::endpoint remote = socket.remote_endpoint(ignored);
        asio::co_spawn(loop->context, serveConnection(loop, std::move(socket), remote),
                       asio::detached);
    }
}

}  // namespace tavrin::http::serving
