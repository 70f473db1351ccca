// The pure parts of OAuth: reading a 401's challenge, the discovery URLs,
// which resources a metadata document speaks for, where a secret may go,
// the token request's encoding and the token endpoint's answer.
#include <gtest/gtest.h>

#include "http/client/url_redaction.hpp"
#include "json/read.hpp"
#include "oauth/challenge.hpp"
#include "oauth/token_exchange.hpp"
#include "oauth/well_known.hpp"
#include "tests/support/misread_hosts.hpp"

namespace tavrin::oauth {
namespace {

// Builds a 401 head with one WWW-Authenticate field per value, in order after an unrelated
// Content-Type, so a case can put several challenges in one field or spread them over several.
http::responseHead challengedBy(std::vector<std::string> values) {
    http::responseHead head{401, {{"Content-Type", "text/plain"}}};
    for (auto& v : values)
        head.headers.push_back({"WWW-Authenticate", std::move(v)});
    return head;
}

TEST(challengeTest, readsTheBearerChallenge) {
    const struct {
        std::vector<std::string> headers;
        std::optional<bearerChallenge> want;
    } cases[] = {
        {{R"(Bearer resource_metadata="https://m/.well-known/oauth-protected-resource", scope="a b")"},
         bearerChallenge{"https://m/.well-known/oauth-protected-resource", "a b", ""}},
        {{"Bearer"}, bearerChallenge{}},
        {{R"(bearer SCOPE="x", Resource_Metadata=https://m/prm)"},
         bearerChallenge{"https://m/prm", "x", ""}},
        // Among other challenges in the same header and in another one.
        {{R"(Basic realm="a, b", Bearer realm="r", scope="s")"}, bearerChallenge{"", "s", ""}},
        {{R"(Basic realm="x")", R"(Bearer error="invalid_token", scope="q\"uoted")"},
         bearerChallenge{"", "q\"uoted", "invalid_token"}},
        // A later challenge's parameters are not the Bearer one's.
        {{R"(Bearer realm="r", DPoP scope="other")"}, bearerChallenge{}},
        {{R"(Basic realm="x")"}, std::nullopt},
        {{}, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto got = findBearerChallenge(challengedBy(c.headers));
        ASSERT_EQ(got.has_value(), c.want.has_value()) << ::testing::PrintToString(c.headers);
        if (!got) continue;
        EXPECT_EQ(got->resourceMetadata, c.want->resourceMetadata);
        EXPECT_EQ(got->scope, c.want->scope);
        EXPECT_EQ(got->error, c.want->error);
    }
}

TEST(wellKnownTest, canonicalResource) {
    const std::pair<std::string, std::string> cases[] = {
        {"http://user:pw@MCP.Example:80/mcp?x=1#f", "http://mcp.example/mcp"},
        {"HTTPS://mcp.example:443/", "https://mcp.example"},
        {"https://mcp.example:8443", "https://mcp.example:8443"},
        {"http://127.0.0.1:8090/api/MCP/", "http://127.0.0.1:8090/api/MCP/"},
        {"http://[::1]:9/mcp", "http://[::1]:9/mcp"},
    };
    for (const auto& [url, want] : cases) {
        auto got = canonicalResource(url);
        ASSERT_TRUE(got) << url;
        EXPECT_EQ(*got, want) << url;
    }
    // A scheme other than http and https is an error that quotes the scheme, not an empty result.
    EXPECT_EQ(canonicalResource("ftp://h/x").error().message(),
              "unsupported protocol scheme \"ftp\"");
}

// The lists are compared whole, so the order of the candidates is part of the contract as well as
// their text.
TEST(wellKnownTest, metadataURLs) {
    using list = std::vector<std::string>;
    // The well-known part goes between host and path, and the form without the path follows:
    // "/public/mcp" yields two URLs. A resource without a path yields only the one, not the same
    // URL twice.
    EXPECT_EQ(protectedResourceMetadataURLs("https://m.example/public/mcp"),
              (list{"https://m.example/.well-known/oauth-protected-resource/public/mcp",
                    "https://m.example/.well-known/oauth-protected-resource"}));
    EXPECT_EQ(protectedResourceMetadataURLs("https://m.example"),
              (list{"https://m.example/.well-known/oauth-protected-resource"}));
    // An issuer with a path has a third candidate, with the OpenID suffix appended after the path.
    // The trailing slash of "/tenant1/" is dropped first, so no double slash appears.
    EXPECT_EQ(authorizationServerMetadataURLs("https://as.example/tenant1/"),
              (list{"https://as.example/.well-known/oauth-authorization-server/tenant1",
                    "https://as.example/.well-known/openid-configuration/tenant1",
                    "https://as.example/tenant1/.well-known/openid-configuration"}));
    EXPECT_EQ(authorizationServerMetadataURLs("https://AS.example:443/"),
              (list{"https://as.example/.well-known/oauth-authorization-server",
                    "https://as.example/.well-known/openid-configuration"}));
    // A URL that has no host to ask gives an empty list, so a caller sees no candidates rather
    // than an error.
    EXPECT_TRUE(authorizationServerMetadataURLs("urn:x").empty());
}

// The first argument is the resource a document names, the second the URL in use. Host case is
// ignored, but scheme and port must agree. Paths match by whole segments: "/api" covers
// "/api/mcp", while "/ap" does not, although it is a prefix of the text.
TEST(wellKnownTest, resourceCovers) {
    const struct {
        const char* resource;
        bool covers;
    } cases[] = {
        {"https://m.example/api/mcp", true},
        {"https://M.example/api/mcp", true},
        {"https://m.example/api", true},
        {"https://m.example", true},
        {"https://m.example/", true},
        {"https://m.example/ap", false},
        {"https://m.example/api/mcp2", false},
        {"http://m.example/api/mcp", false},
        {"https://m.example:8443/api/mcp", false},
        {"https://evil.example/api/mcp", false},
        {"not a url", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(resourceCovers(c.resource, "https://m.example/api/mcp"), c.covers) << c.resource;
}

TEST(wellKnownTest, secureEndpoints) {
    for (const char* url :
         {"https://as.example/token", "http://127.0.0.1:9/token", "http://127.1.2.3/t",
          "http://[::1]:9/t", "http://LocalHost:9/t", "http://[::ffff:127.0.0.1]:9/t"}) {
        EXPECT_TRUE(checkSecureEndpoint(url)) << url;
    }
    for (const char* url :
         {"http://as.example/token", "http://10.0.0.1/t", "http://[::2]/t",
          "http://localhost.example/t", "http://localhost./t", "ftp://127.0.0.1/t"}) {
        const auto refused = checkSecureEndpoint(url);
        ASSERT_FALSE(refused) << url;
        EXPECT_EQ(refused.error().message(),
                  "refusing \"" + http::redactedURL(url) + "\": neither https nor a loopback host");
        EXPECT_EQ(refused.error().kind(), base::errorKind::protocol);
    }
    // User information ends at its "@", its password masked.
    EXPECT_EQ(
        checkSecureEndpoint("http://127.0.0.1:80@as.example/t").error().message(),
        "refusing \"http://127.0.0.1:xxxxx@as.example/t\": neither https nor a loopback host");
    EXPECT_EQ(checkSecureEndpoint("nonsense").error().message(),
              "parse \"nonsense\": invalid URL syntax");
}

// A host the URL parse refuses is neither a resource nor an endpoint, even
// one that Boost.URL alone would read as a loopback address.
TEST(wellKnownTest, misreadHostsAreRefused) {
    for (const auto& h : testing::misreadHosts) {
        const std::string reason = testing::withPort(h.reason, 40041);
        for (const char* scheme : {"http://", "https://"}) {
            const std::string url = scheme + testing::withPort(h.authority, 40041) + "/token";
            SCOPED_TRACE(url);
            const std::string parseError = "parse \"" + http::redactedURL(url) + "\": " + reason;
            const auto secure = checkSecureEndpoint(url);
            ASSERT_FALSE(secure);
            EXPECT_EQ(secure.error().message(), parseError);
            EXPECT_EQ(secure.error().kind(), base::errorKind::protocol);
            const auto resource = canonicalResource(url);
            ASSERT_FALSE(resource);
            EXPECT_EQ(resource.error().message(), parseError);
            EXPECT_FALSE(resourceCovers(url, url));
            EXPECT_TRUE(authorizationServerMetadataURLs(url).empty());
            EXPECT_TRUE(protectedResourceMetadataURLs(url).empty());
        }
    }
}

TEST(tokenExchangeTest, clientAuthFromMetadata) {
    const auto choose = [](std::string_view doc) {
        const auto v = json::parse(doc);
        // The parse result is dereferenced unchecked, so the texts passed to this helper must be
        // valid JSON. The pointer refers to the local v, which lives until the call has returned.
        return chooseClientAuth(&*v);
    };
    // A null pointer stands for metadata that lists no methods and falls back to secretBasic. An
    // empty list is different: it offers nothing usable and fails below.
    EXPECT_EQ(*chooseClientAuth(nullptr), clientAuth::secretBasic);
    // secretBasic wins wherever it stands in the list; secretPost is taken only when basic is not
    // offered.
    EXPECT_EQ(*choose(R"(["client_secret_post","client_secret_basic"])"), clientAuth::secretBasic);
    EXPECT_EQ(*choose(R"(["private_key_jwt","client_secret_post"])"), clientAuth::secretPost);
    EXPECT_EQ(choose(R"(["private_key_jwt"])").error().message(),
              "token endpoint offers neither client_secret_basic nor client_secret_post");
    EXPECT_FALSE(choose(R"([])"));
}

TEST(tokenExchangeTest, requestBodies) {
    // A space becomes %20 rather than "+", a literal "+" becomes %2B, and a non-ASCII character is
    // encoded byte by byte from its UTF-8 form, so é gives two escapes.
    EXPECT_EQ(formEncode("a-Z_0.~ +/:%&=é"), "a-Z_0.~%20%2B%2F%3A%25%26%3D%C3%A9");
    // With secretBasic the credentials appear only in the header. Id and secret are encoded before
    // they are joined, so the colon inside "id:1" becomes %3A and cannot be taken for the
    // separator. The empty scope leaves no parameter in the body.
    const tokenRequest basic =
        makeTokenRequest(clientAuth::secretBasic, "id:1", "p w", "https://m/mcp", "");
    EXPECT_EQ(basic.body, "grant_type=client_credentials&resource=https%3A%2F%2Fm%2Fmcp");
    // base64 of "id%3A1:p%20w".
    EXPECT_EQ(basic.authorization, "Basic aWQlM0ExOnAlMjB3");
    // With secretPost the credentials move into the body and the authorization stays empty. The
    // "&" in the secret must become %26, or it would start a new parameter.
    const tokenRequest post =
        makeTokenRequest(clientAuth::secretPost, "id", "s&t", "https://m", "a b");
    EXPECT_EQ(post.body,
              "grant_type=client_credentials&client_id=id&client_secret=s%26t"
              "&resource=https%3A%2F%2Fm&scope=a%20b");
    EXPECT_TRUE(post.authorization.empty());
}

TEST(tokenExchangeTest, readsTheAnswer) {
    auto ok = readTokenAnswer(
        200, R"({"access_token":"eyJ.a-b_c","token_type":"bearer","expires_in":3600})");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->accessToken, "eyJ.a-b_c");
    EXPECT_EQ(ok->expiresIn, std::chrono::seconds(3600));
    EXPECT_EQ(
        readTokenAnswer(200, R"({"access_token":"t","token_type":"Bearer","expires_in":"60"})")
            ->expiresIn,
        std::chrono::seconds(60));
    EXPECT_FALSE(readTokenAnswer(200, R"({"access_token":"t","token_type":"Bearer"})")->expiresIn);
    // A refresh token and the scope granted, when the answer has them; a
    // refresh token only of visible ASCII.
    const auto refreshed = readTokenAnswer(
        200, R"({"access_token":"t","token_type":"Bearer","refresh_token":"r:1|x","scope":"a b"})");
    ASSERT_TRUE(refreshed);
    EXPECT_EQ(refreshed->refreshToken, "r:1|x");
    EXPECT_EQ(refreshed->scope, "a b");
    EXPECT_EQ(
        readTokenAnswer(200, R"({"access_token":"t","token_type":"Bearer","refresh_token":"a b"})")
            ->refreshToken,
        "");
    EXPECT_FALSE(
        readTokenAnswer(200, R"({"access_token":"t","token_type":"Bearer","expires_in":0})")
            ->expiresIn);

    const std::pair<std::pair<unsigned, std::string>, std::string> failures[] = {
        {{400, R"({"error":"invalid_client","error_description":"secret was s3cr3t"})"},
         "unexpected HTTP status 400: invalid_client"},
        {{401, R"({"error":"bad \"quoted\""})"}, "unexpected HTTP status 401"},
        {{503, "down"}, "unexpected HTTP status 503"},
        {{200, "<html>"}, "answer: invalid character '<' looking for beginning of value"},
        {{200, "[]"}, "answer is not a JSON object"},
        {{200, R"({"token_type":"Bearer"})"}, "answer has no access_token"},
        {{200, R"({"access_token":"a b","token_type":"Bearer"})"},
         "access_token is not a bearer token"},
        {{200, R"({"access_token":"t\r\nX: y","token_type":"Bearer"})"},
         "access_token is not a bearer token"},
        {{200, R"({"access_token":"t","token_type":"mac"})"}, "token_type is not Bearer"},
        {{200, R"({"access_token":"t"})"}, "token_type is not Bearer"},
    };
    for (const auto& [answer, want] : failures) {
        const auto got = readTokenAnswer(answer.first, answer.second);
        ASSERT_FALSE(got) << answer.second;
        EXPECT_EQ(got.error().message(), want);
        // The token endpoint's fault, even where its answer is no JSON: an
        // exchange that needed the token does not count as an MCP answer
        // that did not parse.
        EXPECT_EQ(got.error().kind(), base::errorKind::protocol) << want;
    }
}

}  // namespace
}  // namespace tavrin::oauth
