#include "http/client/url_redaction.hpp"

#include "http/client/url.hpp"

namespace tavrin::http {

std::string redactedURL(std::string_view url) {
    const authoritySpan authority = findAuthority(url);
    if (!authority.present) return std::string(url);
    // The user information runs to the last "@"; its first ":" starts the password.
    const auto at = authority.text.rfind('@');
    if (at == std::string_view::npos) return std::string(url);
    const auto colon = authority.text.find(':');
    if (colon > at) return std::string(url);
    std::string out(url.substr(0, authority.start + colon + 1));
    out += "xxxxx";
    out += url.substr(authority.start + at);
    return out;
}

}  // namespace tavrin::http
