// TAVRIN_MCP_COMMAND as answers and log lines show it: secrets masked, the
// rest as written.
#include "cmd/tavrin/shown_command.hpp"

#include <gtest/gtest.h>

namespace tavrin::cmd {
namespace {

struct shownCase {
    const char* name;
    std::string command;
    std::string shown;
};

inline void PrintTo(const shownCase& c, std::ostream* os) {
    *os << c.name;
}

class shownCommandTest : public ::testing::TestWithParam<shownCase> {};

TEST_P(shownCommandTest, masksSecretValuesOnly) {
    EXPECT_EQ(shownCommand(GetParam().command), GetParam().shown);
}

const shownCase shownCases[] = {
    {"noSecret", "npx -y @modelcontextprotocol/server-memory",
     "npx -y @modelcontextprotocol/server-memory"},
    {"quotingKeptWithoutSecret", "'node' \"/srv/a b/server.js\" --port\\ 1",
     "'node' \"/srv/a b/server.js\" --port\\ 1"},
    {"flagEqualsValue", "mcp-server --api-key=sk-live-123 --region eu",
     "mcp-server --api-key=xxxxx --region eu"},
    {"flagThenValue", "mcp-server --api-key sk-live-123 --region eu",
     "mcp-server --api-key xxxxx --region eu"},
    {"everyWordAndCase", "srv --Token=a --CLIENT-SECRET b --password=c --auth-header d -x",
     "srv --Token=xxxxx --CLIENT-SECRET xxxxx --password=xxxxx --auth-header xxxxx -x"},
    {"assignmentWord", "env GITHUB_TOKEN=ghp_1 node server.js",
     "env GITHUB_TOKEN=xxxxx node server.js"},
    {"quotedValue", "srv --api-key='sk 1 2' --db \"/x y\"", "srv --api-key=xxxxx --db \"/x y\""},
    {"quotedFlagAndValue", "srv \"--token\" 'a b' next", "srv \"--token\" xxxxx next"},
    {"nameAfterAnEquals", "srv --header=Authorization=Bearer\\ abc --v",
     "srv --header=Authorization=xxxxx --v"},
    {"emptyValue", "srv --token= x", "srv --token=xxxxx x"},
    {"flagBeforeAFlag", "srv --no-auth --port 80", "srv --no-auth --port 80"},
    {"secretFlagLast", "srv --api-key", "srv --api-key"},
    {"valueHoldsEquals", "srv --key=a=b", "srv --key=xxxxx"},
    {"programShownAsIs", "/opt/auth-token/bin/srv --token t",
     "/opt/auth-token/bin/srv --token xxxxx"},
    {"positionalNotMasked", "srv token", "srv token"},
    {"singleDash", "srv -api_key k", "srv -api_key xxxxx"},
    {"blanksKept", "srv\t--token  t \\\n --x", "srv\t--token  xxxxx \\\n --x"},
    {"nameNeedsQuotes", "srv 'my token=abc'", "srv 'my token='xxxxx"},
};

INSTANTIATE_TEST_SUITE_P(commands, shownCommandTest, ::testing::ValuesIn(shownCases),
                         [](const auto& testInfo) { return std::string(testInfo.param.name); });

}  // namespace
}  // namespace tavrin::cmd
