#include "http/credentials.hpp"

namespace tavrin::http {

namespace {

bool isTokenChar(char c) noexcept {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~' || c == '+' || c == '/';
}

}  // namespace

// Standard base64 with padding.
void appendBase64(std::string& out, std::string_view in) {
    static constexpr char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::size_t i = 0;
    for (; i + 3 <= in.size(); i += 3) {
        // Going through unsigned char keeps a byte of 0x80 or more from being sign-extended, which
        // would push the index past the alphabet.
        const auto n = static_cast<unsigned>(static_cast<unsigned char>(in[i])) << 16 |
                       static_cast<unsigned>(static_cast<unsigned char>(in[i + 1])) << 8 |
                       static_cast<unsigned char>(in[i + 2]);
        out += alphabet[n >> 18];
        out += alphabet[(n >> 12) & 63];
        out += alphabet[(n >> 6) & 63];
        out += alphabet[n & 63];
    }
    // One or two bytes remain. For "a:", n is 0x613A00, the indexes are 24, 19 and 40, and the
    // output is "YTo=".
    if (const std::size_t left = in.size() - i; left > 0) {
        unsigned n = static_cast<unsigned>(static_cast<unsigned char>(in[i])) << 16;
        if (left == 2) n |= static_cast<unsigned>(static_cast<unsigned char>(in[i + 1])) << 8;
        out += alphabet[n >> 18];
        out += alphabet[(n >> 12) & 63];
        out += left == 2 ? alphabet[(n >> 6) & 63] : '=';
        out += '=';
    }
}

bool isBearerToken(std::string_view text) noexcept {
    std::size_t i = 0;
    while (i < text.size() && isTokenChar(text[i]))
        ++i;
    if (i == 0) return false;
    while (i < text.size() && text[i] == '=')
        ++i;
    // Text such as "ab=c" stops the scan at the "c", short of the end, and is refused.
    return i == text.size();
}

std::string basicCredential(std::string_view user, std::string_view password) {
    std::string plain;
    plain.reserve(user.size() + 1 + password.size());
    plain.append(user).append(":").append(password);
    std::string out = "Basic ";
    out.reserve(out.size() + (plain.size() + 2) / 3 * 4);
    appendBase64(out, plain);
    return out;
}

}  // namespace tavrin::http
