#include "json/write.hpp"

#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <variant>

#include "text/byte_scan.hpp"
#include "text/text.hpp"

namespace tavrin::json {

namespace {

// What a byte needs inside a string: 0 copies it, 'u' writes \u00XX, 'h'
// starts a multi-byte sequence that must be checked, any other letter is the
// character written after a backslash.
constexpr std::array<char, 256> escapes = [] {
    std::array<char, 256> t{};
    for (std::size_t c = 0; c < 0x20; ++c)
        t[c] = 'u';
    for (std::size_t c = 0x80; c < 0x100; ++c)
        t[c] = 'h';
    t['\b'] = 'b';
    t['\f'] = 'f';
    t['\n'] = 'n';
    t['\r'] = 'r';
    t['\t'] = 't';
    t['"'] = '"';
    t['\\'] = '\\';
    t['<'] = 'u';
    t['>'] = 'u';
    t['&'] = 'u';
    return t;
}();

constexpr std::string_view hexDigits = "0123456789abcdef";

// Where the run of bytes of s from i on that are written as they are ends:
// at the first byte that needs an escape or starts a multi-byte sequence.
[[gnu::always_inline]] inline std::size_t plainEnd(std::string_view s, std::size_t i) noexcept {
    const char* data = s.data();
    if constexpr (std::endian::native == std::endian::little) {
        while (i + 8 <= s.size()) {
            const std::uint64_t x = text::bytes::load(data + i);
            const std::uint64_t hits =
                text::bytes::control(x) | text::bytes::high(x) | text::bytes::equalTo(x, '"') |
                text::bytes::equalTo(x, '\\') | text::bytes::equalTo(x, '<') |
                text::bytes::equalTo(x, '>') | text::bytes::equalTo(x, '&');
            if (hits != 0) return i + text::bytes::firstHit(hits);
            i += 8;
        }
    }
    while (i < s.size() && escapes[static_cast<unsigned char>(data[i])] == 0)
        ++i;
    return i;
}

template <class T>
void writeDecimal(std::string& out, T i) {
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, i);
    out.append(buf, r.ptr);
}

struct valueWriter {
    std::string& out;

    void operator()(std::nullptr_t) const { out.append("null"); }
    void operator()(bool b) const { out.append(b ? "true" : "false"); }
    void operator()(double d) const { writeNumber(out, d); }
    void operator()(std::int64_t i) const { writeDecimal(out, i); }
    void operator()(std::uint64_t u) const { writeDecimal(out, u); }
    void operator()(const std::string& s) const { writeString(out, s); }
    void operator()(const writtenText& w) const { out.append(w.text); }

    void operator()(const array& a) const {
        out.push_back('[');
        for (std::size_t i = 0; i < a.size(); ++i) {
            if (i != 0) out.push_back(',');
            std::visit(*this, a[i].get());
        }
        out.push_back(']');
    }

    void operator()(const object& o) const {
        out.push_back('{');
        bool first = true;
        for (const auto& [key, v] : o) {
            if (!first) out.push_back(',');
            first = false;
            writeString(out, key);
            out.push_back(':');
            std::visit(*this, v.get());
        }
        out.push_back('}');
    }
};

}  // namespace

void write(std::string& out, const value& v) {
    std::visit(valueWriter{out}, v.get());
}

void write(std::string& out, const object& o) {
    valueWriter{out}(o);
}

std::string write(const value& v) {
    std::string out;
    write(out, v);
    return out;
}

void writeString(std::string& out, std::string_view s) {
    const char* data = s.data();
    std::size_t i = plainEnd(s, 0);
    const std::size_t at = out.size();
    if (i == s.size()) {
        // Most strings need no escape: the quotes and the bytes in one piece.
        out.resize(at + s.size() + 2);
        char* p = out.data() + at;
        p[0] = '"';
        if (!s.empty()) std::memcpy(p + 1, data, s.size());
        p[s.size() + 1] = '"';
        return;
    }
    out.reserve(at + s.size() + 2);
    out.push_back('"');
    std::size_t run = 0;  // start of the bytes not yet copied
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(data[i]);
        const char e = escapes[c];
        if (e == 0) {
            i = plainEnd(s, i + 1);
            continue;
        }
        if (e == 'h') {
            const text::decoded d = text::decodeUTF8(s.substr(i));
            // U+2028 and U+2029 end lines in JavaScript, so they never go out raw.
            if (d.valid && d.ch != 0x2028 && d.ch != 0x2029) {
                i += d.size;
                continue;
            }
            out.append(data + run, i - run);
            out.append(!d.valid ? "\\ufffd" : d.ch == 0x2028 ? "\\u2028" : "\\u2029");
            i += d.size;
            run = i;
            continue;
        }
        out.append(data + run, i - run);
        if (e == 'u') {
            const char esc[] = {'\\', 'u', '0', '0', hexDigits[c >> 4], hexDigits[c & 0xF]};
            out.append(esc, sizeof esc);
        } else {
            const char esc[] = {'\\', e};
            out.append(esc, sizeof esc);
        }
        ++i;
        run = i;
    }
    out.append(data + run, s.size() - run);
    out.push_back('"');
}

std::size_t plainPrefix(std::string_view s) noexcept {
    return plainEnd(s, 0);
}

void writeNumber(std::string& out, double d) {
    // JSON has no spelling for NaN or infinity; the reader never yields them.
    if (!std::isfinite(d)) {
        out.append("null");
        return;
    }
    // The shortest digits that read back, as [-]d[.ddd]e(+|-)XX.
    char buf[32];
    const auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    const std::string_view s(buf, r.ptr);
    const std::size_t e = s.find('e');
    const double a = std::fabs(d);
    if (a != 0 && (a < 1e-6 || a >= 1e21)) {
        // Negative exponents drop their leading zero: 1e-07 becomes 1e-7.
        const bool dropZero = s[e + 1] == '-' && s[e + 2] == '0';
        out.append(s.substr(0, e + 2));
        out.append(s.substr(e + (dropZero ? 3 : 2)));
        return;
    }
    // Plain decimal from the same digits; fixed-format to_chars would print
    // the exact binary value of a large integer instead of trailing zeros.
    int exp = 0;
    std::from_chars(s.data() + e + 2, s.data() + s.size(), exp);
    if (s[e + 1] == '-') exp = -exp;
    const bool negative = s[0] == '-';
    std::string_view mantissa = s.substr(negative ? 1 : 0, e - (negative ? 1 : 0));
    char digits[24];
    std::size_t n = 0;
    for (char c : mantissa) {
        if (c != '.') digits[n++] = c;
    }
    if (negative) out.push_back('-');
    if (exp < 0) {
        out.append("0.");
        out.append(static_cast<std::size_t>(-exp - 1), '0');
        out.append(digits, n);
        return;
    }
    const auto whole = static_cast<std::size_t>(exp) + 1;
    if (n <= whole) {
        out.append(digits, n);
        out.append(whole - n, '0');
        return;
    }
    out.append(digits, whole);
    out.push_back('.');
    out.append(digits + whole, n - whole);
}

void writeInteger(std::string& out, std::int64_t i) {
    writeDecimal(out, i);
}

}  // namespace tavrin::json
