#include "text/text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace {

using tavrin::text::replacementChar;

// PrintToString quotes the string and escapes unprintable bytes, so malformed UTF-8 stays readable
// in a failure message.
std::string show(std::string_view s) {
    return testing::PrintToString(std::string(s));
}

TEST(DecodeUTF8, ValidAndInvalidSequences) {
    struct decodeCase {
        std::string_view in;
        char32_t ch;
        std::size_t size;
        bool valid;
    };
    // The valid rows take the lowest and highest code points of the multi-byte lengths and both
    // neighbours of the surrogate range. In the row ending in z, the size of 2 shows that decoding
    // stops after one character. A literal is split before a letter such as A because a hex escape
    // would otherwise take it in as another digit. There the A breaks the sequence, yet only the
    // first byte is consumed.
    const decodeCase cases[] = {
        {"A", 'A', 1, true},
        {"\x7f", 0x7F, 1, true},
        {"\xc2\x80", 0x80, 2, true},
        {"\xc3\xa9z", 0xE9, 2, true},
        {"\xdf\xbf", 0x7FF, 2, true},
        {"\xe0\xa0\x80", 0x800, 3, true},
        {"\xe2\x82\xac", 0x20AC, 3, true},
        {"\xed\x9f\xbf", 0xD7FF, 3, true},
        {"\xee\x80\x80", 0xE000, 3, true},
        {"\xef\xbf\xbd", 0xFFFD, 3, true},
        {"\xf0\x90\x80\x80", 0x10000, 4, true},
        {"\xf0\x9f\x98\x80", 0x1F600, 4, true},
        {"\xf4\x8f\xbf\xbf", 0x10FFFF, 4, true},
        // Overlong forms.
        {"\xc0\xaf", replacementChar, 1, false},
        {"\xc1\xbf", replacementChar, 1, false},
        {"\xe0\x9f\xbf", replacementChar, 1, false},
        {"\xf0\x8f\xbf\xbf", replacementChar, 1, false},
        // Surrogates and values above U+10FFFF.
        {"\xed\xa0\x80", replacementChar, 1, false},
        {"\xed\xbf\xbf", replacementChar, 1, false},
        {"\xf4\x90\x80\x80", replacementChar, 1, false},
        {"\xf5\x80\x80\x80", replacementChar, 1, false},
        // Truncated or interrupted sequences, stray bytes.
        {"\xc3", replacementChar, 1, false},
        {"\xe2\x82", replacementChar, 1, false},
        {"\xf0\x9f\x98", replacementChar, 1, false},
        {"\xe2\x82"
         "A",
         replacementChar, 1, false},
        {"\x80", replacementChar, 1, false},
        {"\xbf", replacementChar, 1, false},
        {"\xfe", replacementChar, 1, false},
        {"\xff", replacementChar, 1, false},
    };
    for (const auto& c : cases) {
        const auto d = tavrin::text::decodeUTF8(c.in);
        EXPECT_EQ(d.ch, c.ch) << show(c.in);
        EXPECT_EQ(d.size, c.size) << show(c.in);
        EXPECT_EQ(d.valid, c.valid) << show(c.in);
    }
}

TEST(AppendUTF8, RoundTripsThroughDecode) {
    // The encoded length grows at 0x80, 0x800 and 0x10000, so values on both sides of each step
    // are listed with their byte counts.
    const std::pair<char32_t, std::size_t> cases[] = {
        {0x0, 1},    {0x41, 1},   {0x7F, 1},   {0x80, 2},    {0x7FF, 2},   {0x800, 3},
        {0xD7FF, 3}, {0xE000, 3}, {0xFFFF, 3}, {0x10000, 4}, {0x1F600, 4}, {0x10FFFF, 4},
    };
    for (const auto& [ch, size] : cases) {
        // Starting from a non-empty string shows that appendUTF8 adds to what is there; the size
        // check counts that x as the extra 1.
        std::string out = "x";
        tavrin::text::appendUTF8(out, ch);
        // An assertion that ends the test, since with nothing appended the substring below would
        // be empty, which decodeUTF8 does not accept. The cast is needed because C++20 deletes the
        // output of char32_t to a narrow stream.
        ASSERT_EQ(out.size(), 1 + size) << std::hex << static_cast<unsigned>(ch);
        const auto d = tavrin::text::decodeUTF8(std::string_view(out).substr(1));
        EXPECT_TRUE(d.valid) << std::hex << static_cast<unsigned>(ch);
        EXPECT_EQ(d.ch, ch);
        EXPECT_EQ(d.size, size);
    }
}

