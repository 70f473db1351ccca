// The JSON writer: what it writes reads back to the value it wrote (with
// invalid UTF-8 read as U+FFFD, and a double written as plain digits read as
// the integer nearest it), writing that again gives the same text, and the
// text keeps the output rules: integers digit for digit, doubles in their
// shortest form. The first byte chooses the source of the value: a parsed
// text, or a value built from the input's bytes (which reaches strings and
// doubles no text gives).
#include <fuzzer/FuzzedDataProvider.h>

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "json/read.hpp"
#include "json/write.hpp"
#include "text/text.hpp"

namespace {

using namespace tavrin;

constexpr int maxBuiltDepth = 6;

json::value build(FuzzedDataProvider& in, int depth) {
    switch (in.ConsumeIntegralInRange<int>(0, depth < maxBuiltDepth ? 6 : 4)) {
        case 0:
            return json::value(nullptr);
        case 1:
            return json::value(in.ConsumeBool());
        case 2: {
            double d = std::bit_cast<double>(in.ConsumeIntegral<std::uint64_t>());
            if (!std::isfinite(d)) d = in.ConsumeFloatingPoint<double>();
            if (!std::isfinite(d)) d = 0;
            return json::value(d);
        }
        case 3: {
            // Either kind over its whole range.
            const auto bits = in.ConsumeIntegral<std::uint64_t>();
            return in.ConsumeBool() ? json::value(bits)
                                    : json::value(static_cast<std::int64_t>(bits));
        }
        case 4:
            return json::value(in.ConsumeRandomLengthString(64));
        case 5: {
            json::array a;
            const int n = in.ConsumeIntegralInRange<int>(0, 8);
            for (int i = 0; i < n && in.remaining_bytes() > 0; ++i)
                a.push_back(build(in, depth + 1));
            return json::value(std::move(a));
        }
        default: {
            json::object o;
            const int n = in.ConsumeIntegralInRange<int>(0, 8);
            for (int i = 0; i < n && in.remaining_bytes() > 0; ++i) {
                std::string key = in.ConsumeRandomLengthString(16);
                o.set(std::move(key), build(in, depth + 1));
            }
            return json::value(std::move(o));
        }
    }
}

std::string replaceInvalid(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size();) {
        const text::decoded d = text::decodeUTF8(s.substr(i));
        text::appendUTF8(out, d.ch);
        i += d.size;
    }
    return out;
}

// The value as reading its written text gives it back, but for doubles,
// which readsBackAs compares.
json::value asRead(const json::value& v) {
    if (v.isString()) return json::value(replaceInvalid(v.asString()));
    if (v.isArray()) {
        json::array a;
        for (const json::value& e : v.asArray())
            a.push_back(asRead(e));
        return json::value(std::move(a));
    }
    if (v.isObject()) {
        // Keys that differ only in invalid bytes meet; the later in writing order wins.
        json::object o;
        for (const auto& [key, member] : v.asObject())
            o.set(replaceInvalid(key), asRead(member));
        return json::value(std::move(o));
    }
    return v;
}

// A double reads back as itself, or, when it is integral (not -0) and in the
// 64-bit ranges, so written as plain digits, as an integer that rounds to it.
bool doubleReadsBackAs(double d, const json::value& back) {
    if (back.isNumber())
        return back.asNumber() == d && std::signbit(back.asNumber()) == std::signbit(d);
    const bool integral =
        d == std::trunc(d) && !(d == 0 && std::signbit(d)) && d >= -0x1p63 && d < 0x1p64;
    if (back.isInteger()) return integral && static_cast<double>(back.asInteger()) == d;
    if (back.isUnsigned()) return integral && static_cast<double>(back.asUnsigned()) == d;
    return false;
}

bool readsBackAs(const json::value& want, const json::value& back) {
    if (want.isNumber()) return doubleReadsBackAs(want.asNumber(), back);
    if (want.isArray()) {
        if (!back.isArray() || back.asArray().size() != want.asArray().size()) return false;
        for (std::size_t i = 0; i < want.asArray().size(); ++i)
            if (!readsBackAs(want.asArray()[i], back.asArray()[i])) return false;
        return true;
    }
    if (want.isObject()) {
        if (!back.isObject() || back.asObject().size() != want.asObject().size()) return false;
        for (const auto& [key, member] : want.asObject()) {
            const json::value* got = back.asObject().find(key);
            if (got == nullptr || !readsBackAs(member, *got)) return false;
        }
        return true;
    }
    return want == back;
}

// Written text is valid UTF-8 without raw control bytes, < > & or U+2028/9.
void checkText(std::string_view w) {
    for (std::size_t i = 0; i < w.size();) {
        const auto c = static_cast<unsigned char>(w[i]);
        FUZZ_CHECK(c >= 0x20 && c != '<' && c != '>' && c != '&');
        const text::decoded d = text::decodeUTF8(w.substr(i));
        FUZZ_CHECK(d.valid && d.ch != 0x2028 && d.ch != 0x2029);
        i += d.size;
    }
}

// Plain decimal exactly when zero or 1e-6 <= |d| < 1e21; exponents carry a
// sign, positive ones at least two digits, negative ones no leading zero.
void checkNumberForm(double d) {
    std::string s;
    json::writeNumber(s, d);
    const std::size_t e = s.find('e');
    const double m = std::fabs(d);
    FUZZ_CHECK((e == std::string::npos) == (m == 0 || (m >= 1e-6 && m < 1e21)));
    if (e == std::string::npos) return;
    FUZZ_CHECK(e + 2 < s.size() && (s[e + 1] == '+' || s[e + 1] == '-'));
    if (s[e + 1] == '+') FUZZ_CHECK(s.size() - (e + 2) >= 2);
    if (s[e + 1] == '-') FUZZ_CHECK(s[e + 2] != '0');
}

void checkNumbers(const json::value& v) {
    if (v.isNumber()) checkNumberForm(v.asNumber());
    if (v.isInteger()) FUZZ_CHECK(json::write(v) == std::to_string(v.asInteger()));
    if (v.isUnsigned()) {
        FUZZ_CHECK(v.asUnsigned() >
                   static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()));
        FUZZ_CHECK(json::write(v) == std::to_string(v.asUnsigned()));
    }
    if (v.isArray())
        for (const json::value& e : v.asArray())
            checkNumbers(e);
    if (v.isObject())
        for (const auto& member : v.asObject())
            checkNumbers(member.second);
}

void checkRoundTrip(const json::value& v) {
    const std::string w = json::write(v);
    checkText(w);
    auto back = json::parse(w);
    FUZZ_CHECK(back);
    const json::value want = asRead(v);
    FUZZ_CHECK(readsBackAs(want, *back));
    FUZZ_CHECK(json::write(*back) == json::write(want));
    checkNumbers(v);
    auto again = json::parse(json::write(*back));
    FUZZ_CHECK(again && json::write(*again) == json::write(*back));
    checkNumbers(*back);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    if (data[0] % 2 == 0) {
        auto v = json::parse(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
        if (!v) return 0;
        checkRoundTrip(*v);
        FUZZ_CHECK(json::write(*json::parse(json::write(*v))) == json::write(*v));
        return 0;
    }
    FuzzedDataProvider in(data + 1, size - 1);
    checkRoundTrip(build(in, 0));
    return 0;
}
