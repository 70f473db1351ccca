#include "json/read.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "json/write.hpp"
#include "text/byte_scan.hpp"
#include "text/text.hpp"

namespace tavrin::json {

namespace {

constexpr std::string_view endOfInput = "unexpected end of JSON input";
constexpr std::string_view cutOffStream = "unexpected EOF";
constexpr std::string_view emptyStream = "EOF";

// Bytes that end a run of plain string content: control bytes, the quote and
// the backslash, and (when decoding) the first byte of a multi-byte sequence,
// which must be checked for valid UTF-8.
template <bool decode>
constexpr std::array<bool, 256> stringStops = [] {
    std::array<bool, 256> t{};
    for (std::size_t c = 0; c < 0x20; ++c)
        t[c] = true;
    t['"'] = true;
    t['\\'] = true;
    if (decode) {
        for (std::size_t c = 0x80; c < 0x100; ++c)
            t[c] = true;
    }
    return t;
}();

bool isDigit(char c) noexcept {
    return c >= '0' && c <= '9';
}

int hexValue(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The four hex digits at s, or -1 when s does not start with four.
int hex4(std::string_view s) noexcept {
    if (s.size() < 4) return -1;
    int v = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        const int h = hexValue(s[i]);
        if (h < 0) return -1;
        v = v * 16 + h;
    }
    return v;
}

// The character at the start of rest as a message shows it: in single quotes,
// printable characters as themselves, everything else as an escape.
std::string quoteChar(std::string_view rest) {
    const auto c = static_cast<unsigned char>(rest[0]);
    std::string q = "'";
    switch (c) {
        case '\'':
            q += "\\'";
            break;
        case '\\':
            q += "\\\\";
            break;
        case '\a':
            q += "\\a";
            break;
        case '\b':
            q += "\\b";
            break;
        case '\f':
            q += "\\f";
            break;
        case '\n':
            q += "\\n";
            break;
        case '\r':
            q += "\\r";
            break;
        case '\t':
            q += "\\t";
            break;
        case '\v':
            q += "\\v";
            break;
        default: {
            const text::decoded d = text::decodeUTF8(rest);
            if (d.valid && c >= 0x20 && c != 0x7F && text::isPrint(d.ch)) {
                q.append(rest.substr(0, d.size));
            } else {
                constexpr std::string_view hex = "0123456789abcdef";
                q += "\\x";
                q += hex[c >> 4];
                q += hex[c & 0xF];
            }
        }
    }
    q += '\'';
    return q;
}

// Sorts [first, last) stably.
template <class It, class Less>
void sortStably(It first, It last, Less less) {
    if (last - first <= 16) {
        // Insertion sort: stable, and no buffer for the common small object.
        for (auto i = first; i != last; ++i) {
            auto j = i;
            while (j != first && less(*i, *(j - 1)))
                --j;
            std::rotate(j, i, i + 1);
        }
    } else if (!std::is_sorted(first, last, less)) {
        std::stable_sort(first, last, less);
    }
}

// Builds an object from members in input order; a repeated key keeps its
// last value. Sorting stably first makes every insertion an append.
[[gnu::noinline]] object makeObject(std::vector<object::member>& members) {
    sortStably(members.begin(), members.end(),
               [](const object::member& a, const object::member& b) { return a.first < b.first; });
    // Sorted and stable: of each run of equal keys the last came last.
    std::vector<object::member> unique;
    unique.reserve(members.size());
    for (std::size_t i = 0; i < members.size(); ++i) {
        if (i + 1 < members.size() && members[i + 1].first == members[i].first) continue;
        unique.push_back(std::move(members[i]));
    }
    return object::fromSortedUnique(std::move(unique));
}

// A mask whose lowest set bit marks the first of the eight bytes at p that
// ends a run of plain string content, or 0 when none does.
template <bool decode>
inline std::uint64_t stopMask(const char* p) noexcept {
    const std::uint64_t x = text::bytes::load(p);
    std::uint64_t hits =
        text::bytes::control(x) | text::bytes::equalTo(x, '"') | text::bytes::equalTo(x, '\\');
    if constexpr (decode) hits |= text::bytes::high(x);
    return hits;
}

// fillsField, inline for the scans' loops.
[[gnu::always_inline]] inline bool keyFills(std::string_view key, std::string_view name) {
    if (key == name) return true;
    // Most keys part from the name at their first letter, in ASCII.
    if (!key.empty() && !name.empty()) {
        const auto a = static_cast<unsigned char>(key[0]);
        const auto b = static_cast<unsigned char>(name[0]);
        if (a < 0x80 && b < 0x80 && (a | 0x20) != (b | 0x20)) return false;
    }
    return text::equalFold(key, name);
}

// Whether the raw text of a string, quotes included, is already as the writer
// writes it: no escapes, and nothing that needs one.
bool isPlain(std::string_view raw) noexcept {
    return plainPrefix(raw.substr(1, raw.size() - 2)) == raw.size() - 2;
}

// The buffers rewrite works in, kept per thread so that a steady stream of
// documents allocates nothing once they have grown.
struct rewriteScratch {
    // One written member of an object being rewritten: its decoded key in
    // keys, and its "key":value text in the output.
    struct member {
        std::string_view inputKey;   // the key in the input, when it has no escape
        std::size_t keyAt, keySize;  // else where keys holds it, decoded
        std::size_t from, to;
    };
    std::vector<member> members;  // a stack: each open object's members
    std::string keys;             // a stack of the open objects' keys
    std::string text;             // the string being rewritten
    std::string document;         // the text rewriteString decodes
    std::string moved;            // an object's members while they are reordered

