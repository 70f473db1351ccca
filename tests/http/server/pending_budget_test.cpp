// The pending budget's fair shares: what an address may take alone and
// beside others, and which addresses are counted together.
#include "http/server/pending_budget.hpp"

#include <gtest/gtest.h>

namespace tavrin::http {
namespace {

namespace ip = boost::asio::ip;

// A limit of 800: a share of 100.
class pendingBudgetTest : public ::testing::Test {
  protected:
    pendingBudget budget{800};
    const std::size_t a = budget.slotOf(ip::make_address("192.0.2.1"));
    const std::size_t b = budget.slotOf(ip::make_address("192.0.2.2"));
};

TEST_F(pendingBudgetTest, anAddressAloneMayTakeAllButTheLastShare) {
    EXPECT_TRUE(budget.take(a, 100));
    EXPECT_TRUE(budget.take(a, 600));
    EXPECT_FALSE(budget.take(a, 1)) << "into the last share";
    EXPECT_EQ(budget.held(), 700u);
    // The last share is another's, but not more than a share.
    EXPECT_FALSE(budget.take(b, 101));
    EXPECT_TRUE(budget.take(b, 100));
    EXPECT_FALSE(budget.take(b, 1)) << "past the limit";
    budget.give(a, 700);
    budget.give(b, 100);
    EXPECT_EQ(budget.held(), 0u);
}

TEST_F(pendingBudgetTest, besideAnotherAnAddressTakesNoMoreThanAShare) {
    ASSERT_TRUE(budget.take(b, 1));
    EXPECT_TRUE(budget.take(a, 60));
    EXPECT_TRUE(budget.take(a, 40));
    EXPECT_FALSE(budget.take(a, 1));
    // Alone again once the other has given its part back.
    budget.give(b, 1);
    EXPECT_TRUE(budget.take(a, 1));
    // One that went past its share alone keeps what it holds beside another,
    // and takes no more.
    ASSERT_TRUE(budget.take(a, 500));
    ASSERT_TRUE(budget.take(b, 50));
    EXPECT_FALSE(budget.take(a, 1));
    EXPECT_TRUE(budget.take(b, 50));
    EXPECT_EQ(budget.held(), 701u);
}

TEST_F(pendingBudgetTest, aClaimHoldsTheDifferenceAndGivesAllBack) {
    const ip::address from = ip::make_address("192.0.2.1");
    {
        pendingClaim claim(budget, from);
        EXPECT_TRUE(claim.hold(300));
        EXPECT_TRUE(claim.hold(200));
        EXPECT_EQ(budget.held(), 200u);
        EXPECT_FALSE(claim.hold(701)) << "into the last share";
        EXPECT_EQ(budget.held(), 200u) << "what it held is kept";
        pendingClaim second(budget, from);
        EXPECT_TRUE(second.hold(500));
        EXPECT_FALSE(second.hold(501));
    }
    EXPECT_EQ(budget.held(), 0u);
    EXPECT_TRUE(budget.take(b, 700)) << "nothing of the first address left in its slot";
}

TEST_F(pendingBudgetTest, addressesAreCountedBySiteAndNeighboursApart) {
    const auto slot = [this](const char* address) {
        return budget.slotOf(ip::make_address(address));
    };
    EXPECT_EQ(slot("192.0.2.1"), slot("::ffff:192.0.2.1")) << "mapped into IPv6";
    EXPECT_EQ(slot("2001:db8:1:2::1"), slot("2001:db8:1:2:ffff:ffff:ffff:ffff")) << "one /64";
    // Neighbours: in one /20 of IPv4, or one /52 of IPv6 sites.
    const std::vector<std::vector<const char*>> neighbours{
        {"192.0.2.1", "192.0.2.2", "192.0.3.1", "192.0.15.255"},
        {"127.0.0.1", "127.0.0.2"},
        {"2001:db8:1:2::1", "2001:db8:1:3::1", "2001:db8:1:fff::1"},
    };
    for (const auto& group : neighbours)
        for (std::size_t i = 0; i < group.size(); ++i)
            for (std::size_t j = i + 1; j < group.size(); ++j)
                EXPECT_NE(slot(group[i]), slot(group[j])) << group[i] << " " << group[j];
}

}  // namespace
}  // namespace tavrin::http
