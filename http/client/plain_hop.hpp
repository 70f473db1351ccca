// One hop of an exchange spoken as HTTP/1.1 by the client itself, for a
// plain-HTTP URL reached directly: a pooled connection (or a new one), the
// request head and body in one write, the answer parsed as it arrives and
// its body, gzip inflated, streamed into the hop's sink. Run on the loop
// thread of the pool. Numeric hosts are connected at once; a name is looked
// up with the loop's asynchronous resolver, which waits on a hidden thread of
// its own, so the loop never blocks.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "http/client/client.hpp"
#include "http/client/errors.hpp"
#include "http/client/hop.hpp"
#include "http/client/plain_pool.hpp"

namespace tavrin::http::outbound {

// What a plain hop needs of its URL, worked out once per URL.
struct plainTarget {
    std::string key;   // host and port: connections are pooled by it
    std::string host;  // to connect to, without brackets
    std::string port;  // the URL's, else 80
    unsigned short portNumber = 80;
    std::string hostHeader;     // the Host value: the port only when not 80
    std::string path;           // the request target: path without dot segments, and query
    std::string authorization;  // "Basic ..." from the URL's user and password, or empty
};

// The plain target of an http URL that checkTarget accepted; nullopt when
// its port is no TCP port, which curl's transport then reports.
std::optional<plainTarget> plainTargetOf(std::string_view url);

using plainClock = std::chrono::steady_clock;

// Performs one hop of req to target, begun at now, all of it before the
// time at, and reports into hop: the answer's head and body, or
// hop.failure.
boost::asio::awaitable<void> plainHop(plainPool& pool, const clientRequest& req,
                                      const plainTarget& target, plainClock::time_point now,
                                      plainClock::time_point at, hopState& hop);

}  // namespace tavrin::http::outbound
