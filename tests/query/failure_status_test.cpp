// The status of a failure envelope under TAVRIN_FAILURE_STATUS=http goes by
// the error's kind, never its words (end to end: tests/e2e/failure_status_test.cpp).
#include <gtest/gtest.h>

#include "query/endpoint.hpp"

namespace tavrin::query {
namespace {

TEST(failureStatusTest, byKindAndWhetherTheSessionWasDown) {
    using base::errorKind;
    struct statusCase {
        errorKind kind;
        unsigned status;          // with a session to send the call on
        unsigned withoutSession;  // with a stdio server down when the call came
    };
    const statusCase cases[] = {
        {errorKind::transport, 502, 503}, {errorKind::timeout, 504, 504},
        {errorKind::protocol, 502, 502},  {errorKind::rpc, 502, 502},
        {errorKind::parse, 502, 502},     {errorKind::config, 503, 503},
        {errorKind::request, 422, 422},   {errorKind::system, 503, 503},
    };
    for (const statusCase& c : cases) {
        // The same words whatever the kind: only the kind may decide.
        const base::error failure(c.kind, "mcp server exited: exit status 1");
        EXPECT_EQ(failureStatus(failure, false), c.status) << static_cast<int>(c.kind);
        EXPECT_EQ(failureStatus(failure, true), c.withoutSession) << static_cast<int>(c.kind);
        // A wrapper keeps its cause's kind, and so its status.
        EXPECT_EQ(failureStatus(base::error("reopen session", failure), false), c.status);
    }
}

}  // namespace
}  // namespace tavrin::query
