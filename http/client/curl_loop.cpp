#include "http/client/curl_loop.hpp"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <chrono>

#include "http/client/hop.hpp"
#include "loops/loop_service.hpp"

namespace tavrin::http::outbound {

namespace asio = boost::asio;

namespace {

// Idle handles kept for reuse; beyond this a finished handle is freed.
constexpr std::size_t maxPooled = 256;
constexpr long maxCachedConnections = 1024;

// Places whose idle bound is remembered.
constexpr std::size_t maxIdleBounds = 16;

// Sockets handled per readiness round before other work gets a turn.
constexpr int eventsPerRound = 64;

// The bytes curl has written for the transfer so far.
long requestBytes(CURL* easy) {
    long bytes = 0;
    curl_easy_getinfo(easy, CURLINFO_REQUEST_SIZE, &bytes);
    return bytes;
}

}  // namespace

const asio::execution_context::id curlLoop::id;

struct curlLoop::performInitiation {
    curlLoop* self;

    template <class Handler>
    void operator()(Handler&& handler, CURL* easy) const {
        self->start(easy, doneHandler(std::forward<Handler>(handler)));
    }
};

curlLoop::curlLoop(asio::io_context& context)
    : asio::execution_context::service(context),
      context_(context),
      epollWatch_(context),
      timer_(context) {
    epollFD_ = ::epoll_create1(EPOLL_CLOEXEC);
    if (epollFD_ >= 0) {
        boost::system::error_code ec;
        epollWatch_.assign(epollFD_, ec);
        if (ec) {
            ::close(epollFD_);
            epollFD_ = -1;
        }
    }
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) == 0) {
        ::close(pair[1]);
        closedEnd_ = pair[0];
    }
    multi_ = curl_multi_init();
    if (multi_ != nullptr) {
        curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &curlLoop::onSocket);
        curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
        curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &curlLoop::onTimer);
        curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
        // Curl's default cache holds four connections per transfer still
        // running, so it shrinks as transfers finish and closes connections
        // that the next burst needs again; a fixed size keeps them for reuse.
        curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, maxCachedConnections);
    }
}

// Everything that touches curl or other services is released in shutdown().
curlLoop::~curlLoop() = default;

curlLoop* curlLoop::of(const asio::any_io_executor& ex) {
    return loops::loopServiceOf<curlLoop>(ex);
}

CURL* curlLoop::acquire() {
    if (pool_.empty()) return curl_easy_init();
    CURL* easy = pool_.back();
    pool_.pop_back();
    return easy;
}

void curlLoop::release(CURL* easy) {
    if (stopped_ || pool_.size() >= maxPooled) {
        curl_easy_cleanup(easy);
        return;
    }
    pool_.push_back(easy);
}

std::chrono::seconds curlLoop::idleBound(std::string_view to) const {
    for (const auto& [place, bound] : idleBounds_) {
        if (place == to) return bound;
    }
    return idleReuseBound({});
}

void curlLoop::setIdleBound(std::string_view to, std::chrono::seconds bound) {
    for (auto& [place, known] : idleBounds_) {
        if (place == to) {
            known = bound;
            return;
        }
    }
    // Redirects may lead anywhere; the bound is only a hint, so past a few
    // places the oldest are forgotten.
    if (idleBounds_.size() >= maxIdleBounds) idleBounds_.erase(idleBounds_.begin());
    idleBounds_.emplace_back(std::string(to), bound);
}

asio::awaitable<curlLoop::transferEnd> curlLoop::perform(CURL* easy) {
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(transferEnd)>(
        performInitiation{this}, asio::use_awaitable, easy);
}

void curlLoop::start(CURL* easy, doneHandler handler) {
    // The map's elements stay where they are while others come and go.
    runningTransfer& transfer =
        transfers_.insert_or_assign(easy, runningTransfer{std::move(handler), this, easy})
            .first->second;
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &curlLoop::onOpenSocket);
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, &transfer);
    curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, &curlLoop::onCloseSocket);
    curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, this);
    curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, &curlLoop::onRequestStart);
    curl_easy_setopt(easy, CURLOPT_PREREQDATA, &transfer);
    if (multi_ == nullptr || epollFD_ < 0 || closedEnd_ < 0 ||
        curl_multi_add_handle(multi_, easy) != CURLM_OK) {
        complete(easy, CURLE_FAILED_INIT);
        return;
    }
    watch();
}

// The waiting coroutine resumes from the loop's queue, never inside curl.
void curlLoop::complete(CURL* easy, CURLcode code) {
    auto it = transfers_.find(easy);
    if (it == transfers_.end()) return;
    doneHandler handler = std::move(it->second.handler);
    const transferEnd end{code, it->second.socketErrno, it->second.resendRefused};
    transfers_.erase(it);
    if (transfers_.empty()) epollWatch_.cancel();
    asio::post(context_,
               [handler = std::move(handler), end]() mutable { std::move(handler)(end); });
}

