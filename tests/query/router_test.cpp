/*
 * Checks how a plain question is turned into a planned request, by passing sample questions to
 * planRoute and comparing the chosen tool and its arguments. Separate tests cover questions that
 * ask for the tool list, questions that fail for want of an entity, and the entity search itself.
 * Many samples match several rules or name several entities at once, so the table also pins down
 * which one wins.
 */
#include "query/router.hpp"

#include <gtest/gtest.h>

#include "json/write.hpp"

namespace tavrin::query {
namespace {

// A row describes a tool call only; questions that lead to the tool list or to an error have their
// own tests.
struct routeCase {
    const char* question;
    std::string tool;
    std::string args;  // written JSON of the arguments
};

// Shown by name in test output.
inline void PrintTo(const routeCase& c, std::ostream* os) {
    *os << c.question;
}

class routeTest : public ::testing::TestWithParam<routeCase> {};

TEST_P(routeTest, choosesToolAndArguments) {
    const routeCase& c = GetParam();
    auto planned = planRoute(c.question);
    ASSERT_TRUE(planned.has_value()) << planned.error().message();
    EXPECT_EQ(planned->request, plannedRequest::toolCall);
    EXPECT_EQ(planned->tool, c.tool);
    EXPECT_EQ(json::write(json::value(planned->args)), c.args);
}

// "help" asks for the protocol's own tool listing, not a tool of that name.
TEST(routeListTest, helpListsTheTools) {
    // "helpful" counts as well, so the word is found inside longer words. The tool and the
    // arguments stay empty because a listing needs neither.
    for (const char* question : {"help", "what can you do", "please help me", "helpful"}) {
        auto planned = planRoute(question);
        ASSERT_TRUE(planned.has_value()) << question;
        EXPECT_EQ(planned->request, plannedRequest::toolList) << question;
        EXPECT_EQ(planned->tool, "") << question;
        EXPECT_TRUE(planned->args.empty()) << question;
    }
}

// Health words beat a restart: "restart the health checker for caddy" asks for the summary, not
// for an execution. They also beat help, as does "what is". Entities match inside words, so
// "caddyfile" finds caddy. A description without a known entity passes the whole question on as
// slug_or_id, whereas "reload" is turned into the action restart. Questions that match nothing,
// the empty one included, fall back to the health summary.
INSTANTIATE_TEST_SUITE_P(
    rules, routeTest,
    ::testing::Values(
        routeCase{"what does caddy depend on?", "get_blast_radius",
                  R"({"entity_id":"service:caddy"})"},
        routeCase{"what depends on hl-nas-01", "get_blast_radius",
                  R"({"entity_id":"host:hl-nas-01"})"},
        routeCase{"what is the status of gitea", "get_entity", R"({"slug_or_id":"service:gitea"})"},
        routeCase{"describe the backup job", "get_entity",
                  R"({"slug_or_id":"describe the backup job"})"},
        routeCase{"describe hl-node-01", "get_entity", R"({"slug_or_id":"host:hl-node-01"})"},
        routeCase{"is anything unhealthy?", "get_health_summary", "{}"},
        routeCase{"status report", "get_health_summary", "{}"},
        routeCase{"please reload vaultwarden", "request_execution",
                  R"({"action":"restart","target":"service:vaultwarden"})"},
        routeCase{"restart immich and caddy", "request_execution",
                  R"({"action":"restart","target":"service:caddy"})"},
        routeCase{"restart the health checker for caddy", "get_health_summary", "{}"},
        routeCase{"helpful status report", "get_health_summary", "{}"},
        routeCase{"good morning", "get_health_summary", "{}"},
        routeCase{"", "get_health_summary", "{}"},
        routeCase{"what does the caddyfile depend on", "get_blast_radius",
                  R"({"entity_id":"service:caddy"})"},
        routeCase{"what does gitea on hl-node-01 depend on", "get_blast_radius",
                  R"({"entity_id":"service:gitea"})"},
        routeCase{"what depends on immich, authentik?", "get_blast_radius",
                  R"({"entity_id":"service:authentik"})"},
        routeCase{"what is help", "get_entity", R"({"slug_or_id":"what is help"})"}));

// Questions whose rule needs an entity that is not there.
class unroutableTest : public ::testing::TestWithParam<const char*> {};

// The message must end with the question exactly as it was asked.
TEST_P(unroutableTest, failsNamingTheQuestion) {
    auto planned = planRoute(GetParam());
    ASSERT_FALSE(planned.has_value());
    EXPECT_EQ(planned.error().message(), std::string("no entity found in query: ") + GetParam());
}

// Dependency and restart questions have no fallback, unlike descriptions, so without a known
// entity they fail.
INSTANTIATE_TEST_SUITE_P(rules, unroutableTest,
                         ::testing::Values("what depends on the database?", "restart everything"));

// The fixed order of the known entities decides, not the place in the text: "immich then caddy"
// gives caddy, and a service is found before a host that stands earlier.
TEST(extractEntityTest, followsListOrderNotPosition) {
    EXPECT_EQ(extractEntity("immich then caddy"), "service:caddy");
    EXPECT_EQ(extractEntity("hl-nas-01 and hl-node-01"), "host:hl-node-01");
    EXPECT_EQ(extractEntity("hl-nas-01 runs immich"), "service:immich");
    EXPECT_EQ(extractEntity("nothing known here"), "");
    EXPECT_EQ(extractEntity("CADDY"), "") << "matching is case-sensitive; callers lower-case first";
}

}  // namespace
}  // namespace tavrin::query
