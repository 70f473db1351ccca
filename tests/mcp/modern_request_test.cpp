// The stateless revision's header values and x-mcp-header marks: what a
// value is sent as, which schemas' marks are read (and in what order), and
// every way a tool's marks make it unusable.
#include "mcp/modern_request.hpp"

#include <gtest/gtest.h>

#include "json/read.hpp"
#include "mcp/modern_answer.hpp"

namespace tavrin::mcp {
namespace {

TEST(headerValueTest, plainOrBase64) {
    struct valueCase {
        std::string value;
        std::string sent;
    };
    const std::vector<valueCase> cases{
        {"us-west1", "us-west1"},
        {"a b\tc", "a b\tc"},
        {"", ""},
        {"Hello, 世界", "=?base64?SGVsbG8sIOS4lueVjA==?="},
        {" padded ", "=?base64?IHBhZGRlZCA=?="},
        {"trailing\t", "=?base64?dHJhaWxpbmcJ?="},
        {"line1\nline2", "=?base64?bGluZTEKbGluZTI=?="},
        {"cr\rlf", "=?base64?Y3INbGY=?="},
        {"=?base64?literal?=", "=?base64?PT9iYXNlNjQ/bGl0ZXJhbD89?="},
        {"=?base64?only the start", "=?base64?only the start"},
        {std::string("nul\0", 4), "=?base64?bnVsAA==?="},
    };
    for (const valueCase& c : cases)
        EXPECT_EQ(headerValue(c.value), c.sent) << c.value;
}

std::vector<http::header> headersFor(std::string_view schema, std::string_view arguments) {
    auto parsed = json::parse(schema);
    EXPECT_TRUE(parsed);
    auto marked = paramHeadersOf(*parsed);
    EXPECT_TRUE(marked) << (marked ? "" : marked.error().message());
    auto args = json::parse(arguments);
    EXPECT_TRUE(args && args->isObject());
    return requestHeaders("tools/call", "t", marked ? *marked : std::vector<paramHeader>{},
                          &args->asObject());
}

std::string shown(const std::vector<http::header>& headers) {
    std::string out;
    for (const http::header& h : headers)
        out += h.name + ": " + h.value + "\n";
    return out;
}

TEST(paramHeadersTest, valuesAtTheirPathsIntoHeaders) {
    struct markCase {
        const char* name;
        std::string schema;
        std::string arguments;
        std::string headers;
    };
    const std::string nested =
        R"({"type":"object","properties":{"a":{"type":"object","properties":{"b":{"type":"integer","x-mcp-header":"Deep"}}},"s":{"type":"string","x-mcp-header":"S"},"f":{"type":"boolean","x-mcp-header":"F"}}})";
    const std::vector<markCase> cases{
        {"all", nested, R"({"a":{"b":-42},"s":"x","f":true})",
         "Mcp-Method: tools/call\nMcp-Name: t\nMcp-Param-Deep: -42\nMcp-Param-F: "
         "true\nMcp-Param-S: x\n"},
        {"nullOmitted", nested, R"({"a":{"b":null},"s":null,"f":false})",
         "Mcp-Method: tools/call\nMcp-Name: t\nMcp-Param-F: false\n"},
        {"absentOmitted", nested, R"({"a":{}})", "Mcp-Method: tools/call\nMcp-Name: t\n"},
        {"parentNotAnObject", nested, R"({"a":7})", "Mcp-Method: tools/call\nMcp-Name: t\n"},
        {"noMarks", R"({"type":"object","properties":{"q":{"type":"string"}}})", R"({"q":"v"})",
         "Mcp-Method: tools/call\nMcp-Name: t\n"},
    };
    for (const markCase& c : cases)
        EXPECT_EQ(shown(headersFor(c.schema, c.arguments)), c.headers) << c.name;
}

TEST(paramHeadersTest, marksThatMakeTheToolUnusable) {
    struct refusalCase {
        const char* name;
        std::string schema;
        std::string reason;
    };
    const std::string notReached =
        "x-mcp-header on a parameter not reached through properties alone";
    const std::vector<refusalCase> cases{
        {"empty", R"({"properties":{"p":{"type":"string","x-mcp-header":""}}})",
         "x-mcp-header of p is not a header name"},
        {"space", R"({"properties":{"p":{"type":"string","x-mcp-header":"A B"}}})",
         "x-mcp-header of p is not a header name"},
        {"colon", R"({"properties":{"p":{"type":"string","x-mcp-header":"A:B"}}})",
         "x-mcp-header of p is not a header name"},
        {"lineFeed", R"({"properties":{"p":{"type":"string","x-mcp-header":"A\nB"}}})",
         "x-mcp-header of p is not a header name"},
        {"notAString", R"({"properties":{"p":{"type":"string","x-mcp-header":7}}})",
         "x-mcp-header of p is not a header name"},
        {"repeatedIgnoringCase",
         R"({"properties":{"p":{"type":"string","x-mcp-header":"Region"},"q":{"type":"string","x-mcp-header":"REGION"}}})",
         "x-mcp-header REGION given twice"},
        {"number", R"({"properties":{"p":{"type":"number","x-mcp-header":"N"}}})",
         "x-mcp-header of p marks a parameter that is not a string, integer or boolean"},
        {"object", R"({"properties":{"p":{"type":"object","x-mcp-header":"O"}}})",
         "x-mcp-header of p marks a parameter that is not a string, integer or boolean"},
        {"noType", R"({"properties":{"p":{"x-mcp-header":"T"}}})",
         "x-mcp-header of p marks a parameter that is not a string, integer or boolean"},
        {"root", R"({"type":"string","x-mcp-header":"R"})", notReached},
        {"items",
         R"({"properties":{"l":{"type":"array","items":{"type":"string","x-mcp-header":"I"}}}})",
         notReached},
        {"oneOf", R"({"oneOf":[{"properties":{"p":{"type":"string","x-mcp-header":"P"}}}]})",
         notReached},
        {"allOf", R"({"properties":{"p":{"allOf":[{"type":"string","x-mcp-header":"P"}]}}})",
         notReached},
        {"ifThen", R"({"if":{"properties":{"p":{"type":"string","x-mcp-header":"P"}}}})",
         notReached},
        {"defs",
         R"({"$defs":{"d":{"type":"string","x-mcp-header":"D"}},"properties":{"p":{"$ref":"#/$defs/d"}}})",
         notReached},
    };
    for (const refusalCase& c : cases) {
        auto parsed = json::parse(c.schema);
        ASSERT_TRUE(parsed) << c.name;
        auto marked = paramHeadersOf(*parsed);
        ASSERT_FALSE(marked) << c.name;
        EXPECT_EQ(marked.error().message(), c.reason) << c.name;
    }
}

TEST(modernAnswerTest, resultKindsAndInputRequests) {
    EXPECT_EQ(resultKindOf(R"({"content":[]})"), resultKind::complete);
    EXPECT_EQ(resultKindOf(R"({"resultType":"complete"})"), resultKind::complete);
    EXPECT_EQ(resultKindOf(R"({"content":[{"type":"text","text":"input_required"}]})"),
              resultKind::complete);
    EXPECT_EQ(resultKindOf(R"({"note":"input_required","resultType":"complete"})"),
              resultKind::complete);
    EXPECT_EQ(resultKindOf(R"({"resultType":"input_required"})"), resultKind::inputRequired);

    const inputRequired asked = readInputRequired(
        R"({"resultType":"input_required","inputRequests":{"z":{"method":"roots/list"},"a":{"params":{},"method":"elicitation/create"}},"requestState":"x\u0041\"y"})");
    ASSERT_EQ(asked.requests.size(), 2u);
    EXPECT_EQ(asked.requests[0].key, "z");
    EXPECT_EQ(asked.requests[0].method, "roots/list");
    EXPECT_EQ(asked.requests[1].key, "a");
    EXPECT_EQ(asked.requests[1].method, "elicitation/create");
    EXPECT_EQ(asked.requestState, R"("x\u0041\"y")") << "as written, not decoded";
    EXPECT_EQ(
        readInputRequired(R"({"resultType":"input_required","requestState":null})").requestState,
        "");
}

}  // namespace
}  // namespace tavrin::mcp