// Each wait on the set's descriptor re-arms its registration in the loop's
// epoll, which reports the set at once if anything in it is still ready. So
// the set is looked at first and the wait started after: whatever curl left
// unread, and whatever a full round left over, brings the next round.
void curlLoop::watch() {
    if (watching_ || stopped_) return;
    watching_ = true;
    epollWatch_.async_wait(asio::posix::stream_descriptor::wait_read,
                           [this](const boost::system::error_code&) {
                               watching_ = false;
                               if (stopped_ || transfers_.empty()) return;
                               processReady();
                               // An idle loop keeps no wait pending, so its
                               // io_context can run out of work.
                               if (!transfers_.empty()) watch();
                           });
}

// Any call into curl may hand a new transfer a cached connection, so the
// idle ones are settled first, then the rest of the round goes to curl.
void curlLoop::processReady() {
    std::array<epoll_event, eventsPerRound> events;
    const int n = ::epoll_wait(epollFD_, events.data(), eventsPerRound, 0);
    if (n <= 0) return;
    std::size_t wanted = 0;
    for (std::size_t i = 0; i < static_cast<std::size_t>(n); ++i) {
        const curl_socket_t s = events[i].data.fd;
        socketWatch& w = watchOf(s);
        if (w.wanted) {
            events[wanted++] = events[i];
        } else if ((events[i].events & ~static_cast<std::uint32_t>(EPOLLOUT)) != 0) {
            retire(s, w);
        } else if (w.ownClose) {
            // Idle and only writable: watch it for what would retire it.
            setEvents(s, w, EPOLLIN);
        } else {
            leaveSet(s, w);
        }
    }
    int stillRunning = 0;
    for (std::size_t i = 0; i < wanted; ++i) {
        const curl_socket_t s = events[i].data.fd;
        const auto ready = events[i].events;
        int mask = 0;
        if ((ready & (EPOLLIN | EPOLLHUP)) != 0) mask |= CURL_CSELECT_IN;
        if ((ready & EPOLLOUT) != 0) mask |= CURL_CSELECT_OUT;
        if ((ready & EPOLLERR) != 0) mask |= CURL_CSELECT_ERR;
        curl_multi_socket_action(multi_, s, mask, &stillRunning);
    }
    collectDone();
}

void curlLoop::collectDone() {
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &queued)) {
        if (msg->msg != CURLMSG_DONE) continue;
        CURL* easy = msg->easy_handle;
        const CURLcode code = msg->data.result;
        curl_multi_remove_handle(multi_, easy);
        complete(easy, code);
    }
}

void curlLoop::onTimeout(std::uint64_t generation) {
    if (generation != timerGeneration_ || stopped_) return;
    processReady();
    int stillRunning = 0;
    curl_multi_socket_action(multi_, CURL_SOCKET_TIMEOUT, 0, &stillRunning);
    collectDone();
}

curlLoop::socketWatch& curlLoop::watchOf(curl_socket_t s) {
    const auto index = static_cast<std::size_t>(s);
    if (index >= sockets_.size())
        sockets_.resize(std::max<std::size_t>(index + 1, 2 * sockets_.size()));
    return sockets_[index];
}

void curlLoop::setEvents(curl_socket_t s, socketWatch& w, std::uint32_t events) {
    // Only a socket whose closing is reported can be trusted to still be
    // the one registered under its number.
    if (w.inSet && w.ownClose && w.events == events) return;
    epoll_event ev{};
    ev.events = events;
    ev.data.fd = s;
    if (!w.inSet || ::epoll_ctl(epollFD_, EPOLL_CTL_MOD, s, &ev) != 0) {
        if (::epoll_ctl(epollFD_, EPOLL_CTL_ADD, s, &ev) != 0 && errno == EEXIST) {
            ::epoll_ctl(epollFD_, EPOLL_CTL_MOD, s, &ev);
        }
    }
    w.inSet = true;
    w.events = events;
}

void curlLoop::leaveSet(curl_socket_t s, socketWatch& w) {
    if (w.inSet) ::epoll_ctl(epollFD_, EPOLL_CTL_DEL, s, nullptr);
    w.inSet = false;
    w.events = 0;
}

// Only a connection curl opened through the loop is idle in the set; the
// descriptor is replaced in place, so the number stays curl's until curl
// closes it, and the server sees the connection closed at once. Anything
// else is simply left out of the set.
void curlLoop::retire(curl_socket_t s, socketWatch& w) {
    leaveSet(s, w);
    if (w.ownClose) ::dup3(closedEnd_, s, O_CLOEXEC);
}

