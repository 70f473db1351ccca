#include "text/text.hpp"

#include <unicode/uchar.h>

#include <bit>
#include <cstdint>

#include "text/byte_scan.hpp"

namespace tavrin::text {

decoded decodeUTF8(std::string_view s) noexcept {
    const auto b0 = static_cast<unsigned char>(s[0]);
    if (b0 < 0x80) return {b0, 1, true};
    constexpr decoded bad{replacementChar, 1, false};
    // Checks the bound before reading, so a truncated sequence fails here; the lambda at has no
    // check and is called only after cont has passed for the same index.
    auto cont = [&](std::size_t i) {
        return i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80;
    };
    auto at = [&](std::size_t i) {
        return static_cast<char32_t>(static_cast<unsigned char>(s[i]) & 0x3F);
    };
    // C0 and C1 are left out because they could only encode values below 0x80, which fit in one
    // byte. They fall through to bad, as do stray continuation bytes and F5 to FF.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        if (!cont(1)) return bad;
        return {(static_cast<char32_t>(b0 & 0x1F) << 6) | at(1), 2, true};
    }
    if (b0 >= 0xE0 && b0 <= 0xEF) {
        if (!cont(1) || !cont(2)) return bad;
        const auto b1 = static_cast<unsigned char>(s[1]);
        if (b0 == 0xE0 && b1 < 0xA0) return bad;   // overlong
        if (b0 == 0xED && b1 >= 0xA0) return bad;  // surrogate
        // For E2 82 AC the parts are 0x2000, 0x80 and 0x2C, giving 0x20AC.
        return {(static_cast<char32_t>(b0 & 0x0F) << 12) | (at(1) << 6) | at(2), 3, true};
    }
    if (b0 >= 0xF0 && b0 <= 0xF4) {
        if (!cont(1) || !cont(2) || !cont(3)) return bad;
        const auto b1 = static_cast<unsigned char>(s[1]);
        if (b0 == 0xF0 && b1 < 0x90) return bad;   // overlong
        if (b0 == 0xF4 && b1 >= 0x90) return bad;  // above U+10FFFF
        return {(static_cast<char32_t>(b0 & 0x07) << 18) | (at(1) << 12) | (at(2) << 6) | at(3), 4,
                true};
    }
    return bad;
}

// The lead byte carries the length and the top bits, and each following byte six more: 0xE9
// becomes C3 A9.
void appendUTF8(std::string& out, char32_t ch) {
    if (ch < 0x80) {
        out.push_back(static_cast<char>(ch));
    } else if (ch < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (ch >> 6)));
        out.push_back(static_cast<char>(0x80 | (ch & 0x3F)));
    } else if (ch < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (ch >> 12)));
        out.push_back(static_cast<char>(0x80 | ((ch >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (ch & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (ch >> 18)));
        out.push_back(static_cast<char>(0x80 | ((ch >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((ch >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (ch & 0x3F)));
    }
}

namespace {

// Folds one character; invalid bytes keep their own (out-of-range) value so
// that they only ever match themselves.
char32_t foldAt(std::string_view s, std::size_t& i) {
    const decoded d = decodeUTF8(s.substr(i));
    i += d.size;
    // An invalid byte has size 1, so after the advance it is at i - 1. FF becomes 0x1100FF, above
    // all code points.
    if (!d.valid) return 0x110000 + static_cast<unsigned char>(s[i - 1]);
    return static_cast<char32_t>(u_foldCase(static_cast<UChar32>(d.ch), U_FOLD_CASE_DEFAULT));
}

}  // namespace

bool equalFold(std::string_view a, std::string_view b) {
    std::size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        const auto ca = static_cast<unsigned char>(a[i]);
        const auto cb = static_cast<unsigned char>(b[j]);
        // Both bytes must be ASCII for this path, since a letter such as k can also match a
        // character outside ASCII.
        if (ca < 0x80 && cb < 0x80) {
            // ASCII fast path: fold A-Z only.
            auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; };
            if (lower(ca) != lower(cb)) return false;
            ++i;
            ++j;
            continue;
        }
        if (foldAt(a, i) != foldAt(b, j)) return false;
    }
    // Equal only if both ran out together: "result" against "results" stops with one byte left in
    // b.
    return i == a.size() && j == b.size();
}

std::string_view trimSpace(std::string_view s) noexcept {
    constexpr std::string_view space = " \t\r\n";
    const auto first = s.find_first_not_of(space);
    if (first == std::string_view::npos) return {};
    // A byte to keep exists, so the second search succeeds. With "\t text/event-stream \r\n" first
    // is 2 and the last is 18, so 17 bytes remain. The result points into the caller's bytes.
    return s.substr(first, s.find_last_not_of(space) - first + 1);
}

bool visibleASCII(std::string_view s) noexcept {
    if (s.empty()) return false;
    std::size_t i = 0;
    // Eight bytes at a time: none below '!', none of DEL or above.
    if constexpr (std::endian::native == std::endian::little) {
        for (; i + 8 <= s.size(); i += 8) {
            const std::uint64_t x = bytes::load(s.data() + i);
            if ((bytes::below(x, 0x21) | bytes::equalTo(x, 0x7F) | bytes::high(x)) != 0)
                return false;
        }
    }
    for (; i < s.size(); ++i) {
        const auto byte = static_cast<unsigned char>(s[i]);
        if (byte < 0x21 || byte > 0x7E) return false;
    }
    return true;
}

std::string toLower(std::string_view s) {
    std::string out;
    // Only a starting size, as a lower-case form can take more or fewer bytes than its capital.
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
            ++i;
            continue;
        }
        const decoded d = decodeUTF8(s.substr(i));
        if (!d.valid) {
            out.push_back(s[i]);
        } else {
            appendUTF8(out, static_cast<char32_t>(u_tolower(static_cast<UChar32>(d.ch))));
        }
        i += d.size;
    }
    return out;
}

bool isPrint(char32_t ch) noexcept {
    // Answered first because the mask below leaves out the separator categories, to which the
    // space belongs.
    if (ch == 0x20) return true;
    const auto mask = U_GET_GC_MASK(static_cast<UChar32>(ch));
    return (mask & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK | U_GC_P_MASK | U_GC_S_MASK)) != 0;
}

bool isSpace(char32_t ch) noexcept {
    return u_isUWhiteSpace(static_cast<UChar32>(ch)) != 0;
}

}  // namespace tavrin::text
