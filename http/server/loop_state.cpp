// The per-loop listener: the accept loop with its back-off, the connection
// registry, the spare exchanges and the loop's part of shutting down.
#include "http/server/loop_state.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <memory>
#include <string>

#include "http/server/listen.hpp"
#include "http/server/serving.hpp"
#include "logging/log.hpp"
#include "metrics/counters.hpp"

namespace tavrin::http::serving {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

connection::connection(std::shared_ptr<loopState> l, socketType s, const tcp::endpoint& r)
    : loop(std::move(l)), socket(std::move(s)), remote(r) {
    loop->connections.push_back(*this);
    ++loop->connectionCount;
    metrics::recordConnectionOpened();
}

connection::~connection() {
    loop->recycle(std::move(ex));
    loop->connectionClosed();
    metrics::recordConnectionClosed();
}

loopState::loopState(asio::io_context& ctx, std::shared_ptr<const routeTable> table, serverLimits l)
    : context(ctx),
      routes(std::move(table)),
      limits(std::move(l)),
      acceptor(ctx),
      peerTimer(ctx),
      watchTimer_(ctx) {}

std::unique_ptr<exchange> loopState::takeExchange() {
    if (spare_.empty()) return std::make_unique<exchange>();
    std::unique_ptr<exchange> ex = std::move(spare_.back());
    spare_.pop_back();
    return ex;
}

void loopState::recycle(std::unique_ptr<exchange> ex) {
    // Enough for the requests one loop serves at the same moment; bigger
    // ones are the rare large request, not worth keeping.
    constexpr std::size_t maxSpare = 64;
    constexpr std::size_t maxKept = 16 * 1024;
    if (!ex || spare_.size() >= maxSpare) return;
    if (ex->buffer.capacity() > maxKept || ex->req.body.capacity() > maxKept ||
        ex->res.body.capacity() > maxKept || ex->head.capacity() > maxKept ||
        ex->req.headers.capacity() > 64 || ex->res.headers.capacity() > 64)
        return;
    ex->buffer.clear();
    spare_.push_back(std::move(ex));
}

void loopState::watch(peerWatch& w) {
    w.deadline = std::chrono::steady_clock::now() + limits.requestTimeout;
    w.expired = false;
    w.unlink();
    watched_.push_back(w);
    if (!watchTimerArmed_) armWatchTimer();
}

void loopState::armWatchTimer() {
    watchTimerArmed_ = true;
    watchTimer_.expires_at(watched_.front().deadline);
    watchTimer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
        // Cancelled only once the loop is done serving.
        if (ec) return;
        self->watchTimerArmed_ = false;
        self->expireWatched();
    });
}

void loopState::expireWatched() {
    const auto now = std::chrono::steady_clock::now();
    while (!watched_.empty() && watched_.front().deadline <= now) {
        peerWatch& w = watched_.front();
        watched_.pop_front();
        w.expired = true;
        boost::system::error_code ignored;
        w.conn->socket.cancel(ignored);
    }
    // The first watch may have ended before its deadline: wait for the next.
    if (!watched_.empty()) armWatchTimer();
}

void loopState::beginShutdown(std::latch& done) {
    shuttingDown = true;
    drained_ = &done;
    boost::system::error_code ignored;
    acceptor.close(ignored);
    for (auto& c : connections)
        if (c.idle) c.socket.close(ignored);
    closeOverdue();
    awaitPeers();
    signalIfDrained();
}

void loopState::closeOverdue() {
    boost::system::error_code ignored;
    for (auto& c : connections) {
        if (c.handling) continue;
        if (c.overdue) c.socket.close(ignored);
        c.overdue = true;
    }
}

void loopState::awaitPeers() {
    peerTimer.expires_after(peerGrace);
    peerTimer.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
        if (ec || self->connectionCount == 0) return;
        self->closeOverdue();
        self->awaitPeers();
    });
}

void loopState::abort() {
    shuttingDown = true;
    boost::system::error_code ignored;
    acceptor.close(ignored);
    watchTimer_.cancel();
    for (auto& c : connections)
        c.socket.close(ignored);
}

void loopState::connectionClosed() {
    --connectionCount;
    signalIfDrained();
}

void loopState::signalIfDrained() {
    if (connectionCount == 0 && drained_ != nullptr) {
        peerTimer.cancel();
        watchTimer_.cancel();
        drained_->count_down();
        drained_ = nullptr;
    }
}

namespace {

// A back-off step as it stands in the diagnostic: whole seconds as "1s",
// anything else in milliseconds ("5ms" up to "640ms").
std::string durationText(std::chrono::milliseconds d) {
    if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
    return std::to_string(d.count()) + "ms";
}

}  // namespace

asio::awaitable<void> acceptConnections(std::shared_ptr<loopState> loop) {
    using std::chrono::milliseconds;
    constexpr milliseconds firstDelay{5};
    constexpr milliseconds maxDelay{1000};
    milliseconds delay{0};
    std::string listenerText;
    for (;;) {
        auto [ec, socket] = co_await loop->acceptor.async_accept(
            loop->context, asio::as_tuple(asio::use_awaitable));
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
            asio::steady_timer timer(loop->context, delay);
            co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
            continue;
        }
        delay = milliseconds{0};
        boost::system::error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        // Answers are written without waiting when the socket takes them, and
        // a parked connection woken is read without waiting.
        boost::system::error_code blocking;
        socket.non_blocking(true, blocking);
        if (blocking) continue;
        const tcp::endpoint remote = socket.remote_endpoint(ignored);
        park(std::make_unique<connection>(loop, std::move(socket), remote));
    }
}

}  // namespace tavrin::http::serving
