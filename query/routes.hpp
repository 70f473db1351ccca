// The route table: the ordered phrase rules that turn a question into one
// tool call, and the entity lists the entity is taken from. The built-in
// table is deploy/routes.example.json, compiled in; an operator's file
// (TAVRIN_ROUTES_FILE) has the same form:
//   {"entities": [{"prefix": "service:", "names": ["caddy", ...]},
//                 {"prefix": "", "from": {"tool": T, "args": {...}, "path": "a[*].b"}}],
//    "rules": [{"phrases": ["depend on", ...], "tool": T, "args": {...},
//               "needs_entity": true},
//              {"phrases": ["help"], "help": true},
//              {"tool": T, "args": {...}}]}
// A phrase is a plain substring of the lower-cased question; phrases are
// lower-cased when read. A string value of "args" that is exactly
// "{entity}" becomes the entity found ("" prefix and name), or the question
// where the rule does not need one and none is found; exactly "{question}"
// becomes the lower-cased question; anything else is sent as written. Only
// the last rule may have no phrases: it is taken when no other is. An entity
// list's "from" names a tool called once at start (route_start.hpp): its
// names are the strings at "path" of the normalised result, member names
// joined by dots, "[*]" for every element of an array.
// Members are matched exactly; any other member is refused.
// Thread rules: a table is plain data, built at start and then only read.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "json/value.hpp"

namespace tavrin::query {

// A name as written (what is sent) and lower-cased (what is looked for).
struct entityName {
    std::string written;
    std::string matched;
    bool operator==(const entityName&) const = default;
};

struct entitySource {
    std::string tool;
    json::object args;
    std::string path;
    bool operator==(const entitySource&) const = default;
};

struct entityList {
    std::string prefix;
    std::vector<entityName> names;  // tried in this order
    std::optional<entitySource> from;
    bool operator==(const entityList&) const = default;
};

struct routeRule {
    std::vector<std::string> phrases;  // empty: the last rule, taken when no other is
    std::string tool;                  // empty for help
    json::object args;
    bool needsEntity = false;
    bool help = false;  // the server's tool listing instead of a tool call
    bool operator==(const routeRule&) const = default;
};

struct routeTable {
    std::vector<entityList> entities;
    std::vector<routeRule> rules;
    bool operator==(const routeTable&) const = default;
};

// Reads a table from a file's text. Fails, with kind config, naming the
// rule or entity list (counted from 1) and the fault: "not JSON: ...",
// "rule 2: unknown member \"tol\"", "rule 2: empty phrase", "rule 1: args:
// placeholder inside a longer string: \"for {entity}\"", "rule 1: needs an
// entity, and no entity list is given", and so on.
base::result<routeTable> readRoutes(std::string_view text);

// The table used when no file is given.
const routeTable& builtInRoutes();

// One text per rule that can never be chosen because each of its phrases
// holds a phrase of an earlier rule, e.g. "rule 4 is never chosen: \"reload
// it\" holds \"reload\" of rule 3".
std::vector<std::string> unreachableRules(const routeTable& routes);

// The strings at path of a tool's normalised result, empty ones left out;
// fails with "path \"P\": ..." when the result does not have that shape.
base::result<std::vector<std::string>> namesAt(const json::value& result, std::string_view path);

// Names as an entity list holds them.
std::vector<entityName> entityNames(std::vector<std::string> written);

}  // namespace tavrin::query