    // Past this, a buffer is let go rather than kept for the thread.
    static constexpr std::size_t keptBytes = 64 * 1024;
    void trim() {
        if (members.capacity() * sizeof(member) > keptBytes) std::vector<member>().swap(members);
        for (std::string* s : {&keys, &text, &document, &moved}) {
            if (s->capacity() > keptBytes) std::string().swap(*s);
        }
    }
};

thread_local rewriteScratch rewriteBuffers;

// What the input is: one whole text, or a stream whose first value is read
// (which has its own messages for missing input and ignores what follows).
enum class extent { wholeText, firstOfStream };

// One pass over the input. decode=true builds values; decode=false checks
// syntax only.
class reader {
  public:
    reader(std::string_view in, extent what) noexcept
        : in_(in), stream_(what == extent::firstOfStream) {}

    template <bool decode>
    bool readValue(value* out, int depth);
    // Checks the value at pos_ and hands its members or elements to visitor.
    bool scan(rawVisitor& visitor, kind& type);
    // Reads the value at pos_ and appends the writer's text of it to out.
    bool rewriteValue(std::string& out, rewriteScratch& scratch, int depth);
    template <bool decode>
    bool readString(std::string& out);

    // Skips white space; false (with the message for missing input) when
    // nothing else follows.
    bool startValue();
    bool checkTrailing();

    base::error takeError() { return base::error(base::errorKind::parse, std::move(error_)); }
    bool outOfRange() const noexcept { return outOfRange_; }

  private:
    bool atEnd() const noexcept { return pos_ >= in_.size(); }
    char peek() const noexcept { return in_[pos_]; }
    // Compact text has no white space, so the first test mostly ends it.
    [[gnu::always_inline]] void skipSpace() noexcept {
        if (pos_ < in_.size() && static_cast<unsigned char>(in_[pos_]) > ' ') return;
        while (pos_ < in_.size()) {
            const char c = in_[pos_];
            if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
            ++pos_;
        }
    }

    bool fail(std::string message) {
        error_ = std::move(message);
        return false;
    }
    bool cutOff() { return fail(std::string(stream_ ? cutOffStream : endOfInput)); }
    // The byte at pos_ is wrong here (or the input ended early).
    bool invalid(std::string_view context) {
        if (atEnd()) return cutOff();
        std::string m = "invalid character ";
        m += quoteChar(in_.substr(pos_));
        m += ' ';
        m += context;
        return fail(std::move(m));
    }

    template <bool decode>
    bool readObjectValue(value* out, int depth);
    template <bool decode>
    bool readArrayValue(value* out, int depth);
    template <bool decode>
    bool readScalar(value* out);
    template <bool decodeKeys, class F>
    bool readObject(int depth, F&& member);
    template <class F>
    bool readArray(int depth, F&& element);
    bool readLiteral(std::string_view word);
    template <bool decode>
    bool readNumber(value* out);
    template <bool decode>
    bool readEscape(std::string& out);
    bool rewriteObject(std::string& out, rewriteScratch& scratch, int depth);
    // pos_ is at '{' or '['.
    bool scanContainer(rawVisitor& visitor, int depth);

