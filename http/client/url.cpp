#include "http/client/url.hpp"

#include <algorithm>
#include <boost/url/parse.hpp>
#include <string>

#include "http/client/url_redaction.hpp"

namespace tavrin::http {

namespace {

namespace urls = boost::urls;

bool isAlpha(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// ALPHA *( ALPHA / DIGIT / "+" / "-" / "." )
bool isScheme(std::string_view s) {
    if (s.empty() || !isAlpha(s[0])) return false;
    return std::all_of(s.begin(), s.end(), [](char c) {
        return isAlpha(c) || isDigit(c) || c == '+' || c == '-' || c == '.';
    });
}

// Reasons worded as the common URL parsers word them; the rest is generic.
std::string parseReason(std::string_view url) {
    for (char c : url) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) return "invalid control character in URL";
    }
    if (url.starts_with(':')) return "missing protocol scheme";
    const std::string_view firstSegment = url.substr(0, url.find_first_of("/?#"));
    if (const auto colon = firstSegment.find(':');
        colon != std::string_view::npos && !isScheme(firstSegment.substr(0, colon))) {
        return "first path segment in URL cannot contain colon";
    }
    if (url.find(' ') != std::string_view::npos) return "invalid character \" \" in URL";
    return "invalid URL syntax";
}

// The rule browsers follow to read a host as IPv4: its last label (a
// trailing dot aside) is decimal digits, or "0x" and hex digits.
bool endsInNumber(std::string_view host) {
    if (host.ends_with('.')) host.remove_suffix(1);
    const std::string_view last = host.substr(host.rfind('.') + 1);
    if (last.empty()) return false;
    if (std::all_of(last.begin(), last.end(), isDigit)) return true;
    if (!last.starts_with("0x") && !last.starts_with("0X")) return false;
    return std::all_of(last.begin() + 2, last.end(), [](char c) {
        return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    });
}

base::error refused(std::string reason) {
    return base::error(base::errorKind::config, std::move(reason));
}

base::result<urls::url_view> checked(std::string_view url,
                                     const boost::system::result<urls::url_view>& parsed) {
    if (!parsed) return std::unexpected(refused(parseReason(url)));
    const urls::url_view& u = *parsed;
    if (!u.has_authority()) return u;
    // Past an authority read to its end comes "/", "?", "#" or nothing; a
    // path that starts otherwise holds the rest of an authority Boost.URL
    // stopped reading early.
    const std::string_view path = u.encoded_path();
    if (!path.empty() && path.front() != '/') {
        const std::string shown = redactedURL(url);
        return std::unexpected(refused("cannot read the authority \"" +
                                       std::string(findAuthority(shown).text) + "\""));
    }
    const std::string host(u.encoded_host());
    if (u.host_type() == urls::host_type::ipvfuture ||
        (u.host_type() == urls::host_type::name && host.find('%') != std::string::npos)) {
        return std::unexpected(refused("unsupported host \"" + host + "\""));
    }
    if (u.host_type() == urls::host_type::name && endsInNumber(host)) {
        return std::unexpected(
            refused("host \"" + host + "\" ends in a number but is no dotted quad"));
    }
    return u;
}

}  // namespace

base::result<urls::url_view> parseURL(std::string_view url) {
    return checked(url, urls::parse_uri(url));
}

base::result<urls::url_view> parseURLReference(std::string_view url) {
    return checked(url, urls::parse_uri_reference(url));
}

authoritySpan findAuthority(std::string_view url) {
    std::size_t start = 0;
    if (const auto first = url.find_first_of(":/?#");
        first != std::string_view::npos && url[first] == ':') {
        start = first + 1;
    }
    if (url.substr(start, 2) != "//") return {};
    start += 2;
    return {true, start, url.substr(start, url.find_first_of("/?#", start) - start)};
}

bool hasLoopbackAddress(const urls::url_view& url) {
    switch (url.host_type()) {
        case urls::host_type::ipv4:
            return url.host_ipv4_address().to_bytes()[0] == 127;
        case urls::host_type::ipv6: {
            const urls::ipv6_address v6 = url.host_ipv6_address();
            if (v6.is_loopback()) return true;
            return v6.is_v4_mapped() && v6.to_bytes()[12] == 127;
        }
        default:
            return false;
    }
}

}  // namespace tavrin::http
