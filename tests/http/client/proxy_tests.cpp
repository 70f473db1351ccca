// Exchanges through a proxy taken from the process environment. The relaying
// proxy starts, and HTTP_PROXY is set, before any test runs, because the
// client reads the variables once per process; the exchange and redirect
// tests run through it too.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "http/client/proxy.hpp"
#include "tests/http/client/relay_proxy.hpp"
#include "tests/http/client/test_support.hpp"
#include "tests/support/fake_mcp_server.hpp"

namespace tavrin::http::testing {
namespace {

class proxyFromEnvironment final : public ::testing::Environment {
  public:
    void SetUp() override {
        proxy = std::make_unique<relayProxy>();
        // Without a scheme on purpose: it means http://.
        const std::string address = "127.0.0.1:" + std::to_string(proxy->port());
        ::setenv("HTTP_PROXY", address.c_str(), 1);
        ::setenv("http_proxy", "127.0.0.1:1", 1);
        // Values inherited from the developer's shell would change the outcome. A NO_PROXY of "*",
        // for instance, would send the relayed requests direct.
        for (const char* name : {"HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy"}) {
            ::unsetenv(name);
        }
    }
    void TearDown() override { proxy.reset(); }

    static inline std::unique_ptr<relayProxy> proxy;
};

// Initialising this constant registers the environment before main runs. GoogleTest takes
// ownership of the object and deletes it, so nothing here may.
[[maybe_unused]] const auto* const registered =
    ::testing::AddGlobalTestEnvironment(new proxyFromEnvironment);

}  // namespace

// Valid between SetUp and TearDown, as the pointer is empty outside them. It sits outside the
// unnamed namespace so that the redirect tests can link to it.
relayProxy& environmentProxy() {
    return *proxyFromEnvironment::proxy;
}

namespace {

TEST(httpClientProxy, sendsAnAbsoluteFormRequestToTheProxy) {
    fakeMCPServer server([](fakeMCPConnection& c) {
        while (c.readRequest())
            c.write(answer("via proxy"));
    });
    // The proxy is shared by the whole test process, so tests compare its request count with an
    // earlier reading and not with a fixed number.
    const auto before = proxyFromEnvironment::proxy->requests().size();
    const std::string authority = std::string(relayedHost) + ":" + std::to_string(server.port());
    recordingSink sink;
    const auto res = exchange(mcpRequest("http://" + authority + "/mcp"), sink);
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_EQ(sink.body, "via proxy");
    const auto requests = proxyFromEnvironment::proxy->requests();
    ASSERT_EQ(requests.size(), before + 1);
    // The request line carries the full URL, which tells the proxy where to connect, and Host
    // names the target server, not the proxy.
    EXPECT_TRUE(requests.back().raw.starts_with("POST http://" + authority +
                                                "/mcp HTTP/1.1\r\n"
                                                "Host: " +
                                                authority + "\r\n"))
        << requests.back().raw;
    ASSERT_EQ(server.requests().size(), 1u);
}

TEST(httpClientProxy, goesDirectToLoopback) {
    fakeMCPServer server([](fakeMCPConnection& c) {
        while (c.readRequest())
            c.write(answer("direct"));
    });
    const auto before = proxyFromEnvironment::proxy->requests().size();
    std::vector<recordingSink> sinks(2);
    // Loopback is tried both as an address and as a name. The proxy's unchanged count below shows
    // that neither request passed through it.
    const auto results =
        exchangeInTurn({mcpRequest(server.url("/mcp")),
                        mcpRequest("http://localhost:" + std::to_string(server.port()) + "/mcp")},
                       sinks);
    for (std::size_t i = 0; i < results.size(); ++i) {
        ASSERT_TRUE(results[i]) << results[i].error().message();
        EXPECT_EQ(sinks[i].body, "direct");
    }
    EXPECT_EQ(server.requests().size(), 2u);
    EXPECT_EQ(proxyFromEnvironment::proxy->requests().size(), before);
}

TEST(httpClientProxy, readsTheUpperCaseVariableFirst) {
    const auto& env = proxyEnvironment::fromProcess();
    EXPECT_EQ(env.httpProxy, "127.0.0.1:" + std::to_string(proxyFromEnvironment::proxy->port()));
    EXPECT_EQ(env.httpsProxy, "");
    EXPECT_EQ(env.noProxy, "");
}

}  // namespace
}  // namespace tavrin::http::testing
