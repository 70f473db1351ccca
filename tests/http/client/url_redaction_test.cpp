#include "http/client/url_redaction.hpp"

#include <gtest/gtest.h>

namespace tavrin::http {
namespace {

struct redactionCase {
    const char* name;
    std::string url;
    std::string shown;
};

// Shown by name in test output.
inline void PrintTo(const redactionCase& c, std::ostream* os) {
    *os << c.name;
}

class redactionTest : public ::testing::TestWithParam<redactionCase> {};

TEST_P(redactionTest, masksThePasswordAndSecretParameters) {
    EXPECT_EQ(redactedURL(GetParam().url), GetParam().shown);
}

const redactionCase redactionCases[] = {
    {"password", "http://user:S3cr3t@host/mcp", "http://user:xxxxx@host/mcp"},
    {"passwordAndPort", "https://u:p@127.0.0.1:8443/mcp?x=1",
     "https://u:xxxxx@127.0.0.1:8443/mcp?x=1"},
    {"emptyPassword", "http://user:@host/", "http://user:xxxxx@host/"},
    {"atInPassword", "http://user:p@ss@host/mcp", "http://user:xxxxx@host/mcp"},
    {"colonInPassword", "http://user:a:b@host", "http://user:xxxxx@host"},
    {"noPath", "http://user:pw@host", "http://user:xxxxx@host"},
    {"ipv6Host", "http://u:pw@[::1]:80/mcp", "http://u:xxxxx@[::1]:80/mcp"},
    {"userOnly", "http://user@host:80/mcp", "http://user@host:80/mcp"},
    {"noUserInformation", "http://127.0.0.1:8090/mcp", "http://127.0.0.1:8090/mcp"},
    {"ipv6WithoutUser", "http://[::1]:8090/mcp", "http://[::1]:8090/mcp"},
    {"tokenInQuery", "http://host/mcp?token=a:b@c", "http://host/mcp?token=xxxxx"},
    {"secretParametersOnly", "http://host/mcp?region=eu&api_key=sk-1&Auth=x;client_secret=&page=2",
     "http://host/mcp?region=eu&api_key=xxxxx&Auth=xxxxx;client_secret=xxxxx&page=2"},
    {"encodedName", "http://host/mcp?api%5Fkey=sk-1&my%20token=t",
     "http://host/mcp?api%5Fkey=xxxxx&my%20token=xxxxx"},
    {"nameWithoutValue", "http://host/mcp?token&x=1", "http://host/mcp?token&x=1"},
    {"valueHoldsEquals", "http://host/mcp?key=a=b&x=1", "http://host/mcp?key=xxxxx&x=1"},
    {"secretWordInValueOnly", "http://host/mcp?next=token", "http://host/mcp?next=token"},
    {"queryStopsAtFragment", "http://host/mcp?password=p#token=t",
     "http://host/mcp?password=xxxxx#token=t"},
    {"questionInFragment", "http://host/mcp#x?token=t", "http://host/mcp#x?token=t"},
    {"passwordAndQuery", "http://u:pw@host:80/mcp?access_token=t",
     "http://u:xxxxx@host:80/mcp?access_token=xxxxx"},
    {"secretInPathShown", "http://host/token=abc/mcp", "http://host/token=abc/mcp"},
    {"emptyQuery", "http://host/mcp?", "http://host/mcp?"},
    {"atInPathOnly", "http://host/u:p@x", "http://host/u:p@x"},
    {"fragmentOnly", "http://host#u:p@x", "http://host#u:p@x"},
    {"schemeRelative", "//user:pw@host/mcp", "//user:xxxxx@host/mcp"},
    {"doesNotParse", "http://user:pw@host/m cp", "http://user:xxxxx@host/m cp"},
    {"noAuthority", "user:pw@host/mcp", "user:pw@host/mcp"},
    {"pathRelative", "/mcp", "/mcp"},
    {"empty", "", ""},
};

INSTANTIATE_TEST_SUITE_P(urls, redactionTest, ::testing::ValuesIn(redactionCases),
                         [](const auto& testInfo) { return std::string(testInfo.param.name); });

}  // namespace
}  // namespace tavrin::http
