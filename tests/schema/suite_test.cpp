// The validator against the JSON Schema Test Suite: every case of the files
// of the keywords it checks, run in the dialect the folder is written for
// (declared with "$schema", as a schema of that dialect declares it). A
// group whose schema uses something the validator does not check is not
// enforced; those groups are exactly the ones listed here, each with why.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include "json/read.hpp"
#include "json/write.hpp"
#include "schema/validator.hpp"

namespace tavrin::schema {
namespace {

// Debian 12 packages the suite's draft 7 folder as its newest; the keywords
// it tests there mean in 2020-12 what they mean in draft 7, or the older
// dialect's meaning is kept when a schema declares it (validator.hpp).
constexpr const char* folder = TAVRIN_SCHEMA_SUITE "/draft7";
constexpr const char* dialect = "http://json-schema.org/draft-07/schema#";

const char* const keywordFiles[] = {
    "additionalItems",
    "additionalProperties",
    "allOf",
    "anyOf",
    "boolean_schema",
    "const",
    "contains",
    "default",
    "definitions",
    "dependencies",
    "enum",
    "exclusiveMaximum",
    "exclusiveMinimum",
    "if-then-else",
    "items",
    "maxItems",
    "maxLength",
    "maxProperties",
    "maximum",
    "minItems",
    "minLength",
    "minProperties",
    "minimum",
    "multipleOf",
    "not",
    "oneOf",
    "pattern",
    "patternProperties",
    "properties",
    "propertyNames",
    "ref",
    "refRemote",
    "required",
    "type",
    "uniqueItems",
};

// "file: group" for the groups whose schemas are not enforced, and what in
// them is not checked.
const std::map<std::string, std::string> unenforcedGroups{
    {"definitions: valid definition", "$ref to the draft 7 meta-schema"},
    {"definitions: invalid definition", "$ref to the draft 7 meta-schema"},
    {"ref: remote ref, containing refs itself", "$ref to the draft 7 meta-schema"},
    {"ref: Recursive references between schemas", "$ref to another document"},
    {"refRemote: remote ref", "$ref to another document"},
    {"refRemote: fragment within remote ref", "$ref to another document"},
    {"refRemote: ref within remote ref", "$ref to another document"},
    {"refRemote: base URI change", "$id below the root"},
    {"refRemote: base URI change - change folder", "$id below the root"},
    {"refRemote: base URI change - change folder in subschema", "$id below the root"},
    {"refRemote: root ref in remote ref", "$ref to another document"},
};

json::value readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    auto parsed = json::parse(text.str());
    EXPECT_TRUE(parsed) << path;
    return parsed ? *parsed : json::value();
}

// The schema as one of the dialect declares itself.
json::value declared(json::value schema) {
    if (schema.isObject() && schema.asObject().find("$schema") == nullptr)
        schema.asObject().set("$schema", dialect);
    return schema;
}

TEST(schemaSuiteTest, everyCaseOfTheCheckedKeywords) {
    ASSERT_TRUE(std::filesystem::is_directory(folder))
        << folder << " missing: scripts/install-deps.sh test installs json-schema-test-suite";
    std::set<std::string> unenforced;
    std::size_t cases = 0;
    for (const std::string file : keywordFiles) {
        const json::value groups = readFile(std::string(folder) + "/" + file + ".json");
        ASSERT_TRUE(groups.isArray()) << file;
        for (const json::value& group : groups.asArray()) {
            const json::object& g = group.asObject();
            const std::string name = file + ": " + g.find("description")->asString();
            const compiledSchema schema = compiledSchema::compile(declared(*g.find("schema")));
            if (!schema.enforced()) {
                unenforced.insert(name);
                continue;
            }
            for (const json::value& test : g.find("tests")->asArray()) {
                const json::object& t = test.asObject();
                const json::value& data = *t.find("data");
                const bool valid = t.find("valid")->asBool();
                ++cases;
                EXPECT_EQ(schema.accepts(data), valid)
                    << name << " / " << t.find("description")->asString() << ": "
                    << json::write(data);
                // Violations are named exactly when the instance fails.
                EXPECT_EQ(schema.violations(data, 3).empty(), valid)
                    << name << " / " << t.find("description")->asString();
            }
        }
    }
    std::set<std::string> listed;
    for (const auto& [name, why] : unenforcedGroups)
        listed.insert(name);
    EXPECT_EQ(unenforced, listed);
    std::cout << cases << " cases checked, " << unenforced.size() << " groups not enforced\n";
}

}  // namespace
}  // namespace tavrin::schema
