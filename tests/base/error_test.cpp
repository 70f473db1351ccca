// The error value: every kind is kept through any number of wrappings, a
// wrapper that names a kind replaces it, and the text reads "what: cause"
// whatever the kind.
#include "base/error.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tavrin::base {
namespace {

constexpr errorKind everyKind[] = {
    errorKind::transport, errorKind::timeout, errorKind::protocol, errorKind::rpc,
    errorKind::parse,     errorKind::config,  errorKind::request,  errorKind::system,
};

// Errors travel by value on every failure path: a kind adds no more than a word.
static_assert(sizeof(error) <= sizeof(std::string) + sizeof(void*));

TEST(errorKinds, everyKindSurvivesWrapping) {
    for (const errorKind kind : everyKind) {
        SCOPED_TRACE(static_cast<int>(kind));
        const error born(kind, "connect: connection refused");
        EXPECT_EQ(born.kind(), kind);
        const error once("Post \"http://h/\"", born);
        EXPECT_EQ(once.kind(), kind);
        const error twice("initialize", once);
        EXPECT_EQ(twice.kind(), kind);
        EXPECT_EQ(twice.message(), "initialize: Post \"http://h/\": connect: connection refused");
        EXPECT_EQ(born.message(), "connect: connection refused");
    }
}

TEST(errorKinds, aWrapperThatNamesAKindReplacesTheCauses) {
    for (const errorKind cause : everyKind) {
        for (const errorKind named : everyKind) {
            const error wrapped("reopen session", error(cause, "rpc error: {}"), named);
            EXPECT_EQ(wrapped.kind(), named);
            EXPECT_EQ(wrapped.message(), "reopen session: rpc error: {}");
            // Wrapping on keeps the kind the wrapper named.
            EXPECT_EQ(error("tools/call", wrapped).kind(), named);
        }
    }
}

TEST(errorKinds, aMovedCauseGivesItsTextAndKind) {
    error cause(errorKind::parse, std::string(100, 'x'));
    const error wrapped("parse response", std::move(cause));
    EXPECT_EQ(wrapped.kind(), errorKind::parse);
    EXPECT_EQ(wrapped.message(), "parse response: " + std::string(100, 'x'));
}

}  // namespace
}  // namespace tavrin::base
