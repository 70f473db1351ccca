// The hand-written response head and the target split, without a socket.
#include "http/server/wire.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavrin::http::wire {
namespace {

// The handler's Content-Length, Transfer-Encoding and Connection are dropped, as are names that
// are empty or hold a space, while its Date wins over the one passed in. CR and LF each become a
// space, hence the two spaces in "a  Injected".
TEST(wireHead, serverHeadersReplaceTheHandlersAndValuesStayOnOneLine) {
    response res;
    res.status = 201;
    res.headers = {{"Content-Length", "99"},       {"X-Split", "a\r\nInjected: yes"},
                   {"Transfer-Encoding", "gzip"},  {"Bad Name", "v"},
                   {"Connection", "keep-alive"},   {"Date", "Mon, 01 Jan 2024 00:00:00 GMT"},
                   {"content-type", "text/x-own"}, {"", "empty"}};
    res.body = "abc";
    std::string out;
    appendHead(out, res, "Tue, 02 Jan 2024 00:00:00 GMT", connectionHeader::close);
    EXPECT_EQ(out,
              "HTTP/1.1 201 Created\r\nX-Split: a  Injected: yes\r\nDate: Mon, 01 Jan 2024 "
              "00:00:00 GMT\r\ncontent-type: text/x-own\r\nContent-Length: 3\r\nConnection: "
              "close\r\n\r\n");
}

// An empty body still gets Content-Length: 0.
TEST(wireHead, statusCodesOutsideTheTableAreSpelledOut) {
    response res;
    res.status = 299;
    std::string out;
    appendHead(out, res, "D", connectionHeader::keepAlive);
    EXPECT_EQ(out,
              "HTTP/1.1 299 status code 299\r\nDate: D\r\nContent-Length: 0\r\nConnection: "
              "keep-alive\r\n\r\n");
}

// The path is percent-decoded, the query stays as sent, and the first '?' divides them: "/a?b?c"
// gives "/a" and "b?c". An absolute target without a path yields an empty path.
TEST(wireTarget, splitsOriginAndAbsoluteForms) {
    struct testCase {
        std::string target;
        std::string path;
        std::string query;
    };
    const std::vector<testCase> cases = {
        {"/", "/", ""},
        {"/a%20b%2Fc?x=%20&y", "/a b/c", "x=%20&y"},
        {"/a?", "/a", ""},
        {"/a?b?c", "/a", "b?c"},
        {"/a#frag", "/a#frag", ""},
        {"http://example.com/p%41th?q=1", "/pAth", "q=1"},
        {"http://example.com", "", ""},
        {"https://user@example.com:8443/x", "/x", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        request req;
        req.target = c.target;
        ASSERT_TRUE(splitTarget(req));
        EXPECT_EQ(req.path, c.path);
        EXPECT_EQ(req.query, c.query);
    }
}

// The first three end too early or hold a non-hex digit after '%'; the rest have neither a leading
// slash nor a scheme with "//".
TEST(wireTarget, refusesBadEscapesAndOtherForms) {
    for (const char* target : {"/%", "/%a", "/%g0", "*", "example.com/x", "mailto:someone"}) {
        request req;
        req.target = target;
        EXPECT_FALSE(splitTarget(req)) << target;
    }
}

// Escaping works byte by byte with uppercase hex, so the two bytes of \xc3\xa9 become %C3%A9, and
// CR and LF cannot break a header line.
TEST(wireTarget, locationPathsAreEscaped) {
    EXPECT_EQ(escapePath("/a-b_c.d~e/$&+,:;=@"), "/a-b_c.d~e/$&+,:;=@");
    EXPECT_EQ(escapePath("/a b/?#%/caf\xc3\xa9\r\n"), "/a%20b/%3F%23%25/caf%C3%A9%0D%0A");
}

}  // namespace
}  // namespace tavrin::http::wire
