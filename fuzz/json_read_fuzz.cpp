// The JSON reader over any text: every way in (parse, decodeFirst, both
// scans, rewrite) ends without a fault the sanitizers see, and a failure
// says what was wrong. What each must give is judged by Python's json, which
// shares no code with the reader, in tests/json/python_oracle.py, which
// reads this harness's committed corpus (CTest) and the corpus a run grew
// (scripts/fuzz.sh).
// Checked here, needing no second reader: a number alone reads as an integer
// that writes back as the same text exactly when it fits 64 bits (but -0);
// rewrite's text rewrites to itself, and a failed rewrite leaves its output
// as it was; a stream's first value starts after white space only.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "json/read.hpp"
#include "json/write.hpp"

namespace {

using namespace tavrin;

constexpr std::string_view white = " \t\r\n";

bool onlyWhiteSpace(std::string_view s) {
    return s.find_first_not_of(white) == std::string_view::npos;
}

// A text that is one number token with white space around it.
bool isNumberToken(std::string_view token) {
    return !token.empty() && token.find_first_not_of("0123456789+-.eE") == std::string_view::npos;
}

void checkNumber(std::string_view token, const json::value& v) {
    const bool plainDigits = token.find_first_of(".eE") == std::string_view::npos;
    if (v.isInteger() || v.isUnsigned()) {
        FUZZ_CHECK(plainDigits && json::write(v) == token);
        return;
    }
    FUZZ_CHECK(v.isNumber());
    const double d = v.asNumber();
    if (token == "-0") FUZZ_CHECK(d == 0 && std::signbit(d));
    // Plain digits read as a double only beyond both 64-bit ranges.
    if (plainDigits && token != "-0") FUZZ_CHECK(d >= 0x1p64 || d <= -0x1p63);
}

// Keeps where a scan found the whole value.
class wholeSeen final : public json::rawVisitor {
  public:
    void whole(std::string_view raw) override { seen = raw; }
    std::string_view seen;
};

template <class T>
void checkFailure(const base::result<T>& r) {
    if (!r) FUZZ_CHECK(!r.error().message().empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);

    const auto whole = json::parse(input);
    checkFailure(whole);
    checkFailure(json::decodeFirst(input));
    if (onlyWhiteSpace(input)) FUZZ_CHECK(!whole);

    if (whole) {
        const std::size_t first = input.find_first_not_of(white);
        const std::string_view token =
            input.substr(first, input.find_last_not_of(white) + 1 - first);
        if (isNumberToken(token)) checkNumber(token, *whole);
    }

    wholeSeen all;
    checkFailure(json::scanRaw(input, all));
    wholeSeen stream;
    const auto first = json::scanFirstRaw(input, stream);
    checkFailure(first);
    if (first) {
        // The first value starts after white space only, inside the input.
        const auto at = static_cast<std::size_t>(stream.seen.data() - input.data());
        FUZZ_CHECK(at + stream.seen.size() <= input.size() && !stream.seen.empty());
        FUZZ_CHECK(onlyWhiteSpace(input.substr(0, at)));
    }

    std::string out = "x";
    if (json::rewrite(out, input)) {
        std::string again;
        FUZZ_CHECK(json::rewrite(again, std::string_view(out).substr(1)) && again == out.substr(1));
    } else {
        FUZZ_CHECK(out == "x");
    }
    return 0;
}
