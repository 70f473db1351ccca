// Connecting a plain hop's new socket, without waiting out a dropped SYN. A
// server whose listen queue is full (a burst of connections faster than it
// accepts) drops the SYN, and the kernel sends it again only after 1 s, then
// 3 s. So while the socket still waits for the server's SYN-ACK after
// backupDialDelay, one more socket connects alongside it, again after twice
// as long (in place of the last one unless that has connected), and so on;
// the first to connect is kept in socket and the others closed. Only the
// first socket's failure ends the dial: a backup that fails is dropped.
// Run on the socket's loop thread.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>

#include "http/client/plain_pool.hpp"

namespace tavrin::http::outbound {

inline constexpr std::chrono::milliseconds backupDialDelay{250};

// Makes socket (open for endpoint's protocol) non-blocking and starts
// connecting it to endpoint: success when it connected at once (a server on
// this host that had room), in_progress when the server's answer is still to
// come (then co_await finishDial), or the failure.
boost::system::error_code startDial(plainConnection::socketType& socket,
                                    const boost::asio::ip::tcp::endpoint& endpoint);

// Waits for the connect that startDial left in progress: socket's own
// result, or success when a backup connected and took its place. Closing
// socket (the hop's deadline) ends the dial with the abort.
boost::asio::awaitable<boost::system::error_code> finishDial(
    plainConnection::socketType& socket, const boost::asio::ip::tcp::endpoint& endpoint,
    std::chrono::milliseconds backupAfter = backupDialDelay);

}  // namespace tavrin::http::outbound
