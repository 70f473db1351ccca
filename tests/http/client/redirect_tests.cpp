// Redirect following: method and body rules per status, carried headers,
// relative targets, the redirect limit and 3xx answers without a target.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/client/url_redaction.hpp"
#include "tests/http/client/test_support.hpp"
#include "tests/support/fake_mcp_server.hpp"
#include "tests/support/misread_hosts.hpp"

namespace tavrin::http::testing {
namespace {

// The search is case-sensitive, so the positive checks below also pin the exact spelling of header
// names.
bool contains(std::string_view haystack, std::string_view needle) {
    return haystack.find(needle) != std::string_view::npos;
}

class httpClientRedirect : public transportTest {};
TAVRIN_OVER_BOTH_TRANSPORTS(httpClientRedirect);

// "/hop/N" redirects to "/hop/N-1"; "/hop/0" answers "arrived".
void serveChain(fakeMCPConnection& c) {
    // Looping lets one kept-alive connection carry several hops; the loop ends when no further
    // request comes.
    while (auto request = c.readRequest()) {
        const std::string target = request->target;
        // For "/hop/9" the last slash is at 4, so std::stoi gets "9". A target must end in a
        // number, because std::stoi throws otherwise.
        const int n = std::stoi(target.substr(target.rfind('/') + 1));
        if (n == 0) {
            c.write(answer("arrived"));
        } else {
            c.write(answer("moved", "Location: /hop/" + std::to_string(n - 1) + "\r\n",
                           "HTTP/1.1 302 Found"));
        }
    }
}

TEST_P(httpClientRedirect, rewritesOrRepeatsTheRequestByStatus) {
    const struct {
        const char* status;
        bool repeated;  // same method and body; otherwise a GET without body
    } cases[] = {
        {"301 Moved Permanently", false}, {"302 Found", false},
        {"303 See Other", false},         {"307 Temporary Redirect", true},
        {"308 Permanent Redirect", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        const std::string statusLine = std::string("HTTP/1.1 ") + c.status;
        // The script holds statusLine by reference, so the string is declared before the server
        // and outlives it.
        fakeMCPServer server([&statusLine](fakeMCPConnection& conn) {
            while (auto request = conn.readRequest()) {
                if (request->target == "/start") {
                    conn.write(answer("moved away", "Location: /end\r\n", statusLine));
                } else {
                    conn.write(answer("done"));
                }
            }
        });
        recordingSink sink;
        const auto res = exchange(mcpRequest(url(server, "/start"), R"({"id":7})"), sink);
        ASSERT_TRUE(res) << res.error().message();
        EXPECT_EQ(res->head.status, 200u);
        // The sink sees the final answer alone: the 3xx head and its "moved away" body are not
        // passed on.
        EXPECT_EQ(sink.heads, 1);
        EXPECT_EQ(sink.body, "done");

        const auto requests = server.requests();
        // Must be an ASSERT, since requests[1] is read right after it.
        ASSERT_EQ(requests.size(), 2u);
        const std::string& second = requests[1].raw;
        // The request's general headers survive either kind of redirect; the branches below check
        // the headers that describe the body.
        EXPECT_TRUE(contains(second, "\r\nAccept: application/json, text/event-stream\r\n"));
        EXPECT_TRUE(contains(second, "\r\nMcp-Session-Id: session-1\r\n"));
        if (c.repeated) {
            EXPECT_TRUE(second.starts_with("POST /end HTTP/1.1\r\n")) << second;
            EXPECT_TRUE(contains(second, "\r\nContent-Type: application/json\r\n"));
            // The body {"id":7} is 8 bytes long, which is the Content-Length repeated with it.
            EXPECT_TRUE(second.ends_with("\r\nContent-Length: 8\r\n\r\n{\"id\":7}")) << second;
        } else {
            EXPECT_TRUE(second.starts_with("GET /end HTTP/1.1\r\n")) << second;
            EXPECT_FALSE(contains(second, "Content-Type"));
            EXPECT_FALSE(contains(second, "Content-Length"));
            // Ending on the blank line shows that the GET carries no body.
            EXPECT_TRUE(second.ends_with("\r\n\r\n"));
        }
    }
}

// Headers the caller shares across exchanges go out as if the request held
// them itself: the same bytes on the first hop and after each kind of
// redirect, including dropping Content-Type where the method turns to GET.
TEST_P(httpClientRedirect, sendsSharedHeadersAsItsOwn) {
    const char* statuses[] = {"200 OK",        "301 Moved Permanently",  "302 Found",
                              "303 See Other", "307 Temporary Redirect", "308 Permanent Redirect"};
    for (const char* status : statuses) {
        SCOPED_TRACE(status);
        const std::string statusLine = std::string("HTTP/1.1 ") + status;
        fakeMCPServer server([&statusLine](fakeMCPConnection& conn) {
            while (auto request = conn.readRequest()) {
                // With "200 OK" the first request is answered at once, which covers the case of no
                // redirect at all.
                if (request->target == "/start" && !statusLine.ends_with("OK")) {
                    conn.write(answer("moved away", "Location: /end\r\n", statusLine));
                } else {
                    conn.write(answer("done"));
                }
            }
        });
        const clientRequest own = mcpRequest(url(server, "/start"), R"({"id":7})");
        ASSERT_GE(own.headers.size(), 2u);
        // The first two headers move from the request's own list to the shared one, so both
        // requests describe the same header set. Equal bytes therefore also require shared headers
        // to be sent ahead of the request's own.
        const std::vector<header> kept(own.headers.begin(), own.headers.begin() + 2);
        clientRequest shared = own;
        shared.sharedHeaders = kept;
        shared.headers.erase(shared.headers.begin(), shared.headers.begin() + 2);

        std::vector<recordingSink> sinks(2);
        const auto results = exchangeInTurn({own, shared}, sinks);
        for (const auto& res : results) {
            ASSERT_TRUE(res) << res.error().message();
        }
        EXPECT_EQ(sinks[1].body, "done");
        const auto requests = server.requests();
        const std::size_t perExchange = statusLine.ends_with("OK") ? 1 : 2;
        ASSERT_EQ(requests.size(), 2 * perExchange);
        // The exchanges run one after the other, so the first perExchange requests belong to own
        // and the rest to shared. For a 302, perExchange is 2, and request 2 is compared with 0,
        // and 3 with 1.
        for (std::size_t i = 0; i < perExchange; ++i) {
            EXPECT_EQ(requests[perExchange + i].raw, requests[i].raw);
        }
    }
}

// From the client's own transport to curl's through the proxy, or back.
TEST_P(httpClientRedirect, mayChangeTransport) {
    fakeMCPServer server([this](fakeMCPConnection& c) {
        while (auto request = c.readRequest()) {
            if (request->target != "/start") {
                c.write(answer("done"));
                continue;
            }
            const std::string other =
                GetParam() == transport::direct ? std::string(relayedHost) : "127.0.0.1";
            const std::string host = request->header("Host");
            const std::string port = host.substr(host.find(':') + 1);
            c.write(answer("", "Location: http://" + other + ":" + port + "/end\r\n",
                           "HTTP/1.1 307 Temporary Redirect"));
        }
    });
    const auto proxied = environmentProxy().requests().size();
    recordingSink sink;
    const auto res = exchange(mcpRequest(url(server, "/start"), R"({"id":7})"), sink);
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_EQ(sink.body, "done");
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].raw,
              "POST /end" + requests[0].raw.substr(std::string_view("POST /start").size()));
    // Exactly one of the two hops uses the proxy, whichever direction the test runs in, so the
    // count grows by one both times.
    EXPECT_EQ(environmentProxy().requests().size(), proxied + 1);
    // The second hop cannot reuse the first one's connection, because a different transport
    // carries it.
    EXPECT_EQ(server.acceptedConnections(), 2);
}

TEST_P(httpClientRedirect, resolvesARelativeLocation) {
    fakeMCPServer server([](fakeMCPConnection& c) {
        while (auto request = c.readRequest()) {
            if (request->target == "/api/v1/mcp") {
                // Resolved against /api/v1/mcp, the last segment is dropped and ".." removes v1,
                // which gives /api/v2/mcp with the query kept.
                c.write(
                    answer("", "Location: ../v2/mcp?x=1\r\n", "HTTP/1.1 307 Temporary Redirect"));
            } else {
                c.write(answer("new place"));
            }
        }
    });
    recordingSink sink;
    const auto res = exchange(mcpRequest(url(server, "/api/v1/mcp")), sink);
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_EQ(sink.body, "new place");
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].target, "/api/v2/mcp?x=1");
}

