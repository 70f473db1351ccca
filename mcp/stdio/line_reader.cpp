#include "mcp/stdio/line_reader.hpp"

#include <charconv>
#include <cmath>
#include <cstring>

#include "json/read.hpp"

namespace tavrin::mcp {

namespace {

// What of an over-long line is kept to find the id it answers.
constexpr std::size_t keptHeadBytes = 4096;
constexpr std::size_t keptTailBytes = 64;

// Where the first line of bytes ends: its "\n", or npos.
std::size_t newlineIn(std::string_view bytes) {
    const void* nl = std::memchr(bytes.data(), '\n', bytes.size());
    if (nl == nullptr) return std::string_view::npos;
    return static_cast<std::size_t>(static_cast<const char*>(nl) - bytes.data());
}

bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// Skips one JSON string starting at s[i] == '"'; npos when cut off.
std::size_t skipString(std::string_view s, std::size_t i) {
    for (++i; i < s.size(); ++i) {
        if (s[i] == '\\') {
            ++i;
        } else if (s[i] == '"') {
            return i + 1;
        }
    }
    return std::string_view::npos;
}

// Skips one value of any kind, nested ones included; npos when cut off.
std::size_t skipValue(std::string_view s, std::size_t i) {
    int depth = 0;
    while (i < s.size()) {
        const char c = s[i];
        if (c == '"') {
            i = skipString(s, i);
            if (i == std::string_view::npos) return i;
            if (depth == 0) return i;
            continue;
        }
        if (c == '{' || c == '[') ++depth;
        if (c == '}' || c == ']') {
            if (depth == 0) return i;
            if (--depth == 0) return i + 1;
        }
        if (depth == 0 && c == ',') return i;
        ++i;
    }
    return std::string_view::npos;
}

// The top-level "id" of the start of a message too long to read whole,
// when the members before it fit in what was kept.
std::optional<std::int64_t> leadingID(std::string_view s) {
    std::size_t i = 0;
    const auto blanks = [&] {
        while (i < s.size() && isSpace(s[i]))
            ++i;
    };
    blanks();
    if (i == s.size() || s[i] != '{') return std::nullopt;
    ++i;
    while (true) {
        blanks();
        if (i == s.size() || s[i] != '"') return std::nullopt;
        const std::size_t keyEnd = skipString(s, i);
        if (keyEnd == std::string_view::npos) return std::nullopt;
        const std::string_view key = s.substr(i + 1, keyEnd - i - 2);
        i = keyEnd;
        blanks();
        if (i == s.size() || s[i] != ':') return std::nullopt;
        ++i;
        blanks();
        const std::size_t valueEnd = skipValue(s, i);
        if (valueEnd == std::string_view::npos) return std::nullopt;
        if (key == "id") {
            std::string_view value = s.substr(i, valueEnd - i);
            while (!value.empty() && isSpace(value.back()))
                value.remove_suffix(1);
            return messageID(value);
        }
        i = valueEnd;
        blanks();
        if (i == s.size() || s[i] != ',') return std::nullopt;
        ++i;
    }
}

// The same for a message that ends with its id, as the official SDKs write
// their answers: ..."id":N}.
std::optional<std::int64_t> trailingID(std::string_view s) {
    while (!s.empty() && isSpace(s.back()))
        s.remove_suffix(1);
    if (!s.ends_with('}')) return std::nullopt;
    s.remove_suffix(1);
    const std::size_t start = s.find_last_not_of("0123456789-+.eE");
    if (start == std::string_view::npos) return std::nullopt;
    const std::string_view number = s.substr(start + 1);
    std::string_view before = s.substr(0, start + 1);
    while (!before.empty() && isSpace(before.back()))
        before.remove_suffix(1);
    if (!before.ends_with(':')) return std::nullopt;
    before.remove_suffix(1);
    while (!before.empty() && isSpace(before.back()))
        before.remove_suffix(1);
    if (!before.ends_with("\"id\"")) return std::nullopt;
    before.remove_suffix(4);
    while (!before.empty() && isSpace(before.back()))
        before.remove_suffix(1);
    if (!before.ends_with(',')) return std::nullopt;
    return messageID(number);
}

}  // namespace

std::optional<std::int64_t> messageID(std::string_view raw) {
    if (raw.empty() || json::rawKind(raw) != json::kind::number) return std::nullopt;
    double value = 0;
    const char* end = raw.data() + raw.size();
    const auto [at, ec] = std::from_chars(raw.data(), end, value);
    if (ec != std::errc() || at != end || value != std::floor(value) || std::abs(value) > 9e15) {
        return std::nullopt;
    }
    return static_cast<std::int64_t>(value);
}

void lineReader::take(std::string_view bytes, lineEvents& events) {
    while (!bytes.empty()) {
        const std::size_t nl = newlineIn(bytes);
        const std::size_t end = nl == std::string_view::npos ? bytes.size() : nl;
        const std::string_view piece = bytes.substr(0, end);
        if (overlong_) {
            keepHead(piece);
            keepTail(piece);
            overlongBytes_ += piece.size();
        } else if (line_.size() + piece.size() > maxLineBytes_) {
            overlong_ = true;
            head_ = line_.substr(0, keptHeadBytes);
            keepHead(piece);
            tail_.clear();
            keepTail(line_);
            keepTail(piece);
            overlongBytes_ = line_.size() + piece.size();
            line_.clear();
            line_.shrink_to_fit();
        } else {
            line_.append(piece);
        }
        if (nl == std::string_view::npos) return;
        lineEnded(events);
        bytes.remove_prefix(end + 1);
    }
}

void lineReader::end(lineEvents& events) {
    if (overlong_ || !line_.empty()) lineEnded(events);
}

void lineReader::lineEnded(lineEvents& events) {
    if (overlong_) {
        std::optional<std::int64_t> id = leadingID(head_);
        if (!id) id = trailingID(tail_);
        events.onOverlong(overlongBytes_, head_, id);
        overlong_ = false;
        head_.clear();
        tail_.clear();
        return;
    }
    if (!line_.empty() && line_.back() == '\r') line_.pop_back();
    events.onLine(line_);
    line_.clear();
}

// The head is the line's first bytes however they came: pieces after the
// bound was passed add to it until it is full.
void lineReader::keepHead(std::string_view piece) {
    if (head_.size() < keptHeadBytes) head_.append(piece.substr(0, keptHeadBytes - head_.size()));
}

void lineReader::keepTail(std::string_view piece) {
    tail_.append(piece.substr(piece.size() > keptTailBytes ? piece.size() - keptTailBytes : 0));
    if (tail_.size() > keptTailBytes) tail_.erase(0, tail_.size() - keptTailBytes);
}

}  // namespace tavrin::mcp
