// rewrite against fixed texts: every text gives the bytes parse then write
// give, and fails exactly where parse fails; the scans hand over the members
// and elements written out in each case. (Python's json judges the same ways
// in over generated texts: python_oracle.py.)
#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/read.hpp"
#include "json/write.hpp"

namespace {

using namespace std::string_view_literals;
using tavrin::json::kind;

constexpr std::string_view endOfInput = "unexpected end of JSON input";

// Prints the bytes quoted and with escapes, so that control characters and invalid UTF-8 in a
// failing case stay readable. The std::string copy takes its length from the view, so a NUL byte
// would not cut it short.
std::string show(std::string_view s) {
    return testing::PrintToString(std::string(s));
}

// The general path's answer: parse, then write; nullopt when parse fails.
std::optional<std::string> parsedAndWritten(std::string_view text) {
    auto v = tavrin::json::parse(text);
    if (!v) return std::nullopt;
    return tavrin::json::write(*v);
}

// Both members are views into string literals, which live for the whole program, so the table owns
// no text.
struct rewriteCase {
    std::string_view text;
    std::optional<std::string_view> want;  // nullopt: not one JSON document
};

TEST(Rewrite, WritesExactlyWhatParseThenWriteGives) {
    // Integers from -2^63 to 2^64-1 keep their digits; one step outside, they pass through a
    // double. So 18446744073709551615 is unchanged, while 18446744073709551616 gives
    // 18446744073709552000 and -9223372036854775809 gives -9223372036854776000. The two ends of
    // the double range differ: 1e-400 underflows to 0 and is accepted, but 1e400 makes the whole
    // text fail.
    const rewriteCase cases[] = {
        {R"({"status":"ok","healthy":5,"degraded":0,"down":0})",
         R"({"degraded":0,"down":0,"healthy":5,"status":"ok"})"},
        {R"({"a":1,"b":2})", R"({"a":1,"b":2})"},
        {" \t\r\n{ \"b\" : [ 1 , 2 ] ,\n\"a\" : { } }\n", R"({"a":{},"b":[1,2]})"},
        // Escapes: decoded, then written the writer's way.
        {R"("a\"b\\c\/d\b\f\n\r\t")", R"("a\"b\\c/d\b\f\n\r\t")"},
        {R"("\u0041\u00e9\u20ac\ud83d\ude00")", "\"A\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\""},
        {R"("\u003c\u003e\u0026 <>&")", R"("\u003c\u003e\u0026 \u003c\u003e\u0026")"},
        {R"("\u2028\u2029")", R"("\u2028\u2029")"},
        {"\"\xe2\x80\xa8\"", R"("\u2028")"},
        {R"("\u0001\u001F")", R"("\u0001\u001f")"},
        // Invalid UTF-8 and lone surrogates read as U+FFFD.
        {"\"a\xff"
         "b\xc3\"",
         "\"a\xef\xbf\xbd"
         "b\xef\xbf\xbd\""},
        {R"("\ud800x\udc00\ud800\u0041")",
         "\"\xef\xbf\xbdx\xef\xbf\xbd\xef\xbf\xbd"
         "A\""},
        {"{\"k\xff\":1,\"k\xef\xbf\xbd\":2}", "{\"k\xef\xbf\xbd\":2}"},
        // Numbers: integers digit for digit, doubles in the shortest form.
        {"[0,-0,1.0,-1.5,1e21,1E+21,1e-7,0.000001,100e-2,123456789012345678901234]",
         "[0,-0,1,-1.5,1e+21,1e+21,1e-7,0.000001,1,1.2345678901234569e+23]"},
        {"[9223372036854775807,-9223372036854775808,18446744073709551615,18446744073709551616]",
         "[9223372036854775807,-9223372036854775808,18446744073709551615,18446744073709552000]"},
        {"[-9223372036854775809,1e-400,-0.0]", "[-9223372036854776000,0,-0]"},
        {"[999999999999999999,-999999999999999999,9999999999999999999,-9999999999999999999]",
         "[999999999999999999,-999999999999999999,9999999999999999999,-10000000000000000000]"},
        // Repeated keys: the last wins, at every depth; keys differing in case
        // are different keys.
        {R"({"b":1,"a":2,"b":3})", R"({"a":2,"b":3})"},
        {R"({"a":1,"a":2,"a":3})", R"({"a":3})"},
        {R"({"x":{"z":1,"y":2,"z":3},"x":{"q":[{"b":0,"a":0}]}})",
         R"({"x":{"q":[{"a":0,"b":0}]}})"},
        {R"({"a":1,"A":2,"\u0061":3})", R"({"A":2,"a":3})"},
        {R"({"\u00e9":1,"e":2,"":3,"\u0000":4})", "{\"\":3,\"\\u0000\":4,\"e\":2,\"\xc3\xa9\":1}"},
        {R"({"<":1,"&":2})", R"({"\u0026":2,"\u003c":1})"},
        // Seventeen members, out of order: the sort for larger objects.
        {R"({"q":1,"p":2,"o":3,"n":4,"m":5,"l":6,"k":7,"j":8,"i":9,"h":10,"g":11,"f":12,)"
         R"("e":13,"d":14,"c":15,"b":16,"a":17,"b":0})",
         R"({"a":17,"b":0,"c":15,"d":14,"e":13,"f":12,"g":11,"h":10,"i":9,"j":8,"k":7,"l":6,)"
         R"("m":5,"n":4,"o":3,"p":2,"q":1})"},
        // Empty containers and literals.
        {"[[],{},[{}],{\"a\":[]}]", R"([[],{},[{}],{"a":[]}])"},
        {"true", "true"},
        {" null ", "null"},
        {R"("")", R"("")"},
        // Not one JSON document.
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"42 words", std::nullopt},
        {"{\"a\":1}}", std::nullopt},
        {"[1e400]", std::nullopt},
        {"{\"a\":-1e400}", std::nullopt},
        {"\f1", std::nullopt},
        {"{\"a\" 1}", std::nullopt},
        {"[1,]", std::nullopt},
        {"\"\x01\"", std::nullopt},
        {R"("\x")", std::nullopt},
        {"{\"a\":[1,{\"b\":\"c\"}", std::nullopt},
        {"[01]", std::nullopt},
    };
    for (const auto& c : cases) {
        // Starting with text in out shows two things at once: a success appends after it, and a
        // failure takes back whatever was written so far.
        std::string out = "before:";
        const bool rewritten = tavrin::json::rewrite(out, c.text);
        // The general path is held to the same literal as rewrite, so a failure tells whether the
        // table is wrong or the two paths differ. Two empty optionals compare equal, which covers
        // the texts that must not parse.
        EXPECT_EQ(parsedAndWritten(c.text), c.want) << show(c.text);
        if (c.want) {
            EXPECT_TRUE(rewritten) << show(c.text);
            EXPECT_EQ(out, "before:" + std::string(*c.want)) << show(c.text);
        } else {
            EXPECT_FALSE(rewritten) << show(c.text);
            EXPECT_EQ(out, "before:") << show(c.text) << ": a failure leaves out as it was";
        }
    }
}