TEST_P(httpClientRedirect, followsNineRedirects) {
    fakeMCPServer server(serveChain);
    recordingSink sink;
    const auto res = exchange(mcpRequest(url(server, "/hop/9")), sink);
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_EQ(sink.body, "arrived");
    // Hops 9 down to 0 make ten requests: nine answered by a redirect and the last by "arrived".
    EXPECT_EQ(server.requests().size(), 10u);
}

TEST_P(httpClientRedirect, failsAtTheTenthRedirect) {
    fakeMCPServer server(serveChain);
    recordingSink sink;
    const auto res = exchange(mcpRequest(url(server, "/hop/10")), sink);
    ASSERT_FALSE(res);
    // Hops 10 down to 1 are ten requests, each answered by a redirect. The tenth points to /hop/0,
    // which the error names although it is never requested.
    EXPECT_EQ(res.error().message(),
              "Post \"" + url(server, "/hop/0") + "\": stopped after 10 redirects");
    EXPECT_EQ(server.requests().size(), 10u);
    EXPECT_EQ(sink.heads, 0);
    EXPECT_TRUE(sink.body.empty());
}

TEST_P(httpClientRedirect, takesA3xxWithoutLocationAsTheAnswer) {
    fakeMCPServer server([](fakeMCPConnection& c) {
        while (c.readRequest())
            c.write(answer("stay", {}, "HTTP/1.1 302 Found"));
    });
    recordingSink sink;
    const auto res = exchange(mcpRequest(url(server, "/mcp")), sink);
    ASSERT_TRUE(res) << res.error().message();
    // With no target to follow, the 302 is a successful result, and its status and body reach the
    // caller like those of a 200.
    EXPECT_EQ(res->head.status, 302u);
    EXPECT_EQ(sink.body, "stay");
    EXPECT_EQ(server.requests().size(), 1u);
}

