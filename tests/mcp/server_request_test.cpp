// The replies of one session to its server's requests: a few posted at a
// time, the rest in line in the order read, and a bounded line.
#include "mcp/server_request.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavrin::mcp {
namespace {

TEST(replyLineTest, postsSixteenAtOnceAndTheRestInTurn) {
    replyLine line;
    std::vector<std::string> postedNow;
    const int read = maxRepliesInFlight + static_cast<int>(maxRepliesWaiting) + 3;
    for (int n = 0; n < read; ++n) {
        if (auto now = line.admit("r" + std::to_string(n))) postedNow.push_back(*now);
    }
    ASSERT_EQ(postedNow.size(), std::size_t{maxRepliesInFlight});
    EXPECT_EQ(postedNow.front(), "r0");
    EXPECT_EQ(postedNow.back(), "r15");

    // Each place that frees takes the next in line; the three read while the
    // line was full are never posted.
    std::vector<std::string> later;
    for (auto next = line.next(); next; next = line.next())
        later.push_back(*next);
    ASSERT_EQ(later.size(), maxRepliesWaiting);
    EXPECT_EQ(later.front(), "r16");
    EXPECT_EQ(later.back(), "r" + std::to_string(maxRepliesInFlight + maxRepliesWaiting - 1));

    // One place was given up: the next reply is posted at once, and only one.
    for (int freed = 1; freed < maxRepliesInFlight; ++freed)
        EXPECT_FALSE(line.next());
    EXPECT_EQ(line.admit("again"), "again");
    for (int n = 1; n < maxRepliesInFlight; ++n)
        EXPECT_TRUE(line.admit("more"));
    EXPECT_FALSE(line.admit("waits"));
}

}  // namespace
}  // namespace tavrin::mcp
