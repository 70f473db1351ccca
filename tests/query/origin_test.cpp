// The origin allow-list: how an entry is read and written, what a list may
// hold, and the decision for each method and Origin header.
#include "query/origin.hpp"

#include <gtest/gtest.h>

#include "tests/support/misread_hosts.hpp"

namespace tavrin::query {
namespace {

struct entryCase {
    std::string entry;
    std::string want;  // the normalised origin, or the error text
    bool ok;
};

// GoogleTest finds this overload by argument-dependent lookup, so it must stay in the namespace of
// entryCase. Failures then show the entry itself instead of a dump of the struct's bytes.
inline void PrintTo(const entryCase& c, std::ostream* os) {
    *os << c.entry;
}

class normaliseOriginTest : public ::testing::TestWithParam<entryCase> {};

// One body serves both outcomes, and ok chooses which one want describes. The ASSERT lines stop
// the case before a missing value or a missing error is read; the refusing branch prints the
// origin that was accepted by mistake.
TEST_P(normaliseOriginTest, readsEntry) {
    const entryCase& c = GetParam();
    const auto got = normaliseOrigin(c.entry);
    if (c.ok) {
        ASSERT_TRUE(got) << got.error().message();
        EXPECT_EQ(*got, c.want);
    } else {
        ASSERT_FALSE(got) << *got;
        EXPECT_EQ(got.error().message(), c.want);
    }
}

entryCase good(std::string entry, std::string want) {
    return {std::move(entry), std::move(want), true};
}
// Builds the expected message from the entry exactly as written, so these cases also check that
// the error quotes the input before any normalising. The copy into want must come before entry is
// moved from.
entryCase bad(std::string entry) {
    std::string want = entry + ": want scheme://host[:port]";
    return {std::move(entry), std::move(want), false};
}

// Ports are compared as numbers: "0080" is 80, which is http's own port and vanishes, while
// "08080" is written back as 8080. Port 80 stays on https, and 0 and 65536 lie outside the range.
// Even a lone trailing slash counts as a path and is refused. The wildcard has a message of its
// own, so it is spelled out instead of going through bad().
INSTANTIATE_TEST_SUITE_P(
    entries, normaliseOriginTest,
    ::testing::Values(good("https://chat.example.com", "https://chat.example.com"),
                      good("http://127.0.0.1:8080", "http://127.0.0.1:8080"),
                      good("HTTPS://Chat.Example.COM", "https://chat.example.com"),
                      good("http://[::1]:3000", "http://[::1]:3000"),
                      good("http://[2001:DB8::1]", "http://[2001:db8::1]"),
                      good("http://my_host.lan:81", "http://my_host.lan:81"),
                      // Browsers never write the scheme's own port.
                      good("http://chat.example:80", "http://chat.example"),
                      good("https://chat.example:443", "https://chat.example"),
                      good("https://chat.example:80", "https://chat.example:80"),
                      good("http://chat.example:443", "http://chat.example:443"),
                      good("http://chat.example:0080", "http://chat.example"),
                      good("http://chat.example:08080", "http://chat.example:8080"),
                      good("app://localhost", "app://localhost"), bad("http://chat.example/"),
                      bad("http://chat.example/app"), bad("http://chat.example?x"),
                      bad("http://chat.example#x"), bad("http://user@chat.example"),
                      bad("http://chat.example:"), bad("http://chat.example:0"),
                      bad("http://chat.example:65536"), bad("http://chat.example:http"),
                      bad("http://"), bad("http:chat.example"), bad("chat.example"),
                      bad("chat.example:8080"), bad("//chat.example"), bad("null"),
                      bad("http://chat%2Eexample"), bad("http://chat.example!"),
                      bad("http://[v1.x]"), bad("http://*.example.com"), bad("http ://a"),
                      entryCase{"*", "*: no wildcard: list each origin", false}));

// An entry whose host the URL parse refuses could never match what a
// browser sends for that page, whichever way it reads the host.
TEST(normaliseOriginTest, refusesMisreadHosts) {
    for (const auto& h : testing::misreadHosts) {
        const std::string entry = "http://" + testing::withPort(h.authority, 8080);
        const auto got = normaliseOrigin(entry);
        ASSERT_FALSE(got) << entry << " read as " << *got;
        EXPECT_EQ(got.error().message(), entry + ": want scheme://host[:port]");
    }
}

TEST(parseOriginListTest, readsEveryEntry) {
    const auto got = parseOriginList("https://a.example,http://B.example:80,http://127.0.0.1:9");
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, (std::vector<std::string>{"https://a.example", "http://b.example",
                                              "http://127.0.0.1:9"}));
}

// Spaces and tabs are trimmed on both sides of an entry, including at the start of the list.
TEST(parseOriginListTest, ignoresWhiteSpaceAroundEntries) {
    const auto got = parseOriginList(" https://a.example ,\thttp://b.example\t, http://c.example");
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, (std::vector<std::string>{"https://a.example", "http://b.example",
                                              "http://c.example"}));
}

TEST(parseOriginListTest, failsOnTheFirstBadEntry) {
    struct failure {
        std::string list;
        std::string error;
    };
    for (const auto& [list, error] :
         std::vector<failure>{{"https://a.example,http://b.example/,x",
                               "http://b.example/: want scheme://host[:port]"},
                              {"https://a.example,*", "*: no wildcard: list each origin"},
                              {"https://a.example,", "empty entry"},
                              {",https://a.example", "empty entry"},
                              {"https://a.example,,http://b.example", "empty entry"},
                              {" ", "empty entry"},
                              // A space inside an entry is no separator.
                              {"https://a.example http://b.example",
                               "https://a.example http://b.example: want scheme://host[:port]"},
                              {"https://a.example;http://b.example",
                               "https://a.example;http://b.example: want scheme://host[:port]"}}) {
        const auto got = parseOriginList(list);
        ASSERT_FALSE(got) << list;
        EXPECT_EQ(got.error().message(), error) << list;
    }
}