TEST(Rewrite, NestingUpToTheDepthLimit) {
    const auto depth = static_cast<std::size_t>(tavrin::json::maxDepth);
    std::string objects;
    for (std::size_t i = 0; i < depth; ++i)
        objects += i % 2 == 0 ? R"({"b":1,"a":)" : "[";
    for (std::size_t i = depth; i-- > 0;)
        objects += i % 2 == 0 ? "}" : "]";
    // Written with each object's members in order: "a" (the nested value) first.
    std::string sortedObjects;
    for (std::size_t i = 0; i < depth; ++i)
        sortedObjects += i % 2 == 0 ? R"({"a":)" : "[";
    for (std::size_t i = depth; i-- > 0;)
        sortedObjects += i % 2 == 0 ? R"(,"b":1})" : "]";
    const std::string texts[] = {std::string(depth, '[') + std::string(depth, ']'), objects};
    for (const std::string& text : texts) {
        std::string out;
        ASSERT_TRUE(tavrin::json::rewrite(out, text));
        EXPECT_EQ(out, text == objects ? sortedObjects : text);
        const std::string deeper = "[" + text + "]";
        out.clear();
        EXPECT_FALSE(tavrin::json::rewrite(out, deeper));
        EXPECT_FALSE(parsedAndWritten(deeper).has_value());
    }
    // A failure deep inside leaves nothing behind for the next document.
    std::string out;
    EXPECT_FALSE(tavrin::json::rewrite(out, R"({"b":{"d":{"f":1,"e":x}}})"));
    ASSERT_TRUE(tavrin::json::rewrite(out, R"({"z":{"y":1,"x":2},"w":3})"));
    EXPECT_EQ(out, R"({"w":3,"z":{"x":2,"y":1}})");
}

