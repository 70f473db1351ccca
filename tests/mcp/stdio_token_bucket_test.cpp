#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "mcp/stdio/token_bucket.hpp"

namespace tavrin::mcp {
namespace {

using namespace std::chrono_literals;

struct step {
    std::chrono::milliseconds at;  // since the bucket was made
    int asked;
    int granted;
};

// 100 a second with a burst of 1,000, as the server's stderr lines are
// logged: what a run of takes at each moment is granted.
TEST(tokenBucket, grantsTheBurstThenTheRate) {
    const std::vector<step> steps = {
        {0ms, 1000, 1000},       // the burst
        {0ms, 5, 0},             // nothing left
        {5ms, 1, 0},             // half a token
        {10ms, 2, 1},            // one has grown
        {1010ms, 150, 100},      // a second's worth
        {1010ms, 1, 0},          //
        {100000ms, 2000, 1000},  // a long pause refills to the burst, no more
        {100000ms, 1, 0},
    };
    const auto start = tokenBucket::clock::now();
    tokenBucket bucket(100, 1000, start);
    for (const step& s : steps) {
        int granted = 0;
        for (int i = 0; i < s.asked; ++i)
            granted += bucket.take(start + s.at) ? 1 : 0;
        EXPECT_EQ(granted, s.granted) << "at " << s.at.count() << " ms";
    }
}

// A clock that went back (a time taken on another core first) grants
// nothing extra and takes nothing away.
TEST(tokenBucket, anEarlierTimeAddsNothing) {
    const auto start = tokenBucket::clock::now();
    tokenBucket bucket(100, 1, start);
    EXPECT_TRUE(bucket.take(start + 1s));
    EXPECT_FALSE(bucket.take(start));
    EXPECT_FALSE(bucket.take(start + 1s));
    EXPECT_TRUE(bucket.take(start + 1010ms));
}

}  // namespace
}  // namespace tavrin::mcp
