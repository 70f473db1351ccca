#include <gtest/gtest.h>

#include "json/write.hpp"
#include "mcp/tool_result.hpp"

namespace tavrin::mcp {
namespace {

struct normaliseCase {
    // Becomes the last part of the test's name through the lambda that ends each table, so it must
    // be unique within its table and hold only letters, digits and underscores.
    const char* name;
    std::string rawResult;
    // Must be spelled exactly as json::write does it, with sorted keys and no spaces: {"b":1,
    // "a":[true,null]} is expected back as {"a":[true,null],"b":1}, and 1.50 as 1.5.
    std::string want;      // the written JSON of the normalised value
    bool isError = false;  // the flag the result should carry
};

// Shown by name in test output.
inline void PrintTo(const normaliseCase& c, std::ostream* os) {
    *os << c.name;
}

// Wraps t as one content item. As t lands inside a JSON string, its quotes get escaped:
// text("{\"a\":1}") gives {"type":"text","text":"{\"a\":1}"}, so the function under test has to
// parse the inner text separately.
std::string text(std::string_view t) {
    std::string out = R"({"type":"text","text":)";
    json::writeString(out, t);
    return out + "}";
}

// Joins the items as they stand, with no escaping, so that a row can pass what text() can't build:
// content({"null", text("t")}) puts a bare null ahead of a text item.
std::string content(std::initializer_list<std::string> items) {
    std::string out = R"({"content":[)";
    bool first = true;
    for (const auto& i : items) {
        if (!first) out += ',';
        out += i;
        first = false;
    }
    return out + "]}";
}

class normaliseTest : public ::testing::TestWithParam<normaliseCase> {};

TEST_P(normaliseTest, writesTheNormalisedValueAndFlag) {
    // The shape is judged over the whole content, not just up to the first usable text: a text
    // item "1" followed by {"type":5} gives the entire raw result as one string, not 1. Of
    // repeated content members only the last matters: [5] followed by a well-formed array gives
    // that array's value, while a good array followed by 7 gives the raw text.
    const toolResult got = normaliseToolResult(GetParam().rawResult);
    EXPECT_EQ(json::write(got.value), GetParam().want);
    // Checked even where the value fell back to raw text: {"isError":true,"content":"boom"} must
    // still be flagged. Only a JSON true on the result itself raises the flag; 1, "true", null and
    // an isError inside an item don't, and of repeated members the last decides.
    EXPECT_EQ(got.isError, GetParam().isError);
}

// A well-formed item that carries no text. It adds nothing to the value: alone it gives null, and
// ahead of text("t") it gives "t", not an array of two.
const std::string image = R"({"type":"image","data":"AAAA","mimeType":"image/png"})";

// How the value is chosen: the first text that parses as JSON wins and the others are dropped, so
// "x", "[1,2]", "y" give [1,2]. If none parses, one text gives a string, several give an array of
// strings, and no text item at all gives null. A text must parse in full and its numbers must fit:
// "42 words" and "1e400" stay strings. The integer 18446744073709551615 keeps every digit, while
// 123456789012345678901234 is rounded to 1.2345678901234569e+23.
INSTANTIATE_TEST_SUITE_P(
    forms, normaliseTest,
    ::testing::Values(
        normaliseCase{"objectText", content({text(R"({"b":1, "a":[true,null]})")}),
                      R"({"a":[true,null],"b":1})"},
        normaliseCase{"plainWords", content({text("all good")}), R"("all good")"},
        normaliseCase{"twoPlainTexts", content({text("one"), text("two")}), R"(["one","two"])"},
        normaliseCase{"arrayBetweenPlainTexts", content({text("x"), text("[1,2]"), text("y")}),
                      "[1,2]"},
        normaliseCase{"firstJSONWins", content({text("{\"a\":1}"), text("[2]")}), R"({"a":1})"},
        normaliseCase{"number", content({text("42")}), "42"},
        normaliseCase{"nullText", content({text("null")}), "null"},
        normaliseCase{"quotedString", content({text(R"("quoted")")}), R"("quoted")"},
        normaliseCase{"numberThenWords", content({text("42 words")}), R"("42 words")"},
        normaliseCase{"outOfRangeNumber", content({text("1e400")}), R"("1e400")"},
        normaliseCase{"whiteSpaceAround", content({text(" \t\r\n{\"a\":1}\n")}), R"({"a":1})"},
        normaliseCase{"otherWhiteSpaceIsText", content({text("\f1")}), R"("\f1")"},
        normaliseCase{"emptyContent", R"({"content":[]})", "null"},
        normaliseCase{"emptyResult", "{}", "null"}, normaliseCase{"nullResult", "null", "null"},
        normaliseCase{"nullContent", R"({"content":null})", "null"},
        normaliseCase{"nullItemSkipped", content({"null", text("t")}), R"("t")"},
        normaliseCase{"imageOnly", content({image}), "null"},
        normaliseCase{"imageThenText", content({image, text("t")}), R"("t")"},
        normaliseCase{"typeIsCaseSensitive", content({R"({"type":"Text","text":"t"})"}), "null"},
        normaliseCase{"memberNamesFold", R"({"Content":[{"TYPE":"text","Text":"5"}]})", "5"},
        normaliseCase{"nullTypeAndText", content({R"({"type":null,"text":null})"}), "null"},
        normaliseCase{"missingTextIsEmpty", content({R"({"type":"text"})"}), R"("")"},
        normaliseCase{"resultIsString", R"("just text")", R"("\"just text\"")"},
        normaliseCase{"noAnswer", "", R"("")"},
        normaliseCase{"contentNotArray", R"({"content":{"type":"text"}})",
                      R"("{\"content\":{\"type\":\"text\"}}")"},
        normaliseCase{"textNotString", R"({"content":[{"type":"text","text":5}]})",
                      R"("{\"content\":[{\"type\":\"text\",\"text\":5}]}")"},
        normaliseCase{"ignoredMemberOutOfRange", R"({"content":[],"meta":1e400})", "null"},
        normaliseCase{
            "isErrorFlagged",
            R"({"content":[{"type":"text","text":"Tool nope not found"}],"isError":true})",
            R"("Tool nope not found")", true},
        normaliseCase{"isErrorBeforeJSONText",
                      R"({"isError":true,"content":[{"type":"text","text":"{\"error\":\"x\"}"}]})",
                      R"({"error":"x"})", true},
        normaliseCase{"isErrorWithoutContent", R"({"isError":true})", "null", true},
        normaliseCase{"isErrorNameFolds", R"({"content":[],"ISERROR":true})", "null", true},
        normaliseCase{"isErrorLastWins", R"({"isError":true,"content":[],"isError":false})",
                      "null"},
        normaliseCase{"isErrorFalse", R"({"isError":false,"content":[{"type":"text","text":"t"}]})",
                      R"("t")"},
        normaliseCase{"isErrorNull", R"({"content":[],"isError":null})", "null"},
        normaliseCase{"isErrorStringIgnored", R"({"content":[],"isError":"true"})", "null"},
        normaliseCase{"isErrorOneIgnored", R"({"content":[],"isError":1})", "null"},
        normaliseCase{"isErrorWithWrongShape", R"({"isError":true,"content":"boom"})",
                      R"("{\"isError\":true,\"content\":\"boom\"}")", true},
        normaliseCase{"isErrorInsideItemIgnored",
                      content({R"({"type":"text","text":"t","isError":true})"}), R"("t")"},
        normaliseCase{"contentRepeatedLastWins",
                      R"({"content":"x","content":[{"type":"text","text":"5"}]})", "5"},
        normaliseCase{"contentRepeatedLastMisshapen",
                      R"({"content":[{"type":"text","text":"5"}],"content":7})",
                      R"("{\"content\":[{\"type\":\"text\",\"text\":\"5\"}],\"content\":7}")"},
        normaliseCase{
            "contentRepeatedFolded",
            R"({"content":[{"type":"text","text":"5"}],"CONTENT":[{"type":"text","text":"6"}]})",
            "6"},
        normaliseCase{"contentRepeatedNull",
                      R"({"content":[{"type":"text","text":"5"}],"content":null})", "null"},
        normaliseCase{"misshapenContentReplaced",
                      R"({"content":[5],"content":[{"type":"text","text":"[1]"}]})", "[1]"},
        normaliseCase{
            "objectContentReplaced",
            R"({"content":{"type":"text","text":"1"},"content":[{"type":"text","text":"2"}]})",
            "2"},
        normaliseCase{"textBeforeType",
                      R"({"content":[{"text":"{\"b\":1,\"a\":2}","type":"text"}]})",
                      R"({"a":2,"b":1})"},
        normaliseCase{"escapedTypeIsText", R"({"content":[{"type":"te\u0078t","text":"7"}]})", "7"},
        normaliseCase{"repeatedItemMembers",
                      R"({"content":[{"type":"image","text":"1","type":"text","text":"2"}]})", "2"},
        normaliseCase{"misshapenItemAfterJSONText", content({text("1"), R"({"type":5})"}),
                      R"("{\"content\":[{\"type\":\"text\",\"text\":\"1\"},{\"type\":5}]}")"},
        normaliseCase{"textWithRepeatedKeys", content({text(R"({"a":1,"B":0,"a":2})")}),
                      R"({"B":0,"a":2})"},
        normaliseCase{
            "textWithEscapesInside",
            content({text(R"({"k\u00e9y":"\u003c\ud83d\ude00\u2028","n":[1.50,-0,1e2]})")}),
            "{\"k\xc3\xa9y\":\"\\u003c\xf0\x9f\x98\x80\\u2028\",\"n\":[1.5,-0,100]}"},
        normaliseCase{"htmlEscaped", content({text("<b>&</b>")}),
                      R"("\u003cb\u003e\u0026\u003c/b\u003e")"},
        normaliseCase{"numbers",
                      content({text("[9007199254740993, 18446744073709551615, 1E21, 0.0000001, "
                                    "-0, 1.0, 123456789012345678901234]")}),
                      "[9007199254740993,18446744073709551615,1e+21,1e-7,-0,1,"
                      "1.2345678901234569e+23]"}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

}  // namespace
}  // namespace tavrin::mcp
