#include "query/request_context.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>
#include <thread>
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

// Minted ids are 32 lower-case hex digits and never repeat, on one thread or
// across threads, whose generators are seeded apart.
TEST(requestIDFor, mintedIDsNeverRepeat) {
    const http::request req;
    const auto mint = [&req](std::vector<std::string>& out) {
        for (int i = 0; i < 1000; ++i) {
            mintedRoom room;
            out.emplace_back(requestIDFor(req, room));
        }
    };
    std::vector<std::string> here;
    std::vector<std::string> there;
    mint(here);
    std::thread other(mint, std::ref(there));
    other.join();
    static const std::regex mintedRE("[0-9a-f]{32}");
    std::set<std::string> seen;
    for (const auto* ids : {&here, &there}) {
        for (const auto& id : *ids) {
            EXPECT_TRUE(std::regex_match(id, mintedRE)) << id;
            EXPECT_TRUE(seen.insert(id).second) << id << " twice";
        }
    }
    // Every digit turns up in every place: no nibble is stuck.
    for (std::size_t at = 0; at < 32; ++at) {
        std::set<char> digits;
        for (const auto& id : here)
            digits.insert(id[at]);
        EXPECT_EQ(digits.size(), 16u) << "place " << at;
    }
}

// Text is held whole, in place up to 128 bytes and copied beyond.
TEST(heldText, holdsTextOfAnyLength) {
    for (const std::size_t size : {0uz, 1uz, 127uz, 128uz, 129uz, 1000uz}) {
        std::string text;
        for (std::size_t i = 0; i < size; ++i)
            text.push_back(static_cast<char>('a' + i % 26));
        const std::string expected = text;
        const heldText held(text);
        text.assign(size, '-');  // the held text is a copy of its own
        EXPECT_EQ(held.view(), expected) << size;
    }
}

}  // namespace
}  // namespace tavrin::query
