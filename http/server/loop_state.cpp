// The per-loop listener: the accept loop with its back-off, the connection
// registry and the sweep of parked connections, the spare exchanges and the
// loop's part of shutting down.
#include "http/server/loop_state.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdint>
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

namespace {

constexpr std::chrono::seconds sweepPeriod{1};

// The sweeps a connection parked for period waits: the whole sweeps in it,
// rounded up, and one more, since the next sweep may come at once; at most
// half the ticks' range, so that a wrapped tick still compares right.
std::uint16_t sweepsFor(std::chrono::milliseconds period) {
    const auto ms = static_cast<std::uint64_t>(std::max<std::int64_t>(period.count(), 1));
    const std::uint64_t each = std::chrono::milliseconds(sweepPeriod).count();
    return static_cast<std::uint16_t>(std::min<std::uint64_t>((ms + each - 1) / each + 1, 30'000));
}

}  // namespace

loopState::loopState(asio::io_context& ctx, std::shared_ptr<const routeTable> table, serverLimits l)
    : context(ctx),
      routes(std::move(table)),
      limits(std::move(l)),
      acceptor(ctx),
      peerTimer(ctx),
      watchTimer_(ctx),
      freshSweeps_(sweepsFor(limits.requestTimeout)),
      keptSweeps_(sweepsFor(limits.idleTimeout)),
      sweepTimer_(ctx) {}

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

void loopState::parkOn(connection& c, parkedAs list) {
    if (c.listed) return;
    c.unlink();
    c.listed = true;
    const bool fresh = list == parkedAs::fresh;
    c.closeAt = static_cast<std::uint16_t>(tick_ + (fresh ? freshSweeps_ : keptSweeps_));
    (fresh ? fresh_ : kept_).push_back(c);
    if (!sweepArmed_) {
        sweepArmed_ = true;
        sweepTimer_.expires_after(sweepPeriod);
        armSweep();
    }
}

void loopState::unpark(connection& c) {
    if (!c.listed) return;
    c.unlink();
    c.listed = false;
    connections.push_back(c);
}

void loopState::armSweep() {
    sweepTimer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
        // Cancelled only once the loop is done serving.
        if (ec) return;
        self->sweep();
    });
}

void loopState::sweep() {
    ++tick_;
    closeParked(fresh_);
    closeParked(kept_);
    if (fresh_.empty() && kept_.empty()) {
        sweepArmed_ = false;
        return;
    }
    sweepTimer_.expires_at(sweepTimer_.expiry() + sweepPeriod);
    armSweep();
}

// Closing ends the connection's wait, which then drops it; until then it is
// a busy one that is idle, as a lingering one is.
void loopState::closeParked(connectionList& list) {
    boost::system::error_code ignored;
    while (!list.empty() &&
           (shuttingDown || static_cast<std::int16_t>(list.front().closeAt - tick_) <= 0)) {
        connection& c = list.front();
        unpark(c);
        c.socket.close(ignored);
    }
}

void loopState::beginShutdown(std::latch& done) {
    shuttingDown = true;
    drained_ = &done;
    boost::system::error_code ignored;
    acceptor.close(ignored);
    sweepTimer_.cancel();
    for (auto& c : connections) {
        if (c.idle) c.socket.close(ignored);
        // A handler sending its answer as it goes would never end by itself.
        if (c.handling && c.ex->stream.opened()) {
            c.ex->caller.leave();
            c.socket.cancel(ignored);
        }
    }
    closeParked(fresh_);
    closeParked(kept_);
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
    sweepTimer_.cancel();
    closeParked(fresh_);
    closeParked(kept_);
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
        sweepTimer_.cancel();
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
        auto conn = std::make_unique<connection>(loop, std::move(socket), remote);
        loop->parkOn(*conn, parkedAs::fresh);
        park(std::move(conn));
    }
}

}  // namespace tavrin::http::serving
