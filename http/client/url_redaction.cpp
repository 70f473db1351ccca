#include "http/client/url_redaction.hpp"

namespace tavrin::http {

std::string redactedURL(std::string_view url) {
    // The authority follows "//", either at the start or after the scheme's
    // colon; it ends at the first "/", "?" or "#" after that.
    std::size_t start = 0;
    if (const auto first = url.find_first_of(":/?#");
        first != std::string_view::npos && url[first] == ':') {
        start = first + 1;
    }
    if (url.substr(start, 2) != "//") return std::string(url);
    start += 2;
    const std::string_view authority = url.substr(start, url.find_first_of("/?#", start) - start);
    // The user information runs to the last "@"; its first ":" starts the password.
    const auto at = authority.rfind('@');
    if (at == std::string_view::npos) return std::string(url);
    const auto colon = authority.find(':');
    if (colon > at) return std::string(url);
    std::string out(url.substr(0, start + colon + 1));
    out += "xxxxx";
    out += url.substr(start + at);
    return out;
}

}  // namespace tavrin::http
