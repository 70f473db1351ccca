// Reading a route table: every fault of a file with its exact text, the
// rules that can never be chosen, and the names at a path of a tool's
// answer.
#include "query/routes.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavrin::query {
namespace {

struct badFile {
    const char* text;
    const char* fault;
};

TEST(readRoutesTest, everyFaultAndItsText) {
    const std::vector<badFile> cases = {
        {"", "not JSON: unexpected end of JSON input"},
        {R"({"rules":[{"tool":"t"}]} x)", "not JSON: invalid character 'x' after top-level value"},
        {"[]", "want an object"},
        {"{}", "no rules"},
        {R"({"rules":[]})", "no rules"},
        {R"({"rules":{}})", "rules: want an array"},
        {R"({"rules":[{"tool":"t"}],"entitys":[]})", "unknown member \"entitys\""},
        {R"({"rules":[{"tool":"t"}],"Rules":[]})", "unknown member \"Rules\""},
        {R"({"rules":[{"tool":"t"}],"entities":{}})", "entities: want an array"},
        {R"({"rules":[7]})", "rule 1: want an object"},
        {R"({"rules":[{"phrases":["a"],"tool":"t","needs-entity":true},{"tool":"t"}]})",
         "rule 1: unknown member \"needs-entity\""},
        {R"({"rules":[{"phrases":["a",""],"tool":"t"}]})", "rule 1: empty phrase"},
        {R"({"rules":[{"phrases":"a","tool":"t"}]})", "rule 1: phrases: want an array of strings"},
        {R"({"rules":[{"phrases":["a",1],"tool":"t"}]})",
         "rule 1: phrases: want an array of strings"},
        {R"({"rules":[{"tool":"t"},{"phrases":["a"],"tool":"u"}]})",
         "rule 1: no phrases: only the last rule may have none"},
        {R"({"rules":[{"phrases":["a"]}]})", "rule 1: no tool"},
        {R"({"rules":[{"phrases":["a"],"tool":""}]})", "rule 1: no tool"},
        {R"({"rules":[{"phrases":["a"],"tool":3}]})", "rule 1: tool: want a string"},
        {R"({"rules":[{"phrases":["a"],"tool":"t","args":[]}]})", "rule 1: args: want an object"},
        {R"({"rules":[{"phrases":["a"],"tool":"t","needs_entity":"yes"}]})",
         "rule 1: needs_entity: want true or false"},
        {R"({"rules":[{"phrases":["a"],"help":1}]})", "rule 1: help: want true or false"},
        {R"({"rules":[{"phrases":["a"],"help":true,"tool":"t"}]})",
         "rule 1: help takes no tool, args or needs_entity"},
        {R"({"rules":[{"phrases":["a"],"help":true,"args":{}}]})",
         "rule 1: help takes no tool, args or needs_entity"},
        {R"({"rules":[{"phrases":["a"],"tool":"t"},{"tool":"t","args":{"id":"for {entity}"}}]})",
         "rule 2: args: placeholder inside a longer string: \"for {entity}\""},
        {R"({"rules":[{"tool":"t","args":{"a":{"b":["{question}?"]}}}]})",
         "rule 1: args: placeholder inside a longer string: \"{question}?\""},
        {R"({"rules":[{"phrases":["a"],"tool":"t","needs_entity":true}]})",
         "rule 1: needs an entity, and no entity list is given"},
        {R"({"entities":[],"rules":[{"tool":"t","needs_entity":true}]})",
         "rule 1: needs an entity, and no entity list is given"},
        {R"({"entities":[[]],"rules":[{"tool":"t"}]})", "entity list 1: want an object"},
        {R"({"entities":[{"names":["a"]},{"prefix":"x:"}],"rules":[{"tool":"t"}]})",
         "entity list 2: give either names or from"},
        {R"({"entities":[{"names":["a"],"from":{"tool":"t","path":"a"}}],"rules":[{"tool":"t"}]})",
         "entity list 1: give either names or from"},
        {R"({"entities":[{"names":["a",""]}],"rules":[{"tool":"t"}]})",
         "entity list 1: empty name"},
        {R"({"entities":[{"names":["a"],"prefix":1}],"rules":[{"tool":"t"}]})",
         "entity list 1: prefix: want a string"},
        {R"({"entities":[{"names":["a"],"kind":"x"}],"rules":[{"tool":"t"}]})",
         "entity list 1: unknown member \"kind\""},
        {R"({"entities":[{"from":"read_graph"}],"rules":[{"tool":"t"}]})",
         "entity list 1: from: want an object"},
        {R"({"entities":[{"from":{"path":"a"}}],"rules":[{"tool":"t"}]})",
         "entity list 1: from: no tool"},
        {R"({"entities":[{"from":{"tool":"t","path":"a","arg":{}}}],"rules":[{"tool":"t"}]})",
         "entity list 1: from: unknown member \"arg\""},
        {R"({"entities":[{"from":{"tool":"t"}}],"rules":[{"tool":"t"}]})",
         "entity list 1: from: path \"\": empty"},
        {R"({"entities":[{"from":{"tool":"t","path":"a..b"}}],"rules":[{"tool":"t"}]})",
         "entity list 1: from: path \"a..b\": empty member name"},
        {R"({"entities":[{"from":{"tool":"t","path":"a[0].b"}}],"rules":[{"tool":"t"}]})",
         "entity list 1: from: path \"a[0].b\": want [*] after a member name"},
        {R"({"entities":[{"from":{"tool":"t","path":"a.[*]"}}],"rules":[{"tool":"t"}]})",
         "entity list 1: from: path \"a.[*]\": empty member name"},
    };
    for (const badFile& c : cases) {
        SCOPED_TRACE(c.text);
        auto read = readRoutes(c.text);
        ASSERT_FALSE(read.has_value()) << "taken";
        EXPECT_EQ(read.error().message(), c.fault);
        EXPECT_EQ(read.error().kind(), base::errorKind::config);
    }
}

TEST(readRoutesTest, whatAGoodFileGives) {
    auto read = readRoutes(R"({"entities":[{"prefix":"","names":["Caddy"]},
        {"from":{"tool":"list_hosts","path":"[*]"}}],
        "rules":[{"phrases":["Depend On"],"tool":"t","args":{"id":"{entity}"},"needs_entity":true,
                  "help":false},
                 {"phrases":["help"],"help":true}]})");
    ASSERT_TRUE(read.has_value()) << read.error().message();
    const routeTable want{
        {{"", {{"Caddy", "caddy"}}, std::nullopt}, {"", {}, entitySource{"list_hosts", {}, "[*]"}}},
        {{{"depend on"}, "t", json::object{{"id", "{entity}"}}, true, false},
         {{"help"}, "", {}, false, true}}};
    EXPECT_EQ(*read, want);
}

