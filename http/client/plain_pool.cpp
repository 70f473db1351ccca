#include "http/client/plain_pool.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "loops/loop_service.hpp"

namespace tavrin::http::outbound {

namespace asio = boost::asio;

namespace {

// Idle connections kept per loop; beyond this a finished one is closed.
constexpr std::size_t maxIdle = 1024;
// How late past its time an idle connection may be closed: those that come
// back within it are closed together.
constexpr std::chrono::seconds idleCloseGrace{1};

// Nothing to read: no stray byte, no EOF, no error waiting.
bool quiet(plainConnection& c) {
    char byte = 0;
    const ssize_t n = ::recv(c.socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

}  // namespace

plainConnection::plainConnection(asio::io_context& context, std::string key)
    : socket(context), key_(std::move(key)) {}

const asio::execution_context::id plainPool::id;

hopDeadline::hopDeadline(plainPool& pool, clock::time_point at) : pool_(pool), at_(at) {
    pool_.enlist(*this);
}

hopDeadline::~hopDeadline() {
    if (!passed_) pool_.unlist(*this);
}

// The timer's service comes before the pool, so it is still there when the
// pool shuts down.
plainPool::plainPool(asio::io_context& context)
    : asio::execution_context::service(context),
      context_(context),
      resolver_(context),
      timer_(context),
      idleTimer_(context) {}

// Connections are closed in shutdown().
plainPool::~plainPool() = default;

plainPool* plainPool::of(const asio::any_io_executor& ex) {
    return loops::loopServiceOf<plainPool>(ex);
}

std::unique_ptr<plainConnection> plainPool::take(std::string_view to,
                                                 std::chrono::steady_clock::time_point now) {
    const auto list =
        std::find_if(idle_.begin(), idle_.end(), [to](const idleList& l) { return l.key == to; });
    if (list == idle_.end()) return nullptr;
    while (!list->connections.empty()) {
        std::unique_ptr<plainConnection> c = std::move(list->connections.back());
        list->connections.pop_back();
        --idleCount_;
        if (now < c->reusableUntil && quiet(*c)) return c;
    }
    return nullptr;
}

std::unique_ptr<plainConnection> plainPool::fresh(std::string to) {
    return std::make_unique<plainConnection>(context_, std::move(to));
}

void plainPool::give(std::unique_ptr<plainConnection> connection, std::chrono::seconds idleFor) {
    if (stopped_ || idleCount_ >= maxIdle || idleFor.count() <= 0) return;
    connection->reusableUntil = std::chrono::steady_clock::now() + idleFor;
    auto list = std::find_if(idle_.begin(), idle_.end(),
                             [&](const idleList& l) { return l.key == connection->key(); });
    if (list == idle_.end()) list = idle_.insert(idle_.end(), idleList{connection->key(), {}});
    // The longest idle come first; those past their bound are of no more use.
    auto& idle = list->connections;
    const auto stale = std::find_if(idle.begin(), idle.end(), [&](const auto& c) {
        return c->reusableUntil > connection->reusableUntil - idleFor;
    });
    idleCount_ -= static_cast<std::size_t>(stale - idle.begin());
    idle.erase(idle.begin(), stale);
    const auto closeAt = connection->reusableUntil + idleCloseGrace;
    idle.push_back(std::move(connection));
    ++idleCount_;
    if (!idleArmed_ || closeAt < idleArmedFor_) armIdleClose(closeAt);
}

// The wait is taken out of the io_context's count of work once started and
// put back as its handler begins, before the run that completes it takes
// it off again, so the count stays true whichever way the wait ends.
void plainPool::armIdleClose(std::chrono::steady_clock::time_point at) {
    if (stopped_) return;
    idleArmed_ = true;
    idleArmedFor_ = at;
    idleTimer_.expires_at(at);
    const auto executor = context_.get_executor();
    idleTimer_.async_wait([this, executor](const boost::system::error_code& ec) {
        executor.on_work_started();
        // A wait that a nearer time replaced, or the pool's shutdown.
        if (ec) return;
        idleArmed_ = false;
        closeIdle();
    });
    executor.on_work_finished();
}

void plainPool::closeIdle() {
    const auto now = std::chrono::steady_clock::now();
    std::optional<std::chrono::steady_clock::time_point> next;
    for (idleList& list : idle_) {
        auto& idle = list.connections;
        const auto kept = std::remove_if(idle.begin(), idle.end(),
                                         [now](const auto& c) { return c->reusableUntil <= now; });
        idleCount_ -= static_cast<std::size_t>(idle.end() - kept);
        idle.erase(kept, idle.end());
        for (const auto& c : idle)
            if (!next || c->reusableUntil < *next) next = c->reusableUntil;
    }
    if (next) armIdleClose(*next + idleCloseGrace);
}

// Hops mostly share one time limit, so a new deadline is mostly the latest.
void plainPool::enlist(hopDeadline& d) {
    hopDeadline* before = latest_;
    while (before != nullptr && before->at_ > d.at_)
        before = before->earlier_;
    d.earlier_ = before;
    d.later_ = before != nullptr ? before->later_ : earliest_;
    (d.earlier_ != nullptr ? d.earlier_->later_ : earliest_) = &d;
    (d.later_ != nullptr ? d.later_->earlier_ : latest_) = &d;
    if (!armed_ || d.at_ < armedFor_) arm(d.at_);
}

// The timer stays as it is, even with no hop left: going off early, it arms
// for the next hop or for none, so a hop that ends neither cancels nor arms a
// wait, and the next one, whose deadline is mostly later, finds it armed.
void plainPool::unlist(hopDeadline& d) {
    (d.earlier_ != nullptr ? d.earlier_->later_ : earliest_) = d.later_;
    (d.later_ != nullptr ? d.later_->earlier_ : latest_) = d.earlier_;
    d.earlier_ = d.later_ = nullptr;
}

// As the idle timer's, the wait is not counted as the io_context's work (the
// hops it watches wait on their sockets, which are), so a loop left with
// only this wait still runs out of work.
void plainPool::arm(hopDeadline::clock::time_point at) {
    if (stopped_) return;
    armed_ = true;
    armedFor_ = at;
    timer_.expires_at(at);
    const auto executor = context_.get_executor();
    timer_.async_wait([this, executor](const boost::system::error_code& ec) {
        executor.on_work_started();
        // A wait that a nearer deadline replaced, or the pool's shutdown.
        if (ec) return;
        armed_ = false;
        expire();
    });
    executor.on_work_finished();
}

void plainPool::expire() {
    const auto now = hopDeadline::clock::now();
    while (earliest_ != nullptr && earliest_->at_ <= now) {
        hopDeadline& d = *earliest_;
        unlist(d);
        d.passed_ = true;
        if (d.connection_ != nullptr) {
            boost::system::error_code ignored;
            d.connection_->socket.close(ignored);
        }
    }
    if (earliest_ != nullptr) arm(earliest_->at_);
}

void plainPool::shutdown() {
    stopped_ = true;
    alive_.reset();
    idle_.clear();
    idleCount_ = 0;
    resolver_.cancel();
    timer_.cancel();
    idleTimer_.cancel();
}

}  // namespace tavrin::http::outbound
