// The 2020-12 keywords and forms that the suite's draft 7 folder does not
// reach, and the violations the REST face names: a table of schema,
// instance and what the validator says of it.
#include <gtest/gtest.h>

#include <string>

#include "json/read.hpp"
#include "schema/validator.hpp"

namespace tavrin::schema {
namespace {

struct keywordCase {
    const char* name;
    const char* schema;
    const char* instance;
    // The first three violations as describe writes them; "" when it passes.
    const char* violations;
};

class keywordTest : public ::testing::TestWithParam<keywordCase> {};

json::value read(const char* text) {
    auto parsed = json::parse(text);
    EXPECT_TRUE(parsed) << text;
    return parsed ? *parsed : json::value();
}

TEST_P(keywordTest, judgesTheInstance) {
    const compiledSchema schema = compiledSchema::compile(read(GetParam().schema));
    ASSERT_TRUE(schema.enforced());
    const json::value instance = read(GetParam().instance);
    EXPECT_EQ(describe(schema.violations(instance, 3)), GetParam().violations);
    EXPECT_EQ(schema.accepts(instance), std::string(GetParam().violations).empty());
}

INSTANTIATE_TEST_SUITE_P(
    keywords, keywordTest,
    ::testing::Values(
        keywordCase{"prefixItemsThenItems",
                    R"({"prefixItems":[{"type":"string"},{"type":"integer"}],"items":false})",
                    R"(["a",1])", ""},
        keywordCase{"prefixItemsWrongAndExtra",
                    R"({"prefixItems":[{"type":"string"},{"type":"integer"}],"items":false})",
                    R"([1,"b",null])",
                    "/0: type: string wanted; /1: type: integer wanted; /2: false: nothing is "
                    "allowed"},
        keywordCase{"itemsAlone", R"({"items":{"minimum":2}})", "[2,3,1]", "/2: minimum: 2"},
        keywordCase{"itemsArrayIsNoTupleIn2020", R"({"items":[{"type":"string"}]})", "[1]", ""},
        keywordCase{"refIntoDefs",
                    R"({"$defs":{"port":{"type":"integer","maximum":65535}},)"
                    R"("properties":{"p":{"$ref":"#/$defs/port"}}})",
                    R"({"p":70000})", "/p: maximum: 65535"},
        keywordCase{"refWithSiblingsAppliesBoth",
                    R"({"$defs":{"s":{"type":"string"}},"$ref":"#/$defs/s","maxLength":2})",
                    R"("abc")", "/: maxLength: 2"},
        keywordCase{"refEscapedPointer",
                    R"({"$defs":{"a/b":{"const":1},"c~d":{"const":2},"e f":{"const":3}},)"
                    R"("prefixItems":[{"$ref":"#/$defs/a~1b"},{"$ref":"#/$defs/c~0d"},)"
                    R"({"$ref":"#/$defs/e%20f"}]})",
                    "[1,2,4]", "/2: const: 3 wanted"},
        keywordCase{
            "recursiveRef",
            R"({"type":"object","properties":{"child":{"$ref":"#"},"n":{"type":"integer"}}})",
            R"({"child":{"child":{"n":"x"}}})", "/child/child/n: type: integer wanted"},
        keywordCase{"dependentRequired", R"({"dependentRequired":{"a":["b","c"]}})",
                    R"({"a":1,"c":2})", R"(/: dependentRequired: "b" missing, needed by "a")"},
        keywordCase{"dependentSchemas", R"({"dependentSchemas":{"a":{"required":["z"]}}})",
                    R"({"a":1})", R"(/: required: "z" missing)"},
        keywordCase{"minContains", R"({"contains":{"const":1},"minContains":2})", "[1,2]",
                    "/: contains: 2 matching item(s) wanted, 1 found"},
        keywordCase{"maxContains", R"({"contains":{"const":1},"maxContains":1})", "[1,1]",
                    "/: maxContains: 1"},
        keywordCase{"minContainsZero", R"({"contains":{"const":1},"minContains":0})", "[]", ""},
        keywordCase{"formatIsAnAnnotation", R"({"format":"email"})", R"("not an address")", ""},
        keywordCase{
            "toolArguments",
            R"({"type":"object","properties":{"host":{"type":"string","minLength":1},)"
            R"("port":{"type":"integer","minimum":1},"mode":{"enum":["fast","safe"]},)"
            R"("tags":{"type":"array","items":{"type":"string"},"uniqueItems":true},)"
            R"("dry":{"type":"boolean"}},"required":["host","mode"],"additionalProperties":false})",
            R"({"port":"80","mode":"slow","tags":["a","a"],"x":1})",
            R"(/: required: "host" missing; /mode: enum: not one of ["fast","safe"]; /port: type: )"
            R"(integer wanted)"},
        keywordCase{"keyInPathEscaped",
                    R"({"properties":{"a/b":{"type":"null"},"c~":{"type":"null"}}})",
                    R"({"a/b":1,"c~":2})", "/a~1b: type: null wanted; /c~0: type: null wanted"},
        keywordCase{"unicodeLength", R"({"maxLength":2})", "\"\xc3\xa9\xf0\x9f\x98\x80\"", ""},
        keywordCase{"patternUnanchoredUnicode", R"({"pattern":"^\\p{L}+$"})",
                    "\"\xc3\xa9t\xc3\xa9\"", ""},
        keywordCase{"bigIntegersExact", R"({"maximum":9007199254740992,"multipleOf":3})",
                    "9007199254740993", "/: maximum: 9007199254740992"},
        keywordCase{"integralDoubleIsInteger", R"({"type":"integer"})", "2.0", ""},
        keywordCase{"oneOfTwoMatch", R"({"oneOf":[{"type":"integer"},{"minimum":0}]})", "1",
                    "/: oneOf: 2 subschemas match, 1 wanted"}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

// A schema with something the validator does not check is not enforced at
// all, and says what: each keyword once, in the order met.
TEST(uncheckedTest, aSchemaWithAnUncheckedKeywordIsNotEnforced) {
    const struct {
        const char* schema;
        std::vector<std::string> unchecked;
    } cases[] = {
        {R"({"type":"object","unevaluatedProperties":false})", {"unevaluatedProperties"}},
        {R"({"prefixItems":[{"unevaluatedItems":false}],"$defs":{"x":{"$dynamicRef":"#a"}},)"
         R"("items":{"$ref":"#/$defs/x"}})",
         {"unevaluatedItems", "$dynamicRef"}},
        {R"({"$ref":"https://example.com/s.json"})", {"$ref"}},
        {R"({"$ref":"#anchor"})", {"$ref"}},
        {R"({"$ref":"#/$defs/missing"})", {"$ref"}},
        {R"({"properties":{"a":{"$id":"a.json","type":"string"}}})", {"$id"}},
    };
    for (const auto& c : cases) {
        const compiledSchema schema = compiledSchema::compile(read(c.schema));
        EXPECT_FALSE(schema.enforced()) << c.schema;
        EXPECT_EQ(schema.uncheckedKeywords(), c.unchecked) << c.schema;
        EXPECT_TRUE(schema.accepts(read("[1]"))) << c.schema;
        EXPECT_TRUE(schema.violations(read("[1]"), 3).empty()) << c.schema;
    }
}

}  // namespace
}  // namespace tavrin::schema
