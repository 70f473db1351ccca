/*
 * Keeps idle connections in one list per key and hands out the newest that passes a non-blocking
 * peek. take moves a connection out to its caller, who owns it until give moves it back in.
 * idleCount_ covers all the lists together, so the limit applies to the loop and not to each key.
 * After shutdown, give destroys what it receives.
 */
#include "http/plain_pool.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "http/loop_service.hpp"

namespace tavrin::http::detail {

namespace asio = boost::asio;

namespace {

// Idle connections kept per loop; beyond this a finished one is closed.
constexpr std::size_t maxIdle = 1024;

// Nothing to read: no stray byte, no EOF, no error waiting.
bool quiet(plainConnection& c) {
    char byte = 0;
    // MSG_PEEK leaves a waiting byte in place and MSG_DONTWAIT keeps the loop from blocking. A
    // result of 0 means EOF and 1 a stray byte; both fail the test below.
    const ssize_t n = ::recv(c.stream.socket().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

}  // namespace

plainConnection::plainConnection(asio::io_context& context, std::string key)
    : stream(context), key_(std::move(key)) {}

plainConnection::~plainConnection() {
    if (inflaterReady_) inflateEnd(&inflater_);
}

bool plainConnection::startInflating() {
    // A reset keeps the memory zlib has already allocated. The same flag tells the destructor
    // whether there is any state to free.
    if (inflaterReady_) return inflateReset(&inflater_) == Z_OK;
    // 15 window bits plus 16: a gzip wrapper.
    inflaterReady_ = inflateInit2(&inflater_, 15 + 16) == Z_OK;
    return inflaterReady_;
}

const asio::execution_context::id plainPool::id;

plainPool::plainPool(asio::io_context& context)
    : asio::execution_context::service(context), context_(context), resolver_(context) {}

// Connections are closed in shutdown().
plainPool::~plainPool() = default;

plainPool* plainPool::of(const asio::any_io_executor& ex) {
    return loopServiceOf<plainPool>(ex);
}

std::unique_ptr<plainConnection> plainPool::take(std::string_view to) {
    const auto list =
        std::find_if(idle_.begin(), idle_.end(), [to](const idleList& l) { return l.key == to; });
    if (list == idle_.end()) return nullptr;
    // A connection that fails the check is destroyed, and so closed, when c leaves scope; the next
    // newest is then tried.
    while (!list->connections.empty()) {
        std::unique_ptr<plainConnection> c = std::move(list->connections.back());
        list->connections.pop_back();
        --idleCount_;
        if (quiet(*c)) return c;
    }
    return nullptr;
}

std::unique_ptr<plainConnection> plainPool::fresh(std::string to) {
    return std::make_unique<plainConnection>(context_, std::move(to));
}

void plainPool::give(std::unique_ptr<plainConnection> connection) {
    if (stopped_ || idleCount_ >= maxIdle) return;
    // Clears any deadline left by the last exchange, so that it does not carry over into the next
    // one.
    connection->stream.expires_never();
    auto list = std::find_if(idle_.begin(), idle_.end(),
                             [&](const idleList& l) { return l.key == connection->key(); });
    if (list == idle_.end()) list = idle_.insert(idle_.end(), idleList{connection->key(), {}});
    list->connections.push_back(std::move(connection));
    ++idleCount_;
}

void plainPool::shutdown() {
    stopped_ = true;
    alive_.reset();
    // The context shuts down all its services before it destroys any, so these sockets close while
    // the services they rely on still exist.
    idle_.clear();
    idleCount_ = 0;
    resolver_.cancel();
}

}  // namespace tavrin::http::detail
