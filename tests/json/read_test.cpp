/*
 * Checks the JSON reader against tables of input and exact result, error texts included. parse()
 * and parseRaw() take a whole text and refuse trailing bytes, while decodeFirst() and
 * decodeFirstRaw() stop after the first value and word a cut-off input differently. The first of
 * each pair builds values with decoded strings and numbers; the raw one checks the syntax and
 * hands back slices of text, which decodeString(), rawKind() and findMember() then work on. The
 * round-trip tests add the writer, to show that what it prints reads back with the same meaning.
 */
#include "json/read.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <string_view>

#include "json/write.hpp"
#include "tests/reference/json_raw_tree.hpp"

namespace {

using namespace std::string_view_literals;
using tavrin::json::array;
using tavrin::json::kind;
using tavrin::json::object;
using tavrin::json::value;

// What parse() and parseRaw() report for cut-off text; the decodeFirst pair says "EOF" or
// "unexpected EOF" instead.
constexpr std::string_view endOfInput = "unexpected end of JSON input";

// PrintToString quotes the text and escapes control bytes, so a failure message shows inputs such
// as "\v" or a lone \xff readably.
std::string show(std::string_view s) {
    return testing::PrintToString(std::string(s));
}

// A depth of 3 gives "[[[]]]", which is valid JSON whose innermost array is empty. A depth of 0
// gives an empty string, which is not a valid text.
std::string nested(std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
}

struct errorCase {
    std::string_view in;
    std::string_view want;
};

// The message depends on where the reader stands when it meets the bad byte. In "01" the 0 is
// already a complete number, so the 1 is reported as following the top-level value, not as a bad
// digit; "0x10" fails the same way. In "-x" the number has begun but has no digit yet, so the
// numeric literal is blamed.
TEST(Parse, ErrorMessages) {
    // Rows whose input contains a NUL need the sv suffix, because a string_view made from a plain
    // literal ends at the first NUL. In the messages, \xc3\xa9 appears as the whole character,
    // while a no-break space or a byte order mark appears as its first byte in hex.
    const errorCase cases[] = {
        // Empty or cut-off text.
        {"", endOfInput},
        {" \t\r\n", endOfInput},
        {"{", endOfInput},
        {R"({"a")", endOfInput},
        {R"({"a":)", endOfInput},
        {R"({"a":1)", endOfInput},
        {"[1,", endOfInput},
        {R"("abc)", endOfInput},
        {R"("a\)", endOfInput},
        {R"("\u12)", endOfInput},
        {"tru", endOfInput},
        {"-", endOfInput},
        {"1.", endOfInput},
        {"1e+", endOfInput},
        // Wrong characters, with what was expected.
        {"x", "invalid character 'x' looking for beginning of value"},
        {"{} x", "invalid character 'x' after top-level value"},
        {"[1]]", "invalid character ']' after top-level value"},
        {"1 2", "invalid character '2' after top-level value"},
        {R"({"a" 1})", "invalid character '1' after object key"},
        {R"({"a":1 "b":2})", "invalid character '\"' after object key:value pair"},
        {"[1 2]", "invalid character '2' after array element"},
        {"{1:2}", "invalid character '1' looking for beginning of object key string"},
        {R"({"a":1,})", "invalid character '}' looking for beginning of object key string"},
        {"[1,]", "invalid character ']' looking for beginning of value"},
        {"nulx", "invalid character 'x' in literal null (expecting 'l')"},
        {"True", "invalid character 'T' looking for beginning of value"},
        {"'a'", R"(invalid character '\'' looking for beginning of value)"},
        // Strings.
        {"\"a\nb\"", R"(invalid character '\n' in string literal)"},
        {"\"a\tb\"", R"(invalid character '\t' in string literal)"},
        {"\"a\x01\"", R"(invalid character '\x01' in string literal)"},
        {"\"\x00\""sv, R"(invalid character '\x00' in string literal)"},
        {R"("\x")", "invalid character 'x' in string escape code"},
        {R"("\U0041")", "invalid character 'U' in string escape code"},
        {R"("\u12g4")", R"(invalid character 'g' in \u hexadecimal character escape)"},
        // Numbers follow the strict grammar.
        {"01", "invalid character '1' after top-level value"},
        {"-01", "invalid character '1' after top-level value"},
        {"+1", "invalid character '+' looking for beginning of value"},
        {".5", "invalid character '.' looking for beginning of value"},
        {"-x", "invalid character 'x' in numeric literal"},
        {"-.5", "invalid character '.' in numeric literal"},
        {"1.]", "invalid character ']' after decimal point in numeric literal"},
        {"1e]", "invalid character ']' in exponent of numeric literal"},
        {"0x10", "invalid character 'x' after top-level value"},
        {"NaN", "invalid character 'N' looking for beginning of value"},
        {"-Infinity", "invalid character 'I' in numeric literal"},
        {"1e400", "number 1e400 out of range"},
        {"[-1.8e308]", "number -1.8e308 out of range"},
        // A syntax error anywhere is reported before a number out of range.
        {"[1e400,x]", "invalid character 'x' looking for beginning of value"},
        {"1e400 x", "invalid character 'x' after top-level value"},
        {"[1e400", endOfInput},
        // Only space, tab, CR and LF are white space.
        {"\v1", R"(invalid character '\v' looking for beginning of value)"},
        {"\f1", R"(invalid character '\f' looking for beginning of value)"},
        {"\xc2\xa0"
         "1",
         R"(invalid character '\xc2' looking for beginning of value)"},
        {"\xef\xbb\xbf{}", R"(invalid character '\xef' looking for beginning of value)"},
        {"\xc3\xa9", "invalid character '\xc3\xa9' looking for beginning of value"},
        {"\xff", R"(invalid character '\xff' looking for beginning of value)"},
    };
    for (const auto& c : cases) {
        const auto r = tavrin::json::parse(c.in);
        // Stops the test on an unexpected success, since the result then holds no error for the
        // next line to read.
        ASSERT_FALSE(r.has_value()) << "input: " << show(c.in);
        EXPECT_EQ(r.error().message(), c.want) << "input: " << show(c.in);
    }
}

// The limit is inclusive: maxDepth levels pass and one more fails, for arrays and objects alike
// and in parse(), parseRaw() and decodeFirst().
TEST(Parse, DepthIsBounded) {
    EXPECT_TRUE(tavrin::json::parse(nested(tavrin::json::maxDepth)).has_value());
    EXPECT_TRUE(tavrin::json::parseRaw(nested(tavrin::json::maxDepth)).has_value());

    // 100,000 objects opened inside one another and never closed, 500,000 bytes in all. It covers
    // nesting through member values, which the bracket strings don't reach.
    std::string openObjects;
    for (int i = 0; i < 100'000; ++i) {
        openObjects += R"({"a":)";
    }
    // The last two inputs are also cut off, yet they must report the depth and not the end of
    // input. The reader therefore has to stop at the limit on the way down; without one, a
    // recursive reader could exhaust the stack on a million brackets.
    const std::string inputs[] = {nested(tavrin::json::maxDepth + 1), std::string(1'000'000, '['),
                                  openObjects};
    for (const std::string& text : inputs) {
        const auto v = tavrin::json::parse(text);
        ASSERT_FALSE(v.has_value());
        EXPECT_EQ(v.error().message(), "exceeded max depth");
        const auto first = tavrin::json::decodeFirst(text);
        ASSERT_FALSE(first.has_value());
        EXPECT_EQ(first.error().message(), "exceeded max depth");
        const auto raw = tavrin::json::parseRaw(text);
        ASSERT_FALSE(raw.has_value());
        EXPECT_EQ(raw.error().message(), "exceeded max depth");
    }
}

TEST(Parse, BuildsValues) {
    const auto v = tavrin::json::parse(
        R"( {"b":[1,"x",null,true,false,{},[]],"a":{"n":-2.5e-1},"a":{"n":0.5}} )");
    ASSERT_TRUE(v.has_value()) << v.error().message();
    // The kinds matter as well as the amounts: 1 has no fraction or exponent and must be an int64,
    // while 0.5 must be a double. Member order does not matter, as the input has "b" before "a".
    const value want = object{
        {"a", object{{"n", 0.5}}},  // the repeated member keeps its last value
        {"b", array{std::int64_t{1}, "x", nullptr, true, false, object{}, array{}}},
    };
    EXPECT_EQ(*v, want);
}

// Covers rounding, range limits and the sign of zero. 9007199254740993 is 2^53 + 1, halfway
// between two doubles, and goes to the even one, 9007199254740992. 18446744073709551616 is 2^64,
// one more than a uint64 holds. A value too small for a double becomes zero with its sign kept,
// unlike one too large, which is an error: the 40-digit number with e-440 is about 1.2e-401 and
// reads as 0.
TEST(Parse, Doubles) {
    const std::pair<std::string_view, double> cases[] = {
        {"0.0", 0.0},
        {"-12.5e-1", -1.25},
        {"1E2", 100.0},
        {"1e+2", 100.0},
        {"100.0", 100.0},
        {"1.0", 1.0},
        {"0.1", 0.1},
        {"9007199254740993.0", 9007199254740992.0},
        {"9007199254740993e0", 9007199254740992.0},
        // Integers beyond the 64-bit ranges are doubles, rounded.
        {"18446744073709551616", 18446744073709551616.0},
        {"-9223372036854775809", -9223372036854775808.0},
        {"123456789012345678901234", 1.2345678901234569e+23},
        {"1.7976931348623157e308", 1.7976931348623157e308},
        {"5e-324", 5e-324},
        {"1e-400", 0.0},
        {"-1e-400", -0.0},
        {"-0", -0.0},  // no integer has a sign on zero
        {"-0.0e5", -0.0},
        {"1234567890123456789012345678901234567890e-440", 0.0},
    };
    for (const auto& [in, want] : cases) {
        const auto v = tavrin::json::parse(in);
        ASSERT_TRUE(v.has_value()) << in << ": " << v.error().message();
        // isNumber() is true for doubles and false for the two integer kinds, so this also checks
        // which kind was chosen.
        ASSERT_TRUE(v->isNumber());
        EXPECT_EQ(v->asNumber(), want) << in;
        // -0.0 == 0.0 holds, so the comparison above cannot tell the two zeros apart; the sign bit
        // can.
        EXPECT_EQ(std::signbit(v->asNumber()), std::signbit(want)) << in;
    }
}

// Every number without fraction or exponent that fits int64 or uint64 reads
// as that integer and writes back digit for digit, whatever its size.
TEST(Parse, Integers) {
    // The rows sit on the edges between kinds. 9223372036854775807 is the last int64, and one
    // more, 2^63, turns into a uint64. 9007199254740993 would come back as ...992 if it passed
    // through a double on the way.
    const std::pair<std::string_view, value> cases[] = {
        {"0", std::int64_t{0}},
        {"7", std::int64_t{7}},
        {"-1", std::int64_t{-1}},
        {"9007199254740993", std::int64_t{9007199254740993}},
        {"-9007199254740993", std::int64_t{-9007199254740993}},
        {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
        {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
        {"9223372036854775808", std::uint64_t{9223372036854775808u}},
        {"18446744073709551615", std::numeric_limits<std::uint64_t>::max()},
        {"10000000000000000001", std::uint64_t{10000000000000000001u}},
    };
    for (const auto& [in, want] : cases) {
        // Alone, the number ends with the input; in brackets it ends at a ']', so both ways of
        // finding its last digit are tried.
        for (const std::string& text : {std::string(in), "[" + std::string(in) + "]"}) {
            const auto v = tavrin::json::parse(text);
            ASSERT_TRUE(v.has_value()) << text << ": " << v.error().message();
            EXPECT_EQ(tavrin::json::write(*v), text);
        }
        const auto v = tavrin::json::parse(in);
        EXPECT_EQ(*v, want) << in;
        // The comma would be an error for parse(), but decodeFirst() has to stop in front of it
        // and still keep the exact integer.
        const auto first = tavrin::json::decodeFirst(std::string(in) + ",");
        ASSERT_TRUE(first.has_value()) << in;
        EXPECT_EQ(*first, want) << in;
    }
}

TEST(RoundTrip, NumbersReadBackExactly) {
    // A fixed seed gives the same bit patterns on each run, so a failure can be repeated.
    std::mt19937_64 bits(20240501);
    // Powers of two chosen to straddle both limits of plain notation: 2^-24 is about 6e-8, below
    // 1e-6, and 2^74 is about 1.9e22, above 1e21. Random bit patterns alone would rarely land
    // between those limits.
    std::uniform_int_distribution<int> nearPlainRange(-24, 74);
    for (int i = 0; i < 20'000; ++i) {
        // Half of all bit patterns, half around the plain-decimal range.
        double d = std::bit_cast<double>(bits());
        if (i % 2 == 0) {
            // Dividing by the power of two that ilogb() finds leaves the significand and the sign:
            // 12.0 has exponent 3, and 12 / 8 is 1.5. An infinity gives a NaN here, which the
            // check below skips.
            const double mantissa = d / std::exp2(std::ilogb(d));  // in (-2, -1] or [1, 2)
            d = std::ldexp(mantissa, nearPlainRange(bits));
        }
        // JSON has no form for infinities and NaN.
        if (!std::isfinite(d)) continue;
        std::string text;
        tavrin::json::writeNumber(text, d);
        const auto v = tavrin::json::parse(text);
        ASSERT_TRUE(v.has_value()) << text << ": " << v.error().message();
        // Plain digits in the 64-bit ranges read back as an integer of the same value.
        const bool integerText = text.find_first_of(".e") == std::string::npos && text != "-0" &&
                                 d >= -0x1p63 && d < 0x1p64;
        // Ties the kind to the text: plain digits within range must come back as an integer, and
        // other texts, "-0" among them, as a double.
        EXPECT_EQ(!v->isNumber(), integerText) << text;
        // Brings the three kinds back to a double. The casts round to the nearest one, so an
        // integer whose written digits are not exactly d still has to land on d.
        const double back = v->isNumber()    ? v->asNumber()
                            : v->isInteger() ? static_cast<double>(v->asInteger())
                                             : static_cast<double>(v->asUnsigned());
        // Comparing bits instead of values is stricter: it also tells -0.0 from 0.0.
        EXPECT_EQ(std::bit_cast<std::uint64_t>(back), std::bit_cast<std::uint64_t>(d)) << text;
        const double a = std::fabs(d);
        // The notation switches at fixed limits: 1e-6 is still written in plain digits and 1e21
        // already has an exponent. Zero has to be named separately because it lies below the lower
        // limit.
        EXPECT_EQ(text.find('e') == std::string::npos, a == 0 || (a >= 1e-6 && a < 1e21)) << text;
    }
}

TEST(Parse, StringDecoding) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {R"("")", ""},
        {R"("plain")", "plain"},
        {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
        {R"("\u0041\u00e9\u20AC")", "A\xc3\xa9\xe2\x82\xac"},
        {R"("\u0000")", "\0"sv},
        {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
        // Lone surrogates read as U+FFFD; the escape after one is read on its own.
        {R"("\uD800")", "\xef\xbf\xbd"},
        {R"("\uDC00")", "\xef\xbf\xbd"},
        {R"("\uD800x")", "\xef\xbf\xbdx"},
        {R"("\uD800\u0041")",
         "\xef\xbf\xbd"
         "A"},
        {R"("\uD800\uD800\uDC00")", "\xef\xbf\xbd\xf0\x90\x80\x80"},
        {R"("\uDC00\uD800")", "\xef\xbf\xbd\xef\xbf\xbd"},
        // Valid UTF-8 passes; each invalid byte reads as U+FFFD.
        {"\"caf\xc3\xa9 \xf0\x9f\x98\x80\"", "caf\xc3\xa9 \xf0\x9f\x98\x80"},
        {"\"\xff\"", "\xef\xbf\xbd"},
        {"\"a\xe2\x82\"", "a\xef\xbf\xbd\xef\xbf\xbd"},
        {"\"\xc0\xaf\"", "\xef\xbf\xbd\xef\xbf\xbd"},
        {"\"\xed\xa0\x80\\n\"", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\n"},
        {"\"\x7f\"", "\x7f"},
    };
    for (const auto& [in, want] : cases) {
        const auto v = tavrin::json::parse(in);
        ASSERT_TRUE(v.has_value()) << show(in) << ": " << v.error().message();
        EXPECT_EQ(v->asString(), want) << show(in);
        // decodeString() takes the raw text with its quotes and must agree with parse(), so that
        // raw values can be decoded later with the same result.
        EXPECT_EQ(tavrin::json::decodeString(in), want) << show(in);
    }
}

TEST(Parse, StopBytesAreFoundAtEveryOffset) {
    // Long strings are scanned several bytes at a time: a quote, backslash,
    // control byte or non-ASCII byte must be seen wherever it falls.
    for (std::size_t at = 0; at < 24; ++at) {
        // The two runs add up to 23 bytes, so the text keeps its length while the byte under test
        // moves from the front to the back. With at = 5 there are 5 'a' before it and 18 'b'
        // after.
        const std::string before(at, 'a'), after(23 - at, 'b');
        const auto escaped = tavrin::json::parse("\"" + before + "\\n" + after + "\"");
        ASSERT_TRUE(escaped.has_value()) << at;
        EXPECT_EQ(escaped->asString(), before + "\n" + after);
        // Puts a valid two-byte character directly before an invalid byte: the first must pass
        // unchanged, and the second must become U+FFFD without disturbing the run after it.
        const auto accented = tavrin::json::parse("\"" + before + "\xC3\xA9\xFF" + after + "\"");
        ASSERT_TRUE(accented.has_value()) << at;
        EXPECT_EQ(accented->asString(), before + "\xC3\xA9\xEF\xBF\xBD" + after);
        EXPECT_FALSE(tavrin::json::parse("\"" + before + "\x01" + after + "\"").has_value()) << at;
        // 0x1F is the last control byte before the space, so this pins the upper edge of the
        // refused range and covers the raw reader.
        EXPECT_FALSE(tavrin::json::parseRaw("\"" + before + "\x1F" + after + "\"").has_value())
            << at;
        // Here the closing quote of the first string is the byte that moves. Two elements show
        // that it was found in place and not read over. At both ends of the range one of the
        // strings is empty.
        const auto raw = tavrin::json::parseRaw("[\"" + before + "\",\"" + after + "\"]");
        ASSERT_TRUE(raw.has_value()) << at;
        EXPECT_EQ(raw->elements.size(), 2u) << at;
    }
}

// Such an escape can be decoded by dropping the backslash, but its second byte must not be taken
// for a quote or a new backslash. The last row puts three escapes side by side, so each begins
// right where the one before it ends.
TEST(Parse, SelfStandingEscapesAtEveryOffset) {
    // \" \\ and \/ stand for their second byte, which starts the next run.
    const std::pair<std::string_view, std::string_view> escapes[] = {
        {R"(\")", "\""}, {R"(\\)", "\\"}, {R"(\/)", "/"}, {R"(\"\\\/)", "\"\\/"}};
    for (const auto& [escaped, plain] : escapes) {
        for (std::size_t at = 0; at < 20; ++at) {
            const std::string before(at, 'a'), after(19 - at, 'b');
            const std::string raw = "\"" + before + std::string(escaped) + after + "\"";
            EXPECT_EQ(tavrin::json::decodeString(raw), before + std::string(plain) + after)
                << show(raw);
            // Reads the same string as an array element. If an escaped quote were taken for the
            // end of the string, the ",1" would not come out as a second element. The list is a
            // named string so that it outlives the views in elements.
            const std::string list = "[" + raw + ",1]";
            const auto inArray = tavrin::json::parseRaw(list);
            ASSERT_TRUE(inArray.has_value()) << show(raw);
            EXPECT_EQ(inArray->elements, (std::vector<std::string_view>{raw, "1"})) << show(raw);
        }
    }
    // A backslash escaping the closing quote leaves the string open.
    EXPECT_EQ(tavrin::json::parse(R"("abc\")").error().message(), endOfInput);
    // The counterpart: here the second backslash is itself escaped, so the quote after it does
    // close the string. The element keeps its quotes and both backslashes.
    EXPECT_EQ(tavrin::json::decodeFirstRaw(R"(["\\"])")->elements[0], R"("\\")");
}

// The outer white space mixes the four permitted bytes; inside, spaces stand around brackets, the
// comma and the colon.
TEST(Parse, WhiteSpaceAroundTheValue) {
    const auto v = tavrin::json::parse(" \t\r\n[ 1 , { \"a\" : 2 } ]\r\n\t ");
    ASSERT_TRUE(v.has_value()) << v.error().message();
    EXPECT_EQ(*v, value(array{std::int64_t{1}, object{{"a", std::int64_t{2}}}}));
}

// Whatever follows the first value is left unread, so inputs that parse() refuses succeed here.
// "01" gives 0 because a number cannot go on after a leading zero, and "12x" gives 12. Two objects
// in a row give the first one.
TEST(DecodeFirst, ReadsOnlyTheFirstValue) {
    const std::pair<std::string_view, value> cases[] = {
        {"{} x", object{}},
        {"{}x", object{}},
        {"[1]]", array{std::int64_t{1}}},
        {"12", std::int64_t{12}},
        {"12 ", std::int64_t{12}},
        {"12x", std::int64_t{12}},
        {"12.5x", 12.5},
        {"01", std::int64_t{0}},
        {"true false", true},
        {R"( {"query":"hi"} {"query":"other"})", object{{"query", "hi"}}},
        {"null", nullptr},
    };
    for (const auto& [in, want] : cases) {
        const auto v = tavrin::json::decodeFirst(in);
        ASSERT_TRUE(v.has_value()) << show(in) << ": " << v.error().message();
        EXPECT_EQ(*v, want) << show(in);
    }
}

// "EOF" means that no value had begun, even after white space; "unexpected EOF" means that one was
// cut off. "1e400 x" reports the range, while parse() reports the x for the same text, because
// here nothing after the first value is looked at. In "[1e400" the cut-off comes before the range
// error, as it does in parse().
TEST(DecodeFirst, ErrorMessages) {
    const errorCase cases[] = {
        {"", "EOF"},
        {" \t\r\n", "EOF"},
        {"{", "unexpected EOF"},
        {R"({"query":"hi")", "unexpected EOF"},
        {R"({"query":"h)", "unexpected EOF"},
        {"[1,", "unexpected EOF"},
        {"tru", "unexpected EOF"},
        {"-", "unexpected EOF"},
        {"1.", "unexpected EOF"},
        {"1e", "unexpected EOF"},
        {"\v", R"(invalid character '\v' looking for beginning of value)"},
        {"x", "invalid character 'x' looking for beginning of value"},
        {"[1 2]", "invalid character '2' after array element"},
        {"1e400 x", "number 1e400 out of range"},
        {"[1e400", "unexpected EOF"},
    };
    for (const auto& c : cases) {
        const auto r = tavrin::json::decodeFirst(c.in);
        ASSERT_FALSE(r.has_value()) << "input: " << show(c.in);
        EXPECT_EQ(r.error().message(), c.want) << "input: " << show(c.in);
    }
}

TEST(ParseRaw, KeepsMemberTextByteForByte) {
    // One document mixes the things a raw reader must leave alone: odd spacing, an escape, an
    // invalid byte, a number too large for a double and an escaped quote. One key is written with
    // an escape.
    const std::string_view doc =
        " {\"jsonrpc\":\"2.0\", \"result\" :\t{ \"b\" : [1, 2 ,3] , \"a\":\"x\\u0041\\n\xff\" } "
        ",\"id\":7,\"n\":1e400,\"s\":\"q\\\"\",\"e\":null,\"k\\u0065y\":[]} ";
    const auto r = tavrin::json::parseRaw(doc);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->type, kind::object);
    // Only the single space at each end is left out; spacing inside the object stays.
    EXPECT_EQ(r->raw, doc.substr(1, doc.size() - 2));
    const std::pair<std::string_view, std::string_view> want[] = {
        {"jsonrpc", R"("2.0")"},
        {"result", "{ \"b\" : [1, 2 ,3] , \"a\":\"x\\u0041\\n\xff\" }"},
        {"id", "7"},
        {"n", "1e400"},  // numbers are only checked for syntax
        {"s", R"("q\"")"},
        {"e", "null"},
        {"key", "[]"},  // keys are decoded
    };
    // Has to stop the test on a mismatch, since the loop below indexes members by the length of
    // the expected list.
    ASSERT_EQ(r->members.size(), std::size(want));
    for (std::size_t i = 0; i < std::size(want); ++i) {
        EXPECT_EQ(r->members[i].key, want[i].first);
        EXPECT_EQ(r->members[i].raw, want[i].second);
    }
    EXPECT_TRUE(r->elements.empty());
    // Member 4 is "s". Its raw text still has quotes and a backslash, and decoding turns it into
    // the two characters q and ".
    EXPECT_EQ(tavrin::json::decodeString(r->members[4].raw), "q\"");
}

TEST(ParseRaw, ArraysAndScalars) {
    // Space around an element is trimmed, but space within one is kept: the third element stays
    // {"x": [ ] } with its inner gaps.
    const auto a = tavrin::json::parseRaw("\n[ 1 ,\"two\", {\"x\": [ ] } ,null]\n");
    ASSERT_TRUE(a.has_value()) << a.error().message();
    EXPECT_EQ(a->type, kind::array);
    EXPECT_EQ(a->raw, "[ 1 ,\"two\", {\"x\": [ ] } ,null]");
    const std::vector<std::string_view> want{"1", R"("two")", R"({"x": [ ] })", "null"};
    EXPECT_EQ(a->elements, want);
    EXPECT_TRUE(a->members.empty());

    struct scalarCase {
        std::string_view in;
        kind type;
        std::string_view raw;
    };
    // White space is cut from both sides of a scalar too. -1e400 passes because the raw reader
    // checks how a number is written and never computes it.
    const scalarCase scalars[] = {
        {R"( "s" )", kind::string, R"("s")"},
        {"true", kind::boolean, "true"},
        {"false\n", kind::boolean, "false"},
        {"null", kind::null, "null"},
        {"\t-1e400", kind::number, "-1e400"},
        {"{ }", kind::object, "{ }"},
        {"[]", kind::array, "[]"},
    };
    for (const auto& c : scalars) {
        const auto r = tavrin::json::parseRaw(c.in);
        ASSERT_TRUE(r.has_value()) << show(c.in) << ": " << r.error().message();
        EXPECT_EQ(r->type, c.type) << show(c.in);
        EXPECT_EQ(r->raw, c.raw) << show(c.in);
    }
}

// Without a second argument the top level lists its members but keeps no children. With 3, the
// outer object is level one, the array and the object under "a" and "b" are level two, and
// {"t":"x"} is level three: it has its members, but nothing below it is kept.
TEST(ParseRaw, KeepsChildrenDownToTheLevelsAsked) {
    const std::string_view text = R"({"a": [ {"t":"x"}, 2 ], "b": {"c": null}})";
    const auto one = tavrin::json::parseRaw(text);
    ASSERT_TRUE(one.has_value());
    EXPECT_TRUE(one->children.empty());

    const auto r = tavrin::json::parseRaw(text, 3);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    ASSERT_EQ(r->children.size(), 2u);
    const auto& a = r->children[0];
    EXPECT_EQ(a.type, kind::array);
    EXPECT_EQ(a.raw, R"([ {"t":"x"}, 2 ])");
    // Scalars get an entry as well, so the children line up with the elements: the 2 is child 1,
    // right after the object.
    ASSERT_EQ(a.children.size(), 2u);
    EXPECT_EQ(a.children[0].type, kind::object);
    ASSERT_EQ(a.children[0].members.size(), 1u);
    EXPECT_EQ(a.children[0].members[0].raw, R"("x")");
    EXPECT_TRUE(a.children[0].children.empty()) << "the third level keeps no children";
    EXPECT_EQ(a.children[1].type, kind::number);
    EXPECT_EQ(r->children[1].members[0].raw, "null");
    // The nested levels still check syntax and depth.
    EXPECT_FALSE(tavrin::json::parseRaw(R"({"a":[{"t":x}]})", 3).has_value());
    EXPECT_FALSE(tavrin::json::parseRaw(std::string(2000, '['), 3).has_value());
    // Cut off where a nested value should start (found by fuzzing).
    for (std::string_view cut : {"[", R"({"a":)", R"({"a":[)"}) {
        // Asks for three levels, so the end of input is met while the reader is going down to a
        // nested value. It has to give the usual message there too.
        const auto cutRead = tavrin::json::parseRaw(cut, 3);
        ASSERT_FALSE(cutRead.has_value()) << cut;
        EXPECT_EQ(cutRead.error().message(), "unexpected end of JSON input") << cut;
    }
}

// The inputs have no leading white space, just like the raw texts parseRaw() returns. A minus sign
// is enough to make it a number, and 'f' stands for a boolean.
TEST(ParseRaw, RawKindFromTheFirstByte) {
    EXPECT_EQ(tavrin::json::rawKind("{}"), kind::object);
    EXPECT_EQ(tavrin::json::rawKind("[1]"), kind::array);
    EXPECT_EQ(tavrin::json::rawKind(R"("s")"), kind::string);
    EXPECT_EQ(tavrin::json::rawKind("false"), kind::boolean);
    EXPECT_EQ(tavrin::json::rawKind("null"), kind::null);
    EXPECT_EQ(tavrin::json::rawKind("-0.5"), kind::number);
}

// parse() keeps one "a", but the raw reader lists both. findMember() depends on this order to let
// the last match win.
TEST(ParseRaw, RepeatedMembersStayInInputOrder) {
    const auto r = tavrin::json::parseRaw(R"({"a":1,"b":2,"a":3})");
    ASSERT_TRUE(r.has_value());
    ASSERT_EQ(r->members.size(), 3u);
    EXPECT_EQ(r->members[0].raw, "1");
    EXPECT_EQ(r->members[2].key, "a");
    EXPECT_EQ(r->members[2].raw, "3");
}

// The raw reader is as strict as parse() even though it decodes no values: escapes, hex digits and
// control bytes are checked in keys and in values. In {"a":01} the 0 ends the member's value, so
// the 1 is reported as following a key:value pair.
TEST(ParseRaw, ErrorMessages) {
    const errorCase parseCases[] = {
        {"", endOfInput},
        {"  ", endOfInput},
        {R"({"result":{"a":1})", endOfInput},
        {R"({"a":1} x)", "invalid character 'x' after top-level value"},
        {R"({"a":01})", "invalid character '1' after object key:value pair"},
        {R"({"a":"\q"})", "invalid character 'q' in string escape code"},
        {R"({"a":"\u00zz"})", R"(invalid character 'z' in \u hexadecimal character escape)"},
        {"{\"a\":\"\n\"}", R"(invalid character '\n' in string literal)"},
        {"{\"\t\":1}", R"(invalid character '\t' in string literal)"},
        {"[DONE]", "invalid character 'D' looking for beginning of value"},
    };
    for (const auto& c : parseCases) {
        const auto r = tavrin::json::parseRaw(c.in);
        ASSERT_FALSE(r.has_value()) << "input: " << show(c.in);
        EXPECT_EQ(r.error().message(), c.want) << "input: " << show(c.in);
    }
    // The stream reader uses its own words for an input that ends: "EOF" before a value,
    // "unexpected EOF" within one. A wrong character gives the same message as in parseRaw().
    const errorCase streamCases[] = {
        {"", "EOF"},
        {"\r\n", "EOF"},
        {R"({"query":)", "unexpected EOF"},
        {R"({"a":[1,2)", "unexpected EOF"},
        {"x", "invalid character 'x' looking for beginning of value"},
    };
    for (const auto& c : streamCases) {
        const auto r = tavrin::json::decodeFirstRaw(c.in);
        ASSERT_FALSE(r.has_value()) << "input: " << show(c.in);
        EXPECT_EQ(r.error().message(), c.want) << "input: " << show(c.in);
    }
}

TEST(DecodeFirstRaw, ReadsOnlyTheFirstValue) {
    // The second object follows without a space and is itself followed by junk, so neither a
    // separator nor a valid remainder is needed. The space in front is not part of the raw text.
    const auto r = tavrin::json::decodeFirstRaw(R"( {"tool":"t", "args":{"x":1}}{"b":2} junk)");
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->raw, R"({"tool":"t", "args":{"x":1}})");
    ASSERT_EQ(r->members.size(), 2u);
    EXPECT_EQ(r->members[1].raw, R"({"x":1})");

    // The first value ends where the reader stops, whatever follows it.
    struct firstCase {
        std::string_view in;
        kind type;
        std::string_view raw;
    };
    // Each row ends its value at a different kind of boundary. A number stops at the first byte
    // that cannot extend it: "12-3" at the minus, "-1.5e+3.2" at the second point, "7E2e" at the
    // second e. A literal stops after its last letter, so "truefalse" gives true. Brackets and
    // braces within strings must not count as nesting, as in the row with "]" and "}\"".
    const firstCase cases[] = {
        {"42", kind::number, "42"},
        {"12-3", kind::number, "12"},
        {"0123", kind::number, "0"},
        {"-1.5e+3.2", kind::number, "-1.5e+3"},
        {"7E2e", kind::number, "7E2"},
        {R"( "a\"b\\" "c")", kind::string, R"("a\"b\\")"},
        {"truefalse", kind::boolean, "true"},
        {"false]", kind::boolean, "false"},
        {"null,", kind::null, "null"},
        {R"([ "]", {"a":"}\""} ] ])", kind::array, R"([ "]", {"a":"}\""} ])"},
        {"{ }{}", kind::object, "{ }"},
        {"[[],[[]]]]", kind::array, "[[],[[]]]"},
    };
    for (const auto& c : cases) {
        const auto got = tavrin::json::decodeFirstRaw(c.in);
        ASSERT_TRUE(got.has_value()) << show(c.in) << ": " << got.error().message();
        EXPECT_EQ(got->type, c.type) << show(c.in);
        EXPECT_EQ(got->raw, c.raw) << show(c.in);
    }
}

