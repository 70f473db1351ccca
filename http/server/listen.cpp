/*
 * Turns a configured "host:port" text into an endpoint and opens a listening socket on it.
 * parseListenAddress splits the text, then resolves the port and after it the host, stopping at
 * the first error; bindAcceptor takes the result through open, options, bind and listen in that
 * order. The allInterfaces flag links the two: it marks an empty host, which allows the fallback
 * to IPv4 and shortens the address shown in errors. Name lookups block the calling thread.
 */
#include "http/server/listen.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/socket_base.hpp>
#include <charconv>
#include <optional>

#include "text/text.hpp"

namespace tavrin::http::serving {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// SO_REUSEPORT, in the form Asio's set_option takes a socket option.
class reusePort {
  public:
    explicit reusePort(bool on) : value_(on ? 1 : 0) {}
    template <class Protocol>
    int level(const Protocol&) const {
        return SOL_SOCKET;
    }
    template <class Protocol>
    int name(const Protocol&) const {
        return SO_REUSEPORT;
    }
    template <class Protocol>
    const int* data(const Protocol&) const {
        return &value_;
    }
    template <class Protocol>
    std::size_t size(const Protocol&) const {
        return sizeof value_;
    }

  private:
    // An int, because that is how the kernel reads this option. data() points into this object, so
    // it has to live through the set_option call.
    int value_;
};

constexpr std::string_view listenTCP = "listen tcp";

// Wraps the cause in the address it concerns, then in the listen step. An empty address drops the
// middle layer, since there would be nothing to show.
base::error addressError(std::string_view address, std::string_view why) {
    base::error cause(base::errorKind::config, std::string(why));
    if (address.empty()) return base::error(listenTCP, std::move(cause));
    return base::error(listenTCP, base::error("address " + std::string(address), std::move(cause)));
}

struct hostPort {
    std::string_view host;
    std::string_view port;
};

// Splits "host:port"; the host may be bracketed (an IPv6 address), and may
// hold no other colon or bracket.
base::result<hostPort> splitHostPort(std::string_view s) {
    constexpr std::string_view missingPort = "missing port in address";
    constexpr std::string_view tooManyColons = "too many colons in address";
    // The last colon is the candidate separator. In "[::1]:80" it is at index 5, right after the
    // bracket at 4, which gives host "::1" and port "80". In "::1:80" an earlier colon remains in
    // the unbracketed host, so the text is refused.
    const std::size_t colon = s.rfind(':');
    if (colon == std::string_view::npos) return std::unexpected(addressError(s, missingPort));
    std::size_t hostStart = 0;
    std::size_t hostEnd = colon;
    if (s.front() == '[') {
        const std::size_t close = s.find(']');
        if (close == std::string_view::npos)
            return std::unexpected(addressError(s, "missing ']' in address"));
        // The bracket must end right before the last colon. "[::1]:80:90" has a colon after the
        // bracket but not the last one, so it has too many; "[::1]" has nothing after the bracket,
        // so its port is missing.
        if (close + 1 != colon) {
            if (close + 1 < s.size() && s[close + 1] == ':')
                return std::unexpected(addressError(s, tooManyColons));
            return std::unexpected(addressError(s, missingPort));
        }
        hostStart = 1;
        hostEnd = close;
    } else if (s.substr(0, colon).find(':') != std::string_view::npos) {
        return std::unexpected(addressError(s, tooManyColons));
    }
    // Both searches skip the brackets already matched and run on through the port, so "host:8]0"
    // is refused as well.
    if (s.find('[', hostStart) != std::string_view::npos)
        return std::unexpected(addressError(s, "unexpected '[' in address"));
    if (s.find(']', hostStart == 1 ? hostEnd + 1 : 0) != std::string_view::npos)
        return std::unexpected(addressError(s, "unexpected ']' in address"));
    return hostPort{s.substr(hostStart, hostEnd - hostStart), s.substr(colon + 1)};
}

base::result<unsigned short> parsePort(std::string_view port) {
    // Binding to port 0 lets the kernel pick a free port.
    if (port.empty()) return 0;
    const bool numeric = port.find_first_not_of("0123456789") == std::string_view::npos;
    if (numeric) {
        unsigned long value = 0;
        // "70000" parses but exceeds 65535, while a digit string too long for the type sets ec;
        // both are invalid. Text with a sign, such as "-1", is not all digits and goes to the
        // service lookup instead.
        const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
        if (ec != std::errc() || end != port.data() + port.size() || value > 0xFFFF)
            return std::unexpected(addressError(port, "invalid port"));
        return static_cast<unsigned short>(value);
    }
    const std::string name(port);
    servent entry{};
    servent* found = nullptr;
    char scratch[1024];
    // An unknown name can return 0 with found left null, so both are tested. The entry's strings
    // live in scratch, which must outlast its use.
    if (getservbyname_r(name.c_str(), "tcp", &entry, scratch, sizeof scratch, &found) != 0 ||
        found == nullptr)
        return std::unexpected(base::error(
            listenTCP, base::error("lookup tcp/" + name,
                                   base::error(base::errorKind::config, "unknown port"))));
    // s_port is in network byte order.
    return ntohs(static_cast<unsigned short>(found->s_port));
}

base::result<asio::ip::address> resolveHost(std::string_view host) {
    boost::system::error_code ec;
    const auto literal = asio::ip::make_address(host, ec);
    if (!ec) return literal;
    // The resolver needs a context to be built, but this one never runs: the resolve call below is
    // synchronous.
    asio::io_context ctx;
    tcp::resolver resolver(ctx);
    const auto results = resolver.resolve(host, "", ec);
    if (ec || results.empty()) {
        // With no error code the result list was empty, which counts as not found. Other failures
        // keep the resolver's own text.
        const bool notFound =
            !ec || ec == asio::error::host_not_found || ec == asio::error::host_not_found_try_again;
        return std::unexpected(base::error(
            listenTCP, base::error("lookup " + std::string(host),
                                   base::error(base::errorKind::config,
                                               notFound ? "no such host" : causeText(ec)))));
    }
    // A name that has both kinds of address listens on its first IPv4 one.
    for (const auto& entry : results)
        if (entry.endpoint().address().is_v4()) return entry.endpoint().address();
    return results.begin()->endpoint().address();
}

}  // namespace

