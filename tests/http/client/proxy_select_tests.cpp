// Proxy selection: the scheme's variable, loopback always direct, and the
// NO_PROXY entry forms.
#include <gtest/gtest.h>

#include "http/client/proxy.hpp"

namespace tavrin::http {
namespace {

struct selectCase {
    const char* noProxy;
    const char* url;
    const char* expected;  // "" for direct
};

// Both addresses carry a scheme and a port, so selectProxy returns them unchanged, and they differ
// so that picking the wrong variable shows.
constexpr const char* viaHTTP = "http://proxy.example:3128";
constexpr const char* viaHTTPS = "https://secure-proxy.example:8443";

TEST(httpProxySelect, followsTheSchemeLoopbackAndNoProxyRules) {
    const selectCase cases[] = {
        {"", "http://mcp.example.com/mcp", viaHTTP},
        {"", "https://mcp.example.com/mcp", viaHTTPS},
        {"", "http://localhost:8080/mcp", ""},
        {"", "http://LocalHost/mcp", ""},
        {"", "http://api.localhost/mcp", ""},
        {"", "http://127.0.0.1:8090/mcp", ""},
        {"", "http://127.9.8.7/mcp", ""},
        {"", "http://[::1]:8090/mcp", ""},
        {"", "http://[::ffff:127.0.0.1]/mcp", ""},
        {"", "http://128.0.0.1/mcp", viaHTTP},
        {"", "http://localhost.example.com/mcp", viaHTTP},
        {"*", "http://mcp.example.com/mcp", ""},
        {"example.com", "http://example.com/", ""},
        {"example.com", "http://mcp.example.com/", ""},
        {"example.com", "http://notexample.com/", viaHTTP},
        {".example.com", "http://example.com/", viaHTTP},
        {".example.com", "http://mcp.example.com/", ""},
        {"*.example.com", "http://example.com/", viaHTTP},
        {"*.example.com", "http://a.b.example.com/", ""},
        {"example.com:8080", "http://example.com:8080/", ""},
        {"example.com:8080", "http://example.com/", viaHTTP},
        {"example.com:443", "https://example.com/", ""},
        {" other.org , EXAMPLE.com ", "http://Mcp.Example.COM/", ""},
        {"10.0.0.0/8", "http://10.20.30.40/", ""},
        {"10.0.0.0/8", "http://11.0.0.1/", viaHTTP},
        {"10.1.2.3/16", "http://10.1.200.1/", ""},
        {"fd00::/8", "http://[fd12::1]/", ""},
        {"fd00::/8", "http://10.0.0.1/", viaHTTP},
        {"192.168.1.5", "http://192.168.1.5:9000/", ""},
        {"192.168.1.5", "http://192.168.1.6/", viaHTTP},
        {"192.168.1.5:8080", "http://192.168.1.5/", viaHTTP},
        {"192.168.1.5:8080", "http://192.168.1.5:8080/", ""},
        {"[2001:db8::1]:443", "https://[2001:db8::1]/", ""},
        {"[2001:db8::1]:443", "http://[2001:db8::1]/", viaHTTP},
        {"2001:db8::1", "http://[2001:db8::1]:81/", ""},
        {",,", "http://mcp.example.com/", viaHTTP},
    };
    for (const auto& c : cases) {
        // The fields go in the order HTTP proxy, HTTPS proxy, NO_PROXY, so each case sees both
        // proxies set.
        const proxyEnvironment env{viaHTTP, viaHTTPS, c.noProxy};
        EXPECT_EQ(selectProxy(env, c.url), c.expected)
            << "NO_PROXY=\"" << c.noProxy << "\" url=" << c.url;
    }
}

// A scheme whose own variable is empty goes direct and does not borrow the other one. For ftp the
// answer is direct even with both set.
TEST(httpProxySelect, usesOnlyTheSchemesOwnVariable) {
    EXPECT_EQ(selectProxy({viaHTTP, "", ""}, "https://mcp.example.com/"), "");
    EXPECT_EQ(selectProxy({"", viaHTTPS, ""}, "http://mcp.example.com/"), "");
    EXPECT_EQ(selectProxy({viaHTTP, viaHTTPS, ""}, "ftp://mcp.example.com/"), "");
}

// A missing scheme becomes http, and a missing port comes from the scheme: 80 for http, 443 for
// https, 1080 for socks5. The last case already has both and comes back untouched, with its
// credentials and trailing slash.
TEST(httpProxySelect, completesTheProxyAddress) {
    const struct {
        const char* proxy;
        const char* expected;
    } cases[] = {
        {"proxy.example:3128", "http://proxy.example:3128"},
        {"10.0.0.1:3128", "http://10.0.0.1:3128"},
        {"proxy.example", "http://proxy.example:80"},
        {"http://proxy.example", "http://proxy.example:80"},
        {"https://proxy.example", "https://proxy.example:443"},
        {"socks5://proxy.example", "socks5://proxy.example:1080"},
        {"http://user:pw@proxy.example:8000/", "http://user:pw@proxy.example:8000/"},
    };
    for (const auto& c : cases) {
        // The URL is plain http to a host that is not loopback, with NO_PROXY empty, so the first
        // field is the one that decides the result.
        EXPECT_EQ(selectProxy({c.proxy, "", ""}, "http://mcp.example.com/"), c.expected) << c.proxy;
    }
}

}  // namespace
}  // namespace tavrin::http
