// Connecting a plain hop's new socket without waiting out a dropped SYN. A
// server whose listen queue is full (a burst of connections faster than it
// accepts) drops the SYN, and the kernel sends it again only after 1 s, then
// 3 s. So while the socket still waits for the server's SYN-ACK after
// backupDialDelay, one more socket connects alongside it, again after twice
// as long (in place of the last one, if that too is still waiting), and so
// on; the first to connect is kept in socket and the others closed. Only
// the first socket's failure ends the dial: a backup that fails is dropped.
// Run on the socket's loop thread.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>

#include "http/client/plain_pool.hpp"

namespace tavrin::http::detail {

inline constexpr std::chrono::milliseconds backupDialDelay{250};

// Connects socket, open for endpoint's protocol, to endpoint; socket's own
// result, or success when a backup connected and took its place. Closing
// socket (the hop's deadline) ends the dial with that socket's abort.
boost::asio::awaitable<boost::system::error_code> dial(
    plainConnection::socketType& socket, const boost::asio::ip::tcp::endpoint& endpoint,
    std::chrono::milliseconds backupAfter = backupDialDelay);

}  // namespace tavrin::http::detail
