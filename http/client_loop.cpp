#include "http/client_loop.hpp"

#include <sys/epoll.h>
#include <unistd.h>

#include <array>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <chrono>

namespace tavrin::http::detail {

namespace asio = boost::asio;

namespace {

// Idle handles kept for reuse; beyond this a finished handle is freed.
constexpr std::size_t maxPooled = 256;
constexpr long maxCachedConnections = 1024;

// Sockets handled per readiness round before other work gets a turn.
constexpr int eventsPerRound = 64;

void initCurlOnce() {
    static const CURLcode initialised = curl_global_init(CURL_GLOBAL_DEFAULT);
    (void)initialised;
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
    initCurlOnce();
    epollFD_ = ::epoll_create1(EPOLL_CLOEXEC);
    if (epollFD_ >= 0) {
        boost::system::error_code ec;
        epollWatch_.assign(epollFD_, ec);
        if (ec) {
            ::close(epollFD_);
            epollFD_ = -1;
        }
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
    struct cachedLoop {
        const asio::io_context* context = nullptr;
        curlLoop* loop = nullptr;
        std::weak_ptr<const bool> alive;
    };
    thread_local cachedLoop cached;
    const auto* ioExecutor = ex.target<asio::io_context::executor_type>();
    if (ioExecutor == nullptr) return nullptr;
    asio::io_context& context = ioExecutor->context();
    if (cached.context == &context && !cached.alive.expired()) return cached.loop;
    cached.loop = &asio::use_service<curlLoop>(context);
    cached.context = &context;
    cached.alive = cached.loop->alive_;
    return cached.loop;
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
    curl_easy_reset(easy);
    pool_.push_back(easy);
}

asio::awaitable<CURLcode> curlLoop::perform(CURL* easy) {
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(CURLcode)>(
        performInitiation{this}, asio::use_awaitable, easy);
}

void curlLoop::start(CURL* easy, doneHandler handler) {
    running_.emplace(easy, std::move(handler));
    if (multi_ == nullptr || epollFD_ < 0 || curl_multi_add_handle(multi_, easy) != CURLM_OK) {
        complete(easy, CURLE_FAILED_INIT);
        return;
    }
    watch();
}

// The waiting coroutine resumes from the loop's queue, never inside curl.
void curlLoop::complete(CURL* easy, CURLcode code) {
    auto it = running_.find(easy);
    if (it == running_.end()) return;
    doneHandler handler = std::move(it->second);
    running_.erase(it);
    // An idle loop keeps no wait pending, so its io_context can run out of work.
    if (running_.empty()) epollWatch_.cancel();
    asio::post(context_,
               [handler = std::move(handler), code]() mutable { std::move(handler)(code); });
}

// The outer watch is edge-triggered: readiness that arrives while no wait is
// pending is not reported again, so every re-arm is followed by a look at the
// (level-triggered) set itself.
void curlLoop::watch() {
    if (watching_ || stopped_) return;
    watching_ = true;
    epollWatch_.async_wait(asio::posix::stream_descriptor::wait_read,
                           [this](const boost::system::error_code&) {
                               watching_ = false;
                               if (stopped_ || running_.empty()) return;
                               watch();
                               processReady();
                           });
}

void curlLoop::processReady() {
    std::array<epoll_event, eventsPerRound> events;
    const int n = ::epoll_wait(epollFD_, events.data(), eventsPerRound, 0);
    if (n <= 0) return;
    int stillRunning = 0;
    for (int i = 0; i < n; ++i) {
        const auto ready = events[i].events;
        int mask = 0;
        if ((ready & (EPOLLIN | EPOLLHUP)) != 0) mask |= CURL_CSELECT_IN;
        if ((ready & EPOLLOUT) != 0) mask |= CURL_CSELECT_OUT;
        if ((ready & EPOLLERR) != 0) mask |= CURL_CSELECT_ERR;
        curl_multi_socket_action(multi_, events[i].data.fd, mask, &stillRunning);
    }
    collectDone();
    // Curl reads a bounded amount per call and the outer watch only reports
    // new readiness, so look again for sockets that still have data.
    if (recheckPosted_) return;
    recheckPosted_ = true;
    asio::post(context_, [this] {
        recheckPosted_ = false;
        if (!stopped_) processReady();
    });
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
    int stillRunning = 0;
    curl_multi_socket_action(multi_, CURL_SOCKET_TIMEOUT, 0, &stillRunning);
    collectDone();
    processReady();
}

int curlLoop::onSocket(CURL*, curl_socket_t s, int what, void* self, void* known) {
    auto* loop = static_cast<curlLoop*>(self);
    if (what == CURL_POLL_REMOVE) {
        ::epoll_ctl(loop->epollFD_, EPOLL_CTL_DEL, s, nullptr);
        return 0;
    }
    epoll_event ev{};
    ev.data.fd = s;
    if ((what & CURL_POLL_IN) != 0) ev.events |= EPOLLIN;
    if ((what & CURL_POLL_OUT) != 0) ev.events |= EPOLLOUT;
    if (known != nullptr && ::epoll_ctl(loop->epollFD_, EPOLL_CTL_MOD, s, &ev) == 0) return 0;
    if (::epoll_ctl(loop->epollFD_, EPOLL_CTL_ADD, s, &ev) != 0 && errno == EEXIST) {
        ::epoll_ctl(loop->epollFD_, EPOLL_CTL_MOD, s, &ev);
    }
    curl_multi_assign(loop->multi_, s, loop);
    return 0;
}

int curlLoop::onTimer(CURLM*, long timeoutMS, void* self) {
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
}

// Transfers still running are abandoned: their handlers are destroyed
// without being called, which frees the waiting coroutines.
void curlLoop::shutdown() {
    stopped_ = true;
    alive_.reset();
    auto abandoned = std::move(running_);
    running_.clear();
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
    timer_.cancel();
    abandoned.clear();
}

}  // namespace tavrin::http::detail
