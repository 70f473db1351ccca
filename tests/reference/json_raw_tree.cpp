#include "tests/reference/json_raw_tree.hpp"

#include <cstddef>
#include <utility>

namespace tavrin::json {

namespace {

bool isDigit(char c) noexcept {
    return c >= '0' && c <= '9';
}

// The byte at i, or NUL past the end.
char byteAt(std::string_view text, std::size_t i) noexcept {
    return i < text.size() ? text[i] : '\0';
}

// Past the string whose opening quote is at i.
std::size_t stringEnd(std::string_view text, std::size_t i) noexcept {
    for (++i; i < text.size() && text[i] != '"'; ++i) {
        if (text[i] == '\\') ++i;
    }
    return i + 1;
}

std::size_t digitsEnd(std::string_view text, std::size_t i) noexcept {
    while (isDigit(byteAt(text, i)))
        ++i;
    return i;
}

// Past the number at i: the longest number the grammar allows there, which
// is what the reader takes.
std::size_t numberEnd(std::string_view text, std::size_t i) noexcept {
    if (byteAt(text, i) == '-') ++i;
    i = byteAt(text, i) == '0' ? i + 1 : digitsEnd(text, i);
    if (byteAt(text, i) == '.') i = digitsEnd(text, i + 1);
    if (byteAt(text, i) == 'e' || byteAt(text, i) == 'E') {
        ++i;
        if (byteAt(text, i) == '+' || byteAt(text, i) == '-') ++i;
        i = digitsEnd(text, i);
    }
    return i;
}

// Past the value that starts at i, in a text the reader has accepted that far.
std::size_t valueEnd(std::string_view text, std::size_t i) noexcept {
    switch (rawKind(text.substr(i))) {
        case kind::string:
            return stringEnd(text, i);
        case kind::boolean:
            return i + (text[i] == 't' ? 4 : 5);
        case kind::null:
            return i + 4;
        case kind::number:
            return numberEnd(text, i);
        case kind::object:
        case kind::array:
            break;
    }
    int depth = 0;
    do {
        const char c = text[i];
        if (c == '"') {
            i = stringEnd(text, i);
            continue;
        }
        if (c == '{' || c == '[') ++depth;
        if (c == '}' || c == ']') --depth;
        ++i;
    } while (depth > 0);
    return i;
}

// Keeps what a scan meets, and the children of each, levels - 1 further
// down. The children are read again from their raw texts, which the first
// scan has checked whole, so they cannot fail.
class rawKeeper final : public rawVisitor {
  public:
    rawKeeper(rawValue& out, int levels) : out_(out), levels_(levels) {}
    void member(std::string_view key, std::string_view raw) override {
        out_.members.push_back({std::string(key), raw});
        keepChild(raw);
    }
    void element(std::string_view raw) override {
        out_.elements.push_back(raw);
        keepChild(raw);
    }

  private:
    void keepChild(std::string_view raw) {
        if (levels_ > 1) out_.children.push_back(*parseRaw(raw, levels_ - 1));
    }

    rawValue& out_;
    int levels_;
};

enum class extent { wholeText, firstOfStream };

base::result<rawValue> readRaw(std::string_view text, extent what, int levels) {
    rawValue v;
    rawKeeper keeper(v, levels);
    auto type = what == extent::wholeText ? scanRaw(text, keeper) : scanFirstRaw(text, keeper);
    if (!type) return std::unexpected(std::move(type.error()));
    // A value read means something other than white space came first.
    const std::size_t start = text.find_first_not_of(" \t\r\n");
    v.type = *type;
    v.raw = text.substr(start, valueEnd(text, start) - start);
    return v;
}

}  // namespace

base::result<rawValue> parseRaw(std::string_view text, int levels) {
    return readRaw(text, extent::wholeText, levels);
}

base::result<rawValue> decodeFirstRaw(std::string_view stream) {
    return readRaw(stream, extent::firstOfStream, 1);
}

const rawMember* findMember(std::span<const rawMember> members, std::string_view name) {
    for (auto it = members.rbegin(); it != members.rend(); ++it) {
        if (fillsField(it->key, name)) return &*it;
    }
    return nullptr;
}

}  // namespace tavrin::json
