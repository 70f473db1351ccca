#include "http/client/dial.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <optional>

namespace tavrin::http::outbound {

namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using socketType = plainConnection::socketType;

// The TCP state of s (TCP_SYN_SENT, TCP_ESTABLISHED, ...), or -1.
int tcpState(socketType& s) {
    tcp_info info{};
    socklen_t length = sizeof info;
    if (::getsockopt(s.native_handle(), IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return -1;
    return info.tcpi_state;
}

// The error a connect of s ended with (SO_ERROR), success once connected.
error_code connectResult(socketType& s) {
    int err = 0;
    socklen_t length = sizeof err;
    if (::getsockopt(s.native_handle(), SOL_SOCKET, SO_ERROR, &err, &length) != 0) err = errno;
    return {err, boost::system::system_category()};
}

// What a dial waits on, kept in its frame: the dial does not end while a
// connect's handler is still to run.
struct dialState {
    explicit dialState(socketType& s) : first(s), timer(s.get_executor()) {}

    socketType& first;
    // Runs out when the next backup is due; every connect's report cancels it.
    asio::steady_timer timer;
    std::optional<socketType> backup;
    int pending = 0;  // connects whose handler has not run yet
    bool firstDone = false;
    error_code firstResult;
    bool backupConnected = false;
    unsigned backupNumber = 0;  // tells the current backup's report from a closed one's
};

// The first socket's connect was started by startDial; its end shows as
// writability.
struct firstReport {
    dialState* state;
    void operator()(const error_code& ec) const {
        --state->pending;
        state->firstDone = true;
        state->firstResult = ec ? ec : connectResult(state->first);
        state->timer.cancel();
    }
};

struct backupReport {
    dialState* state;
    unsigned number;
    void operator()(const error_code& ec) const {
        --state->pending;
        if (!ec && number == state->backupNumber) state->backupConnected = true;
        state->timer.cancel();
    }
};

// While the first socket still waits for the server, opens a backup in
// place of the last one unless that one has connected.
void startBackup(dialState& state, socketType& first, const asio::ip::tcp::endpoint& endpoint) {
    if (tcpState(first) != TCP_SYN_SENT) return;
    if (state.backup && tcpState(*state.backup) == TCP_ESTABLISHED) return;
    error_code ec;
    if (state.backup) state.backup->close(ec);
    state.backup.emplace(first.get_executor());
    state.backup->open(endpoint.protocol(), ec);
    if (ec) return;
    ++state.pending;
    state.backup->async_connect(endpoint, backupReport{&state, ++state.backupNumber});
}

}  // namespace

error_code startDial(socketType& socket, const asio::ip::tcp::endpoint& endpoint) {
    error_code ec;
    socket.non_blocking(true, ec);
    if (ec) return ec;
    if (::connect(socket.native_handle(), endpoint.data(),
                  static_cast<socklen_t>(endpoint.size())) == 0)
        return {};
    if (errno != EINPROGRESS) return {errno, boost::system::system_category()};
    // Over loopback the handshake is mostly done by now.
    switch (tcpState(socket)) {
        case TCP_ESTABLISHED:
            return {};
        case TCP_SYN_SENT:
            return asio::error::in_progress;
        default:
            ec = connectResult(socket);
            return ec ? ec : asio::error::in_progress;
    }
}

asio::awaitable<error_code> finishDial(socketType& socket, const asio::ip::tcp::endpoint& endpoint,
                                       std::chrono::milliseconds backupAfter) {
    dialState state(socket);
    ++state.pending;
    socket.async_wait(socketType::wait_write, firstReport{&state});
    auto due = asio::steady_timer::clock_type::now() + backupAfter;
    bool backupWon = false;
    error_code ignored;
    for (;;) {
        state.timer.expires_at(due);
        const auto [ec] = co_await state.timer.async_wait(asio::as_tuple(asio::use_awaitable));
        if (state.firstDone && !state.firstResult) break;
        if (state.backupConnected) {
            backupWon = true;
            socket.close(ignored);
            break;
        }
        if (state.firstDone) break;
        if (ec) continue;  // a backup that failed
        startBackup(state, socket, endpoint);
        backupAfter *= 2;
        due += backupAfter;
    }
    // The loser is closed, and its handler waited for.
    if (state.backup && !backupWon) state.backup->close(ignored);
    while (state.pending > 0) {
        state.timer.expires_at(asio::steady_timer::time_point::max());
        co_await state.timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    if (!backupWon) co_return state.firstResult;
    socket = std::move(*state.backup);
    co_return error_code{};
}

}  // namespace tavrin::http::outbound