TEST(EqualFold, SimpleCaseFolding) {
    struct foldCase {
        std::string_view a;
        std::string_view b;
        bool equal;
    };
    // KELVIN SIGN takes three bytes and k takes one, so strings of different byte lengths can be
    // equal. A lone C3 must not match the two-byte character it begins, and different invalid
    // bytes must differ.
    const foldCase cases[] = {
        {"", "", true},
        {"result", "result", true},
        {"result", "RESULT", true},
        {"Result", "rESULt", true},
        {"result", "results", false},
        {"result", "resulT ", false},
        {"a", "", false},
        {"\xc3\x89", "\xc3\xa9", true},  // É é
        {"\xce\xa9", "\xcf\x89", true},  // Ω ω
        {"\xce\xa3", "\xcf\x82", true},  // Σ ς
        {"\xe2\x84\xaa", "k", true},     // KELVIN SIGN
        {"\xc5\xbf", "S", true},         // LONG S
        {"Stra\xc3\x9f"
         "e",
         "STRASSE", false},  // ß has no simple fold to ss
        {"Stra\xc3\x9f"
         "e",
         "stra\xc3\x9f"
         "e",
         true},
        {"\xff", "\xff", true},
        {"a\xff", "A\xff", true},
        {"\xff", "\xfe", false},
        {"\xc3", "\xc3\xa9", false},
        {"[", "{", false},  // 0x5B and 0x7B differ by 32
    };
    for (const auto& c : cases) {
        EXPECT_EQ(tavrin::text::equalFold(c.a, c.b), c.equal) << show(c.a) << " vs " << show(c.b);
        // Run with the arguments swapped too, because each side is walked by its own index and the
        // result must not depend on the order.
        EXPECT_EQ(tavrin::text::equalFold(c.b, c.a), c.equal) << show(c.b) << " vs " << show(c.a);
    }
}

TEST(ToLower, SimpleMapping) {
    // The output may be shorter than the input: C4 B0 becomes the single byte i. In the row with
    // FF and C3, the D after C3 is no continuation byte, so C3 is copied alone and D is still
    // lowered.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"", ""},
        {"What Does CADDY Depend On?", "what does caddy depend on?"},
        {"H\xc3\x89LLO \xce\xa9", "h\xc3\xa9llo \xcf\x89"},  // HÉLLO Ω
        {"STRASSE Stra\xc3\x9f"
         "e",
         "strasse stra\xc3\x9f"
         "e"},
        {"\xc4\xb0", "i"},  // İ maps to i alone
        {"ABC\xff\xc3"
         "D",
         "abc\xff\xc3"
         "d"},  // invalid bytes kept
        {"[@]^", "[@]^"},
    };
    for (const auto& [in, want] : cases) {
        EXPECT_EQ(tavrin::text::toLower(in), want) << show(in);
    }
}

TEST(TrimSpace, OnlyHeaderWhiteSpaceAtTheEnds) {
    // In the row with \v and \f, the spaces beside x stay, because trimming stops at the first
    // byte outside its set.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"", ""},
        {" \t\r\n", ""},
        {"gzip", "gzip"},
        {"\t text/event-stream \r\n", "text/event-stream"},
        {"a b\tc", "a b\tc"},                        // inner white space kept
        {"\v x \f", "\v x \f"},                      // only space, tab, CR and LF trimmed
        {"\xc2\xa0x\xc2\xa0", "\xc2\xa0x\xc2\xa0"},  // U+00A0 is not trimmed
    };
    for (const auto& [in, want] : cases) {
        EXPECT_EQ(tavrin::text::trimSpace(in), want) << show(in);
    }
}

TEST(CharacterClasses, PrintAndSpace) {
    struct classCase {
        char32_t ch;
        bool print;
        bool space;
    };
    // U+0020 is the one row that is both printable and white space. U+00A0 counts as white space
    // here although trimSpace keeps it. The combining mark U+0301 is printable, while U+200B,
    // U+FEFF and the private-use U+E000 are neither.
    const classCase cases[] = {
        {' ', true, true},      {'A', true, false},     {'~', true, false},
        {'\t', false, true},    {'\n', false, true},    {'\v', false, true},
        {0x00, false, false},   {0x7F, false, false},   {0x85, false, true},
        {0xA0, false, true},    {0xE9, true, false},    {0x301, true, false},
        {0x2028, false, true},  {0x2029, false, true},  {0x3000, false, true},
        {0x200B, false, false}, {0xFEFF, false, false}, {0xFFFD, true, false},
        {0x1F600, true, false}, {0xE000, false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(tavrin::text::isPrint(c.ch), c.print) << std::hex << static_cast<unsigned>(c.ch);
        EXPECT_EQ(tavrin::text::isSpace(c.ch), c.space) << std::hex << static_cast<unsigned>(c.ch);
    }
}

// Visible ASCII is 0x21 to 0x7E: every other byte, at every place of texts
// long and short (a word's worth of bytes is looked at at once), refuses the
// whole text, and so does the empty text.
TEST(VisibleASCII, EveryByteOutsideTheRangeAnywhere) {
    EXPECT_FALSE(tavrin::text::visibleASCII(""));
    const unsigned char refused[] = {0x00, 0x09, 0x1F, 0x20, 0x7F, 0x80, 0xC3, 0xFF};
    for (std::size_t size = 1; size <= 20; ++size) {
        std::string text;
        for (std::size_t i = 0; i < size; ++i)
            text.push_back(static_cast<char>(0x21 + (i * 7) % 94));
        EXPECT_TRUE(tavrin::text::visibleASCII(text)) << show(text);
        for (std::size_t at = 0; at < size; ++at) {
            for (const unsigned char byte : refused) {
                std::string bad = text;
                bad[at] = static_cast<char>(byte);
                EXPECT_FALSE(tavrin::text::visibleASCII(bad)) << show(bad);
            }
        }
    }
    EXPECT_TRUE(tavrin::text::visibleASCII("!~!~!~!~!~"));
}

}  // namespace