// Records what a scan hands over, and goes down into members named "in".
class recorder final : public tavrin::json::rawVisitor {
  public:
    // A null result means the scan does not go into the value; otherwise the returned visitor
    // receives its contents.
    tavrin::json::rawVisitor* enterMember(std::string_view key) override {
        return key == "in" ? inner() : nullptr;
    }
    void member(std::string_view key, std::string_view raw) override {
        // Copies both views into an owned string, so the record does not depend on how long they
        // stay valid.
        seen.push_back(std::string(key) + "=" + std::string(raw));
    }
    // Array elements are recorded whole and not gone into, even when they are containers.
    tavrin::json::rawVisitor* enterElement() override { return nullptr; }
    void element(std::string_view raw) override { seen.emplace_back(raw); }

    std::vector<std::string> seen;
    std::unique_ptr<recorder> nested;

  private:
    // One inner recorder takes every value gone into.
    recorder* inner() {
        // Created on first use, so a null nested shows that nothing was gone into. Later values at
        // this level add to the same list.
        if (nested == nullptr) nested = std::make_unique<recorder>();
        return nested.get();
    }
};

TEST(ScanRaw, HandsOverEachMemberOrElementByteForByte) {
    const struct {
        std::string_view doc;
        kind type;
        std::vector<std::string> seen;  // key=raw for members, raw for elements
    } cases[] = {
        {R"( {"jsonrpc":"2.0", "result" : { "b" : [1, 2] }, "k\u0065y":"v\"", "n":1e400} )",
         kind::object,
         {R"(jsonrpc="2.0")", R"(result={ "b" : [1, 2] })", R"(key="v\"")", "n=1e400"}},
        {"[ 1 ,\"two\", {\"x\": [ ] } ,null]",
         kind::array,
         {"1", R"("two")", R"({"x": [ ] })", "null"}},
        {R"({"a":1,"b":2,"a":3})", kind::object, {"a=1", "b=2", "a=3"}},
        {"\"s\"", kind::string, {}},
        {"-0.5", kind::number, {}},
    };
    for (const auto& c : cases) {
        recorder r;
        const auto type = tavrin::json::scanRaw(c.doc, r);
        ASSERT_TRUE(type.has_value()) << c.doc;
        EXPECT_EQ(*type, c.type) << c.doc;
        EXPECT_EQ(r.seen, c.seen) << c.doc;
    }
}

TEST(ScanRaw, GoesDownWhereTheVisitorAsks) {
    recorder r;
    // The first "in" gives the nested recorder p and an inner "in", which leads one level further
    // to q. The second "in" is an array and adds 3 and 4 to the same nested recorder. "a" is
    // refused, so its x appears only inside the raw text of a.
    const std::string_view doc = R"({"a":{"x":1},"in":{"p":[1],"in":{"q":2}},"in":[3,4],"in":5})";
    ASSERT_TRUE(tavrin::json::scanRaw(doc, r).has_value());
    const std::vector<std::string> top{R"(a={"x":1})", R"(in={"p":[1],"in":{"q":2}})", "in=[3,4]",
                                       "in=5"};
    EXPECT_EQ(r.seen, top);
    // Both containers under "in" are gone into, two levels deep; the scalar
    // is not.
    ASSERT_NE(r.nested, nullptr);
    EXPECT_EQ(r.nested->seen, (std::vector<std::string>{"p=[1]", R"(in={"q":2})", "3", "4"}));
    ASSERT_NE(r.nested->nested, nullptr);
    EXPECT_EQ(r.nested->nested->seen, std::vector<std::string>{"q=2"});
}