int curlLoop::onSocket(CURL*, curl_socket_t s, int what, void* self, void*) noexcept try {
    auto* loop = static_cast<curlLoop*>(self);
    socketWatch& w = loop->watchOf(s);
    if (what == CURL_POLL_REMOVE) {
        w.wanted = false;
        // A connection going back to the cache keeps its place in the set
        // for the next transfer that takes it.
        if (!w.ownClose) loop->leaveSet(s, w);
        return 0;
    }
    std::uint32_t events = 0;
    if ((what & CURL_POLL_IN) != 0) events |= EPOLLIN;
    if ((what & CURL_POLL_OUT) != 0) events |= EPOLLOUT;
    w.wanted = true;
    loop->setEvents(s, w, events);
    return 0;
} catch (...) {
    return -1;
}

// Closing a descriptor takes it out of the epoll set, so its entry starts
// afresh; a new socket under a recycled number starts afresh too. One opened
// after the request began to go out is for sending it again: what was
// written by now is on the connection given up.
curl_socket_t curlLoop::onOpenSocket(void* running, curlsocktype, curl_sockaddr* address) noexcept {
    auto* transfer = static_cast<runningTransfer*>(running);
    if (transfer->sendingFrom >= 0 && !transfer->reopened) {
        transfer->reopened = true;
        transfer->written = requestBytes(transfer->easy) > transfer->sendingFrom;
    }
    const int s = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    transfer->socketErrno = s < 0 ? errno : 0;
    if (s < 0) return CURL_SOCKET_BAD;
    try {
        socketWatch& w = transfer->loop->watchOf(s);
        w = socketWatch{};
        w.ownClose = true;
    } catch (...) {
        // No memory to watch it: a socket that could not be opened.
        ::close(s);
        transfer->socketErrno = ENOMEM;
        return CURL_SOCKET_BAD;
    }
    return s;
}

int curlLoop::onCloseSocket(void* self, curl_socket_t s) noexcept {
    auto* loop = static_cast<curlLoop*>(self);
    if (static_cast<std::size_t>(s) < loop->sockets_.size())
        loop->sockets_[static_cast<std::size_t>(s)] = socketWatch{};
    return ::close(s);
}

// Curl calls it each time the request is about to go out on a connection;
// any time after the first is a resend, refused once a byte went out
// before: counted when a new connection was opened (before its own CONNECT
// was written), else up to now.
int curlLoop::onRequestStart(void* running, char*, char*, int, int) noexcept {
    auto* transfer = static_cast<runningTransfer*>(running);
    const long bytes = requestBytes(transfer->easy);
    if (transfer->sendingFrom >= 0) {
        const bool written = transfer->reopened ? transfer->written : bytes > transfer->sendingFrom;
        if (written) {
            transfer->resendRefused = true;
            return CURL_PREREQFUNC_ABORT;
        }
    }
    transfer->sendingFrom = bytes;
    transfer->reopened = transfer->written = false;
    return CURL_PREREQFUNC_OK;
}

int curlLoop::onTimer(CURLM*, long timeoutMS, void* self) noexcept try {
    auto* loop = static_cast<curlLoop*>(self);
    const std::uint64_t generation = ++loop->timerGeneration_;
    if (loop->stopped_) return 0;
    if (timeoutMS < 0) {
        loop->timer_.cancel();
        return 0;
    }
    if (timeoutMS == 0) {
        // "Act at once" comes with every new transfer: a posted call spares
        // the timer's two system calls.
        loop->timer_.cancel();
        asio::post(loop->context_, [loop, generation] { loop->onTimeout(generation); });
        return 0;
    }
    loop->timer_.expires_after(std::chrono::milliseconds(timeoutMS));
    loop->timer_.async_wait([loop, generation](const boost::system::error_code& ec) {
        if (!ec) loop->onTimeout(generation);
    });
    return 0;
} catch (...) {
    return -1;
}

// Transfers still running are abandoned: their handlers are destroyed
// without being called, which frees the waiting coroutines.
void curlLoop::shutdown() {
    stopped_ = true;
    alive_.reset();
    auto abandoned = std::move(transfers_);
    transfers_.clear();
    if (multi_ != nullptr) {
        for (auto& entry : abandoned)
            curl_multi_remove_handle(multi_, entry.first);
        curl_multi_cleanup(multi_);
        multi_ = nullptr;
    }
    for (CURL* easy : pool_)
        curl_easy_cleanup(easy);
    pool_.clear();
    boost::system::error_code ec;
    epollWatch_.close(ec);
    if (closedEnd_ >= 0) ::close(closedEnd_);
    closedEnd_ = -1;
    timer_.cancel();
    abandoned.clear();
}

}  // namespace tavrin::http::outbound