struct checkCase {
    const char* name;
    std::string method;
    std::optional<std::string> origin;  // the Origin header; nullopt: none
    originVerdict verdict;
    std::string matched;  // the entry named for allowed and preflight
};

// Prints the case's name, for the same reason as the overload for entryCase.
inline void PrintTo(const checkCase& c, std::ostream* os) {
    *os << c.name;
}

class checkOriginTest : public ::testing::TestWithParam<checkCase> {};

// The entries are already in normalised form, as parseOriginList would return them. The vector
// lives for the whole program, so the views that checkOrigin returns stay valid while they are
// compared.
const std::vector<std::string> allowList = {"https://chat.example", "http://127.0.0.1:8080"};

TEST_P(checkOriginTest, decides) {
    const checkCase& c = GetParam();
    // A null pointer means that the request had no Origin header. A header that is present but
    // empty is passed as a pointer to an empty string and is refused, not treated as absent.
    const originDecision got = checkOrigin(allowList, c.method, c.origin ? &*c.origin : nullptr);
    EXPECT_EQ(got.verdict, c.verdict);
    EXPECT_EQ(got.origin, c.matched);
    if (!c.matched.empty()) {
        // A view of the list's own entry, never of the request's header.
        EXPECT_TRUE(got.origin.data() == allowList[0].data() ||
                    got.origin.data() == allowList[1].data());
    }
}

INSTANTIATE_TEST_SUITE_P(
    requests, checkOriginTest,
    ::testing::Values(
        checkCase{"postWithoutOrigin", "POST", std::nullopt, originVerdict::noOrigin, ""},
        checkCase{"optionsWithoutOrigin", "OPTIONS", std::nullopt, originVerdict::noOrigin, ""},
        checkCase{"postListed", "POST", "https://chat.example", originVerdict::allowed,
                  "https://chat.example"},
        checkCase{"getListed", "GET", "http://127.0.0.1:8080", originVerdict::allowed,
                  "http://127.0.0.1:8080"},
        checkCase{"postListedOtherCase", "POST", "HTTPS://Chat.Example", originVerdict::allowed,
                  "https://chat.example"},
        checkCase{"optionsListed", "OPTIONS", "https://chat.example", originVerdict::preflight,
                  "https://chat.example"},
        // Methods are case-sensitive: this is no preflight.
        checkCase{"optionsLowerCase", "options", "https://chat.example", originVerdict::allowed,
                  "https://chat.example"},
        checkCase{"postOther", "POST", "https://evil.example", originVerdict::refused, ""},
        checkCase{"optionsOther", "OPTIONS", "https://evil.example", originVerdict::refused, ""},
        checkCase{"otherPort", "POST", "http://127.0.0.1:8081", originVerdict::refused, ""},
        checkCase{"otherScheme", "POST", "http://chat.example", originVerdict::refused, ""},
        checkCase{"defaultPortWritten", "POST", "https://chat.example:443", originVerdict::refused,
                  ""},
        checkCase{"trailingSlash", "POST", "https://chat.example/", originVerdict::refused, ""},
        checkCase{"prefixOfListed", "POST", "https://chat.exampl", originVerdict::refused, ""},
        checkCase{"listedAsPrefix", "POST", "https://chat.example.evil", originVerdict::refused,
                  ""},
        checkCase{"null", "POST", "null", originVerdict::refused, ""},
        checkCase{"empty", "POST", "", originVerdict::refused, ""}));

// An empty list allows no origin, not every origin. A request without the header still gets
// noOrigin, as it does with a filled list.
TEST(checkOriginTest, emptyListRefusesEveryOrigin) {
    const std::string origin = "https://chat.example";
    EXPECT_EQ(checkOrigin({}, "POST", &origin).verdict, originVerdict::refused);
    EXPECT_EQ(checkOrigin({}, "OPTIONS", &origin).verdict, originVerdict::refused);
    EXPECT_EQ(checkOrigin({}, "POST", nullptr).verdict, originVerdict::noOrigin);
}

// A preflight answer names the one matched origin, and Vary tells caches that the answer depends
// on the Origin header.
TEST(originAnswerTest, writesTheHeaders) {
    http::response res;
    answerPreflight(res, "https://chat.example");
    EXPECT_EQ(res.status, 204u);
    EXPECT_EQ(res.body, "");
    // Copies names and values into plain pairs so the whole list is compared at once. A header
    // that is missing, added or moved fails the test.
    std::vector<std::pair<std::string, std::string>> headers;
    for (const auto& h : res.headers)
        headers.emplace_back(h.name, h.value);
    EXPECT_EQ(headers, (std::vector<std::pair<std::string, std::string>>{
                           {"Access-Control-Allow-Origin", "https://chat.example"},
                           {"Access-Control-Allow-Methods", "POST"},
                           {"Access-Control-Allow-Headers", "Authorization, Content-Type"},
                           {"Access-Control-Max-Age", "600"},
                           {"Vary", "Origin"}}));

    // Empties the response so that the refusal is checked without the preflight's status and
    // headers.
    res.clear();
    refuseOrigin(res);
    EXPECT_EQ(res.status, 403u);
    EXPECT_EQ(res.body, "forbidden: origin not allowed\n");
}

}  // namespace
}  // namespace tavrin::query
