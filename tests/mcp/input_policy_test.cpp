// What a client with no person behind it answers each request of its
// server, byte for byte, with and without configured roots.
#include "mcp/input_policy.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavrin::mcp {
namespace {

struct replyCase {
    const char* name;
    const char* id;
    const char* method;  // raw JSON, as the server wrote it
    const char* withoutRoots;
    const char* withRoots;
};

TEST(inputPolicyTest, answersEachRequestAsAHeadlessClientMust) {
    const replyCase cases[] = {
        {"ping", "7", "\"ping\"", R"({"jsonrpc":"2.0","id":7,"result":{}})",
         R"({"jsonrpc":"2.0","id":7,"result":{}})"},
        {"elicitationDeclined", "\"e-1\"", "\"elicitation/create\"",
         R"({"jsonrpc":"2.0","id":"e-1","result":{"action":"decline"}})",
         R"({"jsonrpc":"2.0","id":"e-1","result":{"action":"decline"}})"},
        {"rootsListed", "3", "\"roots/list\"", R"({"jsonrpc":"2.0","id":3,"result":{"roots":[]}})",
         R"({"jsonrpc":"2.0","id":3,"result":{"roots":[{"uri":"file:///srv/data"},)"
         R"({"uri":"file:///home/op/a%20b"}]}})"},
        {"samplingRefused", "4", "\"sampling/createMessage\"",
         R"({"jsonrpc":"2.0","id":4,"error":{"code":-32601,"message":"Method not found"}})",
         R"({"jsonrpc":"2.0","id":4,"error":{"code":-32601,"message":"Method not found"}})"},
        {"unknownMethod", "5", "\"tasks/get\"",
         R"({"jsonrpc":"2.0","id":5,"error":{"code":-32601,"message":"Method not found"}})",
         R"({"jsonrpc":"2.0","id":5,"error":{"code":-32601,"message":"Method not found"}})"},
        // The name is decoded before it is compared; a method that is no
        // string names nothing known.
        {"escapedName", "6", "\"p\\u0069ng\"", R"({"jsonrpc":"2.0","id":6,"result":{}})",
         R"({"jsonrpc":"2.0","id":6,"result":{}})"},
        {"methodNotAString", "8", "42",
         R"({"jsonrpc":"2.0","id":8,"error":{"code":-32601,"message":"Method not found"}})",
         R"({"jsonrpc":"2.0","id":8,"error":{"code":-32601,"message":"Method not found"}})"},
    };
    const inputPolicy none;
    const inputPolicy rooted({"file:///srv/data", "file:///home/op/a%20b"});
    EXPECT_FALSE(none.declaresRoots());
    EXPECT_TRUE(rooted.declaresRoots());
    for (const replyCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(none.reply(c.id, c.method), c.withoutRoots);
        EXPECT_EQ(rooted.reply(c.id, c.method), c.withRoots);
    }
    // The same answers, unframed, for a caller that frames them itself.
    const inputAnswer sampled = rooted.answer("sampling/createMessage");
    EXPECT_TRUE(sampled.refused);
    const inputAnswer roots = rooted.answer("roots/list");
    EXPECT_FALSE(roots.refused);
    EXPECT_EQ(roots.json,
              R"({"roots":[{"uri":"file:///srv/data"},{"uri":"file:///home/op/a%20b"}]})");
}

}  // namespace
}  // namespace tavrin::mcp
