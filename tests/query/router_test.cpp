// Routing by a table: the built-in one and deploy/routes.example.json route
// every question alike, and as they always have; an operator's table for
// server-memory, its entities from read_graph's answer.
#include "query/router.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "json/write.hpp"
#include "query/routes.hpp"

namespace tavrin::query {
namespace {

std::string fileText(const std::string& name) {
    std::ifstream in(std::string(TAVRIN_DEPLOY_DIR) + "/" + name, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

routeTable fileTable(const std::string& name) {
    auto read = readRoutes(fileText(name));
    EXPECT_TRUE(read.has_value()) << name << ": " << read.error().message();
    return read ? *read : routeTable{};
}

// What planRoute makes of a question, in one line: the tool and its written
// arguments, "tools/list" for the server's own listing, or "error: " and the
// routing failure.
std::string planned(const routeTable& routes, std::string_view q) {
    auto call = planRoute(routes, q);
    if (!call) return "error: " + call.error().message();
    if (call->request == plannedRequest::toolList) {
        EXPECT_EQ(call->tool, "");
        EXPECT_TRUE(call->args.empty());
        return "tools/list";
    }
    return call->tool + " " + json::write(json::value(call->args));
}

struct routeCase {
    const char* question;
    const char* call;
};

// Every routing edge case of the built-in rules, and a few more.
const std::vector<routeCase> builtInCases = {
    {"what does caddy depend on?", R"(get_blast_radius {"entity_id":"service:caddy"})"},
    {"what depends on hl-nas-01", R"(get_blast_radius {"entity_id":"host:hl-nas-01"})"},
    {"what depends on the database?",
     "error: no entity found in query: what depends on the database?"},
    {"what is the status of gitea", R"(get_entity {"slug_or_id":"service:gitea"})"},
    {"describe the backup job", R"(get_entity {"slug_or_id":"describe the backup job"})"},
    {"describe hl-node-01", R"(get_entity {"slug_or_id":"host:hl-node-01"})"},
    {"is anything unhealthy?", "get_health_summary {}"},
    {"status report", "get_health_summary {}"},
    {"please reload vaultwarden",
     R"(request_execution {"action":"restart","target":"service:vaultwarden"})"},
    {"restart immich and caddy",
     R"(request_execution {"action":"restart","target":"service:caddy"})"},
    {"restart everything", "error: no entity found in query: restart everything"},
    {"restart the health checker for caddy", "get_health_summary {}"},
    {"help", "tools/list"},
    {"what can you do", "tools/list"},
    {"please help me", "tools/list"},
    {"helpful", "tools/list"},
    {"helpful status report", "get_health_summary {}"},
    {"good morning", "get_health_summary {}"},
    {"", "get_health_summary {}"},
    {"what does the caddyfile depend on", R"(get_blast_radius {"entity_id":"service:caddy"})"},
    {"what does gitea on hl-node-01 depend on",
     R"(get_blast_radius {"entity_id":"service:gitea"})"},
    {"what depends on immich, authentik?", R"(get_blast_radius {"entity_id":"service:authentik"})"},
    {"what is help", R"(get_entity {"slug_or_id":"what is help"})"},
    {"hl-nas-01 and hl-node-01 depend on", R"(get_blast_radius {"entity_id":"host:hl-node-01"})"},
    {"hl-nas-01 runs immich, what depends on it",
     R"(get_blast_radius {"entity_id":"service:immich"})"},
    {"what does CADDY depend on", "error: no entity found in query: what does CADDY depend on"},
};

TEST(routeTest, theExampleFileIsTheBuiltInTable) {
    EXPECT_EQ(fileTable("routes.example.json"), builtInRoutes());
    EXPECT_EQ(unreachableRules(builtInRoutes()), std::vector<std::string>{});
}

TEST(routeTest, builtInAndExampleFileRouteEveryQuestionAlike) {
    const routeTable fromFile = fileTable("routes.example.json");
    for (const routeCase& c : builtInCases) {
        SCOPED_TRACE(c.question);
        EXPECT_EQ(planned(builtInRoutes(), c.question), c.call);
        EXPECT_EQ(planned(fromFile, c.question), c.call);
    }
}

// read_graph's answer as the gateway holds it: the tool's JSON text.
const json::value readGraphAnswer = json::writtenText{
    R"({"entities":[{"entityType":"service","name":"Gitea","observations":["git forge"]},)"
    R"({"entityType":"service","name":"caddy","observations":["reverse proxy"]},)"
    R"({"entityType":"host","name":"nas","observations":[]}],"relations":[]})"};

TEST(routeTest, aTableForServerMemoryWithEntitiesFromReadGraph) {
    routeTable routes = fileTable("routes.server-memory.json");
    ASSERT_EQ(routes.entities.size(), 1u);
    ASSERT_TRUE(routes.entities[0].from.has_value());
    EXPECT_EQ(routes.entities[0].from->tool, "read_graph");
    auto names = namesAt(readGraphAnswer, routes.entities[0].from->path);
    ASSERT_TRUE(names.has_value()) << names.error().message();
    EXPECT_EQ(*names, (std::vector<std::string>{"Gitea", "caddy", "nas"}));
    routes.entities[0].names = entityNames(std::move(*names));

    for (const routeCase& c : std::vector<routeCase>{
             // Looked for lower-cased, sent as the server wrote it.
             {"what is gitea?", R"(open_nodes {"names":["Gitea"]})"},
             {"tell me about the nas and caddy", R"(open_nodes {"names":["caddy"]})"},
             {"who is caddy", R"(open_nodes {"names":["caddy"]})"},
             {"what is a bridge?", "error: no entity found in query: what is a bridge?"},
             {"help", "tools/list"},
             {"anything on caddy?", R"(search_nodes {"query":"caddy"})"},
             {"reverse proxy", R"(search_nodes {"query":"reverse proxy"})"},
             {"", R"(search_nodes {"query":""})"},
         }) {
        SCOPED_TRACE(c.question);
        EXPECT_EQ(planned(routes, c.question), c.call);
    }
}

// "{question}" at any depth; a table whose last rule has phrases.
TEST(routeTest, placeholdersAtAnyDepthAndNoRuleForAQuestion) {
    auto routes = readRoutes(R"({"entities":[{"prefix":"ticket:","names":["T-1","t-2"]}],
        "rules":[{"phrases":["Open"],"tool":"open_ticket",
                  "args":{"id":"{entity}","note":{"text":["{question}","{entity}",3,null]}}}]})");
    ASSERT_TRUE(routes.has_value()) << routes.error().message();
    EXPECT_EQ(
        planned(*routes, "open t-1 now"),
        R"(open_ticket {"id":"ticket:T-1","note":{"text":["open t-1 now","ticket:T-1",3,null]}})");
    EXPECT_EQ(planned(*routes, "open it"),
              R"(open_ticket {"id":"open it","note":{"text":["open it","open it",3,null]}})");
    EXPECT_EQ(planned(*routes, "close t-2"), "error: no rule for query: close t-2");
}

}  // namespace
}  // namespace tavrin::query
