/*
 * Checks how the body of a query request is decoded, by running a table of bodies through
 * decodeQueryRequest in one parameterised test. A row describes either a failure, by its exact
 * message, or a success, by the query, the tool and the arguments. The arguments are written back
 * to JSON before they are compared, so key order and the spelling of numbers are checked too.
 */
#include "query/request.hpp"

#include <gtest/gtest.h>

#include "json/write.hpp"

namespace tavrin::query {
namespace {

// In a row with an error the other expected fields are never looked at, so they are simply left
// empty.
struct requestCase {
    const char* name;
    std::string body;
    std::string query, tool, args;  // args: written JSON, "absent" when absent
    std::string error;              // non-empty: decoding must fail with this
};

// Shown by name in test output.
inline void PrintTo(const requestCase& c, std::ostream* os) {
    *os << c.name;
}

class requestTest : public ::testing::TestWithParam<requestCase> {};

TEST_P(requestTest, decodes) {
    const requestCase& c = GetParam();
    auto got = decodeQueryRequest(c.body);
    // The expected error chooses the branch, and the return keeps the failure cases away from the
    // fields of a result that does not exist.
    if (!c.error.empty()) {
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error().message(), c.error);
        return;
    }
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got->query, c.query);
    EXPECT_EQ(got->tool, c.tool);
    // Keeps missing arguments apart from empty ones: no args, or a null, compares as "absent",
    // while an empty object compares as "{}".
    EXPECT_EQ(got->args ? json::write(json::value(*got->args)) : "absent", c.args);
}

// Member names match in any case and the last match wins, so "query":"a" followed by "QUERY":"b"
// gives b. The number 1e400 fails inside args but passes in an unknown member, whose value is
// never decoded. 9007199254740993 is 2^53 + 1, which a double cannot hold, so it shows that
// integers keep their exact value. The string with a NUL needs its length of 3, or it would end
// after "a". The case names become test names and must be unique.
INSTANTIATE_TEST_SUITE_P(
    bodies, requestTest,
    ::testing::Values(
        requestCase{"empty", "", "", "", "", "EOF"},
        requestCase{"whiteSpace", " \r\n\t", "", "", "", "EOF"},
        requestCase{"cutOff", R"({"query":"hea)", "", "", "", "unexpected EOF"},
        requestCase{"queryNumber", R"({"query":5})", "", "", "",
                    R"(cannot unmarshal number into member "query" of type string)"},
        requestCase{"toolArray", R"({"tool":[]})", "", "", "",
                    R"(cannot unmarshal array into member "tool" of type string)"},
        requestCase{"argsArray", R"({"tool":"t","args":[1]})", "", "", "",
                    R"(cannot unmarshal array into member "args" of type object)"},
        requestCase{"argsString", R"({"tool":"t","args":"x"})", "", "", "",
                    R"(cannot unmarshal string into member "args" of type object)"},
        requestCase{"topArray", R"([{"query":"x"}])", "", "", "",
                    "cannot unmarshal array into the query request"},
        requestCase{"nullBody", "null", "", "", "absent", ""},
        requestCase{"emptyObject", "{}", "", "", "absent", ""},
        requestCase{"caseFolded", R"({"Query":"HEALTH","TOOL":"t","ArGs":{}})", "HEALTH", "t", "{}",
                    ""},
        requestCase{"exactAndFoldLastWins", R"({"query":"a","QUERY":"b"})", "b", "", "absent", ""},
        requestCase{"repeatLastWins", R"({"query":"a","query":"c"})", "c", "", "absent", ""},
        requestCase{"nullMembers", R"({"query":null,"tool":null,"args":null})", "", "", "absent",
                    ""},
        requestCase{"trailingDataIgnored", R"({"query":"x"} trailing [garbage)", "x", "", "absent",
                    ""},
        requestCase{"secondValueIgnored", R"({"query":"x"}{"query":"y"})", "x", "", "absent", ""},
        requestCase{"unknownMembersSkipped", R"({"other":1e400,"query":"x"})", "x", "", "absent",
                    ""},
        requestCase{"argsSortedAndNumbers",
                    R"({"tool":"t","args":{"z":9007199254740993,"a":{"y":1e21,"b":1e-7},"m":-0,)"
                    R"("u":18446744073709551615,"n":-9223372036854775808,"d":1.0}})",
                    "", "t",
                    R"({"a":{"b":1e-7,"y":1e+21},"d":1,"m":-0,"n":-9223372036854775808,)"
                    R"("u":18446744073709551615,"z":9007199254740993})",
                    ""},
        requestCase{"argsOutOfRange", R"({"tool":"t","args":{"n":1e400}})", "", "", "",
                    "number 1e400 out of range"},
        requestCase{"invalidUTF8", "{\"query\":\"a\xff\"}", "a\xEF\xBF\xBD", "", "absent", ""},
        requestCase{"nulEscape", R"({"query":"a\u0000b"})", std::string("a\0b", 3), "", "absent",
                    ""}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

}  // namespace
}  // namespace tavrin::query