TEST_P(httpClientRedirect, checksTheSchemeOfTheTarget) {
    fakeMCPServer server([](fakeMCPConnection& c) {
        while (c.readRequest()) {
            c.write(answer("", "Location: ftp://files.invalid/x\r\n", "HTTP/1.1 302 Found"));
        }
    });
    recordingSink sink;
    const auto res = exchange(mcpRequest(url(server, "/mcp")), sink);
    ASSERT_FALSE(res);
    // The error names the redirect's target, since that URL parsed and its scheme is what failed.
    // A Location that does not parse is reported against the requesting URL instead.
    EXPECT_EQ(res.error().message(),
              "Post \"ftp://files.invalid/x\": unsupported protocol scheme \"ftp\"");
}

// A Location that is no URI reference is refused alike whichever transport
// carried the redirect, not mended by one of them.
TEST_P(httpClientRedirect, refusesALocationThatDoesNotParse) {
    // The three break URI syntax in different ways: a raw space, raw non-ASCII bytes, and a
    // percent sign without two hex digits after it.
    for (const std::string location : {"/a b", "/caf\xc3\xa9", "/100%"}) {
        SCOPED_TRACE(location);
        fakeMCPServer server([&location](fakeMCPConnection& c) {
            while (c.readRequest())
                c.write(answer("", "Location: " + location + "\r\n", "HTTP/1.1 302 Found"));
        });
        const std::string start = url(server, "/mcp");
        recordingSink sink;
        const auto res = exchange(mcpRequest(start), sink);
        ASSERT_FALSE(res);
        EXPECT_EQ(res.error().message(),
                  "Post \"" + start + "\": failed to parse Location header \"" + location + "\"");
        // One request and no head in the sink show that the client stopped at the redirect and
        // delivered nothing from it.
        EXPECT_EQ(server.requests().size(), 1u);
        EXPECT_EQ(sink.heads, 0);
    }
}

// A Location whose host would be misread is refused, not followed to the
// host Boost.URL reads (here and there the fake server itself).
TEST_P(httpClientRedirect, refusesALocationWhoseHostWouldBeMisread) {
    for (const auto& h : ::tavrin::testing::misreadHosts) {
        std::string location;  // set before any request is made
        fakeMCPServer server([&location](fakeMCPConnection& c) {
            while (c.readRequest())
                c.write(answer("", "Location: " + location + "\r\n", "HTTP/1.1 307 Moved"));
        });
        const std::string authority = ::tavrin::testing::withPort(h.authority, server.port());
        for (const std::string& target : {"http://" + authority + "/mcp", "//" + authority + "/"}) {
            SCOPED_TRACE(target);
            location = target;
            const std::string start = url(server, "/mcp");
            const std::size_t before = server.requests().size();
            recordingSink sink;
            const auto res = exchange(mcpRequest(start), sink);
            ASSERT_FALSE(res);
            EXPECT_EQ(res.error().message(), "Post \"" + start +
                                                 "\": failed to parse Location header \"" +
                                                 redactedURL(location) + "\"");
            EXPECT_EQ(server.requests().size(), before + 1);
            EXPECT_EQ(sink.heads, 0);
        }
    }
}

