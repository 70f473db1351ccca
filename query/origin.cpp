#include "query/origin.hpp"

#include <boost/beast/core/string.hpp>
#include <boost/url/url_view.hpp>

#include "http/client/url.hpp"
#include "text/text.hpp"

namespace tavrin::query {

namespace {

namespace urls = boost::urls;

constexpr std::string_view wantOrigin = "want scheme://host[:port]";

// What a browser can send as a host name: no percent-encoding, no sub-delims.
bool isPlainHostName(std::string_view host) noexcept {
    if (host.empty()) return false;
    for (const char c : host) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
        if (!ok) return false;
    }
    return true;
}

// Scheme and port are matched as a pair: port 443 on http is not a default and stays in the
// origin.
bool isDefaultPort(urls::scheme id, std::uint16_t port) noexcept {
    return (id == urls::scheme::http && port == 80) || (id == urls::scheme::https && port == 443);
}

}  // namespace

base::result<std::string> normaliseOrigin(std::string_view entry) {
    const auto refused = [entry](std::string_view why) {
        return std::unexpected(
            base::error(entry, base::error(base::errorKind::config, std::string(why))));
    };
    if (entry == "*") return refused("no wildcard: list each origin");
    const auto parsed = http::parseURL(entry);
    if (!parsed) return refused(wantOrigin);
    const urls::url_view& u = *parsed;
    const bool plainHost =
        (u.host_type() == urls::host_type::name && isPlainHostName(u.encoded_host())) ||
        u.host_type() == urls::host_type::ipv4 || u.host_type() == urls::host_type::ipv6;
    if (!u.has_authority() || u.has_userinfo() || !plainHost || !u.encoded_path().empty() ||
        u.has_query() || u.has_fragment()) {
        return refused(wantOrigin);
    }
    // port_number is 0 for an empty port and for one beyond 65535.
    if (u.has_port() && u.port_number() == 0) return refused(wantOrigin);

    // Both are ASCII here, so this is plain ASCII lower-casing.
    std::string out = text::toLower(u.scheme());
    out += "://";
    out += text::toLower(u.encoded_host());
    if (u.has_port() && !isDefaultPort(u.scheme_id(), u.port_number())) {
        out += ':';
        out += std::to_string(u.port_number());
    }
    return out;
}

base::result<std::vector<std::string>> parseOriginList(std::string_view list) {
    std::vector<std::string> out;
    while (true) {
        const std::size_t comma = list.find(',');
        // Without a comma, substr takes the rest of the list. An empty list, "a,,b" and a trailing
        // comma each yield an empty entry and so fail.
        const std::string_view entry = text::trimSpace(list.substr(0, comma));
        if (entry.empty())
            return std::unexpected(base::error(base::errorKind::config, "empty entry"));
        auto origin = normaliseOrigin(entry);
        if (!origin) return std::unexpected(std::move(origin.error()));
        out.push_back(std::move(*origin));
        if (comma == std::string_view::npos) return out;
        list.remove_prefix(comma + 1);
    }
}

originDecision checkOrigin(std::span<const std::string> allowed, std::string_view method,
                           const std::string* originHeader) noexcept {
    // The default decision is noOrigin; an Origin header that is present but empty goes on to the
    // comparison instead.
    if (originHeader == nullptr) return {};
    for (const std::string& origin : allowed) {
        if (boost::beast::iequals(*originHeader, origin)) {
            // The view points into allowed, not into the header, so answers carry the configured
            // spelling and allowed must outlive the decision. The method is compared in its exact
            // case, and any OPTIONS from a listed origin counts as a preflight.
            return {method == "OPTIONS" ? originVerdict::preflight : originVerdict::allowed,
                    origin};
        }
    }
    return {originVerdict::refused, {}};
}

void refuseOrigin(http::response& res) {
    http::writeError(res, "forbidden: origin not allowed", 403);
}

void answerPreflight(http::response& res, std::string_view origin) {
    res.status = 204;
    res.setHeader("Access-Control-Allow-Origin", origin);
    res.setHeader("Access-Control-Allow-Methods", "POST");
    res.setHeader("Access-Control-Allow-Headers", "Authorization, Content-Type");
    // In seconds: a browser may reuse this answer for up to ten minutes before it asks again.
    res.setHeader("Access-Control-Max-Age", "600");
    res.setHeader("Vary", "Origin");
}

void allowOrigin(http::response& res, std::string_view origin) {
    res.setHeader("Access-Control-Allow-Origin", origin);
    // The answer names one origin, so a cache must keep answers per Origin; otherwise a page from
    // one listed origin could receive a copy that allows another and be blocked.
    res.setHeader("Vary", "Origin");
}

}  // namespace tavrin::query
