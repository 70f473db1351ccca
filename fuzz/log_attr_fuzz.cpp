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
#include "text/text.hpp"

namespace {

using namespace tavrin;

std::optional<std::uint32_t> hexDigits(std::string_view s, std::size_t n) {
    if (s.size() < n) return std::nullopt;
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const char c = s[i];
        int h = -1;
        if (c >= '0' && c <= '9') h = c - '0';
        if (c >= 'a' && c <= 'f') h = c - 'a' + 10;
        if (h < 0) return std::nullopt;  // the quoting writes lower-case hex only
        v = v * 16 + static_cast<std::uint32_t>(h);
    }
    return v;
}

// The bytes between the quotes, unescaped; nullopt for an escape the quoting
// never writes or an unescaped quote.
std::optional<std::string> unescape(std::string_view s) {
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
        std::size_t digits = 0;
        switch (e) {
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
            case '\\':
                out.push_back('\\');
                continue;
            case '"':
                out.push_back('"');
                continue;
            case 'x':
                digits = 2;
                break;
            case 'u':
                digits = 4;
                break;
            case 'U':
                digits = 8;
                break;
            default:
                return std::nullopt;
        }
        const auto v = hexDigits(s.substr(i), digits);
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
        const auto back = unescape(written.substr(1, written.size() - 2));
        FUZZ_CHECK(back && *back == input);
    }
    return 0;
}
