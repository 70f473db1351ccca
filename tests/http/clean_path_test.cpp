#include "http/clean_path.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavrin::http {
namespace {

TEST(cleanPath, matchesPathCleanWithTheTrailingSlashKept) {
    struct testCase {
        std::string in;
        std::string out;
    };
    const std::vector<testCase> cases = {
        {"", "/"},
        {"/", "/"},
        {"//", "/"},
        {"/healthz", "/healthz"},
        {"/healthz/", "/healthz/"},
        {"healthz", "/healthz"},
        {"//healthz", "/healthz"},
        {"/./healthz", "/healthz"},
        {"/healthz/.", "/healthz"},
        {"/healthz/./", "/healthz/"},
        {"/a/../healthz", "/healthz"},
        {"/a/b/..", "/a"},
        {"/a/b/../", "/a/"},
        {"/a/..", "/"},
        {"/a/../", "/"},
        {"/..", "/"},
        {"/../../x", "/x"},
        {"/a//b///c//", "/a/b/c/"},
        {"/.../..a/a..", "/.../..a/a.."},
        {"/a/./b/./../c", "/a/c"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(cleanPath(c.in), c.out) << "in: " << c.in;
        EXPECT_EQ(isCleanPath(c.in), c.in == c.out) << "in: " << c.in;
        EXPECT_TRUE(isCleanPath(c.out)) << "out: " << c.out;
    }
}

}  // namespace
}  // namespace tavrin::http