std::string endpointText(const tcp::endpoint& endpoint) {
    const auto address = endpoint.address();
    std::string out = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
    out.push_back(':');
    out.append(std::to_string(endpoint.port()));
    return out;
}

std::string causeText(const boost::system::error_code& ec) {
    return text::toLower(ec.message());
}

base::result<listenAddress> parseListenAddress(std::string_view address) {
    const auto parts = splitHostPort(address);
    if (!parts) return std::unexpected(parts.error());
    const auto port = parsePort(parts->port);
    if (!port) return std::unexpected(port.error());
    // The IPv6 wildcard stands for every interface; bindAcceptor makes it accept IPv4 too.
    if (parts->host.empty()) return listenAddress{tcp::endpoint(tcp::v6(), *port), true};
    const auto host = resolveHost(parts->host);
    if (!host) return std::unexpected(host.error());
    return listenAddress{tcp::endpoint(*host, *port), false};
}

base::result<void> bindAcceptor(tcp::acceptor& acceptor, const listenAddress& address,
                                acceptorTurn turn) {
    tcp::endpoint endpoint = address.endpoint;
    const std::string shown =
        address.allInterfaces ? ":" + std::to_string(endpoint.port()) : endpointText(endpoint);
    // Closes the acceptor on each failure, so the caller gets it back without a half-prepared
    // socket. The close has its own error code, which leaves the cause intact.
    const auto fail = [&](std::string_view step, const boost::system::error_code& ec) {
        boost::system::error_code ignored;
        acceptor.close(ignored);
        return std::unexpected(
            base::error(std::string(listenTCP) + " " + shown,
                        base::error(step, base::error(base::errorKind::system, causeText(ec)))));
    };
    boost::system::error_code ec;
    acceptor.open(endpoint.protocol(), ec);
    // A host without IPv6 can still serve all its IPv4 interfaces. A specific IPv6 address has no
    // such substitute and fails.
    if (ec == asio::error::address_family_not_supported && address.allInterfaces) {
        endpoint = tcp::endpoint(tcp::v4(), endpoint.port());
        acceptor.open(endpoint.protocol(), ec);
    }
    if (ec) return fail("socket", ec);
    // The protocol is tested again because the fallback may have made this an IPv4 socket, which
    // does not take the option. From here each option is set only while ec is clear, so the first
    // failure is the one reported.
    if (endpoint.protocol() == tcp::v6() && address.allInterfaces)
        acceptor.set_option(asio::ip::v6_only(false), ec);
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    // A later acceptor shares a port that is already bound, so it needs the option before its own
    // bind.
    if (!ec && turn == acceptorTurn::later) acceptor.set_option(reusePort(true), ec);
    if (ec) return fail("setsockopt", ec);
    acceptor.bind(endpoint, ec);
    if (ec) return fail("bind", ec);
    // The first acceptor binds without the option, so its bind fails if another process is already
    // listening on the port, even one that allows sharing. Setting it afterwards lets the later
    // acceptors join; set before the bind, it could let two servers split the connections
    // unnoticed.
    if (turn == acceptorTurn::first) acceptor.set_option(reusePort(true), ec);
    if (ec) return fail("setsockopt", ec);
    acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return fail("listen", ec);
    return {};
}

}  // namespace tavrin::http::serving