TEST(readRoutesTest, rulesThatAreNeverChosen) {
    struct unreachableCase {
        const char* rules;
        std::vector<std::string> warnings;
    };
    for (
        const auto& c : std::vector<unreachableCase>{
            {R"([{"phrases":["health"],"tool":"a"},{"phrases":["unhealthy","health check"],"tool":"b"}])",
             {R"(rule 2 is never chosen: "unhealthy" holds "health" of rule 1, "health check" holds "health" of rule 1)"}},
            {R"([{"phrases":["help"],"help":true},{"phrases":["status"],"tool":"a"},
                 {"phrases":["help me","status of"],"tool":"b"},{"tool":"c"}])",
             {R"(rule 3 is never chosen: "help me" holds "help" of rule 1, "status of" holds "status" of rule 2)"}},
            {R"([{"phrases":["health"],"tool":"a"},{"phrases":["unhealthy","status"],"tool":"b"}])",
             {}},
            {R"([{"phrases":["a"],"tool":"a"},{"phrases":["a"],"tool":"b"},{"phrases":["xa"],"tool":"c"}])",
             {R"(rule 2 is never chosen: "a" holds "a" of rule 1)",
              R"(rule 3 is never chosen: "xa" holds "a" of rule 1)"}},
        }) {
        SCOPED_TRACE(c.rules);
        auto read = readRoutes(std::string(R"({"rules":)") + c.rules + "}");
        ASSERT_TRUE(read.has_value()) << read.error().message();
        EXPECT_EQ(unreachableRules(*read), c.warnings);
    }
}

TEST(namesAtTest, theStringsAtAPathOrWhyNot) {
    struct pathCase {
        json::value result;
        const char* path;
        std::vector<std::string> names;
        const char* fault;
    };
    const json::value graph = json::writtenText{
        R"({"entities":[{"name":"a"},{"name":""},{"name":"b"}],"groups":[["x","y"],["z"]],)"
        R"("n":[{"name":1}],"top":"t"})"};
    for (const auto& c : std::vector<pathCase>{
             {graph, "entities[*].name", {"a", "b"}, ""},
             {graph, "groups[*][*]", {"x", "y", "z"}, ""},
             {graph, "top", {"t"}, ""},
             {json::array{"p", "q"}, "[*]", {"p", "q"}, ""},
             {graph, "entities[*].title", {}, R"(path "entities[*].title": no member "title")"},
             {graph, "top[*]", {}, R"(path "top[*]": "top" is not an array)"},
             {graph,
              "entities",
              {},
              R"(path "entities": want strings, found [{"name":"a"},{"name":""},{"name":"b"}])"},
             {graph, "n[*].name", {}, R"(path "n[*].name": want strings, found 1)"},
             {json::value("plain words"), "[*]", {}, R"(path "[*]": not an array)"},
             {json::value("plain words"),
              "entities",
              {},
              R"(path "entities": no member "entities")"},
             {json::value(), "a", {}, R"(path "a": no member "a")"},
         }) {
        SCOPED_TRACE(c.path);
        auto names = namesAt(c.result, c.path);
        if (*c.fault == '\0') {
            ASSERT_TRUE(names.has_value()) << names.error().message();
            EXPECT_EQ(*names, c.names);
        } else {
            ASSERT_FALSE(names.has_value());
            EXPECT_EQ(names.error().message(), c.fault);
        }
    }
}

}  // namespace
}  // namespace tavrin::query
