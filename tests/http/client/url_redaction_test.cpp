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

TEST_P(redactionTest, masksOnlyThePassword) {
    EXPECT_EQ(redactedURL(GetParam().url), GetParam().shown);
}

INSTANTIATE_TEST_SUITE_P(
    urls, redactionTest,
    ::testing::Values(
        redactionCase{"password", "http://user:S3cr3t@host/mcp", "http://user:xxxxx@host/mcp"},
        redactionCase{"passwordAndPort", "https://u:p@127.0.0.1:8443/mcp?x=1",
                      "https://u:xxxxx@127.0.0.1:8443/mcp?x=1"},
        redactionCase{"emptyPassword", "http://user:@host/", "http://user:xxxxx@host/"},
        redactionCase{"atInPassword", "http://user:p@ss@host/mcp", "http://user:xxxxx@host/mcp"},
        redactionCase{"colonInPassword", "http://user:a:b@host", "http://user:xxxxx@host"},
        redactionCase{"noPath", "http://user:pw@host", "http://user:xxxxx@host"},
        redactionCase{"ipv6Host", "http://u:pw@[::1]:80/mcp", "http://u:xxxxx@[::1]:80/mcp"},
        redactionCase{"userOnly", "http://user@host:80/mcp", "http://user@host:80/mcp"},
        redactionCase{"noUserInformation", "http://127.0.0.1:8090/mcp",
                      "http://127.0.0.1:8090/mcp"},
        redactionCase{"ipv6WithoutUser", "http://[::1]:8090/mcp", "http://[::1]:8090/mcp"},
        redactionCase{"secretInQueryShown", "http://host/mcp?token=a:b@c",
                      "http://host/mcp?token=a:b@c"},
        redactionCase{"atInPathOnly", "http://host/u:p@x", "http://host/u:p@x"},
        redactionCase{"fragmentOnly", "http://host#u:p@x", "http://host#u:p@x"},
        redactionCase{"schemeRelative", "//user:pw@host/mcp", "//user:xxxxx@host/mcp"},
        redactionCase{"doesNotParse", "http://user:pw@host/m cp", "http://user:xxxxx@host/m cp"},
        redactionCase{"noAuthority", "user:pw@host/mcp", "user:pw@host/mcp"},
        redactionCase{"pathRelative", "/mcp", "/mcp"}, redactionCase{"empty", "", ""}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

}  // namespace
}  // namespace tavrin::http
