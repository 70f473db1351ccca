// The listening side of the HTTP server: a "host:port" address read the way
// Go's net.Listen reads it, and the acceptors bound to it, one per loop, all
// on the same port (SO_REUSEPORT) so the kernel spreads connections. Error
// texts follow Go's too: "listen tcp :8092: bind: address already in use",
// "listen tcp: address nonsense: missing port in address". Internal to the
// HTTP server; called on the thread that calls server::listen.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <string>
#include <string_view>

#include "logging/error.hpp"

namespace tavrin::http::serving {

struct listenAddress {
    boost::asio::ip::tcp::endpoint endpoint;
    // An empty host: one IPv6 socket that also takes IPv4, or IPv4 alone when
    // the host has no IPv6.
    bool allInterfaces = false;
};

logging::result<listenAddress> parseListenAddress(std::string_view address);

// Opens, binds and starts listening. The first acceptor of a group binds
// without SO_REUSEPORT, so a port some other socket holds fails with
// "address already in use" even when that socket shares its port; it turns
// the option on before listening so the others may join it.
logging::result<void> bindAcceptor(boost::asio::ip::tcp::acceptor& acceptor,
                                   const listenAddress& address, bool first);

// "1.2.3.4:80" or "[::1]:80".
std::string endpointText(const boost::asio::ip::tcp::endpoint& endpoint);

// An error code's text as Go prints a system error: all lower case.
std::string causeText(const boost::system::error_code& ec);

}  // namespace tavrin::http::serving
