#include "http/credentials.hpp"

#include <boost/beast/core/detail/base64.hpp>

namespace tavrin::http {

namespace {

bool isTokenChar(char c) noexcept {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~' || c == '+' || c == '/';
}

}  // namespace

bool isBearerToken(std::string_view text) noexcept {
    std::size_t i = 0;
    while (i < text.size() && isTokenChar(text[i]))
        ++i;
    if (i == 0) return false;
    while (i < text.size() && text[i] == '=')
        ++i;
    return i == text.size();
}

std::string basicCredential(std::string_view user, std::string_view password) {
    namespace base64 = boost::beast::detail::base64;
    std::string plain;
    plain.reserve(user.size() + 1 + password.size());
    plain.append(user).append(":").append(password);
    std::string out = "Basic ";
    const std::size_t at = out.size();
    out.resize(at + base64::encoded_size(plain.size()));
    out.resize(at + base64::encode(out.data() + at, plain.data(), plain.size()));
    return out;
}

}  // namespace tavrin::http
