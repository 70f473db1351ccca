/*
 * Pins the exact bytes that the JSON writer produces for strings, numbers and whole values, and
 * the rules by which values hold integers. Most tests run a table of inputs and expected texts,
 * each with a fresh output string, so the cases do not affect one another. The string and number
 * functions are tested directly first, then through write, which adds separators, member order and
 * nesting. Separate tests start with text already in the output, since the functions append to it.
 */
#include "json/write.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <utility>

namespace {

using namespace std::string_view_literals;
using tavrin::json::array;
using tavrin::json::object;
using tavrin::json::value;

// Inputs with a NUL byte need the sv suffix in the tables: a view made from a plain literal ends
// at the first NUL.
struct stringCase {
    std::string_view in;
    std::string_view want;
};

TEST(WriteString, EscapesAndReplacements) {
    // U+2028 and U+2029 are escaped, but their neighbours U+2027 and U+202A, which share the first
    // two bytes, are not, so the third byte must be checked. Bad sequences are replaced byte by
    // byte: the cut-off \xe2\x82 gives two escapes, the encoded surrogate \xed\xa0\x80 three, and
    // \xf4\x90\x80\x80, which lies above U+10FFFF, four.
    const stringCase cases[] = {
        {"", R"("")"},
        {"plain text", R"("plain text")"},
        {"a\"b\\c/d", R"("a\"b\\c/d")"},
        {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
        {"\x00\x01\x0b\x1f"sv, R"("\u0000\u0001\u000b\u001f")"},
        {"\x7f", "\"\x7f\""},
        {"<a href=\"x\">&amp;</a>", R"("\u003ca href=\"x\"\u003e\u0026amp;\u003c/a\u003e")"},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
         "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
        {"\xe2\x80\xa8|\xe2\x80\xa9", R"("\u2028|\u2029")"},
        {"\xe2\x80\xa7\xe2\x80\xaa", "\"\xe2\x80\xa7\xe2\x80\xaa\""},
        // Every byte that is not part of valid UTF-8 becomes one U+FFFD escape.
        {"\xff", R"("\ufffd")"},
        {"a\xc3", R"("a\ufffd")"},
        {"\xe2\x82", R"("\ufffd\ufffd")"},
        {"\xc0\xaf", R"("\ufffd\ufffd")"},
        {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
        {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
        {"\x80"
         "ok\xc3\xa9",
         "\"\\ufffdok\xc3\xa9\""},
    };
    for (const auto& c : cases) {
        std::string out;
        tavrin::json::writeString(out, c.in);
        EXPECT_EQ(out, c.want) << "input: " << testing::PrintToString(std::string(c.in));
    }
}

TEST(WriteString, EscapesAreFoundAtEveryOffset) {
    // Plain runs are copied several bytes at a time: every byte that needs an
    // escape or a check must be seen wherever it falls.
    const stringCase specials[] = {
        {"\"", R"(\")"},          {"\\", R"(\\)"},
        {"<", R"(\u003c)"},       {">", R"(\u003e)"},
        {"&", R"(\u0026)"},       {"\n", R"(\n)"},
        {"\x1f", R"(\u001f)"},    {"\x00"sv, R"(\u0000)"},
        {"\xff", R"(\ufffd)"},    {"\xe2\x80\xa8", R"(\u2028)"},
        {"\xc3\xa9", "\xc3\xa9"}, {"\x7f", "\x7f"},
    };
    for (const auto& c : specials) {
        // The filler is 19 bytes in total, so the special one moves from the very start (at 0,
        // nothing before) to the very end (at 19, nothing after). On the way, the multi-byte
        // sequences also lie across the borders of 8-byte and 16-byte blocks.
        for (std::size_t at = 0; at < 20; ++at) {
            const std::string before(at, 'a'), after(19 - at, 'b');
            std::string out;
            tavrin::json::writeString(out, before + std::string(c.in) + after);
            EXPECT_EQ(out, "\"" + before + std::string(c.want) + after + "\"")
                << testing::PrintToString(std::string(c.in)) << " at " << at;
        }
    }
}

TEST(WriteString, AppendsToExistingText) {
    std::string out = "prefix:";
    tavrin::json::writeString(out, "x");
    EXPECT_EQ(out, R"(prefix:"x")");
}

struct numberCase {
    double in;
    std::string_view want;
};

TEST(WriteNumber, ShortestRoundTripForms) {
    // Plain notation holds from 1e-6 up to just below 1e21, and the nextafter cases sit directly
    // on the other side of each limit: 999999999999999900000 is still plain, 9.999999999999997e-7
    // already has an exponent. The literal 9007199254740993.0 is 2^53 + 1, which a double cannot
    // hold, so it is rounded to ...992 before the writer sees it.
    const numberCase cases[] = {
        {0.0, "0"},
        {-0.0, "-0"},
        {3.0, "3"},
        {-2.5, "-2.5"},
        {0.1, "0.1"},
        {1.0 / 3.0, "0.3333333333333333"},
        {1e20, "100000000000000000000"},
        {1.2345678901234568e20, "123456789012345680000"},
        {1e21, "1e+21"},
        {-1e21, "-1e+21"},
        {std::nextafter(1e21, 0.0), "999999999999999900000"},
        {0.000001, "0.000001"},
        {-0.000001, "-0.000001"},
        {std::nextafter(1e-6, 0.0), "9.999999999999997e-7"},
        {1e-7, "1e-7"},
        {9.99e-7, "9.99e-7"},
        {1.2345e-10, "1.2345e-10"},
        {1e-100, "1e-100"},
        {5e-324, "5e-324"},
        {1e100, "1e+100"},
        {1.5e300, "1.5e+300"},
        {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
        {9007199254740993.0, "9007199254740992"},
        {123456789.0, "123456789"},
        {123.456, "123.456"},
        {-1234.5e-3, "-1.2345"},
        {0.00012, "0.00012"},
        {1e-6 * 1.5, "0.0000015"},
        // JSON cannot spell these.
        {std::numeric_limits<double>::quiet_NaN(), "null"},
        {std::numeric_limits<double>::infinity(), "null"},
        {-std::numeric_limits<double>::infinity(), "null"},
    };
    for (const auto& c : cases) {
        std::string out;
        tavrin::json::writeNumber(out, c.in);
        EXPECT_EQ(out, c.want) << "value: " << testing::PrintToString(c.in);
    }
}

TEST(WriteInteger, PlainDecimal) {
    // 9007199254740993 would lose its last digit on a detour through double. The minimum has no
    // positive counterpart in int64, so a writer cannot simply negate it and print the digits.
    const std::pair<std::int64_t, std::string_view> cases[] = {
        {0, "0"},
        {-1, "-1"},
        {3, "3"},
        {9007199254740993, "9007199254740993"},
        {std::numeric_limits<std::int64_t>::max(), "9223372036854775807"},
        {std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
    };
    for (const auto& [in, want] : cases) {
        std::string out;
        tavrin::json::writeInteger(out, in);
        EXPECT_EQ(out, want);
    }
}

// Integers of both kinds are written digit for digit; doubles keep the
// shortest form, integral ones without fraction.
TEST(WriteValue, NumbersByKind) {
    // The C++ type of each initializer picks the kind, so the same digits can give different
    // texts: 9007199254740993 stays exact as std::int64_t but ends in 992 as a double.
    // 18446744073709551615.0 is rounded to 2^64, whose shortest form is 18446744073709552000.
    const std::pair<value, std::string_view> cases[] = {
        {std::int64_t{9007199254740993}, "9007199254740993"},
        {std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
        {std::uint64_t{9223372036854775808u}, "9223372036854775808"},
        {std::numeric_limits<std::uint64_t>::max(), "18446744073709551615"},
        {std::uint64_t{5}, "5"},
        {-0.0, "-0"},
        {1.0, "1"},
        {100.0, "100"},
        {9007199254740993.0, "9007199254740992"},
        {18446744073709551615.0, "18446744073709552000"},
        {1e21, "1e+21"},
        {123456789012345678901234.0, "1.2345678901234569e+23"},
    };
    for (const auto& [in, want] : cases) {
        // Writing the value twice checks that a number ends cleanly both before a comma and before
        // the closing bracket.
        EXPECT_EQ(tavrin::json::write(array{in, in}),
                  "[" + std::string(want) + "," + std::string(want) + "]");
    }
}

// An unsigned integer that fits int64 is held as one, so equal integers are
// equal values whichever type built them; an integer never equals a double.
TEST(Value, IntegerKinds) {
    EXPECT_TRUE(value(std::uint64_t{5}).isInteger());
    EXPECT_EQ(value(std::uint64_t{5}), value(std::int64_t{5}));
    const value top(std::numeric_limits<std::uint64_t>::max());
    EXPECT_TRUE(top.isUnsigned());
    EXPECT_EQ(top.asUnsigned(), std::numeric_limits<std::uint64_t>::max());
    // The border lies between 2^63 - 1, which still fits int64, and 2^63, which does not.
    EXPECT_TRUE(value(std::uint64_t{9223372036854775807u}).isInteger());
    EXPECT_TRUE(value(std::uint64_t{9223372036854775808u}).isUnsigned());
    EXPECT_NE(value(std::int64_t{1}), value(1.0));
    // 2^63 is exact as a double, so the two differ by kind alone and not through rounding.
    EXPECT_NE(value(std::uint64_t{9223372036854775808u}), value(9223372036854775808.0));
}

TEST(WriteValue, CompactWithSortedMembersAtEveryDepth) {
    // The members are listed out of order here and in message, so the expected text depends on
    // sorting in both the outer and the inner object.
    object params{{"name", "get_health_summary"}, {"arguments", object{}}};
    object message{
        {"method", "tools/call"}, {"jsonrpc", "2.0"}, {"params", params}, {"id", std::int64_t{3}}};
    EXPECT_EQ(tavrin::json::write(message),
              R"({"id":3,"jsonrpc":"2.0","method":"tools/call",)"
              R"("params":{"arguments":{},"name":"get_health_summary"}})");

    // The last element checks order by byte value, with "B" before "a" before "b", and sorting
    // inside an object that is reached through a member and an array.
    value mixed =
        array{nullptr,
              true,
              false,
              1.5,
              std::int64_t{-7},
              "s",
              array{},
              object{},
              object{{"b", 1.0}, {"B", 2.0}, {"a", array{object{{"z", 0.0}, {"y", 1e21}}}}}};
    EXPECT_EQ(tavrin::json::write(mixed),
              R"([null,true,false,1.5,-7,"s",[],{},{"B":2,"a":[{"y":1e+21,"z":0}],"b":1}])");
}

TEST(WriteValue, KeysAreEscapedLikeStrings) {
    object o{{"<k>", "v"}, {"a\nb", "\xff"}};
    EXPECT_EQ(tavrin::json::write(o), R"({"\u003ck\u003e":"v","a\nb":"\ufffd"})");
}

TEST(WriteValue, AppendsToExistingText) {
    std::string out = "data: ";
    tavrin::json::write(out, value(array{1.0, 2.0}));
    EXPECT_EQ(out, "data: [1,2]");
}

}  // namespace