TEST(FindMember, ExactOrFoldedLastWins) {
    struct findCase {
        std::string_view doc;
        std::string_view name;
        std::string_view want;  // the raw value found, empty for none
    };
    const findCase cases[] = {
        {R"({"result":1,"other":2})", "result", "1"},
        {R"({"RESULT":1})", "result", "1"},
        {R"({"result":1,"Result":2})", "result", "2"},
        {R"({"Result":1,"result":2})", "result", "2"},
        {R"({"result":1,"result":3,"x":4})", "result", "3"},
        {R"({"resul":1,"results":2})", "result", ""},
        {R"({"\u00c9TAT":1})", "\xc3\xa9tat", "1"},
        {R"({"\u212a":1})", "k", "1"},  // KELVIN SIGN folds to k
        {R"({})", "result", ""},
    };
    for (const auto& c : cases) {
        const auto r = tavrin::json::parseRaw(c.doc);
        ASSERT_TRUE(r.has_value()) << c.doc;
        const tavrin::json::rawMember* m = tavrin::json::findMember(r->members, c.name);
        // An empty string can mark "not found" because a raw value has at least one byte.
        if (c.want.empty()) {
            EXPECT_EQ(m, nullptr) << c.doc;
        } else {
            ASSERT_NE(m, nullptr) << c.doc;
            EXPECT_EQ(m->raw, c.want) << c.doc;
        }
    }
}