// A request's redirect rule sees every target before it is followed.
TEST_P(httpClientRedirect, followsOnlyWhatTheRedirectRuleAccepts) {
    fakeMCPServer server([](fakeMCPConnection& c) {
        while (auto r = c.readRequest()) {
            if (r->target == "/mcp") {
                c.write(answer("", "Location: /fine\r\n", "HTTP/1.1 307 Moved"));
            } else if (r->target == "/fine") {
                c.write(answer("", "Location: /refused\r\n", "HTTP/1.1 307 Moved"));
            } else {
                c.write(answer("reached"));
            }
        }
    });
    clientRequest req = mcpRequest(url(server, "/mcp"));
    req.redirectRule = [](std::string_view target) -> base::result<void> {
        if (!target.ends_with("/refused")) return {};
        return std::unexpected(base::error(base::errorKind::protocol, "not \"/refused\""));
    };
    recordingSink sink;
    const auto res = exchange(std::move(req), sink);
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().message(), "Post \"" + url(server, "/fine") + "\": not \"/refused\"");
    EXPECT_EQ(res.error().kind(), base::errorKind::protocol);
    ASSERT_EQ(server.requests().size(), 2u);
    EXPECT_EQ(server.requests()[1].target, "/fine");
    EXPECT_EQ(sink.heads, 0);
}

TEST_P(httpClientRedirect, takesARedirectAsTheAnswerWhenNotToFollow) {
    fakeMCPServer server([](fakeMCPConnection& c) {
        while (c.readRequest())
            c.write(answer("elsewhere", "Location: /end\r\n", "HTTP/1.1 307 Temporary Redirect"));
    });
    clientRequest req = mcpRequest(url(server, "/token"), "secret=s");
    // A 307 repeats method and body, so following it would send this form body again to /end. With
    // the flag off, the 307 itself is the result.
    req.followRedirects = false;
    recordingSink sink;
    const auto res = exchange(std::move(req), sink);
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_EQ(res->head.status, 307u);
    EXPECT_EQ(sink.body, "elsewhere");
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].target, "/token");
}

// The credential follows a redirect within its origin, and is dropped for
// good by one to another port, even when a later one comes back.
TEST_P(httpClientRedirect, authorizationGoesOnlyToTheFirstOrigin) {
    const std::string redirect = "HTTP/1.1 307 Temporary Redirect";
    // Each URL contains a port that is known once its server exists, so the scripts capture these
    // strings by reference. They are declared ahead of both servers in order to outlive them.
    std::string back, away;  // set before any request is made
    fakeMCPServer first([&](fakeMCPConnection& c) {
        while (auto r = c.readRequest()) {
            if (r->target == "/start") {
                c.write(answer("", "Location: /next\r\n", redirect));
            } else if (r->target == "/next") {
                c.write(answer("", "Location: " + away + "\r\n", redirect));
            } else {
                c.write(answer("back"));
            }
        }
    });
    fakeMCPServer other([&](fakeMCPConnection& c) {
        while (c.readRequest())
            c.write(answer("", "Location: " + back + "\r\n", redirect));
    });
    back = url(first, "/back");
    away = url(other, "/away");
    clientRequest req = mcpRequest(url(first, "/start"));
    req.authorization = "Bearer t0ken";
    recordingSink sink;
    // The path is /start and /next on the first server, /away on the other, then /back on the
    // first again.
    const auto res = exchange(std::move(req), sink);
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_EQ(sink.body, "back");
    const auto firstSaw = first.requests();
    ASSERT_EQ(firstSaw.size(), 3u);
    EXPECT_EQ(firstSaw[0].header("Authorization"), "Bearer t0ken");
    EXPECT_EQ(firstSaw[1].header("Authorization"), "Bearer t0ken");
    // /back has the same origin as /start, so the missing header shows that the credential is not
    // restored on return.
    for (std::size_t i = 2; i < firstSaw.size(); ++i) {
        EXPECT_EQ(firstSaw[i].target, "/back");
        // Searching the head rules out even an empty Authorization header, which comparing the
        // header's value might not.
        EXPECT_FALSE(contains(firstSaw[i].head, "Authorization")) << firstSaw[i].head;
    }
    ASSERT_EQ(other.requests().size(), 1u);
    for (const auto& r : other.requests())
        EXPECT_FALSE(contains(r.head, "Authorization")) << r.head;
}

// One Authorization header: the request's, in place of the URL's user information.
TEST_P(httpClientRedirect, authorizationReplacesTheURLsCredential) {
    fakeMCPServer server([](fakeMCPConnection& c) {
        while (c.readRequest())
            c.write(answer("ok"));
    });
    std::string withUser = url(server, "/mcp");
    withUser.insert(withUser.find("//") + 2, "user:pw@");
    clientRequest req = mcpRequest(withUser);
    req.authorization = "Bearer t0ken";
    recordingSink sink;
    ASSERT_TRUE(exchange(std::move(req), sink));
    ASSERT_EQ(server.requests().size(), 1u);
    const std::string head = server.requests()[0].head;
    EXPECT_EQ(server.requests()[0].header("Authorization"), "Bearer t0ken");
    // Equal first and last positions mean a single occurrence. The check above has already shown
    // that there is one, so both being npos is ruled out.
    EXPECT_EQ(head.find("Authorization"), head.rfind("Authorization")) << head;
}

}  // namespace
}  // namespace tavrin::http::testing
