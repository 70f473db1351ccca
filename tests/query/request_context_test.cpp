#include "query/request_context.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

namespace tavrin::query {
namespace {

const std::string parent = "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01";

http::request withHeaders(std::vector<http::header> headers) {
    http::request req;
    req.headers = std::move(headers);
    return req;
}

struct stateCase {
    const char* name;
    std::vector<std::string> fields;  // tracestate fields, in order
    std::string kept;                 // empty: dropped
};

// A tracestate goes on only beside a traceparent that reads, and only when
// it reads itself; several fields are one list.
TEST(continueTrace, keepsOnlyATracestateThatReads) {
    const std::string tooMany = [] {
        std::string s;
        for (int i = 0; i < 33; ++i)
            s += (i > 0 ? "," : "") + std::string("k") + std::to_string(i) + "=v";
        return s;
    }();
    const std::vector<stateCase> cases{
        {"simple", {"congo=t61rcWkgMzE"}, "congo=t61rcWkgMzE"},
        {"twoMembersWithSpaces",
         {"rojo=00f067aa0ba902b7 , congo=t61rcWkgMzE"},
         "rojo=00f067aa0ba902b7 , congo=t61rcWkgMzE"},
        {"tenantKey", {"1tenant@sys-1=x"}, "1tenant@sys-1=x"},
        {"emptyMembers", {"a=1,,b=2"}, "a=1,,b=2"},
        {"twoFields", {"a=1", "b=2"}, "a=1,b=2"},
        {"thirtyTwo",
         {tooMany.substr(0, tooMany.rfind(','))},
         tooMany.substr(0, tooMany.rfind(','))},
        {"thirtyThree", {tooMany}, ""},
        {"upperCaseKey", {"Congo=x"}, ""},
        {"noValue", {"congo="}, ""},
        {"noEquals", {"congo"}, ""},
        {"valueWithEquals", {"a=b=c"}, ""},
        {"valueEndsInSpace", {"a=b \t"}, "a=b \t"},  // the list's white space, not the value's
        {"repeatedKey", {"a=1,a=2"}, ""},
        {"systemFromDigit", {"t@1s=x"}, ""},
        {"systemTooLong", {"t@abcdefghijklmno=x"}, ""},
        {"valueTooLong", {"a=" + std::string(257, 'v')}, ""},
        {"longestValue", {"a=" + std::string(256, 'v')}, "a=" + std::string(256, 'v')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<http::header> headers{{"traceparent", parent}};
        for (const auto& f : c.fields)
            headers.push_back({"Tracestate", f});
        const auto trace = continueTrace(withHeaders(headers));
        ASSERT_TRUE(trace);
        EXPECT_EQ(trace->tracestate, c.kept);
    }
    EXPECT_FALSE(continueTrace(withHeaders({{"tracestate", "congo=x"}})));
}

// The span id is new on every request; the trace id and flags are the caller's.
TEST(continueTrace, aNewSpanEachTime) {
    const auto req = withHeaders({{"TraceParent", parent}});
    const auto first = continueTrace(req);
    const auto second = continueTrace(req);
    ASSERT_TRUE(first && second);
    static const std::regex continued("00-4bf92f3577b34da6a3ce929d0e0e4736-[0-9a-f]{16}-01");
    EXPECT_TRUE(std::regex_match(first->traceparent, continued)) << first->traceparent;
    EXPECT_TRUE(std::regex_match(second->traceparent, continued)) << second->traceparent;
    EXPECT_NE(first->traceparent, second->traceparent);
    EXPECT_EQ(first->tracestate, "");
}

}  // namespace
}  // namespace tavrin::query
