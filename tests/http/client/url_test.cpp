// The one URL parse: what it refuses, at every place of the client that reads
// a URL (the exchange's URL, the plain transport's target, the proxy choice),
// and what it reads as it is.
#include "http/client/url.hpp"

#include <gtest/gtest.h>

#include "http/client/errors.hpp"
#include "http/client/plain_hop.hpp"
#include "http/client/proxy.hpp"
#include "http/client/url_redaction.hpp"
#include "tests/support/misread_hosts.hpp"

namespace tavrin::http {
namespace {

using ::tavrin::testing::misreadHosts;
using ::tavrin::testing::withPort;

constexpr unsigned short port = 40041;

TEST(urlParse, refusesHostsThatWouldBeMisread) {
    const proxyEnvironment viaProxy{"http://proxy.example:3128", "http://proxy.example:3128", ""};
    for (const auto& h : misreadHosts) {
        const std::string authority = withPort(h.authority, port);
        const std::string reason = withPort(h.reason, port);
        for (const std::string& url :
             {"http://" + authority + "/mcp", "https://" + authority, "http://" + authority + "?q",
              "http://" + authority + "#f"}) {
            SCOPED_TRACE(url);
            const auto absolute = parseURL(url);
            ASSERT_FALSE(absolute);
            EXPECT_EQ(absolute.error().message(), reason);
            EXPECT_EQ(absolute.error().kind(), base::errorKind::config);
            const auto reference = parseURLReference(url);
            ASSERT_FALSE(reference);
            EXPECT_EQ(reference.error().message(), reason);
            const auto target = outbound::checkTarget("Post", url);
            ASSERT_FALSE(target);
            EXPECT_EQ(target.error().message(), "parse \"" + redactedURL(url) + "\": " + reason);
            EXPECT_FALSE(outbound::plainTargetOf(url));
            EXPECT_EQ(selectProxy(viaProxy, url), "");
        }
        // A network-path reference, as a Location may be (Boost.URL refuses
        // most of them itself).
        EXPECT_FALSE(parseURLReference("//" + authority + "/mcp")) << authority;
    }
}

// What is read as it stands, and whether it names a loopback address.
TEST(urlParse, readsTheRestAsItStands) {
    const struct {
        const char* url;
        const char* host;  // host_address
        bool loopback;
    } cases[] = {
        {"http://127.0.0.1:40041/mcp", "127.0.0.1", true},
        {"http://127.255.0.9/", "127.255.0.9", true},
        {"http://128.0.0.1/", "128.0.0.1", false},
        {"http://[::1]:9/x", "::1", true},
        {"http://[0:0:0:0:0:0:0:1]/", "0:0:0:0:0:0:0:1", true},
        {"http://[::ffff:127.0.0.1]/", "::ffff:127.0.0.1", true},
        {"http://[::ffff:10.0.0.1]/", "::ffff:10.0.0.1", false},
        {"http://[::2]/", "::2", false},
        // A name is never a loopback address, whatever it resolves to.
        {"http://localhost:9/", "localhost", false},
        {"http://localhost./", "localhost.", false},
        {"http://mcp.example./mcp", "mcp.example.", false},
        // User information ends at its "@": the host is what follows.
        {"http://127.0.0.1:80@evil.example/", "evil.example", false},
        {"http://u:p%40ss@[::1]:9/", "::1", true},
        // Names with digits that do not end in a number.
        {"http://1x.example/", "1x.example", false},
        {"http://0x.example/", "0x.example", false},
        {"http://a.0xg/", "a.0xg", false},
        {"http:/path", "", false},
        {"urn:x", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        const auto parsed = parseURL(c.url);
        if (c.host == nullptr) {
            EXPECT_FALSE(parsed);
            continue;
        }
        ASSERT_TRUE(parsed) << parsed.error().message();
        EXPECT_EQ(parsed->host_address(), c.host);
        EXPECT_EQ(hasLoopbackAddress(*parsed), c.loopback);
    }
    for (const char* ref : {"/mcp", "mcp/x", "?q", "#f", "", "../up", "//127.0.0.1:9/x"})
        EXPECT_TRUE(parseURLReference(ref)) << ref;
    EXPECT_FALSE(parseURL("/mcp"));
}

// Boost.URL's own refusals keep the usual parsers' words.
TEST(urlParse, wordsSyntaxErrorsAsBefore) {
    EXPECT_EQ(parseURL("127.0.0.1:8090/mcp").error().message(),
              "first path segment in URL cannot contain colon");
    EXPECT_EQ(parseURL("http://bad host/").error().message(), "invalid character \" \" in URL");
    EXPECT_EQ(parseURL("http://h/%zz").error().message(), "invalid URL syntax");
    EXPECT_EQ(parseURL("http://h/\n").error().message(), "invalid control character in URL");
}

}  // namespace
}  // namespace tavrin::http
