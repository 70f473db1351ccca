// Proxy selection: parsing the target and matching the NO_PROXY entries.
#include "http/client/proxy.hpp"

#include <algorithm>
#include <array>
#include <boost/asio/ip/address.hpp>
#include <boost/url/url.hpp>
#include <optional>

#include "http/client/environment.hpp"
#include "http/client/url.hpp"
#include "text/text.hpp"

namespace tavrin::http {

namespace {

namespace ip = boost::asio::ip;

// IPv4-mapped IPv6 addresses compare as the IPv4 address they carry.
std::optional<ip::address> parseIP(std::string_view s) {
    boost::system::error_code ec;
    ip::address a = ip::make_address(std::string(s), ec);
    if (ec) return std::nullopt;
    if (a.is_v6() && a.to_v6().is_v4_mapped()) {
        a = ip::make_address_v4(ip::v4_mapped, a.to_v6());
    }
    return a;
}

bool inRange(const ip::address& a, const ip::address& network, unsigned prefix) {
    if (a.is_v4() != network.is_v4()) return false;
    auto bytesOf = [](const ip::address& x) {
        std::array<unsigned char, 16> out{};
        if (x.is_v4()) {
            const auto b = x.to_v4().to_bytes();
            std::copy(b.begin(), b.end(), out.begin());
        } else {
            out = x.to_v6().to_bytes();
        }
        return out;
    };
    const auto lhs = bytesOf(a);
    const auto rhs = bytesOf(network);
    for (unsigned i = 0; i < prefix / 8; ++i) {
        if (lhs[i] != rhs[i]) return false;
    }
    if (prefix % 8 == 0) return true;
    const auto mask = static_cast<unsigned char>(0xFF << (8 - prefix % 8));
    return (lhs[prefix / 8] & mask) == (rhs[prefix / 8] & mask);
}

// "10.0.0.0/8", "fd00::/8"; the address bits beyond the prefix are ignored.
bool matchesCIDR(std::string_view entry, const std::optional<ip::address>& hostIP, bool& isCIDR) {
    isCIDR = false;
    const auto slash = entry.find('/');
    if (slash == std::string_view::npos) return false;
    const auto network = parseIP(entry.substr(0, slash));
    const std::string_view bits = entry.substr(slash + 1);
    if (!network || bits.empty() || bits.size() > 3) return false;
    unsigned prefix = 0;
    for (char c : bits) {
        if (c < '0' || c > '9') return false;
        prefix = prefix * 10 + static_cast<unsigned>(c - '0');
    }
    if (prefix > (network->is_v4() ? 32u : 128u)) return false;
    isCIDR = true;
    return hostIP && inRange(*hostIP, *network, prefix);
}

// Splits "host:port" and "[v6]:port"; a bare IPv6 address or a name has no port.
void splitEntryPort(std::string_view entry, std::string_view& host, std::string_view& port) {
    host = entry;
    port = {};
    if (entry.starts_with('[')) {
        const auto close = entry.find(']');
        if (close == std::string_view::npos) return;
        host = entry.substr(1, close - 1);
        if (close + 1 < entry.size() && entry[close + 1] == ':') port = entry.substr(close + 2);
        return;
    }
    const auto colon = entry.find(':');
    if (colon == std::string_view::npos || entry.find(':', colon + 1) != std::string_view::npos) {
        return;
    }
    host = entry.substr(0, colon);
    port = entry.substr(colon + 1);
}

bool exemptByEntry(std::string_view entry, std::string_view host,
                   const std::optional<ip::address>& hostIP, std::string_view port) {
    bool isCIDR = false;
    if (matchesCIDR(entry, hostIP, isCIDR)) return true;
    if (isCIDR) return false;

    std::string_view entryHost;
    std::string_view entryPort;
    splitEntryPort(entry, entryHost, entryPort);
    if (entryHost.empty()) return false;
    const bool portMatches = entryPort.empty() || entryPort == port;

    if (const auto entryIP = parseIP(entryHost)) {
        return hostIP && *entryIP == *hostIP && portMatches;
    }

    std::string suffix;
    bool matchesItself = false;
    if (entryHost.starts_with("*.")) entryHost.remove_prefix(1);
    if (!entryHost.starts_with('.')) {
        matchesItself = true;
        suffix = ".";
    }
    suffix += entryHost;
    const bool hostMatches = host.ends_with(suffix) || (matchesItself && host == entryHost);
    return hostMatches && portMatches;
}

bool exemptByNoProxy(std::string_view noProxy, std::string_view host,
                     const std::optional<ip::address>& hostIP, std::string_view port) {
    while (!noProxy.empty()) {
        const auto comma = noProxy.find(',');
        const std::string entry = text::toLower(text::trimSpace(noProxy.substr(0, comma)));
        noProxy = comma == std::string_view::npos ? std::string_view{} : noProxy.substr(comma + 1);
        if (entry.empty()) continue;
        if (entry == "*") return true;
        if (exemptByEntry(entry, host, hostIP, port)) return true;
    }
    return false;
}

// A value such as "proxy:3128" has no scheme of its own and means HTTP; the
// scheme's port is written out so that curl does not pick its own default.
std::string normalisedProxy(std::string proxy) {
    auto parsed = parseURLReference(proxy);
    if (!parsed || !parsed->has_scheme() || parsed->encoded_host().empty()) {
        proxy.insert(0, "http://");
        parsed = parseURLReference(proxy);
        if (!parsed) return proxy;
    }
    boost::urls::url out(*parsed);
    if (out.port().empty()) {
        const auto scheme = out.scheme_id();
        out.set_port(scheme == boost::urls::scheme::http    ? "80"
                     : scheme == boost::urls::scheme::https ? "443"
                                                            : "1080");
    }
    return std::string(out.buffer());
}

}  // namespace

const proxyEnvironment& proxyEnvironment::fromProcess() {
    using outbound::firstSet;
    static const proxyEnvironment env{firstSet("HTTP_PROXY", "http_proxy"),
                                      firstSet("HTTPS_PROXY", "https_proxy"),
                                      firstSet("NO_PROXY", "no_proxy")};
    return env;
}

std::string selectProxy(const proxyEnvironment& env, std::string_view url) {
    const auto parsed = parseURLReference(url);
    if (!parsed) return {};
    const auto scheme = parsed->scheme_id();
    const std::string* proxy = scheme == boost::urls::scheme::http    ? &env.httpProxy
                               : scheme == boost::urls::scheme::https ? &env.httpsProxy
                                                                      : nullptr;
    if (proxy == nullptr || proxy->empty()) return {};

    const std::string host = text::toLower(parsed->host_address());
    if (host.empty()) return {};
    const auto hostIP = parseIP(host);
    if (host == "localhost" || host.ends_with(".localhost") || hasLoopbackAddress(*parsed)) {
        return {};
    }
    std::string port(parsed->port());
    if (port.empty()) port = scheme == boost::urls::scheme::http ? "80" : "443";
    if (exemptByNoProxy(env.noProxy, host, hostIP, port)) return {};
    return normalisedProxy(*proxy);
}

}  // namespace tavrin::http