TEST(RoundTrip, WriteThenParseIsStable) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {R"( { "b" : [1, 2.50, -0, 1E21, 0.0000001], "a" : { "z" : null, "y" : true } } )",
         R"({"a":{"y":true,"z":null},"b":[1,2.5,-0,1e+21,1e-7]})"},
        {R"(["<b>&amp;</b>", "\u2028\u2029", "\ud83d\ude00", "\uD800", "\u0001"])",
         "[\"\\u003cb\\u003e\\u0026amp;\\u003c/b\\u003e\",\"\\u2028\\u2029\",\"\xf0\x9f\x98\x80\","
         "\"\xef\xbf\xbd\",\"\\u0001\"]"},
        {"{\"k\":\"bad\xff utf8\",\"K\":9007199254740993,\"k\":false}",
         R"({"K":9007199254740993,"k":false})"},
        {"[18446744073709551615,-9223372036854775808,-0,1e21,123456789012345678901234,"
         "18446744073709551616]",
         "[18446744073709551615,-9223372036854775808,-0,1e+21,1.2345678901234569e+23,"
         "18446744073709552000]"},
        {R"([[[{"":{"":[]}}]],{}])", R"([[[{"":{"":[]}}]],{}])"},
    };
    for (const auto& [in, want] : cases) {
        const auto first = tavrin::json::parse(in);
        ASSERT_TRUE(first.has_value()) << in << ": " << first.error().message();
        const std::string once = tavrin::json::write(*first);
        EXPECT_EQ(once, want);
        const auto second = tavrin::json::parse(once);
        ASSERT_TRUE(second.has_value()) << once << ": " << second.error().message();
        // Holds for these rows because none has a double that prints as plain digits within the
        // 64-bit ranges. 18446744073709552000 is above the uint64 limit and so remains a double.
        EXPECT_EQ(*second, *first);
        EXPECT_EQ(tavrin::json::write(*second), once);
    }
}

// A double with an integral value is written as plain digits, which read back
// as an integer; the text stays the same from then on.
TEST(RoundTrip, IntegralDoublesReadBackAsIntegers) {
    // Each number here is read as a double. 1e-400 becomes 0 and 9007199254740993.0 rounds to
    // ...992, so two of them have already changed before anything is written.
    const auto first = tavrin::json::parse("[1e-400, 1.0, 1e2, -0.0, 9007199254740993.0]");
    ASSERT_TRUE(first.has_value()) << first.error().message();
    const std::string once = tavrin::json::write(*first);
    EXPECT_EQ(once, "[0,1,100,-0,9007199254740992]");
    const auto second = tavrin::json::parse(once);
    ASSERT_TRUE(second.has_value()) << second.error().message();
    // Compared with a list written out here and not with *first, because the kinds have changed:
    // 1.0 was written as 1 and is now an int64. The negative zero alone stays a double, since no
    // integer can carry its sign.
    EXPECT_EQ(*second, value(array{std::int64_t{0}, std::int64_t{1}, std::int64_t{100}, -0.0,
                                   std::int64_t{9007199254740992}}));
    EXPECT_EQ(tavrin::json::write(*second), once);
}

}  // namespace
