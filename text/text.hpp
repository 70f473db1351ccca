// UTF-8 and Unicode character helpers shared by the JSON reader and writer,
// the log-line quoting and the query lower-casing, and the trimming of
// header values. Character classes and case mappings come from ICU. All functions are pure and
// thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tavrin::text {

// Unicode replacement character, returned for every byte that does not start
// a valid UTF-8 sequence.
inline constexpr char32_t replacementChar = 0xFFFD;

struct decoded {
    char32_t ch;       // the code point, or replacementChar for an invalid byte
    std::size_t size;  // bytes consumed: 1 to 4; exactly 1 when invalid
    bool valid;        // false when the byte at the position is not valid UTF-8
};

// Decodes the code point at the start of s (s must not be empty). Overlong
// forms, surrogates (ED A0..BF) and values above U+10FFFF are invalid, and an
// invalid sequence consumes exactly one byte, so every bad byte is reported.
decoded decodeUTF8(std::string_view s) noexcept;

// Appends the UTF-8 encoding of ch (ch must be a valid scalar value).
void appendUTF8(std::string& out, char32_t ch);

// True when a and b are equal under Unicode simple case folding (code point
// by code point; invalid bytes compare as themselves).
bool equalFold(std::string_view a, std::string_view b);

// Unicode simple lower-case mapping, character by character. Invalid bytes are
// copied unchanged.
std::string toLower(std::string_view s);

// s without leading and trailing spaces, tabs, carriage returns and line
// feeds.
std::string_view trimSpace(std::string_view s) noexcept;

// True when s is not empty and every byte is visible ASCII (0x21 to 0x7E):
// a value that can go into a header as it came, with nothing to break or
// forge it.
bool visibleASCII(std::string_view s) noexcept;

// Printable: letters, marks, numbers, punctuation, symbols and U+0020.
bool isPrint(char32_t ch) noexcept;

// White space: the Unicode White_Space property (includes \t \n \v \f \r,
// U+0085 and U+00A0).
bool isSpace(char32_t ch) noexcept;

}  // namespace tavrin::text
