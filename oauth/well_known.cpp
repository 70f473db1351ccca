#include "oauth/well_known.hpp"

#include <boost/beast/core/string.hpp>
#include <optional>

#include "http/client/url.hpp"
#include "http/client/url_redaction.hpp"

namespace tavrin::oauth {

namespace {

std::string lowerASCII(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// An http or https URL cut into its origin ("scheme://host[:port]", lower
// case, the default port left out) and its path.
struct splitURL {
    std::string origin;
    std::string path;
};

std::optional<splitURL> split(std::string_view url) {
    const auto parsed = http::parseURL(url);
    if (!parsed) return std::nullopt;
    const std::string scheme = lowerASCII(parsed->scheme());
    if (scheme != "http" && scheme != "https") return std::nullopt;
    splitURL out;
    out.origin = scheme + "://" + lowerASCII(parsed->encoded_host());
    const std::string_view port = parsed->port();
    if (!port.empty() && port != (scheme == "https" ? "443" : "80")) {
        out.origin.append(":").append(port);
    }
    out.path = parsed->encoded_path();
    return out;
}

std::string_view withoutTrailingSlash(std::string_view path) {
    return path.ends_with('/') ? path.substr(0, path.size() - 1) : path;
}

}  // namespace

base::result<std::string> canonicalResource(std::string_view url) {
    auto parsed = http::parseURL(url);
    if (!parsed) {
        return std::unexpected(
            base::error("parse \"" + http::redactedURL(url) + "\"", std::move(parsed.error())));
    }
    auto cut = split(url);
    if (!cut) {
        return std::unexpected(
            base::error(base::errorKind::config,
                        "unsupported protocol scheme \"" + lowerASCII(parsed->scheme()) + "\""));
    }
    return cut->path == "/" ? cut->origin : cut->origin + cut->path;
}

std::vector<std::string> protectedResourceMetadataURLs(std::string_view resource) {
    auto cut = split(resource);
    if (!cut) return {};
    const std::string root = cut->origin + "/.well-known/oauth-protected-resource";
    const std::string path(withoutTrailingSlash(cut->path));
    if (path.empty()) return {root};
    return {root + path, root};
}

std::vector<std::string> authorizationServerMetadataURLs(std::string_view issuer) {
    auto cut = split(issuer);
    if (!cut) return {};
    const std::string oauth = cut->origin + "/.well-known/oauth-authorization-server";
    const std::string openID = cut->origin + "/.well-known/openid-configuration";
    const std::string path(withoutTrailingSlash(cut->path));
    if (path.empty()) return {oauth, openID};
    return {oauth + path, openID + path, cut->origin + path + "/.well-known/openid-configuration"};
}

bool resourceCovers(std::string_view resource, std::string_view canonical) {
    // Only resource is normalised here; canonical must already come from canonicalResource, or a
    // difference in case or default port would count as a mismatch.
    const auto named = canonicalResource(resource);
    if (!named) return false;
    const std::string& r = *named;
    if (r == canonical) return true;
    if (!canonical.starts_with(r)) return false;
    // A prefix that ends where one of canonical's path segments does.
    return r.ends_with('/') || canonical[r.size()] == '/';
}

base::result<void> checkSecureEndpoint(std::string_view url) {
    const auto parsed = http::parseURL(url);
    if (!parsed) {
        return std::unexpected(base::error("parse \"" + http::redactedURL(url) + "\"",
                                           parsed.error(), base::errorKind::protocol));
    }
    const bool loopback = parsed->scheme_id() == boost::urls::scheme::http &&
                          (http::hasLoopbackAddress(*parsed) ||
                           (parsed->host_type() == boost::urls::host_type::name &&
                            boost::beast::iequals(parsed->encoded_host(), "localhost")));
    if (parsed->scheme_id() == boost::urls::scheme::https || loopback) return {};
    return std::unexpected(base::error(
        base::errorKind::protocol,
        "refusing \"" + http::redactedURL(url) + "\": neither https nor a loopback host"));
}

bool sameIssuer(std::string_view a, std::string_view b) {
    return withoutTrailingSlash(a) == withoutTrailingSlash(b);
}

}  // namespace tavrin::oauth
