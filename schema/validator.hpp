// A JSON Schema validator over the JSON module's values, for the REST face's
// check of a tool's arguments against its inputSchema. The dialect is
// 2020-12; a schema that declares an older one ("$schema" naming draft-04,
// -06 or -07) keeps that dialect's meaning of "items" as an array,
// "additionalItems", "dependencies", and of "$ref", which then hides the
// keywords beside it.
//
// Checked: type, enum, const; multipleOf, maximum, exclusiveMaximum,
// minimum, exclusiveMinimum; maxLength, minLength (in code points), pattern
// (ICU regular expressions, unanchored); prefixItems, items, contains,
// maxContains, minContains, maxItems, minItems, uniqueItems; properties,
// patternProperties, additionalProperties, propertyNames, required,
// dependentRequired, dependentSchemas, maxProperties, minProperties; allOf,
// anyOf, oneOf, not, if, then, else; boolean schemas; "$ref" to a JSON
// pointer into the schema itself ("#", "#/$defs/name", ...), resolved here
// and never fetched.
// Not checked (uncheckedKeywords): unevaluatedProperties,
// unevaluatedItems, $dynamicRef, $recursiveRef, a "$ref" that is not a
// pointer into the schema (another document, an anchor), and "$id" below the
// root (it moves the base that a "$ref" is read against). A schema that uses
// one is not enforced at all: every instance passes.
// Annotations (format, title, description, default, examples, content*,
// deprecated, readOnly, writeOnly) and unknown keywords assert nothing.
//
// Thread rules: compile anywhere; a compiled schema is read-only and may be
// checked against on any number of threads at once.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "json/value.hpp"

namespace tavrin::schema {

// One way an instance breaks its schema: where (a JSON pointer into the
// instance, "" for the instance itself) and which rule ("type: integer
// wanted", "required: \"name\" missing", ...).
struct violation {
    std::string path;
    std::string rule;
    bool operator==(const violation&) const = default;
};

class compiledSchema {
  public:
    // A schema that accepts everything.
    compiledSchema();
    ~compiledSchema();
    compiledSchema(compiledSchema&&) noexcept;
    compiledSchema& operator=(compiledSchema&&) noexcept;

    // Compiles schema (an object or a boolean; anything else accepts
    // everything). Never fails: what it cannot check is named by
    // uncheckedKeywords.
    static compiledSchema compile(const json::value& schema);

    // The keywords met that are not checked, each once, in the order met;
    // when there are any, the schema is not enforced.
    const std::vector<std::string>& uncheckedKeywords() const noexcept;
    bool enforced() const noexcept;

    // Whether instance meets the schema (always, when it is not enforced).
    bool accepts(const json::value& instance) const;
    // The first at most limit violations, in the schema's order; empty
    // exactly when accepts.
    std::vector<violation> violations(const json::value& instance, std::size_t limit) const;

    struct impl;  // the compiled nodes, known to validator.cpp only

  private:
    std::unique_ptr<impl> impl_;
};

// The violations as one text, "PATH: RULE" joined by "; ", the path written
// "/" for the instance itself.
std::string describe(const std::vector<violation>& found);

}  // namespace tavrin::schema
