#include "query/bearer.hpp"

#include <boost/beast/core/string.hpp>
#include <cstddef>

namespace tavrin::query {

namespace {

constexpr std::string_view scheme = "Bearer";

// Runs over every byte of token whatever candidate holds, so the time taken
// tells nothing about how much of it was right.
bool sameToken(std::string_view candidate, std::string_view token) noexcept {
    unsigned char diff = candidate.size() == token.size() ? 0 : 1;
    for (std::size_t i = 0; i < token.size(); ++i) {
        const auto got = static_cast<unsigned char>(i < candidate.size() ? candidate[i] : '\0');
        diff = static_cast<unsigned char>(diff | (got ^ static_cast<unsigned char>(token[i])));
    }
    return diff == 0;
}

}  // namespace

bool presentsBearer(const http::request& req, std::string_view token) noexcept {
    const std::string* value = req.findHeader("Authorization");
    if (value == nullptr || value->size() <= scheme.size()) return false;
    const std::string_view given(*value);
    if (!boost::beast::iequals(given.substr(0, scheme.size()), scheme) ||
        given[scheme.size()] != ' ') {
        return false;
    }
    return sameToken(given.substr(scheme.size() + 1), token);
}

void refuseUnauthorised(http::response& res) {
    http::writeError(res, "unauthorized", 401);
    res.setHeader("WWW-Authenticate", "Bearer");
}

}  // namespace tavrin::query
