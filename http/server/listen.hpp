// The listening side of the HTTP server: a "host:port" address (the host a
// name, an IPv4 address or a bracketed IPv6 address, or empty for every
// interface; the port a number or a service name, or empty for any free
// port), and the acceptors bound to it, one per loop, all on the same port
// (SO_REUSEPORT) so the kernel spreads connections. Errors read "listen tcp",
// the address where one is known, the step and the cause, each joined by ": ":
// "listen tcp :8092: bind: address already in use", "listen tcp: address
// nonsense: missing port in address". Internal to the HTTP server; called on
// the thread that calls server::listen.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace tavrin::http::serving {

struct listenAddress {
    boost::asio::ip::tcp::endpoint endpoint;
    // An empty host: one IPv6 socket that also takes IPv4, or IPv4 alone when
    // the host has no IPv6.
    bool allInterfaces = false;
};

base::result<listenAddress> parseListenAddress(std::string_view address);

// Where an acceptor stands in its group: the first one claims the port, the
// later ones join it.
enum class acceptorTurn { first, later };

// Opens, binds and starts listening. The first acceptor of a group binds
// without SO_REUSEPORT, so a port some other socket holds fails with
// "address already in use" even when that socket shares its port; it turns
// the option on before listening so the others may join it.
base::result<void> bindAcceptor(boost::asio::ip::tcp::acceptor& acceptor,
                                const listenAddress& address, acceptorTurn turn);

// "1.2.3.4:80" or "[::1]:80".
std::string endpointText(const boost::asio::ip::tcp::endpoint& endpoint);

// An error code's text as it stands after a colon in our errors: all lower
// case ("address already in use").
std::string causeText(const boost::system::error_code& ec);

}  // namespace tavrin::http::serving
