// The pure pieces of a sign-in: the PKCE challenge, the address the person
// opens, the scope asked for, the callback's checks (RFC 9207's iss among
// them), and the credentials file's layout, mode and replacement.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "oauth/authorization_code.hpp"
#include "oauth/credentials_file.hpp"
#include "oauth/pkce.hpp"
#include "tests/support/temp_dir.hpp"

namespace tavrin::oauth {
namespace {

TEST(pkceTest, s256OfTheKnownVerifier) {
    // RFC 7636, appendix B.
    EXPECT_EQ(s256Challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
              "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
    const auto a = randomText();
    const auto b = randomText();
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->size(), 43u);
    EXPECT_NE(*a, *b);
    EXPECT_EQ(
        a->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
        std::string::npos);
}

TEST(authorizationURLTest, parametersAfterTheEndpointsOwnQuery) {
    authorizationAsk ask{
        "https://as.example/authorize", "c 1", "http://127.0.0.1:5/callback", "st", "ch",
        "https://mcp.example/mcp",      "a b"};
    EXPECT_EQ(authorizationURL(ask),
              "https://as.example/authorize?response_type=code&client_id=c%201&redirect_uri="
              "http%3A%2F%2F127.0.0.1%3A5%2Fcallback&state=st&code_challenge=ch&code_challenge_"
              "method=S256&resource=https%3A%2F%2Fmcp.example%2Fmcp&scope=a%20b");
    ask.endpoint = "https://as.example/authorize?tenant=t";
    ask.scope.clear();
    EXPECT_EQ(authorizationURL(ask),
              "https://as.example/authorize?tenant=t&response_type=code&client_id=c%201&"
              "redirect_uri=http%3A%2F%2F127.0.0.1%3A5%2Fcallback&state=st&code_challenge=ch&"
              "code_challenge_method=S256&resource=https%3A%2F%2Fmcp.example%2Fmcp");
}

TEST(scopeTest, chosenScope) {
    const struct {
        const char* override;
        const char* challenge;
        const char* supported;
        bool offline;
        const char* held;
        const char* want;
    } cases[] = {
        {"", "files:read", "files:read files:write", false, "", "files:read"},  // the challenge's
        {"", "", "files:read files:write", false, "",
         "files:read files:write"},                // scopes_supported
        {"", "", "", false, "", ""},               // none
        {"", "", "", true, "", "offline_access"},  // offered: asked for
        {"", "a", "", true, "", "a offline_access"},
        {"", "a offline_access", "", true, "", "a offline_access"},  // once
        {"", "b", "", false, "a b", "b a"},                          // the union with those held
        {"mine", "a", "a b", true, "", "mine"},                      // the operator's, alone
        {"mine", "", "", false, "old", "mine old"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(chosenScope(c.override, c.challenge, c.supported, c.offline, c.held), c.want)
            << c.challenge << "|" << c.supported << "|" << c.held;
    }
}

TEST(callbackTest, stateIssAndError) {
    const std::string issuer = "https://as.example/tenant";
    const struct {
        const char* name;
        bool issRequired;
        std::string query;
        std::string want;  // the code, or "!" and the error text
    } cases[] = {
        {"advertisedAndRight", true, "code=c1&state=s&iss=https%3A%2F%2Fas.example%2Ftenant", "c1"},
        {"advertisedAndMissing", true, "code=c1&state=s",
         "!the callback has no iss, which https://as.example/tenant says it sends"},
        {"wrong", true, "code=c1&state=s&iss=https%3A%2F%2Fevil.example",
         "!the callback's iss \"https://evil.example\" is not \"https://as.example/tenant\""},
        {"notAdvertisedButSent", false, "code=c1&state=s&iss=https%3A%2F%2Fas.example%2Ftenant",
         "c1"},
        {"notAdvertisedSentWrong", false, "code=c1&state=s&iss=https%3A%2F%2Fas.example",
         "!the callback's iss \"https://as.example\" is not \"https://as.example/tenant\""},
        {"differentlyNormalised", false, "code=c1&state=s&iss=https%3A%2F%2FAS.example%2Ftenant%2F",
         "!the callback's iss \"https://AS.example/tenant/\" is not \"https://as.example/tenant\""},
        {"defaultPortAdded", true, "code=c1&state=s&iss=https%3A%2F%2Fas.example%3A443%2Ftenant",
         "!the callback's iss \"https://as.example:443/tenant\" is not "
         "\"https://as.example/tenant\""},
        {"notAdvertisedNotSent", false, "code=c1&state=s", "c1"},
        {"otherState", false, "code=c1&state=t", "!the callback's state is not this sign-in's"},
        {"noState", false, "code=c1", "!the callback's state is not this sign-in's"},
        {"refused", false, "error=access_denied&error_description=the+user+said+no&state=s",
         "!the sign-in was refused: access_denied: the user said no"},
        {"noCode", false, "state=s", "!the callback has no code"},
        {"encodedCode", false, "code=a%2Bb+c&state=s", "a+b c"},
    };
    for (const auto& c : cases) {
        const auto got = readCallback(c.query, {"s", issuer, c.issRequired});
        const std::string shown = got ? *got : "!" + got.error().message();
        EXPECT_EQ(shown, c.want) << c.name;
    }
}

class credentialsFileTest : public ::testing::Test {
  protected:
    testing::tempDir dir;
    std::string path = dir.path + "/credentials.json";
};

TEST_F(credentialsFileTest, layoutModeAndRoundTrip) {
    credentialSet set;
    set["https://as.example/"] = {{"cid", "", "http://127.0.0.1:5/callback"},
                                  "at",
                                  "rt",
                                  1799999999,
                                  "a b",
                                  "https://mcp.example/mcp"};
    set["https://other.example"] = {
        {"c2", "sec", "http://127.0.0.1:6/callback"}, "at2", "", 0, "", "https://mcp.example/mcp"};
    ASSERT_TRUE(writeCredentialsFile(path, set));
    std::ifstream in(path);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text,
              R"({"https://as.example/":{"access_token":"at","expires_at":1799999999,)"
              R"("refresh_token":"rt","registration":{"client_id":"cid","redirect_uri":)"
              R"("http://127.0.0.1:5/callback"},"resource":"https://mcp.example/mcp","scope":)"
              R"("a b"},"https://other.example":{"access_token":"at2","registration":)"
              R"({"client_id":"c2","client_secret":"sec","redirect_uri":)"
              R"("http://127.0.0.1:6/callback"},"resource":"https://mcp.example/mcp","scope":""}})"
              "\n");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const auto back = readCredentialsFile(path, false);
    ASSERT_TRUE(back) << back.error().message();
    ASSERT_EQ(back->size(), 2u);
    const signedIn& first = back->at("https://as.example/");
    EXPECT_EQ(first.client.clientID, "cid");
    EXPECT_EQ(first.refreshToken, "rt");
    EXPECT_EQ(first.expiresAt, 1799999999);
    EXPECT_EQ(back->at("https://other.example").client.clientSecret, "sec");
}

// A replacement is a new file renamed over the old: a reader holding the old
// one reads it whole, and nothing else is left in the folder.
TEST_F(credentialsFileTest, replacedWholeByRename) {
    credentialSet set;
    set["https://as.example"] = {{"cid", "", "r"}, "old", "", 0, "", "res"};
    ASSERT_TRUE(writeCredentialsFile(path, set));
    std::ifstream before(path);
    set["https://as.example"].accessToken = "new";
    ASSERT_TRUE(writeCredentialsFile(path, set));
    const std::string old((std::istreambuf_iterator<char>(before)),
                          std::istreambuf_iterator<char>());
    EXPECT_NE(old.find(R"("access_token":"old")"), std::string::npos) << old;
    EXPECT_EQ(readCredentialsFile(path, false)->at("https://as.example").accessToken, "new");
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir.path))
        names.push_back(e.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"credentials.json"});
}

TEST_F(credentialsFileTest, refusals) {
    EXPECT_EQ(readCredentialsFile(path, true)->size(), 0u);
    EXPECT_EQ(readCredentialsFile(path, false).error().message(),
              path + ": cannot be read: No such file or directory");
    const struct {
        std::string text;
        unsigned mode;
        std::string want;
    } cases[] = {
        {"{}\n", 0644, path + ": may be read by other users: chmod 600 " + path},
        {"{}\n", 0660, path + ": may be read by other users: chmod 600 " + path},
        {"[]\n", 0600, path + ": not a credentials file"},
        {R"({"https://as":{"access_token":"x"}})", 0600, path + ": not a credentials file"},
    };
    for (const auto& c : cases) {
        std::filesystem::remove(path);
        std::ofstream(path) << c.text;
        ::chmod(path.c_str(), c.mode);
        const auto got = readCredentialsFile(path, true);
        ASSERT_FALSE(got) << c.text;
        EXPECT_EQ(got.error().message(), c.want);
        EXPECT_EQ(got.error().message().find("x\""), std::string::npos);
    }
}

}  // namespace
}  // namespace tavrin::oauth
