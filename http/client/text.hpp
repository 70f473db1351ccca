// Text helpers shared by the HTTP client's sources. Pure.
#pragma once

#include <string_view>

namespace tavrin::http::detail {

// s without leading and trailing spaces, tabs, carriage returns and line feeds.
inline std::string_view trimSpace(std::string_view s) {
    constexpr std::string_view space = " \t\r\n";
    const auto first = s.find_first_not_of(space);
    if (first == std::string_view::npos) return {};
    return s.substr(first, s.find_last_not_of(space) - first + 1);
}

}  // namespace tavrin::http::detail