TEST(ScanRaw, ErrorMessages) {
    const struct {
        std::string_view text;
        std::string_view whole;  // scanRaw's message
        std::string_view first;  // scanFirstRaw's, empty when the first value reads
    } cases[] = {
        {"", endOfInput, "EOF"},
        {"  ", endOfInput, "EOF"},
        {R"({"result":{"a":1})", endOfInput, "unexpected EOF"},
        {R"({"a":1} x)", "invalid character 'x' after top-level value", ""},
        {R"({"a":01})", "invalid character '1' after object key:value pair",
         "invalid character '1' after object key:value pair"},
        {R"({"a":"\q"})", "invalid character 'q' in string escape code",
         "invalid character 'q' in string escape code"},
        {R"({"in":{"a":"\u00zz"}})", R"(invalid character 'z' in \u hexadecimal character escape)",
         R"(invalid character 'z' in \u hexadecimal character escape)"},
        {"{\"a\":\"\n\"}", R"(invalid character '\n' in string literal)",
         R"(invalid character '\n' in string literal)"},
        {"[DONE]", "invalid character 'D' looking for beginning of value",
         "invalid character 'D' looking for beginning of value"},
        {R"({"in":[1,2)", endOfInput, "unexpected EOF"},
        {"[[[[", endOfInput, "unexpected EOF"},
    };
    for (const auto& c : cases) {
        recorder r;
        const auto scanned = tavrin::json::scanRaw(c.text, r);
        ASSERT_FALSE(scanned.has_value()) << show(c.text);
        EXPECT_EQ(scanned.error().message(), c.whole) << show(c.text);
        const auto first = tavrin::json::scanFirstRaw(c.text, r);
        ASSERT_EQ(first.has_value(), c.first.empty()) << show(c.text);
        if (!first) {
            EXPECT_EQ(first.error().message(), c.first) << show(c.text);
        }
    }
    recorder r;
    const auto first = tavrin::json::scanFirstRaw(R"( {"tool":"t"}{"b":2} junk)", r);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(r.seen, (std::vector<std::string>{R"(tool="t")"}));
}

// The last member whose key is the name or folds to it (Unicode simple case
// folding: U+00C9 to U+00E9, KELVIN SIGN to k, LONG S to s).
TEST(FieldScan, TakesTheLastMemberThatFillsEachName) {
    constexpr std::string_view names[] = {"result", "\xc3\xa9tat", "k", "status", "other"};
    const struct {
        std::string_view doc;
        std::array<std::string_view, std::size(names)> want;  // empty: none
    } cases[] = {
        {R"({"result":1,"other":2})", {"1", "", "", "", "2"}},
        {R"({"RESULT":1})", {"1", "", "", "", ""}},
        {R"({"result":1,"Result":2})", {"2", "", "", "", ""}},
        {R"({"Result":1,"result":2})", {"2", "", "", "", ""}},
        {R"({"resul":1,"xresult":2,"results":3})", {"", "", "", "", ""}},
        {R"({"\u00c9TAT":1,"etat":2})", {"", "1", "", "", ""}},
        {R"({"\u212a":1,"K":2,"\u212a":3})", {"", "", "3", "", ""}},
        {R"({"\u017fTATUS":1})", {"", "", "", "1", ""}},
        {R"({})", {"", "", "", "", ""}},
    };
    for (const auto& c : cases) {
        std::string_view found[std::size(names)];
        tavrin::json::fieldScan fields(names, found);
        ASSERT_TRUE(tavrin::json::scanRaw(c.doc, fields).has_value()) << c.doc;
        for (std::size_t i = 0; i < std::size(names); ++i)
            EXPECT_EQ(found[i], c.want[i]) << c.doc << " for " << names[i];
    }
}

}  // namespace
