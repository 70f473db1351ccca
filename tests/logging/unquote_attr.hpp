// Reverses the log-attribute quoting, for the tests and the fuzz harness
// that check it reads back: the text between the quotes with its escapes
// undone, or nullopt when the text is not a quoted attribute as the logger
// writes one (an escape it never writes, upper-case hex, a bare quote, a
// code point that is a surrogate or out of range).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "text/text.hpp"

namespace tavrin::logging::testing {

inline std::optional<std::string> unquoteAttr(std::string_view quoted) {
    if (quoted.size() < 2 || quoted.front() != '"' || quoted.back() != '"') return std::nullopt;
    const std::string_view s = quoted.substr(1, quoted.size() - 2);
    auto hexValue = [&](std::size_t at, std::size_t digits) -> std::optional<std::uint32_t> {
        if (at + digits > s.size()) return std::nullopt;
        std::uint32_t v = 0;
        for (std::size_t k = 0; k < digits; ++k) {
            const char h = s[at + k];
            int d = -1;
            if (h >= '0' && h <= '9') d = h - '0';
            if (h >= 'a' && h <= 'f') d = h - 'a' + 10;
            if (d < 0) return std::nullopt;
            v = v * 16 + static_cast<std::uint32_t>(d);
        }
        return v;
    };
    std::string out;
    for (std::size_t i = 0; i < s.size();) {
        const char c = s[i++];
        if (c == '"') return std::nullopt;
        if (c != '\\') {
            out.push_back(c);
            continue;
        }
        if (i >= s.size()) return std::nullopt;
        const char e = s[i++];
        switch (e) {
            case '"':
            case '\\':
                out.push_back(e);
                continue;
            case 'a':
                out.push_back('\a');
                continue;
            case 'b':
                out.push_back('\b');
                continue;
            case 'f':
                out.push_back('\f');
                continue;
            case 'n':
                out.push_back('\n');
                continue;
            case 'r':
                out.push_back('\r');
                continue;
            case 't':
                out.push_back('\t');
                continue;
            case 'v':
                out.push_back('\v');
                continue;
            default:
                break;
        }
        const std::size_t digits = e == 'x' ? 2 : e == 'u' ? 4 : e == 'U' ? 8 : 0;
        if (digits == 0) return std::nullopt;
        const auto v = hexValue(i, digits);
        if (!v) return std::nullopt;
        i += digits;
        if (digits == 2) {
            out.push_back(static_cast<char>(*v));
        } else {
            if (*v > 0x10FFFF || (*v >= 0xD800 && *v < 0xE000)) return std::nullopt;
            text::appendUTF8(out, static_cast<char32_t>(*v));
        }
    }
    return out;
}

}  // namespace tavrin::logging::testing