    std::string_view in_;
    std::size_t pos_ = 0;
    bool stream_;
    bool outOfRange_ = false;
    std::string error_;
    std::string_view keyRaw_;  // the raw text of the key readObject read last
    // Member buffers per depth; made on first use, so a reader that builds
    // no object allocates nothing for them.
    std::vector<std::vector<object::member>> scratch_;
};

bool reader::startValue() {
    skipSpace();
    if (atEnd()) return fail(std::string(stream_ ? emptyStream : endOfInput));
    return true;
}

bool reader::checkTrailing() {
    if (stream_) return true;
    skipSpace();
    return atEnd() || invalid("after top-level value");
}

// Only containers recurse, so scalars are read out of line and keep their
// locals off the stack that nesting builds up.
template <bool decode>
bool reader::readValue(value* out, int depth) {
    if (atEnd()) return cutOff();
    if (peek() == '{') return readObjectValue<decode>(out, depth);
    if (peek() == '[') return readArrayValue<decode>(out, depth);
    return readScalar<decode>(out);
}

template <bool decode>
bool reader::readObjectValue(value* out, int depth) {
    if constexpr (decode) {
        // Members gather in a buffer kept per depth, so sibling objects reuse
        // its storage. Deeper objects may grow scratch_, so the buffer is
        // found by index each time; a member's value lives in the buffer's
        // own storage, which that growth does not move.
        // An empty object takes no buffer.
        const auto at = static_cast<std::size_t>(depth);
        bool started = false;
        auto member = [&](std::string& key, int d) {
            if (!started) {
                if (scratch_.size() <= at) scratch_.resize(at + 1);
                scratch_[at].clear();
                started = true;
            }
            return readValue<true>(&scratch_[at].emplace_back(std::move(key), value()).second, d);
        };
        if (!readObject<true>(depth, member)) return false;
        *out = started ? makeObject(scratch_[at]) : object();
        return true;
    } else {
        return readObject<false>(depth,
                                 [&](std::string&, int d) { return readValue<false>(nullptr, d); });
    }
}

template <bool decode>
bool reader::readArrayValue(value* out, int depth) {
    if constexpr (decode) {
        array elements;
        auto element = [&](int d) {
            if (elements.empty()) elements.reserve(4);
            return readValue<true>(&elements.emplace_back(), d);
        };
        if (!readArray(depth, element)) return false;
        *out = value(std::move(elements));
        return true;
    } else {
        return readArray(depth, [&](int d) { return readValue<false>(nullptr, d); });
    }
}

template <bool decode>
[[gnu::noinline]] bool reader::readScalar(value* out) {
    switch (peek()) {
        case '"': {
            std::string s;
            if (!readString<decode>(s)) return false;
            if constexpr (decode) *out = value(std::move(s));
            return true;
        }
        case 't':
            if (!readLiteral("true")) return false;
            if constexpr (decode) *out = value(true);
            return true;
        case 'f':
            if (!readLiteral("false")) return false;
            if constexpr (decode) *out = value(false);
            return true;
        case 'n':
            if (!readLiteral("null")) return false;
            if constexpr (decode) *out = value(nullptr);
            return true;
        default:
            if (peek() == '-' || isDigit(peek())) return readNumber<decode>(out);
            return invalid("looking for beginning of value");
    }
}

// pos_ is at '{'. member(key, depth) reads one value, starting at its first
// character, and may take the key.
template <bool decodeKeys, class F>
bool reader::readObject(int depth, F&& member) {
    if (++depth > maxDepth) return fail("exceeded max depth");
    ++pos_;
    skipSpace();
    if (!atEnd() && peek() == '}') {
        ++pos_;
        return true;
    }
    std::string key;
    for (;;) {
        if (atEnd() || peek() != '"') return invalid("looking for beginning of object key string");
        key.clear();
        const std::size_t keyStart = pos_;
        if (!readString<decodeKeys>(key)) return false;
        keyRaw_ = in_.substr(keyStart, pos_ - keyStart);
        skipSpace();
        if (atEnd() || peek() != ':') return invalid("after object key");
        ++pos_;
        skipSpace();
        if (!member(key, depth)) return false;
        skipSpace();
        if (atEnd()) return cutOff();
        if (peek() == ',') {
            ++pos_;
            skipSpace();
            continue;
        }
        if (peek() == '}') {
            ++pos_;
            return true;
        }
        return invalid("after object key:value pair");
    }
}

// pos_ is at '['. element(depth) reads one value, starting at its first
// character.
template <class F>
bool reader::readArray(int depth, F&& element) {
    if (++depth > maxDepth) return fail("exceeded max depth");
    ++pos_;
    skipSpace();
    if (!atEnd() && peek() == ']') {
        ++pos_;
        return true;
    }
    for (;;) {
        if (!element(depth)) return false;
        skipSpace();
        if (atEnd()) return cutOff();
        if (peek() == ',') {
            ++pos_;
            skipSpace();
            continue;
        }
        if (peek() == ']') {
            ++pos_;
            return true;
        }
        return invalid("after array element");
    }
}

bool reader::readLiteral(std::string_view word) {
    ++pos_;
    for (std::size_t i = 1; i < word.size(); ++i, ++pos_) {
        if (atEnd() || peek() != word[i]) {
            std::string context = "in literal ";
            context += word;
            context += " (expecting '";
            context += word[i];
            context += "')";
            return invalid(context);
        }
    }
    return true;
}

// The integer a number token without fraction or exponent stands for, when
// it fits int64 or uint64. "-0" is no integer: it stays the double -0.
bool readInteger(std::string_view token, value* out) noexcept {
    const bool negative = token[0] == '-';
    std::uint64_t magnitude = 0;
    const char* first = token.data() + (negative ? 1 : 0);
    const char* last = token.data() + token.size();
    if (std::from_chars(first, last, magnitude).ec != std::errc()) return false;  // beyond uint64
    if (!negative) {
        *out = value(magnitude);
        return true;
    }
    constexpr std::uint64_t int64Limit = std::uint64_t{1} << 63;  // |INT64_MIN|
    if (magnitude == 0 || magnitude > int64Limit) return false;
    *out = value(static_cast<std::int64_t>(0 - magnitude));
    return true;
}

// A number ends at the first byte that cannot continue it, so in a stream
// "12" is complete at the end of the input.
template <bool decode>
bool reader::readNumber(value* out) {
    const std::size_t start = pos_;
    if (peek() == '-') {
        ++pos_;
        if (atEnd() || !isDigit(peek())) return invalid("in numeric literal");
    }
    if (peek() == '0') {
        ++pos_;
    } else {
        while (!atEnd() && isDigit(peek()))
            ++pos_;
    }
    bool integral = true;
    if (!atEnd() && peek() == '.') {
        integral = false;
        ++pos_;
        if (atEnd() || !isDigit(peek())) return invalid("after decimal point in numeric literal");
        while (!atEnd() && isDigit(peek()))
            ++pos_;
    }
    if (!atEnd() && (peek() == 'e' || peek() == 'E')) {
        integral = false;
        ++pos_;
        if (!atEnd() && (peek() == '+' || peek() == '-')) ++pos_;
        if (atEnd() || !isDigit(peek())) return invalid("in exponent of numeric literal");
        while (!atEnd() && isDigit(peek()))
            ++pos_;
    }
    if constexpr (decode) {
        const std::string_view token = in_.substr(start, pos_ - start);
        if (integral && readInteger(token, out)) return true;
        double d = 0;
        const auto r = std::from_chars(token.data(), token.data() + token.size(), d);
        if (r.ec == std::errc::result_out_of_range) {
            // from_chars does not say which way the value left the range;
            // underflow reads as zero or a denormal, overflow is an error.
            const std::string copy(token);
            d = std::strtod(copy.c_str(), nullptr);
            if (std::isinf(d)) {
                outOfRange_ = true;
                std::string m = "number ";
                m += token;
                m += " out of range";
                return fail(std::move(m));
            }
        }
        *out = value(d);
    }
    return true;
}

// pos_ is at the opening quote. Without decode, only checks syntax; invalid
// UTF-8 is no error either way.
template <bool decode>
bool reader::readString(std::string& out) {
    const char* data = in_.data();
    const std::size_t n = in_.size();
    const auto& stops = stringStops<decode>;
    std::size_t run = ++pos_;  // start of the bytes not yet copied
    for (;;) {
        // Eight bytes at a time; the byte loop finishes the last few.
        if constexpr (std::endian::native == std::endian::little) {
            while (pos_ + 8 <= n) {
                if (const std::uint64_t hits = stopMask<decode>(data + pos_)) {
                    pos_ += text::bytes::firstHit(hits);
                    break;
                }
                pos_ += 8;
            }
        }
        while (pos_ < n && !stops[static_cast<unsigned char>(data[pos_])])
            ++pos_;
        if (pos_ >= n) return cutOff();
        const auto c = static_cast<unsigned char>(data[pos_]);
        if (c == '"') {
            if constexpr (decode) out.append(data + run, pos_ - run);
            ++pos_;
            return true;
        }
        if (c == '\\') {
            const char next = pos_ + 1 < n ? data[pos_ + 1] : '\0';
            if (next == '"' || next == '\\' || next == '/') {
                // The escaped byte stands for itself, so it starts the next run.
                if constexpr (decode) out.append(data + run, pos_ - run);
                run = pos_ + 1;
                pos_ += 2;
                continue;
            }
            if constexpr (decode) out.append(data + run, pos_ - run);
            if (!readEscape<decode>(out)) return false;
            run = pos_;
            continue;
        }
        if (c < 0x20) return invalid("in string literal");
        // Only reached when decoding: a byte of 0x80 or above.
        const text::decoded d = text::decodeUTF8(in_.substr(pos_));
        if (d.valid) {
            pos_ += d.size;
            continue;
        }
        out.append(data + run, pos_ - run);
        text::appendUTF8(out, text::replacementChar);
        run = ++pos_;
    }
}

// pos_ is at the backslash.
template <bool decode>
bool reader::readEscape(std::string& out) {
    ++pos_;
    if (atEnd()) return cutOff();
    char plain = 0;
    switch (peek()) {
        case '"':
            plain = '"';
            break;
        case '\\':
            plain = '\\';
            break;
        case '/':
            plain = '/';
            break;
        case 'b':
            plain = '\b';
            break;
        case 'f':
            plain = '\f';
            break;
        case 'n':
            plain = '\n';
            break;
        case 'r':
            plain = '\r';
            break;
        case 't':
            plain = '\t';
            break;
        case 'u':
            break;
        default:
            return invalid("in string escape code");
    }
    ++pos_;
    if (plain != 0) {
        if constexpr (decode) out.push_back(plain);
        return true;
    }
    for (int i = 0; i < 4; ++i, ++pos_) {
        if (atEnd() || hexValue(peek()) < 0) return invalid("in \\u hexadecimal character escape");
    }
    if constexpr (decode) {
        auto ch = static_cast<char32_t>(hex4(in_.substr(pos_ - 4)));
        if (ch >= 0xD800 && ch < 0xE000) {
            // A high surrogate takes a directly following low one; anything
            // else leaves it alone, and a lone surrogate reads as U+FFFD.
            const std::string_view next = in_.substr(pos_);
            const int low =
                next.size() >= 6 && next[0] == '\\' && next[1] == 'u' ? hex4(next.substr(2)) : -1;
            if (ch < 0xDC00 && low >= 0xDC00 && low < 0xE000) {
                ch = 0x10000 + ((ch - 0xD800) << 10) + (static_cast<char32_t>(low) - 0xDC00);
                pos_ += 6;
            } else {
                ch = text::replacementChar;
            }
        }
        text::appendUTF8(out, ch);
    }
    return true;
}

bool reader::scan(rawVisitor& visitor, kind& type) {
    if (atEnd()) return cutOff();
    const std::size_t from = pos_;
    type = rawKind(in_.substr(pos_));
    const bool read = type == kind::object || type == kind::array ? scanContainer(visitor, 0)
                                                                  : readValue<false>(nullptr, 0);
    if (read) visitor.whole(in_.substr(from, pos_ - from));
    return read;
}

bool reader::scanContainer(rawVisitor& visitor, int depth) {
    // The value at pos_, scanned with inner when it is a container.
    auto child = [&](rawVisitor* inner, int d, std::string_view& raw) {
        const std::size_t from = pos_;
        const bool container = inner != nullptr && !atEnd() && (peek() == '{' || peek() == '[');
        if (!(container ? scanContainer(*inner, d) : readValue<false>(nullptr, d))) return false;
        raw = in_.substr(from, pos_ - from);
        return true;
    };
    if (peek() == '{') {
        return readObject<true>(depth, [&](std::string& key, int d) {
            std::string_view raw;
            if (!child(visitor.enterMember(key), d, raw)) return false;
            visitor.member(key, raw);
            return true;
        });
    }
    return readArray(depth, [&](int d) {
        std::string_view raw;
        if (!child(visitor.enterElement(), d, raw)) return false;
        visitor.element(raw);
        return true;
    });
}

bool reader::rewriteValue(std::string& out, rewriteScratch& scratch, int depth) {
    if (atEnd()) return cutOff();
    switch (peek()) {
        case '{':
            return rewriteObject(out, scratch, depth);
        case '[': {
            out.push_back('[');
            bool first = true;
            const bool ok = readArray(depth, [&](int d) {
                if (!first) out.push_back(',');
                first = false;
                return rewriteValue(out, scratch, d);
            });
            out.push_back(']');
            return ok;
        }
        case '"': {
            const std::size_t from = pos_;
            if (!readString<false>(scratch.text)) return false;
            const std::string_view raw = in_.substr(from, pos_ - from);
            if (isPlain(raw)) {
                out.append(raw);
                return true;
            }
            scratch.text.clear();
            decodeString(scratch.text, raw);
            writeString(out, scratch.text);
            return true;
        }
        default: {
            const std::size_t from = pos_;
            if (peek() == '-' || isDigit(peek())) {
                if (!readNumber<false>(nullptr)) return false;
                // Up to 18 digits without fraction or exponent: an int64, or
                // -0, whose written form is its text.
                const std::string_view token = in_.substr(from, pos_ - from);
                const std::size_t digits = token.size() - (token[0] == '-' ? 1 : 0);
                if (digits <= 18 && token.find_first_of(".eE") == std::string_view::npos) {
                    out.append(token);
                    return true;
                }
                pos_ = from;
            }
            value v;
            if (!readScalar<true>(&v)) return false;
            // Literals and integers are written as they are read.
            if (v.isNumber()) {
                writeNumber(out, v.asNumber());
            } else {
                out.append(in_.substr(from, pos_ - from));
            }
            return true;
        }
    }
}

// Members are written in input order as they are read; when their keys are
// not already strictly ascending, they are reordered in place afterwards,
// sorted stably with the last of each repeated key kept, as makeObject does.
bool reader::rewriteObject(std::string& out, rewriteScratch& scratch, int depth) {
    auto& members = scratch.members;
    const std::size_t base = members.size();
    const std::size_t keysBase = scratch.keys.size();
    out.push_back('{');
    const std::size_t start = out.size();
    const bool ok = readObject<false>(depth, [&](std::string&, int d) {
        if (members.size() > base) out.push_back(',');
        const std::size_t from = out.size();
        // By index: nested objects grow the stack while this value is read.
        const std::size_t at = members.size();
        if (isPlain(keyRaw_)) {
            out.append(keyRaw_);
            members.push_back({keyRaw_.substr(1, keyRaw_.size() - 2), 0, 0, from, 0});
        } else {
            const std::size_t keyAt = scratch.keys.size();
            decodeString(scratch.keys, keyRaw_);
            const std::string_view key = std::string_view(scratch.keys).substr(keyAt);
            writeString(out, key);
            members.push_back({{}, keyAt, key.size(), from, 0});
        }
        out.push_back(':');
        if (!rewriteValue(out, scratch, d)) return false;
        members[at].to = out.size();
        return true;
    });
    if (!ok) return false;
    auto keyOf = [&](const rewriteScratch::member& m) {
        if (m.inputKey.data() != nullptr) return m.inputKey;
        return std::string_view(scratch.keys).substr(m.keyAt, m.keySize);
    };
    const auto first = members.begin() + static_cast<std::ptrdiff_t>(base);
    const bool ordered =
        std::adjacent_find(first, members.end(), [&](const auto& a, const auto& b) {
            return !(keyOf(a) < keyOf(b));
        }) == members.end();
    if (!ordered) {
        sortStably(first, members.end(),
                   [&](const auto& a, const auto& b) { return keyOf(a) < keyOf(b); });
        scratch.moved.assign(out, start);
        out.resize(start);
        bool written = false;
        for (auto it = first; it != members.end(); ++it) {
            if (it + 1 != members.end() && keyOf(it[1]) == keyOf(*it)) continue;
            if (written) out.push_back(',');
            written = true;
            out.append(scratch.moved, it->from - start, it->to - it->from);
        }
    }
    members.resize(base);
    scratch.keys.resize(keysBase);
    out.push_back('}');
    return true;
}

base::result<value> readWhole(std::string_view text, extent what) {
    reader r(text, what);
    value v;
    if (r.startValue() && r.readValue<true>(&v, 0) && r.checkTrailing()) return v;
    if (r.outOfRange()) {
        // A syntax error anywhere in the text is the better message.
        reader check(text, what);
        if (!(check.startValue() && check.readValue<false>(nullptr, 0) && check.checkTrailing())) {
            return std::unexpected(check.takeError());
        }
    }
    return std::unexpected(r.takeError());
}

base::result<kind> scanWhole(std::string_view text, extent what, rawVisitor& visitor) {
    reader r(text, what);
    kind type = kind::null;
    if (r.startValue() && r.scan(visitor, type) && r.checkTrailing()) return type;
    return std::unexpected(r.takeError());
}

}  // namespace

base::result<value> parse(std::string_view text) {
    return readWhole(text, extent::wholeText);
}
base::result<value> decodeFirst(std::string_view stream) {
    return readWhole(stream, extent::firstOfStream);
}
base::result<kind> scanRaw(std::string_view text, rawVisitor& visitor) {
    return scanWhole(text, extent::wholeText, visitor);
}
base::result<kind> scanFirstRaw(std::string_view stream, rawVisitor& visitor) {
    return scanWhole(stream, extent::firstOfStream, visitor);
}

bool rewriteString(std::string& out, std::string_view raw) {
    std::string& text = rewriteBuffers.document;
    text.clear();
    decodeString(text, raw);
    return rewrite(out, text);
}

bool rewrite(std::string& out, std::string_view text) {
    reader r(text, extent::wholeText);
    rewriteScratch& scratch = rewriteBuffers;
    const std::size_t start = out.size();
    const bool ok = r.startValue() && r.rewriteValue(out, scratch, 0) && r.checkTrailing();
    if (!ok) {
        out.resize(start);
        // A failure leaves the stacks where the open objects had them.
        scratch.members.clear();
        scratch.keys.clear();
    }
    scratch.trim();
    return ok;
}

kind rawKind(std::string_view raw) noexcept {
    switch (raw.empty() ? '\0' : raw.front()) {
        case '{':
            return kind::object;
        case '[':
            return kind::array;
        case '"':
            return kind::string;
        case 't':
        case 'f':
            return kind::boolean;
        case 'n':
            return kind::null;
        default:
            return kind::number;
    }
}

std::string_view kindName(kind k) noexcept {
    switch (k) {
        case kind::null:
            return "null";
        case kind::boolean:
            return "bool";
        case kind::number:
            return "number";
        case kind::string:
            return "string";
        case kind::array:
            return "array";
        case kind::object:
            return "object";
    }
    return "null";
}

bool fillsField(std::string_view key, std::string_view name) {
    return keyFills(key, name);
}

void fieldScan::member(std::string_view key, std::string_view raw) {
    for (std::size_t i = 0; i < names_.size(); ++i) {
        if (keyFills(key, names_[i])) found_[i] = raw;
    }
}

std::string decodeString(std::string_view raw) {
    std::string out;
    decodeString(out, raw);
    return out;
}

void decodeString(std::string& out, std::string_view raw) {
    if (raw.empty() || raw[0] != '"') return;
    const std::size_t start = out.size();
    out.reserve(start + raw.size() - 1);
    reader r(raw, extent::wholeText);
    if (!r.readString<true>(out)) out.resize(start);
}

}  // namespace tavrin::json
