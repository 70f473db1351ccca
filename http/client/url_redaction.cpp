#include "http/client/url_redaction.hpp"

#include <array>
#include <cctype>

#include "http/client/url.hpp"

namespace tavrin::http {

namespace {

char lowered(char c) noexcept {
    return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}

int hexDigit(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    c = lowered(c);
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// A parameter name as a server reads it: "%5F" is "_", "+" a space.
std::string decodedName(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    for (std::size_t i = 0; i < name.size(); ++i) {
        if (name[i] == '%' && i + 2 < name.size() && hexDigit(name[i + 1]) >= 0 &&
            hexDigit(name[i + 2]) >= 0) {
            out += static_cast<char>(hexDigit(name[i + 1]) * 16 + hexDigit(name[i + 2]));
            i += 2;
        } else {
            out += name[i] == '+' ? ' ' : name[i];
        }
    }
    return out;
}

// The query string's secret values masked: query runs from after "?" to the
// fragment or the end; parameters are split by "&" (and ";").
void appendMaskedQuery(std::string& out, std::string_view query) {
    std::size_t start = 0;
    while (start <= query.size()) {
        std::size_t end = query.find_first_of("&;", start);
        if (end == std::string_view::npos) end = query.size();
        const std::string_view parameter = query.substr(start, end - start);
        const auto equals = parameter.find('=');
        if (equals != std::string_view::npos &&
            secretName(decodedName(parameter.substr(0, equals)))) {
            out.append(parameter.substr(0, equals + 1)).append(maskedValue);
        } else {
            out.append(parameter);
        }
        if (end == query.size()) break;
        out += query[end];
        start = end + 1;
    }
}

}  // namespace

bool secretName(std::string_view name) noexcept {
    static constexpr std::array<std::string_view, 5> words{"key", "token", "secret", "password",
                                                           "auth"};
    for (const std::string_view word : words) {
        for (std::size_t at = 0; at + word.size() <= name.size(); ++at) {
            std::size_t i = 0;
            while (i < word.size() && lowered(name[at + i]) == word[i])
                ++i;
            if (i == word.size()) return true;
        }
    }
    return false;
}

std::string redactedURL(std::string_view url) {
    std::string out;
    out.reserve(url.size());
    std::size_t rest = 0;  // where the text after the user information starts
    if (const authoritySpan authority = findAuthority(url); authority.present) {
        // The user information runs to the last "@"; its first ":" starts the password.
        const auto at = authority.text.rfind('@');
        const auto colon = authority.text.find(':');
        if (at != std::string_view::npos && colon < at) {
            out.append(url.substr(0, authority.start + colon + 1)).append(maskedValue);
            rest = authority.start + at;
        }
    }
    const auto fragment = url.find('#', rest);
    const auto question = url.find('?', rest);
    if (question == std::string_view::npos || question > fragment) {
        out.append(url.substr(rest));
        return out;
    }
    out.append(url.substr(rest, question + 1 - rest));
    const std::size_t queryEnd = fragment == std::string_view::npos ? url.size() : fragment;
    appendMaskedQuery(out, url.substr(question + 1, queryEnd - question - 1));
    out.append(url.substr(queryEnd));
    return out;
}

}  // namespace tavrin::http
