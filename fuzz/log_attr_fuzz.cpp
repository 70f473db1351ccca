// Log-attribute quoting over any bytes: the output is one line of printable
// characters (DEL aside, which may stand bare); a bare text is the input
// itself and safe bare, a quoted one unescapes to the input bytes, and plain
// words stay bare.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "logging/log.hpp"
#include "tests/logging/unquote_attr.hpp"
#include "text/text.hpp"

namespace {

using namespace tavrin;

// Plain words never need quotes.
bool isPlainWord(std::string_view s) {
    if (s.empty()) return false;
    for (const char c : s) {
        const bool word = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                          (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-' || c == '/' ||
                          c == ':' || c == '\\';
        if (!word) return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    std::string out = "k=";
    logging::appendAttrText(out, input);
    FUZZ_CHECK(out.starts_with("k="));
    const std::string_view written = std::string_view(out).substr(2);

    for (std::size_t i = 0; i < written.size();) {
        const text::decoded d = text::decodeUTF8(written.substr(i));
        FUZZ_CHECK(d.valid);
        FUZZ_CHECK(d.ch == 0x7F || (d.ch >= 0x20 && (d.ch < 0x80 || text::isPrint(d.ch))));
        i += d.size;
    }

    if (!written.starts_with('"')) {
        // Bare: the input itself, with nothing that could split it from its neighbours.
        FUZZ_CHECK(written == input && !input.empty());
        FUZZ_CHECK(input.find_first_of(" =\"") == std::string_view::npos);
        for (std::size_t i = 0; i < input.size();) {
            const text::decoded d = text::decodeUTF8(input.substr(i));
            FUZZ_CHECK(d.ch != text::replacementChar && !text::isSpace(d.ch));
            i += d.size;
        }
    } else {
        FUZZ_CHECK(!isPlainWord(input));
        FUZZ_CHECK(written.size() >= 2 && written.ends_with('"'));
        const auto back = logging::testing::unquoteAttr(written);
        FUZZ_CHECK(back && *back == input);
    }
    return 0;
}
